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

#include "pbxlink/driver_context.h"
#include "protocol/send_path.h"

namespace pbxlink {

SendResult SendCheckIn(const DriverContext* ctx, std::string_view room);
SendResult SendCheckOut(const DriverContext* ctx, std::string_view room);
SendResult SendEnable(const DriverContext* ctx, std::string_view room);
SendResult SendDisable(const DriverContext* ctx, std::string_view room);
SendResult SendSetWakeUp(const DriverContext* ctx, std::string_view room, DateTime wakeUp);
SendResult SendCancelWakeUp(const DriverContext* ctx, std::string_view room, DateTime wakeUp);

}  // namespace pbxlink

#endif
