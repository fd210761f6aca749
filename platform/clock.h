// clock.h: arithmetic on readings of the driver clock (64-bit milliseconds,
// read through the platform table).
//
// The clock stands where the C runtime's processor clock stood (1000 ticks
// a second). A CPU-time clock would never advance while the driver is
// blocked in ReadByte, and a 32-bit count would wrap after 24.8 days, so the
// platform's clock is a monotonic wall clock in 64 bits.
#ifndef PBXLINK_PLATFORM_CLOCK_H
#define PBXLINK_PLATFORM_CLOCK_H

#include <cstdint>

namespace pbxlink {

// Whole seconds elapsed from `since` to `now`, truncated towards zero,
// computed without overflow for any two readings.
int64_t WholeSecondsBetween(int64_t since, int64_t now);

}  // namespace pbxlink

#endif
