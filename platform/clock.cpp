// clock.cpp: the difference of two clock readings in whole seconds.
#include "platform/clock.h"

namespace pbxlink {

int64_t WholeSecondsBetween(int64_t since, int64_t now) {
    // Readings of one monotonic clock are far from the 64-bit limits, but a
    // replaced clock may hand anything: subtract in unsigned arithmetic and
    // saturate, so the difference never overflows.
    uint64_t diff = static_cast<uint64_t>(now) - static_cast<uint64_t>(since);
    bool negative = now < since;
    if (!negative && diff > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX / 1000;
    if (negative && (0 - diff) > static_cast<uint64_t>(INT64_MAX)) return INT64_MIN / 1000;
    int64_t delta = negative ? -static_cast<int64_t>(0 - diff) : static_cast<int64_t>(diff);
    return delta / 1000;  // truncates towards zero
}

}  // namespace pbxlink
