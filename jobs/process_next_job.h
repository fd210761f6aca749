// process_next_job.h: carrying one host job to the PBX.
#ifndef PBXLINK_JOBS_PROCESS_NEXT_JOB_H
#define PBXLINK_JOBS_PROCESS_NEXT_JOB_H

#include <cstdint>

#include "host/host_calls.h"
#include "link/receive_state.h"
#include "protocol/sequence_state.h"
#include "trace/trace_writer.h"

namespace pbxlink {

// What one job meant for the supervision loop: the result of the job's
// command (SendResult, send_path.h) under the same values, or Done for no
// job or a job that sent nothing, or StopOrSystemError when the host asked
// to stop.
enum class [[nodiscard]] JobResult : int32_t {
    Done = 0,                // no job, nothing sent, or the command acknowledged
    NoAnswer = 1,            // the PBX did not answer the command
    ErrorAnswer = 2,         // the PBX answered the command with an error
    NotWritten = 3,          // the command was not written
    StopOrSystemError = -1,  // the host asked to stop, or its system error on the link
};

// Takes at most one job with GetJob, sends its command and reports the
// outcome to the host.
JobResult ProcessNextJob(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences);

}  // namespace pbxlink

#endif
