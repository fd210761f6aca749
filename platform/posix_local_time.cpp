// posix_local_time.cpp: the current local date-time from time and
// localtime_r, in whole seconds; the test seam may replace it.
#include <ctime>

#include "platform/date_time.h"
#include "platform/test_seams.h"

namespace pbxlink {

DateTime CurrentDateTime() {
    if (seams::HasNowSource()) return seams::ReadNowSource();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        return DateTime{0.0, kDateTimeInvalid};
    }
    // A leap second shows as :60, which the host's values cannot hold.
    int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return MakeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        second);
}

}  // namespace pbxlink
