// date_time_test.cpp: building, taking apart and formatting date-times and
// building spans.
#include "platform/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "host/host_calls.h"
#include "platform/platform.h"
#include "support/test_host.h"

namespace pbxlink {
namespace {

// Date-times and spans are counts of days held in a double, so a time of day is a fraction;
// multiplying by this turns a number of seconds into that unit.
constexpr double kSecond = 1.0 / 86400.0;

// The parts are unchecked ints, so the same type can carry impossible dates such as month 13 or
// hour -1 into the tests.
struct Civil {
    int Year, Month, Day, Hour, Minute, Second;
};

std::string Describe(const Civil& c) {
    return std::to_string(c.Year) + "-" + std::to_string(c.Month) + "-" + std::to_string(c.Day) + " " +
           std::to_string(c.Hour) + ":" + std::to_string(c.Minute) + ":" + std::to_string(c.Second);
}

DateTime Make(const Civil& c) { return MakeDateTime(c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second); }

// The ASSERT stops this helper before it compares parts that were not filled in, but it does not
// end the calling test, which goes on with its next case.
void ExpectParts(const DateTime& value, const Civil& expected) {
    DateTimeParts parts{};
    ASSERT_TRUE(GetDateTimeParts(value, &parts));
    EXPECT_EQ(parts.Year, expected.Year);
    EXPECT_EQ(parts.Month, expected.Month);
    EXPECT_EQ(parts.Day, expected.Day);
    EXPECT_EQ(parts.Hour, expected.Hour);
    EXPECT_EQ(parts.Minute, expected.Minute);
    EXPECT_EQ(parts.Second, expected.Second);
}

TEST(DateTimeRoundTrip, PartsGiveTheDayCountAndComeBackUnchanged) {
    struct Case {
        Civil Parts;
        double Days;
    };
    // Day 0 is 30 December 1899. Before it, the whole part counts days backwards while the time of
    // day still adds to the magnitude: 29 December at 06:00 is day -1 with a quarter day, stored
    // as -1.25 and not -0.75. The years 100 and 9999 are the two ends of the accepted range.
    const Case cases[] = {
        {{1899, 12, 30, 0, 0, 0}, 0.0},
        {{1899, 12, 31, 12, 0, 0}, 1.5},
        {{1899, 12, 29, 6, 0, 0}, -1.25},
        {{1900, 3, 1, 0, 0, 0}, 61.0},  // 1900 has no 29 February
        {{2000, 2, 29, 0, 0, 0}, 36585.0},
        {{2007, 3, 5, 14, 30, 9}, 39146.0 + (14 * 3600 + 30 * 60 + 9) * kSecond},
        {{100, 1, 1, 0, 0, 0}, -657434.0},
        {{100, 1, 1, 23, 59, 59}, -657434.0 - 86399 * kSecond},
        {{9999, 12, 31, 23, 59, 59}, 2958465.0 + 86399 * kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.Parts));
        DateTime value = Make(c.Parts);
        EXPECT_EQ(value.Status, kDateTimeValid);
        // Compared to within a few units in the last place, because the expected fraction is a
        // product with kSecond and may round differently from the driver's own arithmetic.
        EXPECT_DOUBLE_EQ(value.Days, c.Days);
        ExpectParts(value, c.Parts);
    }
}

TEST(DateTimeInvalidParts, AnyPartOutOfRangeGivesInvalidStatusAndZeroDays) {
    // Parts are rejected, not carried over: hour 24 does not become the next day, nor 31 April 1
    // May. 29 February fails for 2007 and also for 1900, a century year not divisible by 400.
    const Civil cases[] = {
        {2007, 0, 5, 0, 0, 0},  {2007, 13, 5, 0, 0, 0}, {2007, 3, 0, 0, 0, 0},  {2007, 3, 32, 0, 0, 0},
        {2007, 2, 31, 0, 0, 0}, {2007, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0}, {2007, 4, 31, 0, 0, 0},
        {2007, 3, 5, 24, 0, 0}, {2007, 3, 5, -1, 0, 0}, {2007, 3, 5, 0, 60, 0}, {2007, 3, 5, 0, -1, 0},
        {2007, 3, 5, 0, 0, 60}, {2007, 3, 5, 0, 0, -1}, {99, 12, 31, 0, 0, 0},  {10000, 1, 1, 0, 0, 0},
    };
    for (const Civil& c : cases) {
        SCOPED_TRACE(Describe(c));
        DateTime value = Make(c);
        EXPECT_NE(value.Status, kDateTimeValid);
        EXPECT_EQ(value.Days, 0.0);
    }
}

TEST(DateTimeRounding, PartsRoundToTheNearestSecondAndCarryIntoTheDate) {
    struct Case {
        Civil From;
        double Offset;  // in seconds
        Civil Expected;
    };
    // In the first pre-epoch case, 29 December 23:59:59 is -(1 + 86399/86400). Taking off 0.6 s
    // gives a time of 86399.6 s, which rounds to 86400 and so carries from day -1 to day 0, 30
    // December, although the number itself lies close to -2.
    const Case cases[] = {
        {{2007, 3, 5, 14, 30, 9}, 0.4, {2007, 3, 5, 14, 30, 9}},
        {{2007, 3, 5, 14, 30, 9}, 0.6, {2007, 3, 5, 14, 30, 10}},
        {{2007, 3, 5, 14, 30, 9}, -0.4, {2007, 3, 5, 14, 30, 9}},
        {{2007, 12, 31, 23, 59, 59}, 0.6, {2008, 1, 1, 0, 0, 0}},
        {{2000, 2, 28, 23, 59, 59}, 0.6, {2000, 2, 29, 0, 0, 0}},
        // Before the epoch a later time lies further from zero.
        {{1899, 12, 29, 23, 59, 59}, -0.6, {1899, 12, 30, 0, 0, 0}},
        {{1899, 12, 28, 23, 59, 59}, -0.6, {1899, 12, 29, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.From) + " + " + std::to_string(c.Offset));
        ExpectParts(DateTimeFromDays(Make(c.From).Days + c.Offset * kSecond), c.Expected);
    }
}

TEST(DateTimeNoParts, UnusableValuesHaveNoPartsAndFormatEmpty) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The last two values hold a usable day count, so it is the status alone that must make them
    // fail.
    const DateTime cases[] = {
        DateTimeFromDays(nan),
        DateTimeFromDays(inf),
        DateTimeFromDays(-inf),
        DateTimeFromDays(1e300),
        DateTimeFromDays(-1e300),
        DateTimeFromDays(2958466.0),                      // 1 January 10000
        DateTimeFromDays(-657435.0),                      // 31 December 99
        DateTimeFromDays(2958465.0 + 86399.6 * kSecond),  // rounds into 10000
        DateTime{39146.5, kDateTimeInvalid},
        DateTime{39146.5, 2},
    };
    for (const DateTime& value : cases) {
        SCOPED_TRACE(std::to_string(value.Days) + " status " + std::to_string(value.Status));
        DateTimeParts parts{};
        // A marker no real date can have: finding it afterwards shows that a failed call left the
        // caller's year alone.
        parts.Year = -7;
        EXPECT_FALSE(GetDateTimeParts(value, &parts));
        EXPECT_EQ(parts.Year, -7);
        EXPECT_EQ(FormatDateTime(value, "%d.%m.%Y %H:%M:%S"), "");
    }
}

