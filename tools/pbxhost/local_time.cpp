// local_time.cpp: civil-date arithmetic on the driver's day counts, and the
// C library's time-zone rules for local instants and their offsets.
//
// The day count runs from 30 December 1899; a negative value keeps its time
// of day as the absolute fraction, as the DateTime convention has it, though
// no year before 1900 is accepted. Local conversions go through tzset and
// localtime_r only, so TZ decides everything and nothing else is cached; a
// wall time's instants are found from the offsets the zone has around it,
// never from mktime's guess at daylight saving time.
#include "local_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace pbxhost {

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and the leap day
    // falls at the end. Thus 1970-01-01 becomes year 1969: era 4, year of era 369, day of year
    // 306, day of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down to their
    // 400-year era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out of the day of era, so that dividing by 365 gives the right year even
    // on the last day of a leap year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
}

// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochOffsetDays = -25569;

// By this rule 1900 is a common year and 2000 a leap year.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; IsValidWall checks it before calling.
int DaysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The UTC offset the process's time zone has at an instant, in seconds.
bool OffsetAt(int64_t instant, long* offset) {
    const time_t t = static_cast<time_t>(instant);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return false;
    *offset = tm.tm_gmtoff;
    return true;
}

// Accepts ASCII digits only, with no sign or space, and leaves `value` alone on failure.
bool Digits(std::string_view text, size_t at, size_t count, int* value) {
    if (at + count > text.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

}  // namespace

bool operator==(const WallTime& a, const WallTime& b) {
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute &&
           a.Second == b.Second;
}

bool IsValidWall(const WallTime& t) {
    if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
    if (t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month)) return false;
    return t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 && t.Second >= 0 && t.Second <= 59;
}

// Rounds to the nearest second, so 2.75 is 1900-01-01 18:00:00. On false, `wall` may already have
// been overwritten.
bool WallFromDateTime(const DateTime& value, WallTime* wall) {
    if (value.Status != 0 || !std::isfinite(value.Days)) return false;
    if (value.Days < 1.0 || value.Days > 2958466.0) return false;  // 1900-01-01 .. 9999-12-31
    const double whole = std::floor(value.Days);
    int64_t day = static_cast<int64_t>(whole);
    int64_t seconds = std::llround((value.Days - whole) * 86400.0);
    // Rounding can reach a full day: 2.999999 gives 86400 seconds, which becomes midnight of the
    // next day rather than hour 24.
    if (seconds >= 86400) {
        seconds -= 86400;
        ++day;
    }
    CivilFromDays(day + kEpochOffsetDays, &wall->Year, &wall->Month, &wall->Day);
    wall->Hour = static_cast<int>(seconds / 3600);
    wall->Minute = static_cast<int>(seconds / 60 % 60);
    wall->Second = static_cast<int>(seconds % 60);
    // The range test above lets through day 1, which is 1899-12-31, and day 2958466, which is
    // 10000-01-01; the year limits refuse them here.
    return IsValidWall(*wall);
}

// Expects a valid wall time and does not check it: 1900-01-01 06:00 gives 2.25.
DateTime DateTimeFromWall(const WallTime& w) {
    const int64_t day =
        DaysFromCivil(w.Year, static_cast<unsigned>(w.Month), static_cast<unsigned>(w.Day)) - kEpochOffsetDays;
    const double fraction = (w.Hour * 3600.0 + w.Minute * 60.0 + w.Second) / 86400.0;
    return DateTime{static_cast<double>(day) + fraction, 0};
}

