// pbx_demo: runs the driver against the scripted test host and prints, in
// order, everything the driver asked of the host and the trace it wrote.
//
// The scenario: the link comes up and a keep-alive is exchanged, a check-in
// job goes out and is acknowledged, the PBX reports a call charge, a room
// status and a wake-up result, a wake-up job is booked, then the link drops
// and the host asks the driver to stop. Staff texts are Windows-1250; they
// are shown here in UTF-8.
#include <cstdio>
#include <string>

#include "support/test_host.h"

namespace {

std::string ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case 0x8A: out += "\xC5\xA0"; break;  // S caron
            case 0x9A: out += "\xC5\xA1"; break;  // s caron
            case 0x8E: out += "\xC5\xBD"; break;  // Z caron
            case 0x9E: out += "\xC5\xBE"; break;  // z caron
            case 0xC8: out += "\xC4\x8C"; break;  // C caron
            case 0xE8: out += "\xC4\x8D"; break;  // c caron
            case 0xC6: out += "\xC4\x86"; break;  // C acute
            case 0xE6: out += "\xC4\x87"; break;  // c acute
            case 0xD0: out += "\xC4\x90"; break;  // D stroke
            case 0xF0: out += "\xC4\x91"; break;  // d stroke
            case 0x02: out += "<STX>"; break;
            case 0x03: out += "<ETX>"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c >= 0x80) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "<%02X>", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace

int main() {
    using namespace pbxtest;
    TestHost host;
    host.SetTrace("DEMO", 1);
    host.AnswerAcks();
    host.LinkStates({1, 0, 0, 0, 0, 0, -1});
    host.QueueJob(MakeJob("78", "101"));
    host.Frame(Packet("PostCharge", 1,
                      {{"Room", "101"},
                       {"CalledNumber", "0981234567"},
                       {"Duration", "3725"},
                       {"Charge", "12.50"},
                       {"StartDate", "05.03.2007"},
                       {"StartTime", "14:30:00"}}));
    host.Frame(
        Packet("RoomStatus", 2, {{"Room", "101"}, {"Status", "3"}, {"Date", "05.03.2007"}, {"Time", "10:15:00"}}));
    host.Frame(
        Packet("WakeUpStatus", 3, {{"Room", "205"}, {"Status", "1"}, {"Date", "06.03.2007"}, {"Time", "07:00:00"}}));
    host.QueueJob(MakeWakeUpJob("64", "101", 2007, 3, 6, 7, 30, 0));
    host.StopAfterPass(7);
    int result = host.Run();

    std::printf("Run returned %d after %d passes\n\nWhat the driver did, in order:\n", result, host.Passes);
    for (const std::string& call : host.Calls) std::printf("  %s\n", ToUtf8(call).c_str());
    std::printf("\nTrace file %s:\n", host.TraceFiles().empty() ? "(none)" : host.TraceFiles()[0].c_str());
    std::string trace = host.TraceText();
    size_t start = 0;
    while (start < trace.size()) {
        size_t end = trace.find("\r\n", start);
        if (end == std::string::npos) end = trace.size();
        std::printf("  %s\n", ToUtf8(trace.substr(start, end - start)).c_str());
        start = end + 2;
    }
    return 0;
}
