// test_host.cpp: the scriptable host's callbacks and records.
#include "test_host.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <process.h>

#include <filesystem>
#include <system_error>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/date_time.h"
#include "platform/file_name.h"
#include "platform/module_path.h"
#include "protocol/process_packet.h"

namespace pbxtest {

namespace {

// Both context_.Host and the platform's User are set to the TestHost itself, so the callbacks of
// either table can use this cast.
TestHost* Self(void* host) { return static_cast<TestHost*>(host); }

// Building a std::string from a null pointer is undefined, and the marker keeps a null apart from
// an empty text in the records.
std::string Text(const char* text) { return text ? std::string(text) : std::string("<null>"); }

// Takes the array by reference so that sizeof gives the field's size. At most size - 1 characters
// are copied over the zeros, so a longer text is cut and a terminator remains.
void CopyText(char (&field)[PBX_JOB_TEXT_SIZE], std::string_view text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
}

// The length is bounded by the field size, so a code that fills the field without a terminator is
// not read past its end.
std::string JobCode(const JobRecord* job) {
    return job ? std::string(job->Code, strnlen(job->Code, PBX_JOB_TEXT_SIZE)) : std::string("<null>");
}

// A plain text search for the name, an equals sign and a quote; the first match wins, so the
// message's own attributes are found before those of its items. A missing attribute and an empty
// one both give an empty string.
std::string AttributeOf(std::string_view packet, std::string_view name) {
    std::string key = std::string(name) + "=\"";
    size_t at = packet.find(key);
    if (at == std::string_view::npos) return std::string();
    at += key.size();
    size_t end = packet.find('"', at);
    if (end == std::string_view::npos) return std::string();
    return std::string(packet.substr(at, end - at));
}

// A new, empty directory of the test's own; empty when none can be made.
std::string MakeTraceDirectory() {
#ifdef _WIN32
    // No mkdtemp here: a name of the process id and a count, made until one
    // is new.
    static int made = 0;
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return std::string();
    // create_directory returns false when the name is already taken, and the next attempt uses the
    // next count. The limit ends the loop when no directory can be created at all.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::filesystem::path dir =
            base / ("pbxlink-test-" + std::to_string(_getpid()) + "-" + std::to_string(made++));
        if (std::filesystem::create_directory(dir, error)) return dir.string();
    }
    return std::string();
#else
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pbxlink-test-XXXXXX";
    char* dir = mkdtemp(pattern);
    return dir ? std::string(dir) : std::string();
#endif
}

// Works one level deep, which suits a directory of plain files: rmdir succeeds only once the
// directory is empty.
void RemoveTree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

}  // namespace

JobRecord MakeJob(std::string_view code, std::string_view extension) {
    JobRecord job;
    // Zeroes the whole record first, so the fields a test does not set have a known value.
    std::memset(&job, 0, sizeof job);
    CopyText(job.Code, code);
    CopyText(job.Extension, extension);
    return job;
}

JobRecord MakeWakeUpJob(std::string_view code, std::string_view extension, int year, int month, int day, int hour,
                        int minute, int second) {
    JobRecord job = MakeJob(code, extension);
    // The host hands the day with some time of day and the time with some
    // date: the driver must take only the parts it needs of each.
    job.WakeUpDay = pbxlink::MakeDateTime(year, month, day, 13, 13, 13);
    job.WakeUpTime = pbxlink::MakeDateTime(1999, 9, 9, hour, minute, second);
    return job;
}

// The called number and the start date are fixed; a test varies only room, duration, charge and
// start time.
Items CallItems(const Call& call) {
    return {{"Room", call.Room},     {"CalledNumber", "0981234567"}, {"Duration", call.Duration},
            {"Charge", call.Charge}, {"StartDate", "05.03.2007"},    {"StartTime", call.StartTime}};
}

// Fields and values are inserted as they stand, without escaping, so a quote within a value would
// end it early. The two line ends after the closing tag are part of the packet.
std::string Packet(std::string_view command, int32_t sequence, const Items& items) {
    std::string text = "<Msg Command=\"" + std::string(command) + "\" Sequence=\"" + std::to_string(sequence) + "\">";
    for (const auto& [field, value] : items) text += "<Data Field=\"" + field + "\" Value=\"" + value + "\"/>";
    text += "</Msg>\r\n\r\n";
    return text;
}

