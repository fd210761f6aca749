// win32_local_time.cpp: the current local date-time from GetLocalTime, in
// whole seconds (the milliseconds are dropped); the test seam may replace
// it.
#include <windows.h>

#include "platform/date_time.h"
#include "platform/test_seams.h"

namespace pbxlink {

DateTime CurrentDateTime() {
    if (seams::HasNowSource()) return seams::ReadNowSource();
    SYSTEMTIME local{};
    GetLocalTime(&local);
    return MakeDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

}  // namespace pbxlink
