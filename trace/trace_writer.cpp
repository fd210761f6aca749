// trace_writer.cpp: one open, seek, write and close per trace line.
//
// The date of the file and the time of the line come from one reading of the
// current date-time, so a line written just after midnight goes into the new
// day's file. A TraceName holding '/' or '\\' is refused as a name a file
// cannot hold: it could otherwise lead the file out of the executable's
// directory; on Windows so is one holding a character that Windows file
// names cannot hold. When the executable's directory cannot be read nothing is
// written (rather than a file at the root of the file system). The file is
// opened without following a symlink and only if it is a regular file, so a
// link planted under the day's name cannot point the trace at another file.
#include "trace/trace_writer.h"

#include <cstdint>

#include "host/host_calls.h"
#include "platform/date_time.h"
#include "platform/file_name.h"
#include "platform/module_path.h"
#include "platform/shared_file.h"
#include "platform/test_seams.h"

namespace pbxlink {

namespace {

const char kTraceFailed[] = "Nije uspjelo zapisivanje u TRACE datoteku";

// False when the executable's directory cannot be told: then there is no
// place for the file, and the root directory is not one.
bool TraceDirectory(std::string* directory) {
    const std::string& dir = seams::TraceDirectoryOverride();
    if (!dir.empty()) {
        *directory = dir;
        return true;
    }
    return ExecutableDirectory(directory);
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

std::string TraceFilePath(const DriverContext* ctx, const std::string& date) {
    std::string name = ctx->TraceName ? ctx->TraceName : "";
    for (unsigned char c : name) {
        if (IsRefusedInTraceName(c)) return std::string();
    }
    int32_t number = static_cast<int32_t>(ctx->TraceNumber);
    std::string directory;
    if (!TraceDirectory(&directory)) return std::string();
    return directory + PathSeparator() + date + "-" + name + "-" + std::to_string(number) + ".trace";
}

void WriteTrace(const DriverContext* ctx, int direction, std::string_view text) {
    DateTime now = CurrentDateTime();
    std::string path = TraceFilePath(ctx, FormatDateTime(now, "%Y%m%d"));
    SharedFile file;
    if (path.empty() || !OpenShared(path, &file)) {
        HostShowMessageNow(ctx, kTraceFailed);
        return;
    }
    std::string line = BuildLine(FormatDateTime(now, "%H:%M:%S"), direction, text);
    bool written = SeekToEnd(&file) && WriteAll(&file, line.data(), line.size());
    CloseShared(&file);
    if (!written) HostShowMessage(ctx, now, kTraceFailed);
}

}  // namespace pbxlink
