// date_time.cpp: the host's date-time and duration values, built, taken
// apart and formatted without any help from the process locale.
//
// The host hands us, and expects back, its class library's date-time: a
// double counting days since 30 December 1899 00:00 plus a status. This unit
// is the one place that knows that encoding. What it guarantees:
//   - a value built from parts holds exactly the day number plus the time of
//     day; for days before 30 December 1899 the day number is negative and
//     the time of day is kept as a positive fraction subtracted from it, so
//     29 December 1899 06:00 is -1.25;
//   - taking a value apart rounds to the nearest second and carries a
//     rounded-up 24:00:00 into the next day (and on into month and year);
//   - NaN, infinities, values outside the years 100 to 9999 and values with
//     the invalid status have no parts and format as an empty text; every
//     range is checked on the double before anything is cast to an integer;
//   - formatting knows the strftime conversions of numeric dates and times
//     that the wire, the messages and the trace use, and never consults
//     setlocale, strftime or any fixed-size buffer.
#include "platform/date_time.h"

#include <cmath>

namespace pbxlink {
namespace {

constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;
constexpr int64_t kSecondsPerDay = 86400;

// Day numbers (days since 30 December 1899) of 1 January 100 and
// 31 December 9999, the first and last day that has parts.
constexpr int64_t kFirstDay = -657434;
constexpr int64_t kLastDay = 2958465;

// Days from 1 January 1970 to 30 December 1899.
constexpr int64_t kEpochShift = 25569;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && IsLeapYear(year)) return 29;
    return kDays[month - 1];
}

// Proleptic Gregorian calendar to and from a count of days since
// 1 January 1970, by counting whole 400-year eras starting in March.
int64_t DaysFromCivil(int year, int month, int day) {
    int64_t y = year - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yearOfEra = y - era * 400;
    int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;
    int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int* year, int* month, int* day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t dayOfEra = days - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    *month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    *year = static_cast<int>(yearOfEra + era * 400 + (*month <= 2 ? 1 : 0));
}

int64_t DayNumber(int year, int month, int day) { return DaysFromCivil(year, month, day) + kEpochShift; }

// The time of day of a finite value, rounded to the nearest second: 0 to
// 86400, where 86400 is a time that rounds up to the next midnight.
int64_t RoundedSecondOfDay(double days) {
    double fraction = std::fabs(days - std::trunc(days));  // exact: the integer part is exact
    return static_cast<int64_t>(std::floor(fraction * static_cast<double>(kSecondsPerDay) + 0.5));
}

bool HasParts(const DateTime& value) {
    // Rejects NaN as well: every comparison with it is false.
    return value.Status == kDateTimeValid && value.Days > static_cast<double>(kFirstDay - 1) &&
           value.Days < static_cast<double>(kLastDay + 1);
}

DateTime InvalidDateTime() { return DateTime{0.0, kDateTimeInvalid}; }

void AppendNumber(std::string* out, int value, int width) {
    char digits[12];
    int count = 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) out->push_back('-');
    for (int i = count; i < width; ++i) out->push_back('0');
    while (count > 0) out->push_back(digits[--count]);
}

}  // namespace

DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
    if (year < kMinYear || year > kMaxYear) return InvalidDateTime();
    if (month < 1 || month > 12) return InvalidDateTime();
    if (day < 1 || day > DaysInMonth(year, month)) return InvalidDateTime();
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return InvalidDateTime();
    }
    int64_t dayNumber = DayNumber(year, month, day);
    double timeOfDay = static_cast<double>(hour * 3600 + minute * 60 + second) / static_cast<double>(kSecondsPerDay);
    double days = static_cast<double>(dayNumber);
    // Before the epoch the time of day still counts forwards from midnight,
    // but it is stored as a fraction away from zero.
    days = dayNumber < 0 ? days - timeOfDay : days + timeOfDay;
    return DateTime{days, kDateTimeValid};
}

DateTime DateTimeFromDays(double days) { return DateTime{days, kDateTimeValid}; }

bool GetDateTimeParts(const DateTime& value, DateTimeParts* parts) {
    if (!HasParts(value)) return false;
    double days = value.Days;
    double whole = std::trunc(days);
    int64_t dayNumber = static_cast<int64_t>(whole);
    int64_t second = RoundedSecondOfDay(days);
    if (second >= kSecondsPerDay) {
        // Rounded up to midnight: the next day, whichever side of the epoch.
        second -= kSecondsPerDay;
        dayNumber += 1;
    }
    if (dayNumber > kLastDay) return false;

    DateTimeParts result{};
    CivilFromDays(dayNumber - kEpochShift, &result.Year, &result.Month, &result.Day);
    result.Hour = static_cast<int>(second / 3600);
    result.Minute = static_cast<int>(second / 60 % 60);
    result.Second = static_cast<int>(second % 60);
    if (parts != nullptr) *parts = result;
    return true;
}

bool TimeRoundsToMidnight(const DateTime& value) {
    return HasParts(value) && RoundedSecondOfDay(value.Days) >= kSecondsPerDay;
}

std::string FormatDateTime(const DateTime& value, const char* pattern) {
    std::string out;
    DateTimeParts p{};
    if (pattern == nullptr || !GetDateTimeParts(value, &p)) return out;
    for (const char* c = pattern; *c != '\0'; ++c) {
        if (*c != '%') {
            out.push_back(*c);
            continue;
        }
        char conversion = c[1];
        if (conversion == '\0') {  // a lone % at the end stays as written
            out.push_back('%');
            break;
        }
        ++c;
        switch (conversion) {
            case 'd': AppendNumber(&out, p.Day, 2); break;
            case 'm': AppendNumber(&out, p.Month, 2); break;
            case 'Y': AppendNumber(&out, p.Year, 1); break;
            case 'H': AppendNumber(&out, p.Hour, 2); break;
            case 'M': AppendNumber(&out, p.Minute, 2); break;
            case 'S': AppendNumber(&out, p.Second, 2); break;
            case '%': out.push_back('%'); break;
            default:  // not ours: copied through unchanged
                out.push_back('%');
                out.push_back(conversion);
                break;
        }
    }
    return out;
}

DateTimeSpan MakeDateTimeSpan(int64_t days, int64_t hours, int64_t minutes, int64_t seconds) {
    // Summed in seconds as doubles: exact for every span a call can last,
    // and free of integer overflow for any input.
    double total = static_cast<double>(days) * static_cast<double>(kSecondsPerDay) +
                   static_cast<double>(hours) * 3600.0 + static_cast<double>(minutes) * 60.0 +
                   static_cast<double>(seconds);
    return DateTimeSpan{total / static_cast<double>(kSecondsPerDay), kDateTimeValid};
}

}  // namespace pbxlink
