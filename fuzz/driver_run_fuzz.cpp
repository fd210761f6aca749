// driver_run_fuzz.cpp: libFuzzer target for the whole driver through Run.
//
// A lean scripted host answers every callback from the input. The input is
// a line script (fuzz_support.h) for ReadByte, then, after FF '|', control
// bytes that the other callbacks take in the order they are called:
//
//   before Run     the start date-time: one of four moments, two of them
//                  just before midnight
//   GetLinkState   < C0: 0 (up); C0-DF: 1 (established); E0-EF: -1 (down);
//                  F0-FE: 2 to 17; FF: INT32_MIN
//   GetJob         < 80: no job. Else a job: the low bits choose the code
//                  (the six known ones, "99", or up to 64 bytes from the
//                  control, 64 meaning no NUL); then the extension (a table
//                  below 80, else up to 64 bytes, 64 meaning no NUL); then
//                  WakeUpDay and WakeUpTime (a table of edge values, NaN,
//                  infinities and invalid ones, or eight raw bytes)
//   WriteData      < C0: 0; C0-DF: -99; E0-FF: 1 or 5. For a numbered packet
//                  written, the low two bits are the PBX's answer, framed on
//                  the line before the rest of the script: an Acknowledgment
//                  with Success "TRUE", none, one with "FALSE", or one for
//                  the next sequence number
//
// Used-up control answers: link up, no job, written and acknowledged. The
// driver's clock (the session's platform table) is the host's: every pass
// costs 500 ms, every ReadByte that brings no byte 100 ms, FF 't' s jumps s
// seconds, so no wait costs real time and a run depends on its input alone.
// The host asks to stop on FF 's', four passes after the line is used up,
// or after 5,000 passes. Checked on the way: RxBuffer stays within 1 MiB at
// every ReadByte; GetJob gets an empty record and comes only when the last
// job was released (a job fetched just as the host asks to stop excepted);
// every job is released once and gets at most one error, "0001" only for a
// wake-up and "0003" only for an unknown code; messages that name the job
// end with its extension read up to its NUL or its 64th byte, and so does
// the Room item of its packet; every packet written has the driver's
// format; "14" and "15" come only for a confirmed wake-up of the job, "14"
// with a usable moment; records are posted only when complete; timestamps
// are valid; Run returns 0 and TxSequence stays in 0 to 32767.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "pbxlink/driver_context.h"
#include "driver/session.h"
#include "fuzz_support.h"
#include "link/receive_packet.h"
#include "platform/date_time.h"
#include "platform/platform.h"

