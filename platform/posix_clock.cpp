// posix_clock.cpp: the driver clock from the monotonic wall clock.
//
// Milliseconds of std::chrono::steady_clock, which never goes back when the
// system time is set; the test seam may replace it.
#include <chrono>

#include "platform/clock.h"
#include "platform/test_seams.h"

namespace pbxlink {

int64_t ClockMs() {
    if (seams::HasClockSource()) return seams::ReadClockSource();
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

}  // namespace pbxlink
