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

SendResult SendRoomCommand(const DriverContext* ctx, std::string_view command, std::string_view room) {
    return SendNumbered(ctx, command, {{"Room", std::string(room)}});
}

SendResult SendWakeUpCommand(const DriverContext* ctx, std::string_view command, std::string_view room,
                          const DateTime& wakeUp) {
    return SendNumbered(ctx, command,
                        {{"Room", std::string(room)},
                         {"WakeUpDate", FormatWireDate(wakeUp)},
                         {"WakeUpTime", FormatWireTime(wakeUp)}});
}

}  // namespace

SendResult SendCheckIn(const DriverContext* ctx, std::string_view room) {
    return SendRoomCommand(ctx, "CheckIn", room);
}

SendResult SendCheckOut(const DriverContext* ctx, std::string_view room) {
    return SendRoomCommand(ctx, "CheckOut", room);
}

SendResult SendEnable(const DriverContext* ctx, std::string_view room) { return SendRoomCommand(ctx, "Enable", room); }

SendResult SendDisable(const DriverContext* ctx, std::string_view room) {
    return SendRoomCommand(ctx, "Disable", room);
}

SendResult SendSetWakeUp(const DriverContext* ctx, std::string_view room, DateTime wakeUp) {
    return SendWakeUpCommand(ctx, "SetWakeUp", room, wakeUp);
}

SendResult SendCancelWakeUp(const DriverContext* ctx, std::string_view room, DateTime wakeUp) {
    return SendWakeUpCommand(ctx, "CancelWakeUp", room, wakeUp);
}

}  // namespace pbxlink
