// guest_commands.h: the six guest-room commands sent to the PBX.
//
// Each is one numbered packet (Room first, then for the wake-up commands
// WakeUpDate and WakeUpTime, then Date and Time of sending) followed by the
// wait for its acknowledgment. Results: 0 acknowledged, 1 not acknowledged,
// 2 error answer, 3 not written, -1 the host's system error or link failure.
#ifndef PBXLINK_PROTOCOL_GUEST_COMMANDS_H
#define PBXLINK_PROTOCOL_GUEST_COMMANDS_H

#include <cstdint>
#include <string_view>

#include "driver/driver_context.h"

namespace pbxlink {

int32_t SendCheckIn(const DriverContext* ctx, std::string_view room);
int32_t SendCheckOut(const DriverContext* ctx, std::string_view room);
int32_t SendEnable(const DriverContext* ctx, std::string_view room);
int32_t SendDisable(const DriverContext* ctx, std::string_view room);
int32_t SendSetWakeUp(const DriverContext* ctx, std::string_view room, DateTime wakeUp);
int32_t SendCancelWakeUp(const DriverContext* ctx, std::string_view room, DateTime wakeUp);

}  // namespace pbxlink

#endif
