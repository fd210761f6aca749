// test_host.h: a scriptable host for driving the driver in tests.
//
// TestHost implements every callback of the DriverContext and records every
// call in order. It is scripted with link states per pass, the answers of
// ReadByte (bytes, "nothing now", -99), the answers of WriteData, a queue of
// jobs and when to ask to stop. It owns a driver Session of its own, made on
// a fake platform table: the clock is virtual and every empty ReadByte moves
// it on, so no test waits in real time; the current date-time is the start
// date-time plus the virtual time elapsed; the executable seems to stand in
// a temporary directory of the host's own (removed with it), so trace files
// go there. The trace file itself is the system's. Two hosts share nothing,
// so a test may hold several at once.
//
// A scenario in a few lines:
//
//   TestHost host;
//   host.LinkStates({0});
//   host.Frame(Packet("PostCharge", 4, {{"Room", "101"}, ...}));
//   host.StopAfterPass(1);
//   host.Run();
//   EXPECT_THAT(host.MessageTexts(), Contains("Primljena je poruka s 'PostCharge'"));
#ifndef PBXLINK_TESTS_SUPPORT_TEST_HOST_H
#define PBXLINK_TESTS_SUPPORT_TEST_HOST_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/session.h"
#include "host/host_calls.h"
#include "pbxlink/driver_context.h"
#include "platform/platform.h"
#include "protocol/send_path.h"

namespace pbxtest {

constexpr unsigned char kStx = 0x02;
constexpr unsigned char kEtx = 0x03;
constexpr int32_t kNothingNow = 1;
constexpr int32_t kSystemError = -99;

struct Message {
    DateTime When;
    std::string Text;
};

struct ChargeRecord {
    int32_t Code;
    DateTime Start;
    DateTime StartAgain;
    DateTimeSpan Duration;
    std::string Room;
    int32_t Zero;
    double Charge;
    std::string CalledNumber;
};

struct RoomStatusRecord {
    std::string Code;
    DateTime Now;
    DateTime Reported;
    std::string Room;
    std::string Employer;
    std::string Status;
};

struct WakeUpRecord {
    std::string Code;
    DateTime Now;
    DateTime WakeUp;
    std::string Room;
    DateTime WakeUpAgain;
    std::string Status;
};

struct JobErrorRecord {
    std::string Code;
    JobRecord Job;
};

// The data items of a packet, in order: (Field, Value).
using Items = std::vector<std::pair<std::string, std::string>>;

// The items of a call-charge packet, in the PBX's order: Room, CalledNumber
// 0981234567, Duration, Charge, StartDate 05.03.2007, StartTime.
struct Call {
    std::string Room = "101";
    std::string Duration = "3725";
    std::string Charge = "12.50";
    std::string StartTime = "14:30:00";
};
Items CallItems(const Call& call = {});

// A job record as a host would fill it.
JobRecord MakeJob(std::string_view code, std::string_view extension);
JobRecord MakeWakeUpJob(std::string_view code, std::string_view extension, int year, int month, int day, int hour,
                        int minute, int second);

// A packet in the driver's format, as the PBX sends it (without the frame).
std::string Packet(std::string_view command, int32_t sequence, const Items& items = {});
// A packet as the receiver hands it on: without what follows its end tag.
std::string Cut(const std::string& packet);
// The PBX's Acknowledgment of a sequence number.
std::string AckPacket(int32_t sequence, std::string_view success = "TRUE", std::string_view errorCode = "",
                      std::string_view errorMsg = "");
// The Sequence attribute of a packet text; -1 when it has none.
int32_t SequenceOf(std::string_view packet);
// The Command attribute of a packet text; empty when it has none.
std::string CommandOf(std::string_view packet);
// How often an item stands in a list, and a part in a text.
int CountOf(const std::vector<std::string>& items, const std::string& item);
int Occurrences(const std::string& text, const std::string& part);
// STX, two bytes the driver drops, the payload, ETX.
std::string Framed(std::string_view payload);

// How the PBX treats the driver's numbered packets (see TestHost::PbxAnswers).
enum class Pbx { Confirms, Refuses, Silent, WriteRefused, WriteSystemError };
// Its name, for the rows of a table ("Pbx::Silent").
std::ostream& operator<<(std::ostream& out, Pbx pbx);

class TestHost {
public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    DriverContext& Context() { return context_; }
    // This host's driver session: its state, as a freshly loaded library
    // has it, on the fake platform table. Tests read and set its parts and
    // hand them to the functions that own them.
    pbxlink::Session& Session() { return session_; }
    pbxlink::TraceState& Trace() { return session_.Trace; }
    pbxlink::ReceiveState& Receive() { return session_.Receive; }
    pbxlink::SequenceState& Sequences() { return session_.Sequences; }
    // The way out for a call below the driver: this host's context and the
    // session's platform table.
    pbxlink::Host Host() const { return pbxlink::Host{&context_, &session_.Platform}; }
    // Runs the driver (RunSession) on this host's session and context.
    int32_t Run();
    // Calls a sender or the dispatcher of jobs with the parts it works on
    // first: f(Host(), Trace(), Receive(), Sequences(), args...).
    template <typename F, typename... Args>
    auto Send(F f, Args&&... args) {
        return f(Host(), Trace(), Receive(), Sequences(), std::forward<Args>(args)...);
    }