// An empty argument leaves its item out altogether, so a test can build an acknowledgment that has
// no Success item.
std::string AckPacket(int32_t sequence, std::string_view success, std::string_view errorCode,
                      std::string_view errorMsg) {
    std::vector<std::pair<std::string, std::string>> items;
    if (!success.empty()) items.emplace_back("Success", std::string(success));
    if (!errorCode.empty()) items.emplace_back("ErrorCode", std::string(errorCode));
    if (!errorMsg.empty()) items.emplace_back("ErrorMsg", std::string(errorMsg));
    return Packet("Acknowledgment", sequence, items);
}

// Hands the packet straight to the protocol code, without framing, byte reads or the supervision
// loop, but with the same trace and sequence state that the session uses.
pbxlink::SendResult Process(TestHost& host, const std::string& packet) {
    return pbxlink::ProcessPacket(host.Host(), host.Trace(), host.Sequences(), packet);
}

// Keeps the text up to and including the closing tag, whose length is the 6, and drops the line
// ends after it. The packet must contain that tag.
std::string Cut(const std::string& packet) { return packet.substr(0, packet.find("</Msg>") + 6); }

// Gives -1 when there is no sequence, which AnswerAcks takes as a packet not to answer.
int32_t SequenceOf(std::string_view packet) {
    std::string value = AttributeOf(packet, "Sequence");
    return value.empty() ? -1 : std::atoi(value.c_str());
}

std::string CommandOf(std::string_view packet) { return AttributeOf(packet, "Command"); }

