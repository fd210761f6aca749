// How often the driver allocates: a trace line is built in one allocation of
// its exact size, and none once its room is large enough; a packet like the
// ones before it costs only a few allocations on the way in, since the
// receiver, the dispatcher and the trace writer keep their room from packet
// to packet.
//
// This binary replaces the global operator new to count (and record the
// sizes of) the allocations made while counting is on, so it is a test
// program of its own. Counting is on only around calls into the driver,
// with hosts whose callbacks allocate nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "driver/session.h"
#include "platform/date_time.h"
#include "support/test_host.h"
#include "trace/trace_writer.h"

namespace {

struct Counting {
    bool On = false;
    long Count = 0;
    // The sizes of the first allocations counted (a fixed table: recording
    // must not allocate).
    static constexpr int kSizesKept = 64;
    std::size_t Sizes[kSizesKept] = {};
};

Counting g_counting;

void* Allocate(std::size_t size) {
    if (g_counting.On) {
        if (g_counting.Count < Counting::kSizesKept) g_counting.Sizes[g_counting.Count] = size;
        ++g_counting.Count;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The sizes of the allocations counted while f runs.
template <typename F>
std::vector<std::size_t> AllocationsOf(F f) {
    g_counting = Counting{};
    g_counting.On = true;
    f();
    g_counting.On = false;
    const long kept = g_counting.Count < Counting::kSizesKept ? g_counting.Count : Counting::kSizesKept;
    std::vector<std::size_t> sizes(g_counting.Sizes, g_counting.Sizes + kept);
    sizes.resize(static_cast<std::size_t>(g_counting.Count));
    return sizes;
}

TEST(AllocationCount, TraceLineIsBuiltInOneAllocationOfItsExactSize) {
    pbxtest::TestHost host;
    // The first line finds the trace directory and builds the file name.
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "Pokretanje komunikacije");
    const std::string packet = pbxtest::Packet("PostCharge", 4, pbxtest::CallItems());
    ASSERT_GT(packet.size(), 200u);

    const std::vector<std::size_t> rx =
        AllocationsOf([&] { pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceRx, packet); });
    // "14:30:00 RX: ", the text, " (", three bytes a byte, ")", CR LF, and
    // the string's terminating NUL.
    const std::size_t line = 8 + 5 + packet.size() + 2 + 3 * packet.size() + 1 + 2;
    EXPECT_EQ(rx, std::vector<std::size_t>{line + 1});

    // The same room serves every line no longer than that one.
    const std::string head = packet.substr(0, 100);
    EXPECT_TRUE(AllocationsOf([&] {
                    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceRx, packet);
                    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceTx, head);
                    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceEvent, "Timeout");
                }).empty());
    EXPECT_EQ(host.Trace().Line.capacity(), line);

    // Every line went out whole.
    const std::string text = host.TraceText();
    EXPECT_EQ(pbxtest::Occurrences(text, " RX: " + packet + " ("), 2);
    EXPECT_EQ(pbxtest::Occurrences(text, ")\r\n"), 3);
}

TEST(AllocationCount, LongTraceLineGivesItsRoomBack) {
    pbxtest::TestHost host;
    const std::string text(pbxlink::kTraceKeptRoom, 'x');
    pbxlink::WriteTrace(host.Host(), host.Trace(), pbxlink::kTraceRx, text);
    EXPECT_LE(host.Trace().Line.capacity(), pbxlink::kTraceKeptRoom);
    EXPECT_EQ(pbxtest::Occurrences(host.TraceText(), "78 78 78 )\r\n"), 1);
}

// A host that feeds one framed packet per pass and allocates nothing in its
// callbacks, on a platform whose trace file work is stubbed out.
struct FeedingHost {
    std::string Frame;
    std::size_t At = 0;
    int Passes = 0;
    int WarmUpPasses = 0;
    int CountedPasses = 0;
    long Posted = 0;
    long AllocationsCounted = 0;
};

FeedingHost* Feeder(void* host) { return static_cast<FeedingHost*>(host); }

