// Memory running out inside the driver: a short scenario (a packet in, a job
// out, a packet after) is run once for every allocation the driver makes in
// it, with exactly that allocation failing. Whichever one fails, Run does not
// throw into the host, the job is handed back once (a wake-up with "0001"
// first when it was not confirmed), the staff are told, and a packet that
// arrives afterwards is handled as usual, and no record is acknowledged to
// the PBX before the host has had its posting call: a record whose handling
// was cut short gets no acknowledgment, so the PBX sends it again. Under
// AddressSanitizer the same runs prove that nothing leaks on the way out of
// a failed pass.
//
// This binary replaces the global operator new, so it is a test program of
// its own: only allocations the driver makes are counted and failed; the
// test host's own work inside a callback is left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "driver/session.h"
#include "support/test_host.h"

namespace {

struct Injection {
    bool Armed = false;
    int HostDepth = 0;  // inside a host callback: not the driver's work
    long Count = 0;     // the driver's allocations since armed
    long FailAt = -1;   // the one that fails (1-based); -1 for none
    bool Failed = false;
};

Injection g_injection;

void* Allocate(std::size_t size) {
    Injection& g = g_injection;
    if (g.Armed && g.HostDepth == 0 && ++g.Count == g.FailAt) {
        g.Failed = true;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using pbxtest::Packet;
using pbxtest::TestHost;

// The callbacks of a TestHost, each called with failure injection paused.
const DriverContext* g_inner = nullptr;

struct InHost {
    InHost() { ++g_injection.HostDepth; }
    ~InHost() { --g_injection.HostDepth; }
};

int32_t GetJob(void*, JobRecord* job) {
    InHost in;
    return g_inner->GetJob(g_inner->Host, job);
}
int32_t ReleaseJob(void*, JobRecord* job) {
    InHost in;
    return g_inner->ReleaseJob(g_inner->Host, job);
}
int32_t SetJobError(void*, const char* code, JobRecord* job) {
    InHost in;
    return g_inner->SetJobError(g_inner->Host, code, job);
}
int32_t ReadByte(void*, unsigned char* byte) {
    InHost in;
    return g_inner->ReadByte(g_inner->Host, byte);
}
int32_t WriteData(void*, const char* bytes, int32_t count) {
    InHost in;
    return g_inner->WriteData(g_inner->Host, bytes, count);
}
int32_t IsStopRequested(void*) {
    InHost in;
    return g_inner->IsStopRequested(g_inner->Host);
}
int32_t PostCallCharge(void*, int32_t code, const DateTime* start, const DateTime* startAgain,
                       const DateTimeSpan* duration, const char* room, int32_t zero, double charge,
                       const char* calledNumber) {
    InHost in;
    return g_inner->PostCallCharge(g_inner->Host, code, start, startAgain, duration, room, zero, charge, calledNumber);
}
int32_t PostRoomStatus(void*, const char* code, const DateTime* now, const DateTime* reported, const char* room,
                       const char* employer, const char* status) {
    InHost in;
    return g_inner->PostRoomStatus(g_inner->Host, code, now, reported, room, employer, status);
}
int32_t PostWakeUpEvent(void*, const char* code, const DateTime* now, const DateTime* wakeUp, const char* room,
                        const DateTime* wakeUpAgain, const char* status) {
    InHost in;
    return g_inner->PostWakeUpEvent(g_inner->Host, code, now, wakeUp, room, wakeUpAgain, status);
}
int32_t ShowMessage(void*, const DateTime* when, const char* text) {
    InHost in;
    return g_inner->ShowMessage(g_inner->Host, when, text);
}
int32_t SetAlarm(void*, int32_t raised) {
    InHost in;
    return g_inner->SetAlarm(g_inner->Host, raised);
}
int32_t ResetLink(void*) {
    InHost in;
    return g_inner->ResetLink(g_inner->Host);
}

std::string Charge(int32_t sequence, const char* room) {
    return Packet("PostCharge", sequence,
                  pbxtest::CallItems({.Room = room, .Duration = "65", .Charge = "1.50", .StartTime = "14:00:00"}));
}

struct Outcome {
    int32_t RunResult = -1;
    long Allocations = 0;  // the driver's, before the packet that comes last
    bool Failed = false;
    std::vector<std::string> Calls;
    std::vector<std::string> Messages;
    bool LastPacketPosted = false;
};

// Pass 1 brings a charge, pass 2 carries the job (acknowledged at once),
// pass 3 brings a room status, pass 4 a last charge for room 999; the host
// stops after pass 6.
Outcome RunScenario(const JobRecord& job, long failAt) {
    TestHost host;
    host.AnswerAcks();
    Outcome out;
    DriverContext ctx = host.Context();
    g_inner = &host.Context();
    ctx.GetJob = &GetJob;
    ctx.ReleaseJob = &ReleaseJob;
    ctx.SetJobError = &SetJobError;
    ctx.ReadByte = &ReadByte;
    ctx.WriteData = &WriteData;
    ctx.IsStopRequested = &IsStopRequested;
    ctx.PostCallCharge = &PostCallCharge;
    ctx.PostRoomStatus = &PostRoomStatus;
    ctx.PostWakeUpEvent = &PostWakeUpEvent;
    ctx.ShowMessage = &ShowMessage;
    ctx.SetAlarm = &SetAlarm;
    ctx.ResetLink = &ResetLink;
    host.StopWhen = [&] { return host.Passes >= 6; };
    // The host's script for each pass, set up when the pass begins.
    int seen = 0;
    std::function<void()> onPass = [&] {
        for (; seen < host.Passes; ++seen) {
            const int pass = seen + 1;
            if (pass == 1) host.Frame(Charge(1, "101"));
            if (pass == 2) host.QueueJob(job);
            if (pass == 3) host.Frame(Packet("RoomStatus", 3, {{"Room", "102"}, {"Status", "1"}}));
            if (pass == 4) {
                out.Allocations = g_injection.Count;
                host.Frame(Charge(4, "999"));
            }
        }
    };
    // Every pass begins with GetLinkState, so the script advances there.
    struct PassHook {
        static std::function<void()>*& Slot() {
            static std::function<void()>* slot = nullptr;
            return slot;
        }
    };
    PassHook::Slot() = &onPass;
    ctx.GetLinkState = [](void*) -> int32_t {
        InHost in;
        const int32_t state = g_inner->GetLinkState(g_inner->Host);
        (*PassHook::Slot())();
        return state;
    };

    g_injection = Injection{};
    g_injection.FailAt = failAt;
    g_injection.Armed = true;
    out.RunResult = pbxlink::RunSession(host.Session(), &ctx);
    g_injection.Armed = false;
    out.Failed = g_injection.Failed;
    out.Calls = host.Calls;
    out.Messages = host.MessageTexts();
    for (const pbxtest::ChargeRecord& c : host.Charges)
        if (c.Room == "999") out.LastPacketPosted = true;
    g_inner = nullptr;
    return out;
}

// How one record of the scenario fared: whether the dispatcher showed its
// command (and so went on to its handler), and where in the host's calls
// it was posted and acknowledged (-1: never).
struct RecordFate {
    bool Dispatched = false;
    long Posted = -1;
    long Acknowledged = -1;
};

// Each call is credited to the record whose packet the receiver echoed last.
RecordFate FateOf(const std::vector<std::string>& calls, int32_t sequence, const std::string& posting) {
    const std::string echo = "ShowMessage Primljen je paket: ";
    RecordFate fate;
    int32_t current = -1;
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string& call = calls[i];
        if (call.rfind(echo, 0) == 0) current = pbxtest::SequenceOf(call.substr(echo.size()));
        if (call.rfind("WriteData ", 0) == 0 && pbxtest::CommandOf(call) == "Acknowledgment" &&
            pbxtest::SequenceOf(call) == sequence) {
            if (fate.Acknowledged < 0) fate.Acknowledged = static_cast<long>(i);
        }
        if (current != sequence) continue;
        if (call.rfind("ShowMessage Primljena je poruka s '", 0) == 0) fate.Dispatched = true;
        if (call == posting && fate.Posted < 0) fate.Posted = static_cast<long>(i);
    }
    return fate;
}

// The records of the scenario that a failure may hit, with their posting
// calls.
struct ScenarioRecord {
    int32_t Sequence;
    const char* Posting;
};
const ScenarioRecord kRecords[] = {{1, "PostCallCharge 101"}, {3, "PostRoomStatus 21 102"}};

// The process's open file descriptors (the listing's own included, so two
// counts compare); -1 where the system does not list them (on Windows the
// trace file is a handle, and Wine's /proc lists its own process).
int OpenDescriptors() {
#ifdef _WIN32
    return -1;
#else
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
#endif
}

TEST(FailingAllocation, EveryAllocationOfAShortScenarioMayFailWithoutHarm) {
    const JobRecord jobs[] = {pbxtest::MakeJob("78", "101"), pbxtest::MakeWakeUpJob("64", "101", 2007, 3, 6, 7, 30, 0)};
    for (const JobRecord& job : jobs) {
        const std::string code = job.Code;
        const Outcome clean = RunScenario(job, -1);
        ASSERT_EQ(clean.RunResult, 0);
        ASSERT_TRUE(clean.LastPacketPosted);
        ASSERT_GT(clean.Allocations, 20) << "the scenario must exercise the driver";
        for (const ScenarioRecord& record : kRecords) {
            const RecordFate fate = FateOf(clean.Calls, record.Sequence, record.Posting);
            ASSERT_GE(fate.Posted, 0) << record.Posting;
            ASSERT_GT(fate.Acknowledged, fate.Posted) << record.Posting;
        }
        int cutShort = 0;  // runs in which a record's handler was cut short
        for (long n = 1; n <= clean.Allocations; ++n) {
            SCOPED_TRACE("job " + code + ", allocation " + std::to_string(n) + " of " +
                         std::to_string(clean.Allocations));
            const int descriptors = OpenDescriptors();
            const Outcome out = RunScenario(job, n);
            if (descriptors >= 0) {
                EXPECT_EQ(OpenDescriptors(), descriptors) << "no trace file is left open";
            }
            EXPECT_EQ(out.RunResult, 0);
            EXPECT_TRUE(out.Failed);
            EXPECT_TRUE(out.LastPacketPosted) << "a later packet is still handled";
            EXPECT_THAT(out.Messages, ::testing::Contains("Nema dovoljno memorije"));
            // The job is handed back exactly once; an unconfirmed wake-up
            // gets "0001" before it.
            EXPECT_EQ(pbxtest::CountOf(out.Calls, "ReleaseJob " + code), 1);
            if (code == "64" && pbxtest::CountOf(out.Calls, "PostWakeUpEvent 14 101") == 0) {
                const auto error = std::find(out.Calls.begin(), out.Calls.end(), "SetJobError 0001");
                const auto release = std::find(out.Calls.begin(), out.Calls.end(), "ReleaseJob 64");
                EXPECT_LT(error, release) << "0001 comes first";
            }
            // No record is acknowledged before (or without) its posting.
            for (const ScenarioRecord& record : kRecords) {
                SCOPED_TRACE(record.Posting);
                const RecordFate fate = FateOf(out.Calls, record.Sequence, record.Posting);
                if (fate.Acknowledged >= 0) {
                    EXPECT_GE(fate.Posted, 0) << "acknowledged but never posted";
                    EXPECT_GT(fate.Acknowledged, fate.Posted) << "acknowledged before it was posted";
                }
                if (fate.Dispatched && fate.Posted < 0) {
                    ++cutShort;
                    EXPECT_LT(fate.Acknowledged, 0) << "a handler cut short left its record unacknowledged";
                }
            }
        }
        EXPECT_GT(cutShort, 0) << "some failures fall inside a record's handler";
    }
}

}  // namespace
