// keep_alive.h: proving that the PBX still answers.
#ifndef PBXLINK_DRIVER_KEEP_ALIVE_H
#define PBXLINK_DRIVER_KEEP_ALIVE_H

#include <cstdint>

#include "pbxlink/driver_context.h"
#include "protocol/send_path.h"

namespace pbxlink {

// Sends a numbered KeepAlive (Date, Time) and waits for its acknowledgment;
// the result is that of a numbered send (SendResult, send_path.h).
SendResult SendKeepAlive(const DriverContext* ctx);

}  // namespace pbxlink

#endif
