// Local times: the driver's DateTime values, validation, and instants with
// their offsets across the changes of Europe/Zagreb's clocks.
#include "local_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "time_zone_scope.h"

namespace pbxhost {
namespace {

// Runs the test under one time zone and puts the old one back.
class InZagreb : public ::testing::Test {
private:
    test::TimeZoneScope zone_{"Europe/Zagreb"};
};

TEST(DateTimeConversion, RoundTripsThroughTheDriversDayCount) {
    // Both ends of the accepted range, a leap day and an ordinary afternoon, with seconds that a
    // careless truncation of the day fraction would lose.
    const WallTime cases[] = {
        {1900, 1, 1, 0, 0, 0},
        {2007, 3, 5, 14, 30, 9},
        {2024, 2, 29, 23, 59, 59},
        {9999, 12, 31, 23, 59, 59},
    };
    for (const WallTime& w : cases) {
        SCOPED_TRACE(WallText(w));
        WallTime back;
        ASSERT_TRUE(WallFromDateTime(DateTimeFromWall(w), &back));
        EXPECT_EQ(back, w);
    }
    // 5 March 2007 is day 39146 of the count.
    EXPECT_DOUBLE_EQ(DateTimeFromWall(WallTime{2007, 3, 5, 0, 0, 0}).Days, 39146.0);
    // The time of day is the fraction of a day: 18 of 24 hours is 0.75.
    EXPECT_DOUBLE_EQ(DateTimeFromWall(WallTime{2007, 3, 5, 18, 0, 0}).Days, 39146.75);
}

TEST(DateTimeConversion, RoundsToTheNearestSecondAcrossMidnight) {
    WallTime w;
    // 86399.6 seconds lie 0.4 s before midnight. Rounded they make 86400, a full day, so the carry
    // has to reach the date: 5 March becomes 6 March at 00:00:00.
    ASSERT_TRUE(WallFromDateTime(DateTime{39146.0 + 86399.6 / 86400.0, 0}, &w));
    EXPECT_EQ(w, (WallTime{2007, 3, 6, 0, 0, 0}));
}

TEST(DateTimeConversion, RefusesInvalidAndOutOfRangeValues) {
    WallTime w;
    // The day count is a good one; the second member alone, being non-zero, makes the value
    // invalid.
    EXPECT_FALSE(WallFromDateTime(DateTime{39146.0, 1}, &w));
    EXPECT_FALSE(WallFromDateTime(DateTime{0.5, 0}, &w));  // 1899
    // Three million days are over 8200 years, which ends up past the year 9999.
    EXPECT_FALSE(WallFromDateTime(DateTime{3e6, 0}, &w));
    // NaN compares false with both ends of a range, so a check that only asks "too small or too
    // large" would let it through.
    EXPECT_FALSE(WallFromDateTime(DateTime{std::nan(""), 0}, &w));
}

TEST(ParseDate, AcceptsOnlyDatesThatExist) {
    struct Case {
        const char* Text;
        bool Valid;
    };
    // 2100 is divisible by 100 but not by 400 and has no 29 February; 2000 is divisible by 400 and
    // has one. The shape is strict too: four, two and two digits, hyphens, nothing after them.
    const Case cases[] = {
        {"2026-12-24", true}, {"2024-02-29", true},  {"2025-02-29", false}, {"2100-02-29", false},
        {"2000-02-29", true}, {"2026-04-31", false}, {"2026-13-01", false}, {"2026-00-10", false},
        {"2026-1-01", false}, {"26-12-24", false},   {"2026/12/24", false}, {"2026-12-24x", false},
        {"", false},          {"1899-12-31", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        WallTime w;
        EXPECT_EQ(ParseDate(c.Text, &w), c.Valid);
    }
}

TEST(ParseHourMinute, AcceptsTheClockFaceOnly) {
    WallTime w;
    EXPECT_TRUE(ParseHourMinute("07:30", &w));
    EXPECT_EQ(w.Hour, 7);
    EXPECT_EQ(w.Minute, 30);
    EXPECT_TRUE(ParseHourMinute("23:59", &w));
    EXPECT_FALSE(ParseHourMinute("24:00", &w));
    EXPECT_FALSE(ParseHourMinute("12:60", &w));
    EXPECT_FALSE(ParseHourMinute("7:30", &w));
    EXPECT_FALSE(ParseHourMinute("07:30:00", &w));
}

TEST(ParseDateOrDateTime, TakesADayOrAMoment) {
    WallTime w;
    EXPECT_TRUE(ParseDateOrDateTime("2026-12-24", &w));
    EXPECT_EQ(w, (WallTime{2026, 12, 24, 0, 0, 0}));
    EXPECT_TRUE(ParseDateOrDateTime("2026-12-24 07:30", &w));
    EXPECT_EQ(w, (WallTime{2026, 12, 24, 7, 30, 0}));
    // Either a blank or a "T" may separate day and time, and seconds may be given or left out.
    EXPECT_TRUE(ParseDateOrDateTime("2026-12-24T07:30:15", &w));
    EXPECT_EQ(w.Second, 15);
    EXPECT_FALSE(ParseDateOrDateTime("2026-12-24 7:30", &w));
    EXPECT_FALSE(ParseDateOrDateTime("2026-02-30 07:30", &w));
}

TEST_F(InZagreb, OffsetsFollowTheSeason) {
    const WallTime winter{2026, 1, 15, 12, 0, 0};
    const WallTime summer{2026, 7, 15, 12, 0, 0};
    // The second argument is the moment of the test run, yet the expected texts are fixed: a time
    // that occurs once must give the same instant whatever that argument is.
    EXPECT_EQ(IsoLocal(InstantOfWall(winter, NowInstant())), "2026-01-15T12:00:00+01:00");
    EXPECT_EQ(IsoLocal(InstantOfWall(summer, NowInstant())), "2026-07-15T12:00:00+02:00");
}

TEST_F(InZagreb, TheRepeatedHourStaysApart) {
    // On 25 October 2026 clocks go back from 03:00 CEST to 02:00 CET: 02:30
    // happens twice, an hour apart.
    const WallTime repeated{2026, 10, 25, 2, 30, 0};
    const int64_t firstPass = 1792888200;   // 2026-10-25T00:30:00Z
    const int64_t secondPass = 1792891800;  // 2026-10-25T01:30:00Z
    // Received during the first pass, only the first pass can be meant.
    EXPECT_EQ(InstantOfWall(repeated, firstPass + 60), firstPass);
    // Received after the second pass, the later one is taken.
    EXPECT_EQ(InstantOfWall(repeated, secondPass + 60), secondPass);
    EXPECT_EQ(IsoLocal(firstPass), "2026-10-25T02:30:00+02:00");
    EXPECT_EQ(IsoLocal(secondPass), "2026-10-25T02:30:00+01:00");
    EXPECT_NE(IsoLocal(firstPass), IsoLocal(secondPass));
}

TEST_F(InZagreb, AnHourThatDoesNotExistMovesForward) {
    // On 29 March 2026 clocks go from 02:00 CET to 03:00 CEST.
    const int64_t at = InstantOfWall(WallTime{2026, 3, 29, 2, 30, 0}, NowInstant());
    // 02:30 read with the winter offset +01:00 is 01:30 UTC, and that instant shows as 03:30 with
    // the summer offset +02:00.
    EXPECT_EQ(IsoLocal(at), "2026-03-29T03:30:00+02:00");
}

using ZoneScope = test::TimeZoneScope;

// Around both changes of the clocks, in zones north and south of the
// equator: how often the clock shows a time, its instants, and the instant
// a wake-up asked for then rings (none in the gap).
TEST(InstantsOfWall, TellTimesShownOnceTwiceOrNever) {
    struct Case {
        const char* Zone;
        WallTime Wall;
        WallFit Fit;
        const char* First;
        const char* Second;  // for Twice
    };
    const Case cases[] = {
        {"Europe/Zagreb", {2026, 1, 15, 12, 0, 0}, WallFit::Once, "2026-01-15T12:00:00+01:00", ""},
        {"Europe/Zagreb", {2026, 7, 15, 12, 0, 0}, WallFit::Once, "2026-07-15T12:00:00+02:00", ""},
        // 29 March 2026: 02:00 CET becomes 03:00 CEST.
        {"Europe/Zagreb", {2026, 3, 29, 1, 59, 59}, WallFit::Once, "2026-03-29T01:59:59+01:00", ""},
        {"Europe/Zagreb", {2026, 3, 29, 2, 0, 0}, WallFit::Never, "2026-03-29T03:00:00+02:00", ""},
        {"Europe/Zagreb", {2026, 3, 29, 2, 30, 0}, WallFit::Never, "2026-03-29T03:30:00+02:00", ""},
        {"Europe/Zagreb", {2026, 3, 29, 2, 59, 59}, WallFit::Never, "2026-03-29T03:59:59+02:00", ""},
        {"Europe/Zagreb", {2026, 3, 29, 3, 0, 0}, WallFit::Once, "2026-03-29T03:00:00+02:00", ""},
        // 25 October 2026: 03:00 CEST becomes 02:00 CET.
        {"Europe/Zagreb", {2026, 10, 25, 1, 59, 59}, WallFit::Once, "2026-10-25T01:59:59+02:00", ""},
        {"Europe/Zagreb",
         {2026, 10, 25, 2, 0, 0},
         WallFit::Twice,
         "2026-10-25T02:00:00+02:00",
         "2026-10-25T02:00:00+01:00"},
        {"Europe/Zagreb",
         {2026, 10, 25, 2, 30, 0},
         WallFit::Twice,
         "2026-10-25T02:30:00+02:00",
         "2026-10-25T02:30:00+01:00"},
        {"Europe/Zagreb", {2026, 10, 25, 3, 0, 0}, WallFit::Once, "2026-10-25T03:00:00+01:00", ""},
        {"America/New_York", {2026, 3, 8, 2, 30, 0}, WallFit::Never, "2026-03-08T03:30:00-04:00", ""},
        {"America/New_York",
         {2026, 11, 1, 1, 30, 0},
         WallFit::Twice,
         "2026-11-01T01:30:00-04:00",
         "2026-11-01T01:30:00-05:00"},
        {"Australia/Sydney",
         {2026, 4, 5, 2, 30, 0},
         WallFit::Twice,
         "2026-04-05T02:30:00+11:00",
         "2026-04-05T02:30:00+10:00"},
        {"Australia/Sydney", {2026, 10, 4, 2, 30, 0}, WallFit::Never, "2026-10-04T03:30:00+11:00", ""},
        {"UTC", {2026, 10, 25, 2, 30, 0}, WallFit::Once, "2026-10-25T02:30:00+00:00", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Zone) + " " + WallText(c.Wall));
        const ZoneScope zone(c.Zone);
        const WallInstants instants = InstantsOfWall(c.Wall);
        EXPECT_EQ(instants.Fit, c.Fit);
        EXPECT_EQ(IsoLocal(instants.First), c.First);
        if (c.Fit == WallFit::Twice) {
            EXPECT_EQ(IsoLocal(instants.Second), c.Second);
            EXPECT_EQ(instants.Second - instants.First, 3600);
        }
        int64_t wakeUp = -1;
        EXPECT_EQ(WakeUpInstant(c.Wall, &wakeUp), c.Fit != WallFit::Never);
        if (c.Fit != WallFit::Never) {
            EXPECT_EQ(wakeUp, instants.First);
        }
    }
}

// A wake-up in the repeated hour rings when the clock first shows it, both
// when it is asked for before the hour and during its second pass.
TEST_F(InZagreb, AWakeUpInTheRepeatedHourIsItsFirstInstant) {
    int64_t at = 0;
    ASSERT_TRUE(WakeUpInstant(WallTime{2026, 10, 25, 2, 30, 0}, &at));
    EXPECT_EQ(IsoLocal(at), "2026-10-25T02:30:00+02:00");
    EXPECT_FALSE(WakeUpInstant(WallTime{2026, 3, 29, 2, 30, 0}, &at));
}

TEST_F(InZagreb, MidnightsBracketTheLongDay) {
    const int64_t start = InstantOfWall(WallTime{2026, 10, 25, 0, 0, 0}, INT64_MAX);
    const int64_t next = InstantOfWall(WallTime{2026, 10, 26, 0, 0, 0}, INT64_MAX);
    // The first midnight is at +02:00, 22:00 UTC the day before; the second is at +01:00, 23:00
    // UTC. That makes 25 hours, so adding 24 hours to a midnight would miss the next one.
    EXPECT_EQ(next - start, 25 * 3600);
}

}  // namespace
}  // namespace pbxhost
