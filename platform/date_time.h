// date_time.h: DateTime and DateTimeSpan as the host's class library defines
// them, written for this driver.
//
// A DateTime counts days since 30 December 1899 00:00 in a double, the
// fraction being the time of day. Dates before that day keep the time of day
// as a positive fraction: -1.25 is 29 December 1899 06:00. A value that is
// NaN, infinite, outside the years 100 to 9999 or carries the invalid status
// has no parts and formats as an empty text. Nothing here depends on the
// process locale.
#ifndef PBXLINK_PLATFORM_DATE_TIME_H
#define PBXLINK_PLATFORM_DATE_TIME_H

#include <cstdint>
#include <string>

#include "pbxlink/driver_context.h"

namespace pbxlink {

constexpr int32_t kDateTimeValid = 0;
constexpr int32_t kDateTimeInvalid = 1;

struct DateTimeParts {
    int Year;    // 100 to 9999
    int Month;   // 1 to 12
    int Day;     // 1 to 31
    int Hour;    // 0 to 23
    int Minute;  // 0 to 59
    int Second;  // 0 to 59
};

// Builds a DateTime from its parts; any part out of range (a day that the
// month does not have included) gives Days 0 and the invalid status.
DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second);

// A valid DateTime holding the given day count.
DateTime DateTimeFromDays(double days);

// The parts of a valid value, rounded to the nearest second; a time that
// rounds up to midnight carries into the next day, month and year (and a
// value that would round into the year 10000 has no parts). False, with
// *parts untouched, for a value that has no parts.
bool GetDateTimeParts(const DateTime& value, DateTimeParts* parts);

// True when the time of day of a value that has parts rounds up to 24:00:00,
// so that its parts are 00:00:00 of the next day.
bool TimeRoundsToMidnight(const DateTime& value);

// strftime-style formatting: %d %m %Y %H %M %S and %%. Any other
// conversion, and a lone % at the end, is copied as written. Empty text for a value without parts or
// a null pattern.
std::string FormatDateTime(const DateTime& value, const char* pattern);

// A valid span of days + hours + minutes + seconds (each may be negative or
// exceed its usual range): 0, 1, 2, 5 is 3725 seconds, 0, 0, -1, -15 is -75.
DateTimeSpan MakeDateTimeSpan(int64_t days, int64_t hours, int64_t minutes, int64_t seconds);

}  // namespace pbxlink

#endif
