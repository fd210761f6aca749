// guest_commands.h: the six guest-room commands sent to the PBX.
//
// Each is one numbered packet (Room first, then for the wake-up commands
// WakeUpDate and WakeUpTime, then Date and Time of sending) followed by the
// wait for its acknowledgment. Each gives the result of its numbered send
// (SendResult, send_path.h).
#ifndef PBXLINK_PROTOCOL_GUEST_COMMANDS_H
#define PBXLINK_PROTOCOL_GUEST_COMMANDS_H

#include <cstdint>
#include <string_view>

#include "host/host_calls.h"
#include "link/receive_state.h"
#include "protocol/send_path.h"
#include "protocol/sequence_state.h"
#include "trace/trace_writer.h"

namespace pbxlink {

// Each reads and writes through the host, traces through `trace`, takes its
// number from `sequences` and receives the answer through `receive`.
SendResult SendCheckIn(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                       std::string_view room);
SendResult SendCheckOut(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                        std::string_view room);
SendResult SendEnable(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                      std::string_view room);
SendResult SendDisable(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                       std::string_view room);
SendResult SendSetWakeUp(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                         std::string_view room, DateTime wakeUp);
SendResult SendCancelWakeUp(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                            std::string_view room, DateTime wakeUp);

}  // namespace pbxlink

#endif
