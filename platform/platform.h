// platform.h: everything the driver asks of the operating system, as one
// table of functions.
//
// The driver never calls the system itself: it reads the clock, the local
// date-time, the executable's directory and one environment variable, and
// opens, extends and closes its trace file, only through a Platform.
// SystemPlatform() is the table of the system the library is built for
// (posix_platform.cpp on POSIX systems, win32_platform.cpp on Windows);
// tests and fuzz targets fill a table of their own with a fake clock, a fake
// local time and a directory of their choosing. Every entry gets the table's
// User value first and must be set.
#ifndef PBXLINK_PLATFORM_PLATFORM_H
#define PBXLINK_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pbxlink/driver_context.h"

namespace pbxlink {

// An open file as the platform names it; -1 for none.
struct PlatformFile {
    intptr_t Handle = -1;
};

struct Platform {
    void* User = nullptr;
    // The driver clock: milliseconds of a monotonic wall clock, 64 bits, so
    // that it advances while the driver is blocked in a callback and never
    // wraps.
    int64_t (*ClockMs)(void* user) = nullptr;
    // The current local date-time in whole seconds; invalid only if the
    // system cannot tell the time.
    DateTime (*LocalNow)(void* user) = nullptr;
    // The directory of the running executable, without a trailing '/', so ""
    // for the root directory. False, *directory untouched, when it cannot be
    // told: the failure is never reported as the root directory.
    bool (*ExecutableDirectory)(void* user, std::string* directory) = nullptr;
    // Opens the file for reading and writing, creating it when missing,
    // never truncating it, with no lock towards other openers. False when it
    // cannot be opened or created, when the path names a symlink (dangling or
    // not) or anything else than a regular file.
    bool (*OpenTraceFile)(void* user, const std::string& path, PlatformFile* file) = nullptr;
    // Moves to the end of the file and tells the file's size there (the
    // offset the next write starts at, whatever other openers appended);
    // false, *size untouched, on failure.
    bool (*SeekToEnd)(void* user, PlatformFile* file, uint64_t* size) = nullptr;
    // Writes every byte at the file's position; false on failure (a partial
    // write may remain).
    bool (*WriteToFile)(void* user, PlatformFile* file, const char* bytes, size_t count) = nullptr;
    void (*CloseFile)(void* user, PlatformFile* file) = nullptr;
    // The value of the environment variable `name`; false, *value untouched,
    // when it is not set.
    bool (*EnvironmentValue)(void* user, const char* name, std::string* value) = nullptr;
};

// The table of the system the library is built for; it lives as long as
// the library.
const Platform& SystemPlatform();

inline int64_t ClockMs(const Platform& platform) { return platform.ClockMs(platform.User); }
inline DateTime LocalNow(const Platform& platform) { return platform.LocalNow(platform.User); }

}  // namespace pbxlink

#endif