// Besides the plain patterns, "%%" gives one percent sign, while an unknown letter after "%" and a
// lone "%" at the end are copied as they stand.
TEST(DateTimeFormat, PatternsFormatFifthOfMarch2007) {
    const DateTime value = MakeDateTime(2007, 3, 5, 14, 30, 9);
    const struct {
        const char* Pattern;
        const char* Expected;
    } cases[] = {
        {"%d.%m.%Y", "05.03.2007"},
        {"%H:%M:%S", "14:30:09"},
        {"%H:%M", "14:30"},
        {"%Y%m%d", "20070305"},
        {"%d.%m.%Y %H:%M:%S", "05.03.2007 14:30:09"},
        {"100%%", "100%"},
        {"%q%Y%", "%q2007%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Pattern);
        EXPECT_EQ(FormatDateTime(value, c.Pattern), c.Expected);
    }
}

// Unlike the parts of a date-time, those of a span have no range and may be negative, since they
// are simply summed: 2 days and -1 hour give 172800 - 3600 = 169200 seconds, and 25 hours is
// accepted.
TEST(DateTimeSpan, PartsAddUpToTheTotalInDays) {
    const struct {
        int64_t Days, Hours, Minutes, Seconds;
        double TotalSeconds;
    } cases[] = {
        {0, 1, 2, 5, 3725},  {0, 0, -1, -15, -75},  {0, 25, 0, 0, 90000},
        {1, 0, 0, 0, 86400}, {2, -1, 0, 0, 169200}, {0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.TotalSeconds);
        DateTimeSpan span = MakeDateTimeSpan(c.Days, c.Hours, c.Minutes, c.Seconds);
        EXPECT_EQ(span.Status, kDateTimeValid);
        EXPECT_DOUBLE_EQ(span.Days, c.TotalSeconds / 86400.0);
    }
}

TEST(DateTimeFromDaysValue, HoldsTheCountWithValidStatus) {
    DateTime value = DateTimeFromDays(39146.604270833);
    EXPECT_EQ(value.Status, kDateTimeValid);
    // Exact equality, because the count must be kept as given: this one falls a fraction of a
    // second short of 14:30:09 and must not be snapped to it.
    EXPECT_EQ(value.Days, 39146.604270833);
}

// The driver's "now" is its platform table's local time: a message stamped
// now carries exactly the fake table's date-time.
TEST(DateTimeNow, TakesThePlatformTablesLocalTime) {
    pbxtest::TestHost host;
    host.SetStartDateTime(2007, 3, 5, 22, 10, 5);
    HostShowMessageNow(host.Host(), "x");
    // Must stop the test on failure, as the lines below index the first message.
    ASSERT_EQ(host.Messages.size(), 1u);
    const DateTime fixed = MakeDateTime(2007, 3, 5, 22, 10, 5);
    EXPECT_EQ(host.Messages[0].When.Days, fixed.Days);
    EXPECT_EQ(host.Messages[0].When.Status, kDateTimeValid);
}

// tm counts years from 1900 and months from 0. A leap second may appear as 60, which MakeDateTime
// refuses with a day count of 0, so it is held at 59.
DateTime LocalAt(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return MakeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec > 59 ? 59 : local.tm_sec);
}

TEST(DateTimeNow, TheSystemTableGivesTheLocalTimeInWholeSeconds) {
    // The clock is read on both sides of the call, so the result must lie between the two
    // readings, ends included, however slowly the test runs.
    std::time_t before = std::time(nullptr);
    DateTime now = LocalNow(SystemPlatform());
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(now.Status, kDateTimeValid);
    EXPECT_GE(now.Days, LocalAt(before).Days);
    EXPECT_LE(now.Days, LocalAt(after).Days);
    double seconds = (now.Days - std::floor(now.Days)) * 86400.0;
    // Near day 39000 neighbouring doubles are under a microsecond apart, so a whole second comes
    // back well within this tolerance, while a leftover of some milliseconds would not.
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3);
}

}  // namespace
}  // namespace pbxlink
