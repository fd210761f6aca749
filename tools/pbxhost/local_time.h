// local_time.h: wall-clock times, the driver's DateTime values and ISO 8601.
//
// What it guarantees: a DateTime the driver passes is read as the local wall
// time it stands for, to the nearest second, and a wall time becomes the
// DateTime the driver expects; a wall time is tied to one instant by the
// process's time zone, and when it names two instants (the hour that repeats
// when clocks go back) the later one that is not after a reference instant is
// taken, so events stamped as they arrive stay in their order; a wake-up
// someone asks for is the first of the two, and one at a time the clock
// skips (the hour lost when clocks go forward) is no wake-up; every instant
// is written as local time with its own UTC offset, so the two passes of the
// repeated hour print apart. Dates are checked for existence (leap years
// included); nothing here accepts a date that does not exist.
#ifndef PBXHOST_LOCAL_TIME_H
#define PBXHOST_LOCAL_TIME_H

#include <cstdint>
#include <string>
#include <string_view>

#include "pbxlink/driver_context.h"

namespace pbxhost {

struct WallTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

bool operator==(const WallTime& a, const WallTime& b);

// Whether the parts name a real moment: month 1-12, a day the month has,
// hours 0-23, minutes and seconds 0-59, years 1900-9999.
bool IsValidWall(const WallTime& t);

// The wall time a valid DateTime stands for; false for an invalid status,
// a value outside years 1900-9999, or a value that is not a number.
bool WallFromDateTime(const DateTime& value, WallTime* wall);

// The DateTime of a valid wall time (status 0).
DateTime DateTimeFromWall(const WallTime& wall);

// How often the process's local clock shows a valid wall time: once; twice
// (the hour that repeats when clocks go back), First before Second; or never
// (the gap when clocks go forward), First then being the instant the time
// names read with the offset before the change, that is moved forward by the
// gap. A change is found when it lies within a day of the wall time.
enum class WallFit { Once, Twice, Never };
struct WallInstants {
    WallFit Fit = WallFit::Once;
    int64_t First = 0;
    int64_t Second = 0;  // only for Twice
};
WallInstants InstantsOfWall(const WallTime& wall);

// The instant (seconds since the epoch) the local wall time names, for a
// time a PBX reports. Of two candidates the later one not after `reference`
// is taken, else the earlier; a time in the gap when clocks go forward moves
// forward by the gap.
int64_t InstantOfWall(const WallTime& wall, int64_t reference);

// The instant a wake-up asked for at the wall time rings: the first one the
// clock reaches, the earlier of the two in the repeated hour; false for a
// time in the gap, which the clock never shows.
bool WakeUpInstant(const WallTime& wall, int64_t* instant);

// "2026-10-25T02:30:00+02:00" for an instant, in the process's time zone.
std::string IsoLocal(int64_t instant);

// "2026-10-25 02:30:00".
std::string WallText(const WallTime& wall);

// Seconds since the epoch now.
int64_t NowInstant();

// Strict parsers: "YYYY-MM-DD", "HH:MM", and "YYYY-MM-DD" optionally
// followed by " HH:MM[:SS]" or "THH:MM[:SS]". The date must exist.
bool ParseDate(std::string_view text, WallTime* date);
bool ParseHourMinute(std::string_view text, WallTime* time);
bool ParseDateOrDateTime(std::string_view text, WallTime* wall);

}  // namespace pbxhost

#endif
