// command_util.cpp: what pbxhost's commands share: the complaint, the checks on
// numbers, days and the database file, opening an existing database.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "local_time.h"

namespace pbxhost {

int Complain(int status, const std::string& line) {
    std::fprintf(stderr, "pbxhost: %s\n", line.c_str());
    return status;
}

// A decimal number of at least `least`, no sign, blank or base prefix.
bool ParseWhole(const std::string& text, int64_t least, int64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    int64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < least) return false;
    *value = v;
    return true;
}

// The database is a regular file or not there yet: a FIFO would hold any
// open forever, a device or a directory is no database.
bool IsDatabaseFile(const std::string& path, std::string* why) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        *why = "cannot check the database " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISREG(info.st_mode)) return true;
    *why = path + " is not a regular file, so no database";
    return false;
}

bool ParseSince(const std::string& text, int64_t* instant, std::string* why) {
    WallTime wall;
    if (!ParseDateOrDateTime(text, &wall)) {
        *why = "'" + text + "' is not a date (YYYY-MM-DD, optionally with HH:MM[:SS]) that exists";
        return false;
    }
    *instant = InstantOfWall(wall, NowInstant());
    return true;
}

bool StartOfDay(const std::string& text, int dayOffset, int64_t* instant, std::string* why) {
    WallTime day;
    if (!ParseDate(text, &day)) {
        *why = "'" + text + "' is not a date (YYYY-MM-DD) that exists";
        return false;
    }
    if (dayOffset != 0) {
        DateTime next = DateTimeFromWall(day);
        next.Days += dayOffset;
        if (!WallFromDateTime(next, &day)) {
            *why = "'" + text + "' is at the end of the calendar";
            return false;
        }
    }
    *instant = InstantOfWall(day, INT64_MAX);
    return true;
}

std::unique_ptr<Store> OpenExisting(const std::string& path, int* status) {
    std::string error;
    std::unique_ptr<Store> store = Store::Open(path, OpenMode::ExistingOnly, &error);
    if (!store) *status = Complain(kFailed, error);
    return store;
}

}  // namespace pbxhost
