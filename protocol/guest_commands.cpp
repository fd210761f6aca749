// guest_commands.cpp: the six guest-room commands.
//
// Each is exactly one numbered send with its command text and items: Room
// as the job gave it, and for the wake-up commands the wake-up moment as
// WakeUpDate and WakeUpTime in the wire formats, ahead of the Date and Time
// of sending. They show nothing on success: the job dispatcher says what it
// sends before calling.
#include "protocol/guest_commands.h"

#include <string>

#include "protocol/pbx_date_time.h"
#include "protocol/numbered_send.h"

namespace pbxlink {

namespace {

SendResult SendRoomCommand(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                           std::string_view command, std::string_view room) {
    return SendNumbered(host, trace, receive, sequences, command, {{"Room", std::string(room)}});
}

SendResult SendWakeUpCommand(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                             std::string_view command, std::string_view room, const DateTime& wakeUp) {
    return SendNumbered(
        host, trace, receive, sequences, command,
        {{"Room", std::string(room)}, {"WakeUpDate", FormatWireDate(wakeUp)}, {"WakeUpTime", FormatWireTime(wakeUp)}});
}

}  // namespace

SendResult SendCheckIn(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                       std::string_view room) {
    return SendRoomCommand(host, trace, receive, sequences, "CheckIn", room);
}

SendResult SendCheckOut(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                        std::string_view room) {
    return SendRoomCommand(host, trace, receive, sequences, "CheckOut", room);
}

SendResult SendEnable(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                      std::string_view room) {
    return SendRoomCommand(host, trace, receive, sequences, "Enable", room);
}

SendResult SendDisable(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                       std::string_view room) {
    return SendRoomCommand(host, trace, receive, sequences, "Disable", room);
}

SendResult SendSetWakeUp(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                         std::string_view room, DateTime wakeUp) {
    return SendWakeUpCommand(host, trace, receive, sequences, "SetWakeUp", room, wakeUp);
}

SendResult SendCancelWakeUp(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                            std::string_view room, DateTime wakeUp) {
    return SendWakeUpCommand(host, trace, receive, sequences, "CancelWakeUp", room, wakeUp);
}

}  // namespace pbxlink
