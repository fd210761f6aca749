// job_checks.cpp: the rule a job must pass to be queued.
#include "job_checks.h"

#include "local_time.h"
#include "texts.h"

namespace pbxhost {

namespace {

// The minute the clock shows now is not past yet.
bool BeforeThisMinute(int64_t instant, int64_t now) { return instant < now - now % 60; }

}  // namespace

// Checks run from room to date to time to instant and stop at the first failure, which alone
// writes `why`; on Accepted it is left untouched. Every refusal writes through `why` unchecked, so
// it must not be null.
JobCheck CheckJob(JobKind kind, const std::string& room, const std::string& date, const std::string& time,
                  int64_t now, std::string* why) {
    std::string roomWhy;
    if (!IsValidRoom(room, &roomWhy)) {
        *why = "room '" + room + "': " + roomWhy;
        return JobCheck::BadRoom;
    }
    // Other kinds are accepted here with `date` and `time` unread, whatever they hold.
    if (!IsWakeUpKind(kind)) return JobCheck::Accepted;
    WallTime d, t;
    if (!ParseDate(date, &d)) {
        *why = "'" + date + "' is not a date (YYYY-MM-DD) that exists";
        return JobCheck::BadDate;
    }
    if (!ParseHourMinute(time, &t)) {
        *why = "'" + time + "' is not a time of day (HH:MM)";
        return JobCheck::BadTime;
    }
    // Only WakeUp must name an instant that exists and is not past.
    if (kind != JobKind::WakeUp) return JobCheck::Accepted;
    WallTime at = d;
    at.Hour = t.Hour;
    at.Minute = t.Minute;
    int64_t rings = 0;
    if (!WakeUpInstant(at, &rings)) {
        *why = "a wake-up at " + date + " " + time + " cannot ring: the local clock skips that time when it goes forward";
        return JobCheck::SkippedTime;
    }
    // With `now` at 1000 the minute began at 960: 960 passes, 959 is refused.
    if (BeforeThisMinute(rings, now)) {
        *why = "a wake-up at " + date + " " + time + " is in the past (it is " +
               IsoLocal(now).substr(0, 16).replace(10, 1, " ") + " now)";
        return JobCheck::Past;
    }
    return JobCheck::Accepted;
}

// False also covers a malformed date or time and one the clock skips, so it does not mean the
// wake-up is valid.
bool WakeUpIsPast(const std::string& date, const std::string& time, int64_t now) {
    WallTime at, hm;
    if (!ParseDate(date, &at) || !ParseHourMinute(time, &hm)) return false;
    at.Hour = hm.Hour;
    at.Minute = hm.Minute;
    int64_t rings = 0;
    return WakeUpInstant(at, &rings) && BeforeThisMinute(rings, now);
}

}  // namespace pbxhost