int32_t FeedGetLinkState(void* host) {
    FeedingHost* h = Feeder(host);
    ++h->Passes;
    h->At = 0;
    if (h->Passes == h->WarmUpPasses + 1) {
        g_counting = Counting{};
        g_counting.On = true;
    }
    return 0;
}

// The host asks to stop once the last counted packet has been posted, at the
// end of its pass.
int32_t FeedIsStopRequested(void* host) {
    FeedingHost* h = Feeder(host);
    if (h->Posted < h->WarmUpPasses + h->CountedPasses) return 0;
    if (g_counting.On) {
        g_counting.On = false;
        h->AllocationsCounted = g_counting.Count;
    }
    return 1;
}

int32_t FeedReadByte(void* host, unsigned char* byte) {
    FeedingHost* h = Feeder(host);
    if (h->At >= h->Frame.size()) return 1;
    *byte = static_cast<unsigned char>(h->Frame[h->At++]);
    return 0;
}

int32_t FeedPostCallCharge(void* host, int32_t, const DateTime*, const DateTime*, const DateTimeSpan*, const char*,
                           int32_t, double, const char*) {
    ++Feeder(host)->Posted;
    return 0;
}

int32_t FeedNoJob(void*, JobRecord*) { return 1; }
int32_t FeedWriteData(void*, const char*, int32_t) { return 0; }

int64_t FixedClock(void*) { return 0; }
DateTime FixedNow(void*) { return pbxlink::MakeDateTime(2007, 3, 5, 14, 30, 0); }
bool SomeDirectory(void*, std::string* directory) {
    *directory = "/nonexistent/pbxlink-allocation-test";
    return true;
}
bool StubOpen(void*, const std::string&, pbxlink::PlatformFile* file) {
    file->Handle = 0;
    return true;
}
bool StubSeek(void*, pbxlink::PlatformFile*, std::uint64_t* size) {
    *size = 0;
    return true;
}
bool StubWrite(void*, pbxlink::PlatformFile*, const char*, std::size_t) { return true; }
void StubClose(void*, pbxlink::PlatformFile* file) { file->Handle = -1; }
bool NoEnvironment(void*, const char*, std::string*) { return false; }

TEST(AllocationCount, PacketLikeTheOnesBeforeItAllocatesLittleOnTheWayIn) {
    FeedingHost feeder;
    feeder.Frame = pbxtest::Framed(pbxtest::Packet("PostCharge", 17, pbxtest::CallItems()));
    feeder.WarmUpPasses = 5;
    feeder.CountedPasses = 20;
    DriverContext ctx{};
    ctx.Host = &feeder;
    ctx.GetJob = &FeedNoJob;
    ctx.ReadByte = &FeedReadByte;
    ctx.WriteData = &FeedWriteData;
    ctx.IsStopRequested = &FeedIsStopRequested;
    ctx.PostCallCharge = &FeedPostCallCharge;
    ctx.GetLinkState = &FeedGetLinkState;
    ctx.TraceName = "PBX";
    ctx.TraceNumber = 1;
    pbxlink::Platform platform{};
    platform.ClockMs = &FixedClock;
    platform.LocalNow = &FixedNow;
    platform.ExecutableDirectory = &SomeDirectory;
    platform.OpenTraceFile = &StubOpen;
    platform.SeekToEnd = &StubSeek;
    platform.WriteToFile = &StubWrite;
    platform.CloseFile = &StubClose;
    platform.EnvironmentValue = &NoEnvironment;
    pbxlink::Session session(platform);

    EXPECT_EQ(pbxlink::RunSession(session, &ctx), 0);
    g_counting.On = false;
    ASSERT_EQ(feeder.Posted, feeder.WarmUpPasses + feeder.CountedPasses) << "every packet was handled";
    // Received, traced, shown, parsed, shown as a call, posted and
    // acknowledged (and traced): what is left is the handler's own two
    // texts longer than a string holds in place (the start time as text and
    // the line shown for the call), with one to spare. Building every text
    // afresh took 34.
    const long perPacket = feeder.AllocationsCounted / feeder.CountedPasses;
    EXPECT_LE(perPacket, 3) << feeder.AllocationsCounted << " allocations in " << feeder.CountedPasses << " packets";
}

}  // namespace
