// api_request_fuzz.cpp: libFuzzer target for pbxhost's HTTP API request
// decoding: a POST /v1/jobs body to a validated job, and a request path's
// percent-decoding.
//
// The input up to its first NUL is the request body; what follows the NUL
// is a request path, split at '/' into segments as the router splits the raw
// request target. The body is decoded twice, at two clocks a year apart
// (1 October 2026 and 2027, 12:00 in Europe/Zagreb, so that both clock
// changes of the season between them are in reach of a wake-up).
//
// Checked for every input:
// - a body taken as a job is one JSON object of the fields kind, room,
//   wakeup_at and pms_ref alone, and the job holds their values; its room is one IsValidRoom accepts; its
//   kind is one of the six; a wake-up date and time come exactly with the
//   two wake-up kinds, a date that exists (YYYY-MM-DD) and a time of day
//   (HH:MM); a wake-up rings at a time the clock shows, not before the minute
//   it is now; its PMS reference is at most 128 bytes;
// - a body refused gives one problem document: status 400 or 422, the
//   problem media type, a body that parses as a JSON object with type,
//   title, detail as strings, status equal to the response's, and field, when
//   there, a string;
// - decoding is a function of the body and the clock: the same input decoded
//   again gives the same answer; a job taken at the later clock is taken at
//   the earlier one too, the same job (a later clock only refuses more);
// - PercentDecode of each segment succeeds exactly when every '%' starts an
//   escape of two hex digits, and then gives what a plain reference decoder
//   gives ('+' stays '+'); encoding the result again and decoding it gives it
//   back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../common/checks.h"
#include "api.h"
#include "fuzz_support.h"
#include "job_request.h"
#include "local_time.h"
#include "outcome.h"

