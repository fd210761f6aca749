// job_request.h: the body of POST /v1/jobs, decoded into a job that may be
// queued.
//
// What it guarantees: a body is taken only when it is one JSON object with
// the fields kind, room, wakeup_at and pms_ref and no other; kind and room
// given as strings, wakeup_at and pms_ref as strings or null (null: not
// given). It is then checked by the rule `pbxhost job` uses (job_checks.h),
// so the API queues exactly the jobs the command line queues: the room's
// rule, a wake-up's date and time that exist, not in the hour the clock
// skips, not before the current minute (the repeated hour rings on its first
// pass). wakeup_at ("YYYY-MM-DDTHH:MM", local wall time) comes with the two
// wake-up kinds and with no other; pms_ref, when given, is 1 to 128 bytes.
// A refused body gets one problem document: 400 for what is not JSON, not
// an object, an unknown or missing field, a wrong type or a wakeup_at where
// none belongs; 422 for a well-formed value that is refused (an unknown
// kind, a bad room, a time that does not exist or has passed, a pms_ref out
// of length), each naming the field. Decoding reads nothing but its
// arguments: the same body and clock always give the same answer.
#ifndef PBXHOST_API_JOB_REQUEST_H
#define PBXHOST_API_JOB_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "outcome.h"

namespace pbxhost::api {

constexpr size_t kMaxPmsRefBytes = 128;

struct JobRequest {
    JobKind Kind = JobKind::CheckIn;
    std::string Room;
    std::string WakeUpDate;  // "YYYY-MM-DD"; empty but for the wake-up kinds
    std::string WakeUpTime;  // "HH:MM"
    std::string PmsRef;      // empty: none given
};

// Nothing when `body` is a job that may be queued at `nowUnix` (then in
// `job`); else the 400 or 422 problem.
std::optional<Response> DecodeJobRequest(std::string_view body, int64_t nowUnix, JobRequest* job);

// The body parsed as JSON, or the 400 problem when it is not JSON or not one
// object (an empty body is not one either). For every route that takes a
// JSON object.
std::optional<Response> ParseJsonObject(std::string_view body, nlohmann::json* object);

// A pms_ref value: absent or null leaves `ref` empty; a string of 1 to
// kMaxPmsRefBytes bytes fills it; anything else is the problem (400 for a
// wrong type, 422 for a wrong length).
std::optional<Response> DecodePmsRef(const nlohmann::json& object, std::string* ref);

}  // namespace pbxhost::api

#endif
