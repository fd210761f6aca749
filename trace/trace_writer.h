// trace_writer.h: the daily trace file.
//
// One line per call, appended to <exe dir>/<YYYYMMDD>-<TraceName>-<TraceNumber>.trace:
// "HH:MM:SS RX: text (hex dump)" for direction 1, "HH:MM:SS TX: text (hex dump)"
// for direction 2, "HH:MM:SS text" for any other direction, each followed by
// CR LF. The file is opened, extended and closed for every line; the
// directory and the size limit are found once per TraceState, at its first
// line. A failure shows "Nije uspjelo zapisivanje u TRACE datoteku" to the
// staff and is otherwise ignored: tracing never stops the driver.
//
// A day's file never grows without bound, whatever the PBX sends: a line
// that would take the file (its own size when the line is written, other
// writers' lines included) past the limit is replaced by the event line
// "HH:MM:SS TRACE datoteka je puna za danas; zapisivanje se nastavlja sutra",
// the staff see the failure message once, and nothing more goes into that
// day's file; the next day's file gets lines again. The file never passes
// the limit by more than that one line.
#ifndef PBXLINK_TRACE_TRACE_WRITER_H
#define PBXLINK_TRACE_TRACE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/host_calls.h"
#include "platform/platform.h"

namespace pbxlink {

constexpr int kTraceEvent = 0;
constexpr int kTraceRx = 1;
constexpr int kTraceTx = 2;

// What the trace writer keeps between lines: the directory its files go to
// and the size limit of a day's file, found at the first line (the
// executable's directory never changes while the process lives, and the
// environment is read once). LookedFor false: not looked for yet. DayFull:
// the day FullDay ("%Y%m%d") has reached the limit, so its lines are
// dropped without touching the file. Path and Line
// are the room the file name and the line are built in, kept from one line
// to the next so that a line no longer than the ones before it allocates
// nothing; a line longer than kTraceKeptRoom gives its room back once it is
// written.
struct TraceState {
    bool LookedFor = false;
    bool HasDirectory = false;
    std::string Directory;
    uint64_t MaxBytes = 0;
    bool DayFull = false;
    std::string FullDay;
    std::string Path;
    std::string Line;
};

constexpr size_t kTraceKeptRoom = size_t{64} << 10;

// The one place that decides where trace files go: the directory that the
// environment variable PBXLINK_TRACE_DIR names, when it is set and not
// empty (an installed host's own directory is seldom writable), otherwise
// the executable's directory. The variable's value is taken as it stands;
// a directory that is missing or unwritable makes every line fail as any
// failed write does. False when the executable's directory is needed and
// cannot be told: then there is no place for the files, and the root
// directory is not one.
constexpr const char* kTraceDirectoryVariable = "PBXLINK_TRACE_DIR";
bool FindTraceDirectory(const Platform& platform, std::string* directory);

// The size limit of a day's trace file: the positive decimal byte count
// that the environment variable PBXLINK_TRACE_MAX_BYTES holds (digits only,
// at most 2^64 - 1), read as it stands; unset, empty or anything else (0, a
// sign, a blank, a suffix, a number too large) gives the default of 256 MiB.
constexpr const char* kTraceMaxBytesVariable = "PBXLINK_TRACE_MAX_BYTES";
constexpr uint64_t kTraceDefaultMaxBytes = uint64_t{256} << 20;
uint64_t FindTraceMaxBytes(const Platform& platform);

void WriteTrace(const Host& host, TraceState& trace, int direction, std::string_view text);

// The file name for a date ("%Y%m%d") and the context's trace settings; empty
// when TraceName holds '/' or '\\', which could lead the file elsewhere, or
// (on Windows) a character that a Windows file name cannot hold, or when the
// trace directory cannot be told.
std::string TraceFilePath(const Host& host, TraceState& trace, const std::string& date);

// Two upper-case hex digits and a space per byte.
std::string HexDump(std::string_view text);

}  // namespace pbxlink

#endif
