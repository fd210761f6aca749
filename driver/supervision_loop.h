// supervision_loop.h: the body of Run.
//
// One loop on the host's thread does all the driver's work in turn: it
// follows the link state the host reports, carries one host job and takes
// one packet from the PBX per pass, keeps a quiet link alive, and decides
// when the PBX has stopped answering. It is the only place that raises or
// clears the host's link alarm, asks the host to restart the link, and
// resets the session's protocol state.
#ifndef PBXLINK_DRIVER_SUPERVISION_LOOP_H
#define PBXLINK_DRIVER_SUPERVISION_LOOP_H

#include <cstdint>

#include "driver/session.h"
#include "pbxlink/driver_context.h"

namespace pbxlink {

// Link states GetLinkState reports.
constexpr int32_t kLinkDown = -1;
constexpr int32_t kLinkUp = 0;
constexpr int32_t kLinkEstablished = 1;

// A keep-alive goes out on the first pass after more than this many whole
// seconds without link activity.
constexpr int64_t kKeepAliveIdleSeconds = 120;

// Runs until the host asks to stop; always returns 0.
int32_t RunSupervisionLoop(Session& session, const DriverContext* ctx);

}  // namespace pbxlink

#endif