    // --- Script -----------------------------------------------------------

    // GetLinkState answers these, one per pass; then `after` on every pass.
    void LinkStates(std::vector<int32_t> states, int32_t after = 0);

    // ReadByte answers, in order. Bytes are answered 0 with the byte.
    void Bytes(std::string_view bytes);
    void Frame(std::string_view payload) { Bytes(Framed(payload)); }
    void NothingNow(int count = 1);
    void ReadErrors(int count = 1);
    // What ReadByte answers once the script is used up: kNothingNow by
    // default. A ReadSource, when set, is asked first (for long streams).
    void WhenIdle(int32_t answer) { idleAnswer_ = answer; }
    std::function<int32_t(unsigned char* byte)> ReadSource;
    // Every ReadByte that brings no byte moves the clock on by this much.
    int64_t EmptyReadAdvanceMs = 100;
    // Every GetLinkState moves the clock on by this much (the pace of a host
    // whose callbacks block for a while).
    int64_t PassAdvanceMs = 0;

    // WriteData answers these, in order; then 0.
    void WriteResults(std::vector<int32_t> results);
    // Called with every block WriteData accepted (answered 0), after it is
    // recorded; a scenario answers the driver here, e.g. with AnswerAcks().
    std::function<void(const std::string& bytes)> OnWrite;
    // The PBX acknowledges every numbered packet the driver writes, except
    // the driver's own Acknowledgments, with Success "TRUE".
    void AnswerAcks();
    // The PBX answers every numbered packet but the driver's Acknowledgments
    // as `pbx` says: Success "TRUE", or "FALSE" with ErrorCode 7 and ErrorMsg
    // "busy", or not at all; or WriteData answers the first block 5 (refused)
    // or -99 (system error). Replaces OnWrite.
    void PbxAnswers(Pbx pbx);

    void QueueJob(const JobRecord& job) { jobs_.push_back(job); }

    // The host asks to stop at the end of pass n (n = 0: before the first
    // pass). The pass must carry no job: the stop is first seen by the
    // driver's first stop test that does not follow GetJob.
    void StopAfterPass(int pass) { stopAfterPass_ = pass; }
    // Or any rule of the test's own; asked on every IsStopRequested.
    std::function<bool()> StopWhen;

    // The virtual clock, in milliseconds, and the date-time it starts from.
    void AdvanceClock(int64_t ms) { clockMs_ += ms; }
    int64_t ClockMs() const { return clockMs_; }
    void SetStartDateTime(int year, int month, int day, int hour, int minute, int second);
    DateTime Now() const;

    // --- Record -----------------------------------------------------------

