// json_log.h: the JSON Lines log pbxsim writes.
//
// What it guarantees: one JSON object per line, written and flushed as
// soon as it is complete, so a reader that follows the file never sees half
// a line; text that is not valid UTF-8 is written with replacement
// characters rather than refused. Without a file nothing is written.
#ifndef PBXSIM_JSON_LOG_H
#define PBXSIM_JSON_LOG_H

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace pbxsim {

using Json = nlohmann::ordered_json;

class JsonLog {
public:
    JsonLog() = default;
    // Opens (truncates) path; false when it cannot be written.
    bool Open(const std::string& path);
    // Writes to a stream the caller keeps alive instead (tests use it).
    void Attach(std::ostream& out) { target_ = &out; }
    void Write(const Json& line);

private:
    std::ofstream file_;
    std::ostream* target_ = nullptr;
};

// ISO 8601 local time with milliseconds and the UTC offset,
// "2026-12-23T22:30:01.123+01:00".
std::string IsoLocalTime(std::chrono::system_clock::time_point when);

}  // namespace pbxsim

#endif
