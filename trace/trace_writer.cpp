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
#include "trace/trace_writer.h"

#include <cstdint>
#include <utility>

#include "host/host_calls.h"
#include "platform/date_time.h"
#include "platform/file_name.h"

namespace pbxlink {

namespace {

const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";

const std::string* TraceDirectory(const Host& host, TraceState& trace) {
    if (!trace.LookedFor) {
        trace.HasDirectory = FindTraceDirectory(*host.Platform, &trace.Directory);
        trace.LookedFor = true;
    }
    return trace.HasDirectory ? &trace.Directory : nullptr;
}

std::string BuildLine(const std::string& time, int direction, std::string_view text) {
    std::string line;
    line.reserve(time.size() + 8 + text.size() * 4);
    line += time;
    if (direction == kTraceRx || direction == kTraceTx) {
        line += direction == kTraceRx ? " RX: " : " TX: ";
        line.append(text.data(), text.size());
        line += " (";
        line += HexDump(text);
        line += ')';
    } else {
        line += ' ';
        line.append(text.data(), text.size());
    }
    line += "\r\n";
    return line;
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

std::string HexDump(std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string dump;
    dump.resize(text.size() * 3);
    size_t at = 0;
    for (unsigned char c : text) {
        dump[at++] = kDigits[c >> 4];
        dump[at++] = kDigits[c & 0x0F];
        dump[at++] = ' ';
    }
    return dump;
}

std::string TraceFilePath(const Host& host, TraceState& trace, const std::string& date) {
    const DriverContext* ctx = host.Context;
    std::string name = ctx->TraceName ? ctx->TraceName : "";
    for (unsigned char c : name) {
        if (IsRefusedInTraceName(c)) return std::string();
    }
    int32_t number = static_cast<int32_t>(ctx->TraceNumber);
    const std::string* directory = TraceDirectory(host, trace);
    if (directory == nullptr) return std::string();
    return *directory + PathSeparator() + date + "-" + name + "-" + std::to_string(number) + ".trace";
}

void WriteTrace(const Host& host, TraceState& trace, int direction, std::string_view text) {
    const Platform& platform = *host.Platform;
    DateTime now = LocalNow(platform);
    std::string path = TraceFilePath(host, trace, FormatDateTime(now, "%Y%m%d"));
    PlatformFile file;
    if (path.empty() || !platform.OpenTraceFile(platform.User, path, &file)) {
        HostShowMessageNow(host, kTraceFailed);
        return;
    }
    std::string line = BuildLine(FormatDateTime(now, "%H:%M:%S"), direction, text);
    bool written = platform.AppendToFile(platform.User, &file, line.data(), line.size());
    platform.CloseFile(platform.User, &file);
    if (!written) HostShowMessage(host, now, kTraceFailed);
}

}  // namespace pbxlink
