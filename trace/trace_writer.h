// trace_writer.h: the daily trace file.
//
// One line per call, appended to <exe dir>/<YYYYMMDD>-<TraceName>-<TraceNumber>.trace:
// "HH:MM:SS RX: text (hex dump)" for direction 1, "HH:MM:SS TX: text (hex dump)"
// for direction 2, "HH:MM:SS text" for any other direction, each followed by
// CR LF. The file is opened, extended and closed for every line; the
// directory is found once per TraceState, at its first line. A failure
// shows "Nije uspjelo zapisivanje u TRACE datoteku" to the staff and is
// otherwise ignored: tracing never stops the driver.
#ifndef PBXLINK_TRACE_TRACE_WRITER_H
#define PBXLINK_TRACE_TRACE_WRITER_H

#include <string>
#include <string_view>

#include "host/host_calls.h"
#include "platform/platform.h"

namespace pbxlink {

constexpr int kTraceEvent = 0;
constexpr int kTraceRx = 1;
constexpr int kTraceTx = 2;

// What the trace writer keeps between lines: the directory its files go to,
// found at the first line (the executable's directory never changes while
// the process lives). LookedFor false: not looked for yet. Path and Line
// are the room the file name and the line are built in, kept from one line
// to the next so that a line no longer than the ones before it allocates
// nothing; a line longer than kTraceKeptRoom gives its room back once it is
// written.
struct TraceState {
    bool LookedFor = false;
    bool HasDirectory = false;
    std::string Directory;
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