int CountOf(const std::vector<std::string>& items, const std::string& item) {
    return static_cast<int>(std::count(items.begin(), items.end(), item));
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The payload goes in unchanged between the start byte with its two fixed characters and the end
// byte; no checksum is added.
std::string Framed(std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(kStx);
    frame += "00";
    frame.append(payload.data(), payload.size());
    frame += static_cast<char>(kEtx);
    return frame;
}

// FakePlatform runs here before the constructor body, which works because it only stores this
// object's address and function pointers and reads no member.
TestHost::TestHost() : session_(FakePlatform()) {
    traceDir_ = MakeTraceDirectory();
    // The path lies inside the temporary directory, so the driver is told that its executable
    // lives there. No such file is created.
    executablePath_ = traceDir_ + pbxlink::PathSeparator() + "pbxhost";
    SetStartDateTime(2007, 3, 5, 14, 30, 0);

    // The context, the platform and the trace name pointer all refer to this very object, so it
    // must stay at its address while the session is in use.
    context_.Host = this;
    context_.GetJob = &TestHost::CbGetJob;
    context_.ReleaseJob = &TestHost::CbReleaseJob;
    context_.SetJobError = &TestHost::CbSetJobError;
    context_.ReadByte = &TestHost::CbReadByte;
    context_.WriteData = &TestHost::CbWriteData;
    context_.IsStopRequested = &TestHost::CbIsStopRequested;
    context_.PostCallCharge = &TestHost::CbPostCallCharge;
    context_.PostRoomStatus = &TestHost::CbPostRoomStatus;
    context_.PostWakeUpEvent = &TestHost::CbPostWakeUpEvent;
    context_.ShowMessage = &TestHost::CbShowMessage;
    context_.SetAlarm = &TestHost::CbSetAlarm;
    context_.GetLinkState = &TestHost::CbGetLinkState;
    context_.ResetLink = &TestHost::CbResetLink;
    context_.TraceName = traceName_.c_str();
    context_.TraceNumber = 1;
}

TestHost::~TestHost() {
    // The name is empty when no directory could be made, and then there is nothing to remove.
    if (!traceDir_.empty()) RemoveTree(traceDir_);
}

// Starts from the real platform and replaces the clock, the local time, the executable's directory
// and the environment. Whatever is not replaced here still reaches the system.
pbxlink::Platform TestHost::FakePlatform() {
    pbxlink::Platform platform = pbxlink::SystemPlatform();
    platform.User = this;
    platform.ClockMs = &TestHost::FakeClock;
    platform.LocalNow = &TestHost::FakeNow;
    platform.ExecutableDirectory = &TestHost::FakeExecutableDirectory;
    platform.EnvironmentValue = &TestHost::FakeEnvironmentValue;
    return platform;
}

int32_t TestHost::Run() { return pbxlink::RunSession(session_, &context_); }

// Replaces any earlier script. Each pass takes one state from the list, and once it is used up
// every further pass gets the value of after.
void TestHost::LinkStates(std::vector<int32_t> states, int32_t after) {
    linkStates_.assign(states.begin(), states.end());
    linkAfter_ = after;
}

// Adds to the read queue, so calls can be mixed with NothingNow and ReadErrors to put gaps or
// failures inside a packet. The cast keeps bytes above 127 from turning negative.
void TestHost::Bytes(std::string_view bytes) {
    for (char c : bytes) reads_.push_back({0, static_cast<unsigned char>(c)});
}

// Each entry is one read that yields no byte and moves the clock on by EmptyReadAdvanceMs.
void TestHost::NothingNow(int count) {
    for (int i = 0; i < count; ++i) reads_.push_back({kNothingNow, 0});
}

void TestHost::ReadErrors(int count) {
    for (int i = 0; i < count; ++i) reads_.push_back({kSystemError, 0});
}

// One result is used per write, in order; when they run out, writes succeed again.
void TestHost::WriteResults(std::vector<int32_t> results) { writeResults_.assign(results.begin(), results.end()); }

// Installs the answer as the OnWrite hook, replacing any earlier one. The driver's own
// acknowledgments get no reply, nor does a packet without a sequence.
void TestHost::AnswerAcks() {
    OnWrite = [this](const std::string& bytes) {
        if (CommandOf(bytes) == "Acknowledgment") return;
        int32_t sequence = SequenceOf(bytes);
        if (sequence >= 0) Frame(AckPacket(sequence));
    };
}

std::ostream& operator<<(std::ostream& out, Pbx pbx) {
    switch (pbx) {
        case Pbx::Confirms: return out << "Pbx::Confirms";
        case Pbx::Refuses: return out << "Pbx::Refuses";
        case Pbx::Silent: return out << "Pbx::Silent";
        case Pbx::WriteRefused: return out << "Pbx::WriteRefused";
        case Pbx::WriteSystemError: return out << "Pbx::WriteSystemError";
    }
    // Reached only for a value outside the enumerators, which is then printed as its number.
    return out << "Pbx(" << static_cast<int>(pbx) << ")";
}

// The two write failures apply to the first write only, and a failed write never reaches the hook.
// Later writes then succeed but stay unanswered, as with Silent.
void TestHost::PbxAnswers(Pbx pbx) {
    if (pbx == Pbx::WriteRefused) WriteResults({5});
    if (pbx == Pbx::WriteSystemError) WriteResults({-99});
    OnWrite = [this, pbx](const std::string& bytes) {
        if (CommandOf(bytes) == "Acknowledgment") return;
        int32_t sequence = SequenceOf(bytes);
        if (pbx == Pbx::Confirms) Frame(AckPacket(sequence));
        if (pbx == Pbx::Refuses) Frame(AckPacket(sequence, "FALSE", "7", "busy"));
    };
}

void TestHost::SetStartDateTime(int year, int month, int day, int hour, int minute, int second) {
    // startDays_ is the moment at clock zero, so the time already elapsed is taken off. With the
    // clock at 43200000 ms, half a day, the start is put 0.5 days earlier and Now still gives the
    // requested moment.
    startDays_ = pbxlink::MakeDateTime(year, month, day, hour, minute, second).Days - clockMs_ / 86400000.0;
}

DateTime TestHost::Now() const { return pbxlink::DateTimeFromDays(startDays_ + clockMs_ / 86400000.0); }

void TestHost::SetTrace(std::string name, int32_t number) {
    traceName_ = std::move(name);
    // Assigning the string can move its buffer, so the pointer in the context must be taken anew.
    context_.TraceName = traceName_.c_str();
    context_.TraceNumber = number;
}

std::vector<std::string> TestHost::MessageTexts() const {
    std::vector<std::string> texts;
    for (const Message& m : Messages) texts.push_back(m.Text);
    return texts;
}

// The entries begin with the callback's name. The prefix "WriteData " finds every attempted write,
// including refused ones, which Writes leaves out.
std::vector<std::string> TestHost::CallsStartingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& call : Calls)
        if (std::string_view(call).substr(0, prefix.size()) == prefix) found.push_back(call);
    return found;
}

