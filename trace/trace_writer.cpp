// trace_writer.cpp: one open, seek, write and close per trace line.
//
// The date of the file and the time of the line come from one reading of the
// current date-time, so a line written just after midnight goes into the new
// day's file. A TraceName holding '/' or '\\' is refused as a name a file
// cannot hold: it could otherwise lead the file out of the executable's
// directory; on Windows so is one holding a character that Windows file
// names cannot hold. When the executable's directory cannot be read nothing
// is written (rather than a file at the root of the file system). The
// directory is looked for once per TraceState, at its first line, and its
// answer, found or not, stands from then on. The platform opens the file
// without following a symlink and only if it is a regular file, so a link
// planted under the day's name cannot point the trace at another file.
// The file name and the line are built in the TraceState's room, the line
// at its exact size with its dump written straight in, so a line no longer
// than those before it allocates nothing; the room a long line needed is
// given back once it is written.
//
// The size limit costs nothing beyond what a line costs anyway: the seek to
// the file's end tells its size, and the line, or the full line in its
// place, is written there. A day found full is remembered, so its later
// lines open no file at all. The full line is built from constants and the
// line's time in room of a fixed size, so nothing is allocated while the
// file is open.
#include "trace/trace_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "host/host_calls.h"
#include "platform/date_time.h"
#include "platform/file_name.h"