namespace {

using pbxfuzz::ControlBytes;
using pbxfuzz::LineAnswer;
using pbxfuzz::LineEvent;
using pbxfuzz::LineScript;

constexpr size_t kMaxAnswers = size_t{1} << 20;
constexpr int kMaxPasses = 5000;
constexpr int kTailPasses = 4;
constexpr int64_t kPassMs = 500;
constexpr int64_t kEmptyReadMs = 100;
constexpr size_t kRxBufferLimit = pbxlink::kRxBufferLimit;

const char* const kJobCodes[] = {"78", "66", "79", "67", "64", "65", "99"};
const char* const kExtensions[] = {"101", "205", "", "0", "1234567890", "\xE8\x9A\xF0", "1\"2<&"};
const char* const kJobCommands[] = {"CheckIn", "CheckOut", "Enable", "Disable", "SetWakeUp", "CancelWakeUp"};
const char* const kJobMessages[] = {"Poslano je: ", "Nije poslano: ", "Nije primljena potvrda "};

DateTime Moment(double days, int32_t status = 0) { return DateTime{days, status}; }

// Wake-up days and times a host might hand: ordinary ones, just before
// midnight (rounding up to 24:00:00), at the ends of the supported years,
// and unusable ones.
const DateTime kWakeUpMoments[] = {
    pbxlink::MakeDateTime(2007, 3, 6, 13, 13, 13),
    pbxlink::MakeDateTime(1999, 9, 9, 7, 30, 0),
    Moment(39147.0 + (86399.6 / 86400.0)),
    Moment(39147.0 + (86399.4 / 86400.0)),
    Moment(0.0),
    Moment(-1.25),
    Moment(2958465.0 + (86399.7 / 86400.0)),
    Moment(-657434.0),
    Moment(std::nan("")),
    Moment(HUGE_VAL),
    Moment(-HUGE_VAL),
    Moment(1e300),
    Moment(39147.5, 1),
    Moment(39147.5, -1),
};

const DateTime kStartMoments[] = {
    pbxlink::MakeDateTime(2007, 3, 5, 14, 30, 0),
    pbxlink::MakeDateTime(2007, 3, 5, 23, 59, 50),
    pbxlink::MakeDateTime(2007, 12, 31, 23, 59, 55),
    pbxlink::MakeDateTime(2008, 2, 28, 23, 59, 58),
};

bool Valid(const DateTime* value) { return value != nullptr && value->Status == 0 && std::isfinite(value->Days); }

std::string Field(const char (&field)[PBX_JOB_TEXT_SIZE]) {
    return std::string(field, strnlen(field, PBX_JOB_TEXT_SIZE));
}

std::string AttributeOf(std::string_view packet, std::string_view name) {
    const std::string key = std::string(name) + "=\"";
    const size_t at = packet.find(key);
    if (at == std::string_view::npos) return std::string();
    const size_t begin = at + key.size();
    const size_t end = packet.find('"', begin);
    return std::string(packet.substr(begin, end == std::string_view::npos ? 0 : end - begin));
}

std::string Framed(const std::string& payload) { return "\x02" "00" + payload + "\x03"; }

std::string Ack(int32_t sequence, bool success) {
    std::string text = "<Msg Command=\"Acknowledgment\" Sequence=\"" + std::to_string(sequence) + "\">";
    text +=
        success
            ? "<Data Field=\"Success\" Value=\"TRUE\"/>"
            : "<Data Field=\"Success\" Value=\"FALSE\"/><Data Field=\"ErrorCode\" Value=\"7\"/>" "<Data Field=\"ErrorMsg\" Value=\"busy\"/>";
    return text + "</Msg>\r\n\r\n";
}

struct FuzzHost {
    LineScript* Script = nullptr;
    const pbxlink::Session* Session = nullptr;
    ControlBytes* Control = nullptr;
    std::deque<LineAnswer> Injected;  // the PBX's answers, read before the script
    int64_t ClockMs = 0;
    double StartDays = 0;
    bool Stop = false;
    int Passes = 0;
    int PassesAfterLine = 0;