std::vector<std::string> TestHost::TraceFiles() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(traceDir_.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    // readdir gives no fixed order; sorting makes the list, and the joined text of TraceText,
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string TestHost::TraceText() const {
    std::string text;
    for (const std::string& name : TraceFiles()) {
        // Binary mode keeps the carriage returns, which the tests compare as part of each line.
        std::ifstream in(traceDir_ + "/" + name, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

int32_t TestHost::CbGetJob(void* host, JobRecord* job) {
    TestHost* h = Self(host);
    h->Calls.push_back("GetJob");
    // CbIsStopRequested looks at this mark to hold back a stop right after a job was asked for.
    h->last_ = LastCall::GetJob;
    // With no job queued the answer is 1 and the record is left untouched.
    if (h->jobs_.empty()) return 1;
    JobRecord next = h->jobs_.front();
    h->jobs_.pop_front();
    // The driver zeroes the first and last fields before asking; keep what
    // it wrote there so a test can see it.
    next.Reserved1 = job->Reserved1;
    next.Reserved15 = job->Reserved15;
    *job = next;
    return 0;
}

int32_t TestHost::CbReleaseJob(void* host, JobRecord* job) {
    TestHost* h = Self(host);
    h->Calls.push_back("ReleaseJob " + JobCode(job));
    h->last_ = LastCall::Other;
    // The copy keeps the job as it was at release, whatever happens to the record later. A null
    // job shows up only in Calls.
    if (job) h->Released.push_back(*job);
    return 0;
}

int32_t TestHost::CbSetJobError(void* host, const char* code, JobRecord* job) {
    TestHost* h = Self(host);
    h->Calls.push_back("SetJobError " + Text(code));
    h->last_ = LastCall::Other;
    // The job part starts out empty and stays so when the driver passes no job.
    JobErrorRecord record{Text(code), {}};
    if (job) record.Job = *job;
    h->JobErrors.push_back(record);
    return 0;
}

// Scripted answers come first, then ReadSource if one is set, then the fixed idle answer. A
// scripted failure leaves the caller's byte alone.
int32_t TestHost::CbReadByte(void* host, unsigned char* byte) {
    TestHost* h = Self(host);
    ++h->ReadCalls;
    h->last_ = LastCall::Other;
    int32_t result;
    if (!h->reads_.empty()) {
        ReadAnswer answer = h->reads_.front();
        h->reads_.pop_front();
        result = answer.Result;
        if (result == 0) *byte = answer.Byte;
    } else if (h->ReadSource) {
        result = h->ReadSource(byte);
    } else {
        result = h->idleAnswer_;
    }
    // Only a read without a byte costs time. The fake clock thus moves on while the driver polls,
    // and no test has to wait in real time.
    if (result != 0) h->clockMs_ += h->EmptyReadAdvanceMs;
    return result;
}

int32_t TestHost::CbWriteData(void* host, const char* bytes, int32_t count) {
    TestHost* h = Self(host);
    h->last_ = LastCall::Other;
    std::string block(bytes, count > 0 ? static_cast<size_t>(count) : 0);
    // Noted before the result is known, so Calls holds every attempt while Writes holds only
    // accepted blocks.
    h->Calls.push_back("WriteData " + block);
    int32_t result = 0;
    if (!h->writeResults_.empty()) {
        result = h->writeResults_.front();
        h->writeResults_.pop_front();
    }
    if (result == 0) {
        h->Writes.push_back(block);
        // Runs inside the write, so whatever the hook queues for reading is there before the
        // driver can make its next read.
        if (h->OnWrite) h->OnWrite(block);
    }
    return result;
}

// A StopWhen function decides alone when set. Otherwise the stop comes once the passes reach the
// limit, so a limit of 0 stops at the first check and a negative one never does. A check straight
// after GetJob is answered with no.
int32_t TestHost::CbIsStopRequested(void* host) {
    TestHost* h = Self(host);
    ++h->StopChecks;
    bool stop = false;
    if (h->StopWhen)
        stop = h->StopWhen();
    else if (h->stopAfterPass_ >= 0 && h->Passes >= h->stopAfterPass_ && h->last_ != LastCall::GetJob)
        stop = true;
    // Clears the GetJob mark, so the stop is held back for one check only.
    h->last_ = LastCall::Other;
    return stop ? 1 : 0;
}

int32_t TestHost::CbPostCallCharge(void* host, int32_t code, const DateTime* start, const DateTime* startAgain,
                                   const DateTimeSpan* duration, const char* room, int32_t zero, double charge,
                                   const char* calledNumber) {
    TestHost* h = Self(host);
    h->Calls.push_back("PostCallCharge " + Text(room));
    h->last_ = LastCall::Other;
    // The moments and the duration are copied through their pointers, which must not be null; the
    // two texts may be. Both start times are kept so that a test can check each.
    h->Charges.push_back({code, *start, *startAgain, *duration, Text(room), zero, charge, Text(calledNumber)});
    return 0;
}

int32_t TestHost::CbPostRoomStatus(void* host, const char* code, const DateTime* now, const DateTime* reported,
                                   const char* room, const char* employer, const char* status) {
    TestHost* h = Self(host);
    // The call log names only the code and the room, as in "PostRoomStatus 21 101"; the other
    // values are in the record.
    h->Calls.push_back("PostRoomStatus " + Text(code) + " " + Text(room));
    h->last_ = LastCall::Other;
    h->RoomStatuses.push_back({Text(code), *now, *reported, Text(room), Text(employer), Text(status)});
    return 0;
}

int32_t TestHost::CbPostWakeUpEvent(void* host, const char* code, const DateTime* now, const DateTime* wakeUp,
                                    const char* room, const DateTime* wakeUpAgain, const char* status) {
    TestHost* h = Self(host);
    h->Calls.push_back("PostWakeUpEvent " + Text(code) + " " + Text(room));
    h->last_ = LastCall::Other;
    // Keeps the two wake-up moments apart, since the driver passes them as separate arguments.
    h->WakeUps.push_back({Text(code), *now, *wakeUp, Text(room), *wakeUpAgain, Text(status)});
    return 0;
}

int32_t TestHost::CbShowMessage(void* host, const DateTime* when, const char* text) {
    TestHost* h = Self(host);
    // The call log leaves out the moment, so order checks do not depend on the clock; Messages
    // keeps it.
    h->Calls.push_back("ShowMessage " + Text(text));
    h->last_ = LastCall::Other;
    h->Messages.push_back({*when, Text(text)});
    return 0;
}

int32_t TestHost::CbSetAlarm(void* host, int32_t raised) {
    TestHost* h = Self(host);
    h->Calls.push_back("SetAlarm " + std::to_string(raised));
    h->last_ = LastCall::Other;
    h->Alarms.push_back(raised);
    return 0;
}

int32_t TestHost::CbGetLinkState(void* host) {
    TestHost* h = Self(host);
    // One request for the link state counts as one pass. This is the count that the stop limit is
    // compared with, so a limit of 3 uses up three scripted states.
    ++h->Passes;
    h->clockMs_ += h->PassAdvanceMs;
    h->Calls.push_back("GetLinkState");
    h->last_ = LastCall::Other;
    if (h->linkStates_.empty()) return h->linkAfter_;
    int32_t state = h->linkStates_.front();
    h->linkStates_.pop_front();
    return state;
}

int32_t TestHost::CbResetLink(void* host) {
    TestHost* h = Self(host);
    ++h->ResetCount;
    h->Calls.push_back("ResetLink");
    h->last_ = LastCall::Other;
    return 0;
}

int64_t TestHost::FakeClock(void* host) { return Self(host)->clockMs_; }

// Derived from the same counter as FakeClock, so local time and elapsed time always advance
// together.
DateTime TestHost::FakeNow(void* host) { return Self(host)->Now(); }

bool TestHost::FakeExecutableDirectory(void* host, std::string* directory) {
    TestHost* h = Self(host);
    // Counts the lookups, so a test can tell how often the driver asks for the directory.
    ++h->DirectoryReads;
    return pbxlink::DirectoryOfPath(h->executablePath_, directory);
}

// Looks only in the test's own table, so variables set on the machine cannot affect a test. An
// unknown name leaves the value untouched.
bool TestHost::FakeEnvironmentValue(void* host, const char* name, std::string* value) {
    const TestHost* h = Self(host);
    auto found = h->environment_.find(name);
    if (found == h->environment_.end()) return false;
    *value = found->second;
    return true;
}

}  // namespace pbxtest
