// activity_clock.h: when the link last showed activity, the driver's own
// part of the session state.
//
// The supervision loop sets it at every start, every re-established link,
// every packet received and every keep-alive sent, and sends a keep-alive
// once more than kKeepAliveIdleSeconds whole seconds have passed since.
#ifndef PBXLINK_DRIVER_ACTIVITY_CLOCK_H
#define PBXLINK_DRIVER_ACTIVITY_CLOCK_H

#include <cstdint>

namespace pbxlink {

struct ActivityClock {
    // The driver clock at the last link activity.
    int64_t LastActivityClock = 0;
};

}  // namespace pbxlink

#endif
