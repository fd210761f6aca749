// keep_alive.h: proving that the PBX still answers.
#ifndef PBXLINK_DRIVER_KEEP_ALIVE_H
#define PBXLINK_DRIVER_KEEP_ALIVE_H

#include <cstdint>

#include "host/host_calls.h"
#include "link/receive_state.h"
#include "protocol/send_path.h"
#include "protocol/sequence_state.h"
#include "trace/trace_writer.h"

namespace pbxlink {

// Sends a numbered KeepAlive (Date, Time) and waits for its acknowledgment;
// the result is that of a numbered send (SendResult, send_path.h).
SendResult SendKeepAlive(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences);

}  // namespace pbxlink

#endif
