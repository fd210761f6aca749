// process_next_job.h: carrying one host job to the PBX.
#ifndef PBXLINK_JOBS_PROCESS_NEXT_JOB_H
#define PBXLINK_JOBS_PROCESS_NEXT_JOB_H

#include <cstdint>

#include "driver/driver_context.h"

namespace pbxlink {

// Takes at most one job with GetJob, sends its command and reports the
// outcome to the host. 0 no job (or an unknown code reported), -1 the host
// asked to stop, otherwise the command's result (0, 1, 2, 3, -1).
int32_t ProcessNextJob(const DriverContext* ctx);

}  // namespace pbxlink

#endif
