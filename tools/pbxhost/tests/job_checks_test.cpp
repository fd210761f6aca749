// The rule a job must pass to be queued, shared by `pbxhost job` and the
// HTTP API: rooms, wake-up dates and times, the skipped and repeated hours
// of Europe/Zagreb's clock changes, and the current minute.
#include "job_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "time_zone_scope.h"

namespace pbxhost {
namespace {

// 2026-12-24 07:30:00 +01:00.
constexpr int64_t kChristmasEve0730 = 1798093800;
// 2026-10-24 00:00:00 +02:00, the day before the clocks go back.
constexpr int64_t kOctober24Midnight = 1792879200;
// 2026-10-25 02:45:00 +01:00: the repeated hour's second pass.
constexpr int64_t kSecondPass0245 = 1792892700;

// One call of CheckJob and the answer it must give. Why has three forms: a text that must match in
// full, "" for an accepted job, and nullptr for a refused room, where only the start of the line
// is compared.
struct Case {
    const char* Name;
    JobKind Kind;
    const char* Room;
    const char* Date;
    const char* Time;
    int64_t Now;
    JobCheck Expected;
    const char* Why;  // the whole line; "" when accepted
};

class JobChecks : public ::testing::Test {
private:
    // GoogleTest builds a new fixture for each test, so the zone is in force before the body runs
    // and ends with it. The dates and times in the cases are Zagreb wall times, while Now is an
    // absolute instant, so the expected answers hold only under this zone.
    test::TimeZoneScope zone_{"Europe/Zagreb"};
};

TEST_F(JobChecks, AcceptOrRefuseWithTheLineStaffAndClientsSee) {
    // Past is judged by the minute: with 07:30 asked for, Now + 59 is 07:30:59 and passes, while
    // Now + 60 is 07:31:00 and is refused. 1774695600 is noon on 28 March 2026, the day before the
    // skipped hour, so 02:30 is still ahead and is refused for the skip, not as past.
    // Cancellations pass in both situations, though their date must still exist.
    const Case cases[] = {
        {"a plain check-in", JobKind::CheckIn, "101", "", "", kChristmasEve0730, JobCheck::Accepted, ""},
        {"a room with a space and a slash", JobKind::Enable, "a/b c", "", "", kChristmasEve0730, JobCheck::Accepted,
         ""},
        {"a plain job ignores the date", JobKind::Disable, "101", "garbage", "99:99", kChristmasEve0730,
         JobCheck::Accepted, ""},
        {"an empty room", JobKind::CheckOut, "", "", "", kChristmasEve0730, JobCheck::BadRoom, nullptr},
        {"a room with a quote", JobKind::CheckIn, "1\"01", "", "", kChristmasEve0730, JobCheck::BadRoom, nullptr},
        {"a room of 64 bytes", JobKind::CheckIn, "0123456789012345678901234567890123456789012345678901234567890123",
         "", "", kChristmasEve0730, JobCheck::BadRoom, nullptr},
        {"a date that does not exist", JobKind::WakeUp, "101", "2026-02-30", "07:30", kChristmasEve0730,
         JobCheck::BadDate, "'2026-02-30' is not a date (YYYY-MM-DD) that exists"},
        {"a cancellation checks its date too", JobKind::CancelWakeUp, "101", "2026-12-24x", "07:30",
         kChristmasEve0730, JobCheck::BadDate, "'2026-12-24x' is not a date (YYYY-MM-DD) that exists"},
        {"no time of day", JobKind::WakeUp, "101", "2026-12-25", "24:00", kChristmasEve0730, JobCheck::BadTime,
         "'24:00' is not a time of day (HH:MM)"},
        {"a time with seconds", JobKind::WakeUp, "101", "2026-12-25", "07:30:00", kChristmasEve0730,
         JobCheck::BadTime, "'07:30:00' is not a time of day (HH:MM)"},
        {"the hour the clock skips", JobKind::WakeUp, "101", "2026-03-29", "02:30", 1774695600,
         JobCheck::SkippedTime,
         "a wake-up at 2026-03-29 02:30 cannot ring: the local clock skips that time when it goes forward"},
        {"a cancellation in the skipped hour", JobKind::CancelWakeUp, "101", "2026-03-29", "02:30", 1774695600,
         JobCheck::Accepted, ""},
        {"the current minute is not past", JobKind::WakeUp, "101", "2026-12-24", "07:30", kChristmasEve0730 + 59,
         JobCheck::Accepted, ""},
        {"the minute before is past", JobKind::WakeUp, "101", "2026-12-24", "07:30", kChristmasEve0730 + 60,
         JobCheck::Past, "a wake-up at 2026-12-24 07:30 is in the past (it is 2026-12-24 07:31 now)"},
        {"a past cancellation is queued", JobKind::CancelWakeUp, "101", "2026-12-24", "07:30",
         kChristmasEve0730 + 3600, JobCheck::Accepted, ""},
        {"the repeated hour before its first pass", JobKind::WakeUp, "101", "2026-10-25", "02:30",
         kOctober24Midnight, JobCheck::Accepted, ""},
        {"the repeated hour rings on its first pass", JobKind::WakeUp, "101", "2026-10-25", "02:30",
         kSecondPass0245, JobCheck::Past,
         "a wake-up at 2026-10-25 02:30 is in the past (it is 2026-10-25 02:45 now)"},
        {"a bad room is told before a bad date", JobKind::WakeUp, "", "2026-02-30", "07:30", kChristmasEve0730,
         JobCheck::BadRoom, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh string for each case, so that a reason left by one case cannot satisfy the next.
        // For accepted jobs it must still be empty after the call.
        std::string why;
        EXPECT_EQ(CheckJob(c.Kind, c.Room, c.Date, c.Time, c.Now, &why), c.Expected);
        if (c.Why == nullptr) {
            // With a start position of 0, rfind can match only at the very beginning, so this is a
            // prefix test. For the empty room the line must begin with "room '': "; the wording
            // after the colon is left open.
            EXPECT_EQ(why.rfind(std::string("room '") + c.Room + "': ", 0), 0u) << why;
        } else {
            EXPECT_EQ(why, c.Why);
        }
    }
}

TEST_F(JobChecks, WakeUpIsPastOnlyForATimeTheClockShowedBeforeThisMinute) {
    EXPECT_FALSE(WakeUpIsPast("2026-12-24", "07:30", kChristmasEve0730 + 59));
    EXPECT_TRUE(WakeUpIsPast("2026-12-24", "07:30", kChristmasEve0730 + 60));
    // At 02:45 of the second pass, the first 02:30 is 75 minutes gone.
    EXPECT_TRUE(WakeUpIsPast("2026-10-25", "02:30", kSecondPass0245));
    EXPECT_FALSE(WakeUpIsPast("2026-10-25", "02:30", kOctober24Midnight));
    // Refused by CheckJob for what they are, never as past.
    EXPECT_FALSE(WakeUpIsPast("2026-03-29", "02:30", kChristmasEve0730));
    EXPECT_FALSE(WakeUpIsPast("2026-02-30", "07:30", kChristmasEve0730));
    // Now is 08:30 here, so a well-formed 07:30 would be past. The one-digit hour alone makes the
    // answer false.
    EXPECT_FALSE(WakeUpIsPast("2026-12-24", "7:30", kChristmasEve0730 + 3600));
}

}  // namespace
}  // namespace pbxhost