namespace {

using pbxhost::JobKind;
using pbxhost::api::DecodeJobRequest;
using pbxhost::api::JobRequest;
using pbxhost::api::Response;

// 2026-10-01T12:00:00+02:00 and 2027-10-01T12:00:00+02:00.
constexpr int64_t kEarlier = 1790848800;
constexpr int64_t kLater = 1822384800;
constexpr size_t kMaxPmsRef = 128;

bool KnownKind(JobKind kind) {
    switch (kind) {
        case JobKind::CheckIn:
        case JobKind::CheckOut:
        case JobKind::Enable:
        case JobKind::Disable:
        case JobKind::WakeUp:
        case JobKind::CancelWakeUp: return true;
    }
    return false;
}

// The job is the body's: its fields are the object's, and the object has
// no others.
void CheckJobIsTheBody(std::string_view body, const JobRequest& job) {
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    PBX_CHECK(doc.is_object());
    for (const auto& [key, value] : doc.items())
        PBX_CHECK(key == "kind" || key == "room" || key == "wakeup_at" || key == "pms_ref");
    PBX_CHECK(doc.contains("kind") && doc["kind"].is_string());
    PBX_CHECK(doc["kind"].get<std::string>() == pbxhost::KindName(job.Kind));
    PBX_CHECK(doc.contains("room") && doc["room"].is_string());
    PBX_CHECK(doc["room"].get<std::string>() == job.Room);
    const bool hasWakeUp = doc.contains("wakeup_at") && !doc["wakeup_at"].is_null();
    PBX_CHECK(hasWakeUp == pbxhost::IsWakeUpKind(job.Kind));
    if (hasWakeUp) {
        PBX_CHECK(doc["wakeup_at"].is_string());
        PBX_CHECK(doc["wakeup_at"].get<std::string>() == job.WakeUpDate + "T" + job.WakeUpTime);
    }
    const bool hasRef = doc.contains("pms_ref") && !doc["pms_ref"].is_null();
    PBX_CHECK(hasRef == !job.PmsRef.empty());
    if (hasRef) {
        PBX_CHECK(doc["pms_ref"].is_string());
        PBX_CHECK(doc["pms_ref"].get<std::string>() == job.PmsRef);
    }
}

void CheckJob(std::string_view body, const JobRequest& job, int64_t now) {
    CheckJobIsTheBody(body, job);
    std::string why;
    PBX_CHECK(pbxtools::IsValidRoom(job.Room, &why));
    PBX_CHECK(KnownKind(job.Kind));
    PBX_CHECK(job.PmsRef.size() <= kMaxPmsRef);
    if (!pbxhost::IsWakeUpKind(job.Kind)) {
        PBX_CHECK(job.WakeUpDate.empty());
        PBX_CHECK(job.WakeUpTime.empty());
        return;
    }
    pbxhost::WallTime date, time;
    PBX_CHECK(pbxhost::ParseDate(job.WakeUpDate, &date));
    PBX_CHECK(pbxhost::ParseHourMinute(job.WakeUpTime, &time));
    if (job.Kind != JobKind::WakeUp) return;
    date.Hour = time.Hour;
    date.Minute = time.Minute;
    int64_t rings = 0;
    PBX_CHECK(pbxhost::WakeUpInstant(date, &rings));
    PBX_CHECK(rings >= now - now % 60);
}

void CheckProblem(const Response& problem) {
    PBX_CHECK(problem.Status == 400 || problem.Status == 422);
    PBX_CHECK(problem.ContentType == "application/problem+json");
    PBX_CHECK(!problem.Stream);
    const nlohmann::json doc = nlohmann::json::parse(problem.Body, nullptr, false);
    PBX_CHECK(doc.is_object());
    PBX_CHECK(doc.contains("type") && doc["type"].is_string());
    PBX_CHECK(doc.contains("title") && doc["title"].is_string());
    PBX_CHECK(doc.contains("detail") && doc["detail"].is_string());
    PBX_CHECK(doc.contains("status") && doc["status"].is_number_integer());
    PBX_CHECK(doc["status"].get<int64_t>() == problem.Status);
    if (doc.contains("field")) PBX_CHECK(doc["field"].is_string());
}

bool SameJob(const JobRequest& a, const JobRequest& b) {
    return a.Kind == b.Kind && a.Room == b.Room && a.WakeUpDate == b.WakeUpDate && a.WakeUpTime == b.WakeUpTime &&
           a.PmsRef == b.PmsRef;
}

bool SameProblem(const Response& a, const Response& b) {
    return a.Status == b.Status && a.ContentType == b.ContentType && a.Body == b.Body;
}

struct Decoded {
    std::optional<Response> Problem;
    JobRequest Job;
};

Decoded Decode(std::string_view body, int64_t now) {
    Decoded d;
    d.Problem = DecodeJobRequest(body, now, &d.Job);
    if (d.Problem)
        CheckProblem(*d.Problem);
    else
        CheckJob(body, d.Job, now);
    return d;
}

void FuzzBody(std::string_view body) {
    const Decoded earlier = Decode(body, kEarlier);
    const Decoded again = Decode(body, kEarlier);
    PBX_CHECK(earlier.Problem.has_value() == again.Problem.has_value());
    if (earlier.Problem)
        PBX_CHECK(SameProblem(*earlier.Problem, *again.Problem));
    else
        PBX_CHECK(SameJob(earlier.Job, again.Job));
    const Decoded later = Decode(body, kLater);
    if (!later.Problem) {
        PBX_CHECK(!earlier.Problem);
        PBX_CHECK(SameJob(earlier.Job, later.Job));
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 percent-decoding, byte by byte: nothing on a '%' that does not
// start two hex digits.
std::optional<std::string> ReferenceDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string EncodeEveryByte(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

void FuzzSegment(std::string_view segment) {
    std::string decoded;
    const bool ok = pbxhost::api::PercentDecode(segment, &decoded);
    const std::optional<std::string> expected = ReferenceDecode(segment);
    PBX_CHECK(ok == expected.has_value());
    if (!ok) return;
    PBX_CHECK(decoded == *expected);
    PBX_CHECK(decoded.size() <= segment.size());
    std::string back;
    PBX_CHECK(pbxhost::api::PercentDecode(EncodeEveryByte(decoded), &back));
    PBX_CHECK(back == decoded);
}

void FuzzPath(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        FuzzSegment(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The wake-up rules depend on the local clock's changes: a zone that
    // has them, whatever the machine's.
    setenv("TZ", "Europe/Zagreb", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t nul = all.find('\0');
    FuzzBody(all.substr(0, nul));
    if (nul != std::string_view::npos) FuzzPath(all.substr(nul + 1));
    return 0;
}
