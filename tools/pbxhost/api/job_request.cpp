// job_request.cpp: POST /v1/jobs's body to a job, by the command line's rule.
#include "job_request.h"

#include <array>

#include "job_checks.h"

namespace pbxhost::api {

namespace {

// Decodes a job's JSON body and either fills the caller's job or gives the problem response for
// the first fault found. The decoding functions return an empty optional on success, so a caller
// passes on whatever response it gets. DecodeJobRequest goes from the whole to the details: JSON
// object, unknown fields, presence and types, the kind and whether it takes a wake-up time, then
// the values, the last of them through CheckJob.
constexpr std::array<const char*, 4> kFields = {"kind", "room", "wakeup_at", "pms_ref"};

// For a body of the wrong shape; field stays empty when the fault is the body's as a whole.
Response BadRequest(const std::string& detail, const std::string& field = "") {
    return Problem(400, "Bad Request", detail, field);
}

// For a field of the right type whose value is not accepted, so it must name the field.
Response Refused(const std::string& detail, const std::string& field) {
    return Problem(422, "Unprocessable Content", detail, field);
}

bool IsKnownField(const std::string& name) {
    for (const char* known : kFields)
        if (name == known) return true;
    return false;
}

// "2026-12-24T07:30": ten characters of date, a 'T', five of time. The parts
// are checked by CheckJob.
bool SplitWakeUpAt(const std::string& text, std::string* date, std::string* time) {
    // The length is tested first, so text[10] exists. Seconds or a zone suffix make the text too
    // long, while "2026-99-99T99:99" passes here and is left to the later check.
    if (text.size() != 16 || text[10] != 'T') return false;
    *date = text.substr(0, 10);
    *time = text.substr(11);
    return true;
}

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string ParseErrorText(const char* what) {
    std::string text = what;
    const size_t tagEnd = text.find("] ");
    // rfind at position 0 tests the prefix only; a message without the tag is kept whole.
    if (text.rfind("[json.exception.", 0) == 0 && tagEnd != std::string::npos) text.erase(0, tagEnd + 2);
    return text;
}

}  // namespace

std::optional<Response> ParseJsonObject(std::string_view body, nlohmann::json* object) {
    try {
        *object = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception& e) {  // parse_error, and out_of_range for a number like 1e999
        return BadRequest("the body is not JSON: " + ParseErrorText(e.what()));
    }
    // Texts such as [] or 3 parse well but have no fields to look up.
    if (!object->is_object()) return BadRequest("the body must be one JSON object");
    return std::nullopt;
}

std::optional<Response> DecodePmsRef(const nlohmann::json& object, std::string* ref) {
    // Empty stands for no reference, whether the field is absent or null. A client's own "" is
    // refused below, so the two can't be confused.
    ref->clear();
    const auto found = object.find("pms_ref");
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) return BadRequest("pms_ref must be a string or null", "pms_ref");
    const std::string& text = found->get_ref<const std::string&>();
    // size() counts bytes, not characters: an "é" in UTF-8 takes two.
    if (text.empty() || text.size() > kMaxPmsRefBytes)
        return Refused("pms_ref must be 1 to " + std::to_string(kMaxPmsRefBytes) + " bytes", "pms_ref");
    *ref = text;
    return std::nullopt;
}

std::optional<Response> DecodeJobRequest(std::string_view body, int64_t nowUnix, JobRequest* job) {
    nlohmann::json object;
    if (auto problem = ParseJsonObject(body, &object)) return problem;
    // Comes before the presence checks, so a misspelt "rooms" is reported by that name rather than
    // as a missing room.
    for (const auto& item : object.items())
        if (!IsKnownField(item.key()))
            return BadRequest("unknown field '" + item.key() + "': a job has kind, room, wakeup_at and pms_ref",
                              item.key());

    // Types and presence first (400), then the values (422).
    const auto kind = object.find("kind");
    if (kind == object.end()) return BadRequest("kind is required", "kind");
    if (!kind->is_string()) return BadRequest("kind must be a string", "kind");
    const auto room = object.find("room");
    if (room == object.end()) return BadRequest("room is required", "room");
    if (!room->is_string()) return BadRequest("room must be a string", "room");
    const auto wakeUpAt = object.find("wakeup_at");
    // A null wakeup_at counts as absent, so a checkin job may send it; a null kind or room is a
    // type error.
    const bool hasWakeUpAt = wakeUpAt != object.end() && !wakeUpAt->is_null();
    if (hasWakeUpAt && !wakeUpAt->is_string()) return BadRequest("wakeup_at must be a string or null", "wakeup_at");
    std::string pmsRef;
    // DecodePmsRef tests the type again, but only after the kind's value. Testing it here gives a
    // body with an unknown kind and a numeric pms_ref the 400 before the 422.
    const auto pmsRefType = object.find("pms_ref");
    if (pmsRefType != object.end() && !pmsRefType->is_null() && !pmsRefType->is_string())
        return BadRequest("pms_ref must be a string or null", "pms_ref");

    const std::optional<JobKind> parsedKind = KindFromName(kind->get_ref<const std::string&>());
    if (!parsedKind)
        return Refused("kind must be one of checkin, checkout, enable, disable, wakeup, cancel-wakeup", "kind");
    const bool wakeUpKind = IsWakeUpKind(*parsedKind);
    // Still a 400, but it has to wait until the kind is known, since that decides whether the
    // field is needed or forbidden.
    if (wakeUpKind && !hasWakeUpAt)
        return BadRequest(std::string("wakeup_at is required for a ") + KindName(*parsedKind) + " job", "wakeup_at");
    if (!wakeUpKind && hasWakeUpAt)
        return BadRequest(std::string("wakeup_at is only for wakeup and cancel-wakeup jobs, not ") +
                              KindName(*parsedKind),
                          "wakeup_at");
    if (auto problem = DecodePmsRef(object, &pmsRef)) return problem;

    const std::string& roomText = room->get_ref<const std::string&>();
    std::string date, time;
    // wakeUpAt can be dereferenced here because a wake-up kind without a string in that field has
    // already returned. For other kinds date and time stay empty, and go so to CheckJob and into
    // the job.
    if (wakeUpKind) {
        const std::string& at = wakeUpAt->get_ref<const std::string&>();
        if (!SplitWakeUpAt(at, &date, &time))
            return Refused("wakeup_at must be a local date and time, YYYY-MM-DDTHH:MM", "wakeup_at");
    }
    std::string why;
    // There is no default: a JobCheck value without a case here would go on as accepted, so a new
    // one needs its own case.
    switch (CheckJob(*parsedKind, roomText, date, time, nowUnix, &why)) {
        case JobCheck::Accepted: break;
        case JobCheck::BadRoom: return Refused(why, "room");
        case JobCheck::BadDate:
        case JobCheck::BadTime:
            return Refused("wakeup_at is no date and time that exists (YYYY-MM-DDTHH:MM): " + why, "wakeup_at");
        case JobCheck::SkippedTime:
        case JobCheck::Past: return Refused(why, "wakeup_at");
    }
    // Written only after the last check, so the caller's job is untouched whenever a problem is
    // returned.
    job->Kind = *parsedKind;
    job->Room = roomText;
    job->WakeUpDate = date;
    job->WakeUpTime = time;
    job->PmsRef = pmsRef;
    return std::nullopt;
}

}  // namespace pbxhost::api