    // Every callback but ReadByte and IsStopRequested, in order, as
    // "Name argument": "ShowMessage Primljen je ACK", "SetAlarm 1",
    // "ResetLink", "WriteData <bytes>", "ReleaseJob 78", "SetJobError 0001",
    // "PostWakeUpEvent 14 101", "GetJob", "GetLinkState".
    std::vector<std::string> Calls;
    std::vector<Message> Messages;
    std::vector<int32_t> Alarms;
    int ResetCount = 0;
    std::vector<std::string> Writes;  // blocks answered 0
    std::vector<ChargeRecord> Charges;
    std::vector<RoomStatusRecord> RoomStatuses;
    std::vector<WakeUpRecord> WakeUps;
    std::vector<JobRecord> Released;
    std::vector<JobErrorRecord> JobErrors;
    int Passes = 0;          // GetLinkState calls
    int64_t ReadCalls = 0;   // ReadByte calls
    int64_t StopChecks = 0;  // IsStopRequested calls

    std::vector<std::string> MessageTexts() const;
    // Calls whose text begins with the prefix, in order.
    std::vector<std::string> CallsStartingWith(std::string_view prefix) const;
    // Every trace file written, concatenated in name order, and their names.
    std::string TraceText() const;
    std::vector<std::string> TraceFiles() const;
    const std::string& TraceDirectory() const { return traceDir_; }
    // The executable's path the fake platform reports (its directory is
    // where trace files go): <TraceDirectory()>/pbxhost unless set; empty
    // stands for a path that cannot be read. The session reads the
    // directory once, at its first trace line, so set it before that.
    void SetExecutablePath(std::string path) { executablePath_ = std::move(path); }
    // How often the session asked the platform for the executable's
    // directory.
    int DirectoryReads = 0;
    // The environment the fake platform reports: nothing is set unless set
    // here, so the tests never depend on the environment they run in.
    void SetEnvironment(std::string name, std::string value) { environment_[std::move(name)] = std::move(value); }

    // The trace name and number of the context (kept alive by the host).
    void SetTrace(std::string name, int32_t number);

private:
    struct ReadAnswer {
        int32_t Result;
        unsigned char Byte;
    };
    enum class LastCall { Other, GetJob };

    static int32_t CbGetJob(void* host, JobRecord* job);
    static int32_t CbReleaseJob(void* host, JobRecord* job);
    static int32_t CbSetJobError(void* host, const char* code, JobRecord* job);
    static int32_t CbReadByte(void* host, unsigned char* byte);
    static int32_t CbWriteData(void* host, const char* bytes, int32_t count);
    static int32_t CbIsStopRequested(void* host);
    static int32_t CbPostCallCharge(void* host, int32_t code, const DateTime* start, const DateTime* startAgain,
                                    const DateTimeSpan* duration, const char* room, int32_t zero, double charge,
                                    const char* calledNumber);
    static int32_t CbPostRoomStatus(void* host, const char* code, const DateTime* now, const DateTime* reported,
                                    const char* room, const char* employer, const char* status);
    static int32_t CbPostWakeUpEvent(void* host, const char* code, const DateTime* now, const DateTime* wakeUp,
                                     const char* room, const DateTime* wakeUpAgain, const char* status);
    static int32_t CbShowMessage(void* host, const DateTime* when, const char* text);
    static int32_t CbSetAlarm(void* host, int32_t raised);
    static int32_t CbGetLinkState(void* host);
    static int32_t CbResetLink(void* host);
    static int64_t FakeClock(void* host);
    static DateTime FakeNow(void* host);
    static bool FakeExecutableDirectory(void* host, std::string* directory);
    static bool FakeEnvironmentValue(void* host, const char* name, std::string* value);
    pbxlink::Platform FakePlatform();

    DriverContext context_{};
    std::string traceName_ = "PBX";
    std::string traceDir_;
    std::string executablePath_;
    std::map<std::string, std::string> environment_;
    std::deque<int32_t> linkStates_;
    int32_t linkAfter_ = 0;
    std::deque<ReadAnswer> reads_;
    int32_t idleAnswer_ = kNothingNow;
    std::deque<int32_t> writeResults_;
    std::deque<JobRecord> jobs_;
    int stopAfterPass_ = -1;
    LastCall last_ = LastCall::Other;
    int64_t clockMs_ = 0;
    double startDays_ = 0;
    pbxlink::Session session_;
};

// Hands a packet to the driver's dispatcher (ProcessPacket on the host's
// session), as the receiver does; gives what the dispatcher answers (Ok, or
// the failed acknowledgment's send result).
pbxlink::SendResult Process(TestHost& host, const std::string& packet);

}  // namespace pbxtest

#endif