WallInstants InstantsOfWall(const WallTime& w) {
    tzset();
    const int64_t asUtc = DaysFromCivil(w.Year, static_cast<unsigned>(w.Month), static_cast<unsigned>(w.Day)) * 86400 +
                          w.Hour * 3600 + w.Minute * 60 + w.Second;
    // The offsets the zone has a day before, at and a day after the wall
    // time read as UTC; under each, the wall time names one instant, which
    // counts when the zone has that very offset then.
    long before = 0, at = 0, after = 0;
    const bool known = OffsetAt(asUtc - 86400, &before);
    if (!OffsetAt(asUtc, &at)) at = before;
    if (!OffsetAt(asUtc + 86400, &after)) after = at;
    if (!known) before = at;
    int count = 0;
    int64_t earliest = 0, latest = 0;
    for (const long offset : {before, at, after}) {
        const int64_t candidate = asUtc - offset;
        long actual = 0;
        if (!OffsetAt(candidate, &actual) || actual != offset) continue;
        if (count == 0) {
            earliest = latest = candidate;
            count = 1;
        } else if (candidate != earliest && candidate != latest) {
            earliest = std::min(earliest, candidate);
            latest = std::max(latest, candidate);
            ++count;
        }
    }
    WallInstants result;
    if (count == 0) {
        result.Fit = WallFit::Never;
        result.First = asUtc - before;
    } else {
        result.Fit = count == 1 ? WallFit::Once : WallFit::Twice;
        result.First = earliest;
        result.Second = count == 1 ? 0 : latest;
    }
    return result;
}

int64_t InstantOfWall(const WallTime& wall, int64_t reference) {
    const WallInstants instants = InstantsOfWall(wall);
    if (instants.Fit == WallFit::Twice) return instants.Second <= reference ? instants.Second : instants.First;
    return instants.First;
}

bool WakeUpInstant(const WallTime& wall, int64_t* instant) {
    const WallInstants instants = InstantsOfWall(wall);
    if (instants.Fit == WallFit::Never) return false;
    *instant = instants.First;
    return true;
}

std::string IsoLocal(int64_t instant) {
    const time_t t = static_cast<time_t>(instant);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The offset is in seconds east of UTC. The sign is split off before dividing, so -12600
    // prints as -03:30 and not with a minus in both parts.
    const long offset = tm.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    return text;
}

// ParseDateOrDateTime reads this form back.
std::string WallText(const WallTime& w) {
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", w.Year, w.Month, w.Day, w.Hour, w.Minute,
                  w.Second);
    return text;
}

int64_t NowInstant() { return static_cast<int64_t>(std::time(nullptr)); }

bool ParseDate(std::string_view text, WallTime* date) {
    WallTime w;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    if (!Digits(text, 0, 4, &w.Year) || !Digits(text, 5, 2, &w.Month) || !Digits(text, 8, 2, &w.Day)) return false;
    if (!IsValidWall(w)) return false;
    *date = w;
    return true;
}

// Sets only the time fields, so ParseDateOrDateTime can add a time to a date it has already
// parsed. 24:00 is refused.
bool ParseHourMinute(std::string_view text, WallTime* time) {
    int h = 0, m = 0;
    if (text.size() != 5 || text[2] != ':' || !Digits(text, 0, 2, &h) || !Digits(text, 3, 2, &m)) return false;
    if (h > 23 || m > 59) return false;
    time->Hour = h;
    time->Minute = m;
    time->Second = 0;
    return true;
}

bool ParseDateOrDateTime(std::string_view text, WallTime* wall) {
    WallTime w;
    // A text shorter than ten characters fails here, so text[10] below is read only when it
    // exists.
    if (!ParseDate(text.substr(0, 10), &w)) return false;
    if (text.size() == 10) {
        *wall = w;
        return true;
    }
    if (text[10] != ' ' && text[10] != 'T') return false;
    const std::string_view time = text.substr(11);
    if (time.size() != 5 && time.size() != 8) return false;
    // This sets the seconds to 0, which stands when the text has none.
    if (!ParseHourMinute(time.substr(0, 5), &w)) return false;
    if (time.size() == 8) {
        if (time[5] != ':' || !Digits(time, 6, 2, &w.Second) || w.Second > 59) return false;
    }
    *wall = w;
    return true;
}

}  // namespace pbxhost
