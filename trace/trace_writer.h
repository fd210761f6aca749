// trace_writer.h: the daily trace file.
//
// One line per call, appended to <exe dir>/<YYYYMMDD>-<TraceName>-<TraceNumber>.trace:
// "HH:MM:SS RX: text (hex dump)" for direction 1, "HH:MM:SS TX: text (hex dump)"
// for direction 2, "HH:MM:SS text" for any other direction, each followed by
// CR LF. The file is opened, extended and closed for every line. A failure
// shows "Nije uspjelo zapisivanje u TRACE datoteku" to the staff and is
// otherwise ignored: tracing never stops the driver.
#ifndef PBXLINK_TRACE_TRACE_WRITER_H
#define PBXLINK_TRACE_TRACE_WRITER_H

#include <string>
#include <string_view>

#include "pbxlink/driver_context.h"

namespace pbxlink {

constexpr int kTraceEvent = 0;
constexpr int kTraceRx = 1;
constexpr int kTraceTx = 2;

void WriteTrace(const DriverContext* ctx, int direction, std::string_view text);

// The file name for a date ("%Y%m%d") and the context's trace settings; empty
// when TraceName holds '/' or '\\', which could lead the file elsewhere, or
// (on Windows) a character that a Windows file name cannot hold, or when the
// executable's directory cannot be read.
std::string TraceFilePath(const DriverContext* ctx, const std::string& date);

// Two upper-case hex digits and a space per byte.
std::string HexDump(std::string_view text);

}  // namespace pbxlink

#endif
