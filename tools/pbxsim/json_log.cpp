// json_log.cpp: writing the log's lines and their times.
//
// What it guarantees: see json_log.h.
#include "json_log.h"

#include <cstdio>
#include <ctime>

namespace pbxsim {

// Sends JSON lines to one target stream, either the file opened here or a stream the caller
// attached, and formats time points as local time. Until a target is set, Write drops its lines.
bool JsonLog::Open(const std::string& path) {
    file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file_.is_open()) return false;
    target_ = &file_;
    return true;
}

void JsonLog::Write(const Json& line) {
    if (target_ == nullptr) return;
    *target_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    target_->flush();
}

std::string IsoLocalTime(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    const auto secs = duration_cast<seconds>(since);
    int64_t millis = duration_cast<milliseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    // Before 1970 the division truncates toward zero: -1.25 s gives t = -1 and -250 ms, corrected
    // here to -2 and 750.
    if (millis < 0) {
        millis += 1000;
        --t;
    }
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    const long absolute = offset < 0 ? -offset : offset;
    char tail[32];
    // The sign is printed on its own, so hours and minutes come from the absolute offset: -12600
    // gives -03:30.
    std::snprintf(tail, sizeof tail, ".%03d%c%02ld:%02ld", static_cast<int>(millis), offset < 0 ? '-' : '+',
                  absolute / 3600, absolute / 60 % 60);
    return std::string(date) + tail;
}

}  // namespace pbxsim