    // The job of the current ProcessNextJob, from GetJob to the next.
    bool HasJob = false;
    bool JobOut = false;        // handed out, not yet released
    bool JobAbandoned = false;  // the host asked to stop just as it was fetched
    bool ErrorSet = false;
    bool LastWasGetJob = false;
    JobRecord Given{};
    std::string Code;
    std::string Room;
};

FuzzHost* Self(void* host) { return static_cast<FuzzHost*>(host); }

void Note(FuzzHost* h) { h->LastWasGetJob = false; }

bool IsKnownJob(const std::string& code) {
    for (int i = 0; i < 6; ++i)
        if (code == kJobCodes[i]) return true;
    return false;
}

void FillText(FuzzHost* h, char (&field)[PBX_JOB_TEXT_SIZE], size_t length) {
    std::memset(field, 0, sizeof field);
    for (size_t i = 0; i < length && i < PBX_JOB_TEXT_SIZE; ++i) field[i] = static_cast<char>(h->Control->Next(0));
}

DateTime WakeUpValue(FuzzHost* h) {
    const unsigned char choice = h->Control->Next(0);
    constexpr size_t kTable = sizeof kWakeUpMoments / sizeof kWakeUpMoments[0];
    if (choice < 0xF0) return kWakeUpMoments[choice % kTable];
    unsigned char raw[8];
    for (unsigned char& b : raw) b = h->Control->Next(0);
    DateTime value{};
    std::memcpy(&value.Days, raw, sizeof raw);
    value.Status = (choice & 1) ? 1 : 0;
    return value;
}

int32_t CbGetJob(void* host, JobRecord* job) {
    FuzzHost* h = Self(host);
    PBX_CHECK(job != nullptr);
    PBX_CHECK(!h->JobOut);
    // The driver hands an empty record.
    PBX_CHECK(job->Reserved1 == 0 && job->Reserved15 == 0);
    PBX_CHECK(job->Code[0] == '\0' && job->Extension[0] == '\0');
    PBX_CHECK(job->WakeUpDay.Days == 0.0 && job->WakeUpDay.Status == 0);
    PBX_CHECK(job->WakeUpTime.Days == 0.0 && job->WakeUpTime.Status == 0);
    h->HasJob = false;
    h->ErrorSet = false;
    h->LastWasGetJob = true;
    const unsigned char choice = h->Control->Next(0);
    if (choice < 0x80) return 1;

    JobRecord filled;
    std::memset(&filled, 0xAA, sizeof filled);
    const unsigned code = choice & 7;
    if (code < 7) {
        std::memset(filled.Code, 0, sizeof filled.Code);
        std::memcpy(filled.Code, kJobCodes[code], std::strlen(kJobCodes[code]));
    } else {
        FillText(h, filled.Code, h->Control->Next(0) % (PBX_JOB_TEXT_SIZE + 1));
    }
    const unsigned char extension = h->Control->Next('1');
    if (extension < 0x80) {
        const char* text = kExtensions[extension % (sizeof kExtensions / sizeof kExtensions[0])];
        std::memset(filled.Extension, 0, sizeof filled.Extension);
        std::memcpy(filled.Extension, text, std::strlen(text));
    } else {
        FillText(h, filled.Extension, (extension & 0x7F) % (PBX_JOB_TEXT_SIZE + 1));
    }
    filled.WakeUpDay = WakeUpValue(h);
    filled.WakeUpTime = WakeUpValue(h);
    *job = filled;
    h->Given = filled;
    h->HasJob = true;
    h->JobOut = true;
    h->Code = Field(filled.Code);
    h->Room = Field(filled.Extension);
    return 0;
}

void CheckSameJob(const FuzzHost* h, const JobRecord* job) {
    PBX_CHECK(job != nullptr && h->HasJob);
    PBX_CHECK(std::memcmp(job->Code, h->Given.Code, sizeof job->Code) == 0);
    PBX_CHECK(std::memcmp(job->Extension, h->Given.Extension, sizeof job->Extension) == 0);
    PBX_CHECK(Valid(&job->TakenAt));
}

int32_t CbReleaseJob(void* host, JobRecord* job) {
    FuzzHost* h = Self(host);
    Note(h);
    CheckSameJob(h, job);
    PBX_CHECK(h->JobOut);
    h->JobOut = false;
    return 0;
}

int32_t CbSetJobError(void* host, const char* code, JobRecord* job) {
    FuzzHost* h = Self(host);
    Note(h);
    CheckSameJob(h, job);
    PBX_CHECK(code != nullptr && !h->ErrorSet);
    h->ErrorSet = true;
    const std::string_view error(code);
    if (error == "0003") {
        PBX_CHECK(!IsKnownJob(h->Code));
    } else {
        PBX_CHECK(error == "0001");
        PBX_CHECK(h->Code == "64" || h->Code == "65");
    }
    return 0;
}

PBX_FUZZ_HOT int32_t CbReadByte(void* host, unsigned char* byte) {
    FuzzHost* h = Self(host);
    Note(h);
    PBX_CHECK(byte != nullptr);
    PBX_CHECK(h->Session->Receive.RxBuffer.size() <= kRxBufferLimit);
    LineAnswer answer;
    bool got = false;
    if (!h->Injected.empty()) {
        answer = h->Injected.front();
        h->Injected.pop_front();
        got = true;
    } else {
        while ((got = h->Script->Next(&answer))) {
            if (answer.Event == LineEvent::ClockJump) {
                h->ClockMs += int64_t{answer.Seconds} * 1000;
            } else if (answer.Event == LineEvent::Stop) {
                h->Stop = true;
            } else {
                break;
            }
        }
    }
    if (!got) answer = LineAnswer{};
    if (answer.Result == 0) {
        *byte = answer.Byte;
    } else {
        h->ClockMs += kEmptyReadMs;
    }
    return answer.Result;
}

void InjectAnswer(FuzzHost* h, const std::string& packet, unsigned char answer) {
    const std::string command = AttributeOf(packet, "Command");
    if (command == "Acknowledgment") return;
    const int32_t sequence = std::atoi(AttributeOf(packet, "Sequence").c_str());
    std::string reply;
    switch (answer & 3) {
        case 0: reply = Framed(Ack(sequence, true)); break;
        case 1: break;
        case 2: reply = Framed(Ack(sequence, false)); break;
        default: reply = Framed(Ack(sequence + 1, true)); break;
    }
    for (char c : reply) h->Injected.push_back(LineAnswer{0, static_cast<unsigned char>(c)});
}

int32_t CbWriteData(void* host, const char* bytes, int32_t count) {
    FuzzHost* h = Self(host);
    Note(h);
    PBX_CHECK(bytes != nullptr && count >= 0);
    const std::string packet(bytes, static_cast<size_t>(count));
    PBX_CHECK(packet.compare(0, 14, "<Msg Command=\"") == 0);
    PBX_CHECK(packet.size() >= 10 && packet.compare(packet.size() - 10, 10, "</Msg>\r\n\r\n") == 0);
    const std::string command = AttributeOf(packet, "Command");
    for (const char* jobCommand : kJobCommands) {
        if (command != jobCommand) continue;
        PBX_CHECK(h->HasJob);
        PBX_CHECK(packet.find("<Data Field=\"Room\" Value=\"" + h->Room + "\"/>") != std::string::npos);
    }
    const unsigned char choice = h->Control->Next(0);
    const int32_t result = choice < 0xC0 ? 0 : choice < 0xE0 ? pbxfuzz::kSystemError : (choice & 1) ? 1 : 5;
    if (result == 0) InjectAnswer(h, packet, choice);
    return result;
}

int32_t CbIsStopRequested(void* host) {
    FuzzHost* h = Self(host);
    const bool lineDone = h->Script->Done() && h->Injected.empty();
    if (h->Passes >= kMaxPasses || (lineDone && h->PassesAfterLine >= kTailPasses)) h->Stop = true;
    if (h->Stop && h->LastWasGetJob && h->JobOut) h->JobAbandoned = true;
    Note(h);
    return h->Stop ? 1 : 0;
}

int32_t CbPostCallCharge(void* host, int32_t code, const DateTime* start, const DateTime* startAgain,
                         const DateTimeSpan* duration, const char* room, int32_t zero, double charge,
                         const char* calledNumber) {
    Note(Self(host));
    PBX_CHECK(code == 105 && zero == 0);
    PBX_CHECK(Valid(start) && Valid(startAgain) && start->Days == startAgain->Days);
    PBX_CHECK(duration != nullptr && duration->Status == 0 && std::isfinite(duration->Days));
    PBX_CHECK(room != nullptr && room[0] != '\0' && calledNumber != nullptr);
    PBX_CHECK(charge > 0);
    return 0;
}

int32_t CbPostRoomStatus(void* host, const char* code, const DateTime* now, const DateTime* reported, const char* room,
                         const char* employer, const char* status) {
    Note(Self(host));
    PBX_CHECK(code != nullptr && std::string_view(code) == "21");
    PBX_CHECK(Valid(now) && Valid(reported));
    PBX_CHECK(room != nullptr && room[0] != '\0' && status != nullptr && status[0] != '\0');
    PBX_CHECK(employer != nullptr && employer[0] != '\0');
    return 0;
}

int32_t CbPostWakeUpEvent(void* host, const char* code, const DateTime* now, const DateTime* wakeUp, const char* room,
                          const DateTime* wakeUpAgain, const char* status) {
    FuzzHost* h = Self(host);
    Note(h);
    PBX_CHECK(code != nullptr && room != nullptr && status != nullptr && Valid(now));
    PBX_CHECK(wakeUp != nullptr && wakeUpAgain != nullptr);
    const std::string_view kind(code);
    if (kind == "22") {
        PBX_CHECK(Valid(wakeUp) && room[0] != '\0' && status[0] != '\0');
        return 0;
    }
    PBX_CHECK(kind == "14" || kind == "15");
    PBX_CHECK(h->HasJob && !h->JobOut && room == h->Room && status[0] == '\0');
    PBX_CHECK(h->Code == (kind == "14" ? "64" : "65"));
    PBX_CHECK(std::memcmp(wakeUp, wakeUpAgain, sizeof(double)) == 0 && wakeUp->Status == wakeUpAgain->Status);
    // A wake-up the host is told is set has a moment.
    if (kind == "14") PBX_CHECK(Valid(wakeUp));
    return 0;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

int32_t CbShowMessage(void* host, const DateTime* when, const char* text) {
    FuzzHost* h = Self(host);
    Note(h);
    PBX_CHECK(Valid(when) && text != nullptr);
    const std::string_view shown(text);
    for (const char* prefix : kJobMessages) {
        if (!StartsWith(shown, prefix)) continue;
        PBX_CHECK(h->HasJob);
        if (StartsWith(shown, "Poslano je: Bu\xF0"))
            PBX_CHECK(shown.find(" za " + h->Room + " u ") != std::string_view::npos);
        else
            PBX_CHECK(shown.size() >= h->Room.size() && shown.substr(shown.size() - h->Room.size()) == h->Room);
    }
    return 0;
}

int32_t CbSetAlarm(void* host, int32_t raised) {
    Note(Self(host));
    PBX_CHECK(raised == 0 || raised == 1);
    return 0;
}

int32_t CbGetLinkState(void* host) {
    FuzzHost* h = Self(host);
    Note(h);
    ++h->Passes;
    h->ClockMs += kPassMs;
    if (h->Script->Done() && h->Injected.empty()) ++h->PassesAfterLine;
    const unsigned char b = h->Control->Next(0);
    if (b < 0xC0) return 0;
    if (b < 0xE0) return 1;
    if (b < 0xF0) return -1;
    if (b == 0xFF) return INT32_MIN;
    return 2 + (b & 0x0F);
}

int32_t CbResetLink(void* host) {
    Note(Self(host));
    return 0;
}

int64_t FakeClock(void* host) { return Self(host)->ClockMs; }

DateTime FakeNow(void* host) {
    const FuzzHost* h = Self(host);
    return pbxlink::DateTimeFromDays(h->StartDays + static_cast<double>(h->ClockMs) / 86400000.0);
}

bool TraceDirectory(void*, std::string* directory) {
    *directory = pbxfuzz::TraceDirectory();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LineScript script(data, size, kMaxAnswers);
    const size_t controlAt = script.ControlOffset();
    ControlBytes control(data + controlAt, size - controlAt);

    FuzzHost host;
    host.Script = &script;
    host.Control = &control;
    host.StartDays = kStartMoments[control.Next(0) % 4].Days;

    // The state of a freshly loaded library on a platform table of this
    // host's clock, and a clean trace directory.
    pbxfuzz::ClearTraceDirectory();
    pbxlink::Platform platform = pbxlink::SystemPlatform();
    platform.User = &host;
    platform.ClockMs = &FakeClock;
    platform.LocalNow = &FakeNow;
    platform.ExecutableDirectory = &TraceDirectory;
    // Nothing from the environment steers where the trace goes.
    platform.EnvironmentValue = [](void*, const char*, std::string*) { return false; };
    pbxlink::Session session(platform);
    host.Session = &session;

    DriverContext ctx{};
    ctx.Host = &host;
    ctx.GetJob = &CbGetJob;
    ctx.ReleaseJob = &CbReleaseJob;
    ctx.SetJobError = &CbSetJobError;
    ctx.ReadByte = &CbReadByte;
    ctx.WriteData = &CbWriteData;
    ctx.IsStopRequested = &CbIsStopRequested;
    ctx.PostCallCharge = &CbPostCallCharge;
    ctx.PostRoomStatus = &CbPostRoomStatus;
    ctx.PostWakeUpEvent = &CbPostWakeUpEvent;
    ctx.ShowMessage = &CbShowMessage;
    ctx.SetAlarm = &CbSetAlarm;
    ctx.GetLinkState = &CbGetLinkState;
    ctx.ResetLink = &CbResetLink;
    ctx.TraceName = "FUZZ";
    ctx.TraceNumber = 1;

    PBX_CHECK(pbxlink::RunSession(session, &ctx) == 0);
    PBX_CHECK(!host.JobOut || host.JobAbandoned);
    const int32_t tx = session.Sequences.TxSequence;
    PBX_CHECK(tx >= 0 && tx <= 32767);

    return 0;
}