namespace pbxlink {

namespace {

const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";
const char kTraceFull[] = "TRACE datoteka je puna za danas; zapisivanje se nastavlja sutra";

const std::string* TraceDirectory(const Host& host, TraceState& trace) {
    if (!trace.LookedFor) {
        trace.HasDirectory = FindTraceDirectory(*host.Platform, &trace.Directory);
        trace.MaxBytes = FindTraceMaxBytes(*host.Platform);
        trace.LookedFor = true;
    }
    return trace.HasDirectory ? &trace.Directory : nullptr;
}

// The dump of every byte value: two upper-case hex digits, a space and one
// byte more, so that a byte's dump is one four-byte copy (the next byte's
// dump, or what follows the dump, overwrites the fourth).
struct HexTable {
    char Entry[256][4];
};

constexpr HexTable BuildHexTable() {
    constexpr char kDigits[] = "0123456789ABCDEF";
    HexTable table{};
    for (int c = 0; c < 256; ++c) {
        table.Entry[c][0] = kDigits[c >> 4];
        table.Entry[c][1] = kDigits[c & 0x0F];
        table.Entry[c][2] = ' ';
        table.Entry[c][3] = ' ';
    }
    return table;
}

constexpr HexTable kHex = BuildHexTable();

// Two upper-case hex digits and a space for every byte, from out on; the
// byte after the dump is written too (with a space), so it must exist.
void WriteHex(char* out, std::string_view text) {
    for (unsigned char c : text) {
        std::memcpy(out, kHex.Entry[c], 4);
        out += 3;
    }
}

// The whole line, CR LF included, in `line`: its exact size is reserved
// first (an empty or smaller room grows once) and the dump is written
// straight into it.
void BuildLine(std::string& line, std::string_view time, int direction, std::string_view text) {
    line.clear();
    if (direction != kTraceRx && direction != kTraceTx) {
        line.reserve(time.size() + 1 + text.size() + 2);
        line += time;
        line += ' ';
        line += text;
        line += "\r\n";
        return;
    }
    // time, " RX: ", text, " (", three bytes per byte of text, ")", CR LF
    const size_t dumpAt = time.size() + 5 + text.size() + 2;
    line.reserve(dumpAt + 3 * text.size() + 1 + 2);
    line += time;
    line += direction == kTraceRx ? " RX: " : " TX: ";
    line += text;
    line += " (";
    // The dump, and room for its closing ")" that WriteHex writes over.
    line.resize(dumpAt + 3 * text.size() + 1);
    WriteHex(line.data() + dumpAt, text);
    line.back() = ')';
    line += "\r\n";
}

// The file name for a date into `path`; false (path then unspecified) when
// TraceName holds a byte this system refuses in it ('/' and '\\' everywhere)
// or the trace directory cannot be told.
bool BuildFilePath(const Host& host, TraceState& trace, std::string_view date, std::string& path) {
    const DriverContext* ctx = host.Context;
    const std::string_view name = ctx->TraceName ? ctx->TraceName : "";
    for (unsigned char c : name) {
        if (IsRefusedInTraceName(c)) return false;
    }
    const std::string* directory = TraceDirectory(host, trace);
    if (directory == nullptr) return false;
    char number[16];
    const std::to_chars_result n =
        std::to_chars(number, number + sizeof number, static_cast<int32_t>(ctx->TraceNumber));
    const std::string_view numberText(number, static_cast<size_t>(n.ptr - number));
    path.clear();
    path.reserve(directory->size() + 1 + date.size() + 1 + name.size() + 1 + numberText.size() + 6);
    path += *directory;
    path += PathSeparator();
    path += date;
    path += '-';
    path += name;
    path += '-';
    path += numberText;
    path += ".trace";
    return true;
}

// The file's date as "%Y%m%d" and the line's time as "%H:%M:%S", written as
// FormatDateTime writes them, from one reading taken apart once; both empty
// for a value without parts.
struct LineStamp {
    char Date[12] = {};
    size_t DateSize = 0;
    char Time[8] = {};
    size_t TimeSize = 0;
    std::string_view DateText() const { return std::string_view(Date, DateSize); }
    std::string_view TimeText() const { return std::string_view(Time, TimeSize); }
};

void PutTwoDigits(char* out, int value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

LineStamp StampOf(const DateTime& now) {
    LineStamp stamp;
    DateTimeParts p{};
    if (!GetDateTimeParts(now, &p)) return stamp;
    // The year has 3 or 4 digits (100 to 9999), written without padding.
    char* at = std::to_chars(stamp.Date, stamp.Date + 4, p.Year).ptr;
    PutTwoDigits(at, p.Month);
    PutTwoDigits(at + 2, p.Day);
    stamp.DateSize = static_cast<size_t>(at + 4 - stamp.Date);
    PutTwoDigits(stamp.Time, p.Hour);
    stamp.Time[2] = ':';
    PutTwoDigits(stamp.Time + 3, p.Minute);
    stamp.Time[5] = ':';
    PutTwoDigits(stamp.Time + 6, p.Second);
    stamp.TimeSize = 8;
    return stamp;
}

// A room grown past kTraceKeptRoom for one long line is given back.
void GiveBackLongRoom(std::string& room) {
    if (room.capacity() > kTraceKeptRoom) std::string().swap(room);
}

// The event line that takes the place of the line that would pass the
// limit: the time, a blank, kTraceFull, CR LF.
struct FullLine {
    char Bytes[sizeof LineStamp::Time + 1 + sizeof kTraceFull - 1 + 2];
    size_t Size = 0;
};

FullLine FullLineAt(std::string_view time) {
    FullLine line;
    char* at = line.Bytes;
    std::memcpy(at, time.data(), time.size());
    at += time.size();
    *at++ = ' ';
    std::memcpy(at, kTraceFull, sizeof kTraceFull - 1);
    at += sizeof kTraceFull - 1;
    *at++ = '\r';
    *at++ = '\n';
    line.Size = static_cast<size_t>(at - line.Bytes);
    return line;
}

// Whether `count` more bytes leave a file of `size` bytes within `limit`.
bool Fits(uint64_t size, size_t count, uint64_t limit) { return size <= limit && count <= limit - size; }

enum class Appended { Written, Failed, MadeFull, FoundFull };

// Seeks to the end of the open file and writes the line there if it fits,
// else the full line, unless the file is past the limit already.
Appended AppendLine(const Platform& platform, PlatformFile* file, const TraceState& trace, std::string_view time) {
    uint64_t size = 0;
    if (!platform.SeekToEnd(platform.User, file, &size)) return Appended::Failed;
    if (Fits(size, trace.Line.size(), trace.MaxBytes)) {
        return platform.WriteToFile(platform.User, file, trace.Line.data(), trace.Line.size()) ? Appended::Written
                                                                                               : Appended::Failed;
    }
    if (size > trace.MaxBytes) return Appended::FoundFull;
    const FullLine full = FullLineAt(time);
    return platform.WriteToFile(platform.User, file, full.Bytes, full.Size) ? Appended::MadeFull : Appended::Failed;
}

}  // namespace

bool FindTraceDirectory(const Platform& platform, std::string* directory) {
    std::string chosen;
    if (platform.EnvironmentValue(platform.User, kTraceDirectoryVariable, &chosen) && !chosen.empty()) {
        *directory = std::move(chosen);
        return true;
    }
    return platform.ExecutableDirectory(platform.User, directory);
}

uint64_t FindTraceMaxBytes(const Platform& platform) {
    std::string text;
    if (!platform.EnvironmentValue(platform.User, kTraceMaxBytesVariable, &text)) return kTraceDefaultMaxBytes;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes no sign and no blank, but a leading '-' it does take.
    if (begin == end || *begin < '0' || *begin > '9') return kTraceDefaultMaxBytes;
    uint64_t bytes = 0;
    const std::from_chars_result read = std::from_chars(begin, end, bytes);
    if (read.ec != std::errc() || read.ptr != end || bytes == 0) return kTraceDefaultMaxBytes;
    return bytes;
}

std::string HexDump(std::string_view text) {
    std::string dump(text.size() * 3 + 1, ' ');
    WriteHex(dump.data(), text);
    dump.pop_back();
    return dump;
}

std::string TraceFilePath(const Host& host, TraceState& trace, const std::string& date) {
    std::string path;
    if (!BuildFilePath(host, trace, date, path)) return std::string();
    return path;
}

void WriteTrace(const Host& host, TraceState& trace, int direction, std::string_view text) {
    const Platform& platform = *host.Platform;
    DateTime now = LocalNow(platform);
    const LineStamp stamp = StampOf(now);
    // A full day's lines are dropped; its failure was shown once already.
    if (trace.DayFull && trace.FullDay == stamp.DateText()) return;
    // Everything that may allocate comes before the file is opened, so that
    // memory running out never leaves the file open.
    const bool named = BuildFilePath(host, trace, stamp.DateText(), trace.Path);
    if (named) BuildLine(trace.Line, stamp.TimeText(), direction, text);
    PlatformFile file;
    if (!named || !platform.OpenTraceFile(platform.User, trace.Path, &file)) {
        HostShowMessageNow(host, kTraceFailed);
        return;
    }
    const Appended appended = AppendLine(platform, &file, trace, stamp.TimeText());
    platform.CloseFile(platform.User, &file);
    GiveBackLongRoom(trace.Line);
    if (appended == Appended::MadeFull || appended == Appended::FoundFull) {
        trace.DayFull = true;
        trace.FullDay.assign(stamp.DateText());
    }
    if (appended != Appended::Written) HostShowMessage(host, now, kTraceFailed);
}

}  // namespace pbxlink
