// test_seams.h: replaceable sources of time, of the trace directory and of the
// executable's path.
//
// Internal to the static library the tests link; the shared library exports
// none of it. A null function restores the real source. Tests use these so
// that no test waits in real time and packets carry known dates.
#ifndef PBXLINK_PLATFORM_TEST_SEAMS_H
#define PBXLINK_PLATFORM_TEST_SEAMS_H

#include <cstdint>
#include <string>

#include "pbxlink/driver_context.h"

namespace pbxlink::seams {

using ClockSource = int64_t (*)(void* user);
using NowSource = DateTime (*)(void* user);
// The executable's full path; empty stands for a path that cannot be read.
using ExecutablePathSource = std::string (*)(void* user);

void SetClockSource(ClockSource source, void* user);
void SetNowSource(NowSource source, void* user);
// The directory trace files go to in place of the executable's; empty
// restores the executable's directory.
void SetTraceDirectory(const std::string& directory);
void SetExecutablePathSource(ExecutablePathSource source, void* user);

// Read by the platform layer.
bool HasClockSource();
int64_t ReadClockSource();
bool HasNowSource();
DateTime ReadNowSource();
const std::string& TraceDirectoryOverride();
bool HasExecutablePathSource();
std::string ReadExecutablePathSource();

}  // namespace pbxlink::seams

#endif
