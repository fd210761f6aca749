// test_seams.cpp: the replaceable time, trace-directory and executable-path sources.
//
// Without a replacement every reader gets the real source. The driver runs
// on one thread, so the seams need no lock; tests set them before Run.
#include "platform/test_seams.h"

namespace pbxlink::seams {
namespace {

struct Seams {
    ClockSource Clock = nullptr;
    void* ClockUser = nullptr;
    NowSource Now = nullptr;
    void* NowUser = nullptr;
    std::string TraceDirectory;
    ExecutablePathSource ExecutablePath = nullptr;
    void* ExecutablePathUser = nullptr;
};

Seams& Current() {
    static Seams seams;
    return seams;
}

}  // namespace

void SetClockSource(ClockSource source, void* user) {
    Current().Clock = source;
    Current().ClockUser = user;
}

void SetNowSource(NowSource source, void* user) {
    Current().Now = source;
    Current().NowUser = user;
}

void SetTraceDirectory(const std::string& directory) { Current().TraceDirectory = directory; }

void SetExecutablePathSource(ExecutablePathSource source, void* user) {
    Current().ExecutablePath = source;
    Current().ExecutablePathUser = user;
}

bool HasClockSource() { return Current().Clock != nullptr; }
int64_t ReadClockSource() { return Current().Clock(Current().ClockUser); }
bool HasNowSource() { return Current().Now != nullptr; }
DateTime ReadNowSource() { return Current().Now(Current().NowUser); }
const std::string& TraceDirectoryOverride() { return Current().TraceDirectory; }
bool HasExecutablePathSource() { return Current().ExecutablePath != nullptr; }
std::string ReadExecutablePathSource() { return Current().ExecutablePath(Current().ExecutablePathUser); }

}  // namespace pbxlink::seams
