// win32_clock.cpp: the driver clock from GetTickCount64, milliseconds since
// the system started, in 64 bits (so it does not wrap after 49.7 days as
// GetTickCount does) and unmoved when the system time is set. The test seam
// may replace it.
#include <windows.h>

#include "platform/clock.h"
#include "platform/test_seams.h"

namespace pbxlink {

int64_t ClockMs() {
    if (seams::HasClockSource()) return seams::ReadClockSource();
    return static_cast<int64_t>(GetTickCount64());
}

}  // namespace pbxlink
