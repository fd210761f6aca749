// job_checks.h: whether a job someone asks for may be queued: one rule for
// `pbxhost job` and the HTTP API, so the two never take different jobs.
//
// What it guarantees: a room passes exactly when the driver sends it intact;
// a wake-up job's date must exist and its time be HH:MM; a wake-up (not its
// cancellation) at a time the local clock skips when it goes forward is
// refused, and so is one before the minute the clock shows now (that minute
// itself is not past); in the repeated hour a wake-up rings at the first of
// the two instants. A refusal says what is wrong in one line, the same text
// whoever asked. Nothing here reads the clock or the database: `now` comes
// from the caller.
#ifndef PBXHOST_JOB_CHECKS_H
#define PBXHOST_JOB_CHECKS_H

#include <cstdint>
#include <string>

#include "outcome.h"

namespace pbxhost {

enum class JobCheck {
    Accepted,
    BadRoom,      // the room's rule
    BadDate,      // no date (YYYY-MM-DD) that exists
    BadTime,      // no time of day (HH:MM)
    SkippedTime,  // a wake-up the clock never shows
    Past,         // a wake-up before the current minute
};

// Checks a job of `kind` for `room`; `date` and `time` are used for the two
// wake-up kinds only. `why` gets the refusal's line.
JobCheck CheckJob(JobKind kind, const std::string& room, const std::string& date, const std::string& time,
                  int64_t now, std::string* why);

// Whether a wake-up at `date` `time` lies before the minute the clock shows
// at `now`; false for a date or time that does not parse or a time the clock
// skips (those are refused by CheckJob, not as past).
bool WakeUpIsPast(const std::string& date, const std::string& time, int64_t now);

}  // namespace pbxhost

#endif
