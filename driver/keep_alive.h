// keep_alive.h: proving that the PBX still answers.
#ifndef PBXLINK_DRIVER_KEEP_ALIVE_H
#define PBXLINK_DRIVER_KEEP_ALIVE_H

#include <cstdint>

#include "driver/driver_context.h"

namespace pbxlink {

// Sends a numbered KeepAlive (Date, Time) and waits for its acknowledgment.
// 0 acknowledged, 1 no answer, 2 error answer, 3 not written, -1 the host's
// system error or a link failure.
int32_t SendKeepAlive(const DriverContext* ctx);

}  // namespace pbxlink

#endif
