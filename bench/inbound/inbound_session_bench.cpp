// inbound_session_bench.cpp: the inbound path through the driver's session
// entry, measured per packet.
//
// A host feeds frames byte by byte through ReadByte (STX, two bytes, the
// packets, ETX); WriteData and the posting callbacks do nothing; no job is
// ever queued. Every pass of the supervision loop takes one packet, so one
// benchmark iteration is one frame of k packets, and the "per_packet" column
// is the time of one packet: received, traced, shown, parsed, posted and
// acknowledged (traced again).
//
// Three forms of the same path:
// - Trace: the system's own trace file work (open, regular-file check, seek,
//   write, close for every line) with the trace directory on /dev/shm.
// - NoTraceFiles: the same, with opening, appending and closing the trace
//   file stubbed out through the platform table.
// - TraceFloor: only the system calls the trace writer makes for those
//   packets, with the same paths and bytes, recorded from one run of the
//   driver: what the trace costs at the least.
// Each reports the heap allocations per packet (malloc, calloc and realloc
// are counted in this program; operator new goes through malloc).
//
// Run from bench/inbound/run, or:
//   pbxlink_inbound_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "driver/session.h"
#include "pbxlink/driver_context.h"
#include "platform/platform.h"

// --- Counting every allocation of the program --------------------------------

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);

namespace {
uint64_t g_allocations = 0;
}  // namespace

extern "C" void* malloc(size_t size) {
    ++g_allocations;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    ++g_allocations;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, size_t size) {
    ++g_allocations;
    return __libc_realloc(p, size);
}

namespace {

// --- The packet ----------------------------------------------------------------

const std::string kPostCharge =
    "<Msg Command=\"PostCharge\" Sequence=\"17\">"
    "<Data Field=\"Room\" Value=\"101\"/>"
    "<Data Field=\"CalledNumber\" Value=\"0981234567\"/>"
    "<Data Field=\"Duration\" Value=\"3725\"/>"
    "<Data Field=\"Charge\" Value=\"12.50\"/>"
    "<Data Field=\"StartDate\" Value=\"05.03.2007\"/>"
    "<Data Field=\"StartTime\" Value=\"14:30:00\"/>"
    "</Msg>\r\n\r\n";

std::string FrameOf(int64_t packets) {
    std::string frame = "\x02" "00";
    for (int64_t i = 0; i < packets; ++i) frame += kPostCharge;
    frame += '\x03';
    return frame;
}

// --- The trace directory --------------------------------------------------------

// A directory of this run's own under /dev/shm, removed at exit.
struct ShmDirectory {
    std::string Path;
    ShmDirectory() {
        char name[] = "/dev/shm/pbxlink-bench-XXXXXX";
        if (mkdtemp(name) != nullptr) Path = name;
    }
    ~ShmDirectory() {
        if (Path.empty()) return;
        std::string command = "rm -rf '" + Path + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", Path.c_str());
    }
    // Empties the directory, so that the trace files do not fill memory.
    void Clear() const {
        std::string command = "rm -f '" + Path + "'/*.trace";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not clear %s\n", Path.c_str());
    }
};

const ShmDirectory& TraceDirectory() {
    static const ShmDirectory directory;
    return directory;
}

bool ShmExecutableDirectory(void*, std::string* directory) {
    *directory = TraceDirectory().Path;
    return !directory->empty();
}

bool NoOpen(void*, const std::string&, pbxlink::PlatformFile* file) {
    file->Handle = 0;
    return true;
}
bool NoSeek(void*, pbxlink::PlatformFile*, uint64_t* size) {
    *size = 0;
    return true;
}
bool NoWrite(void*, pbxlink::PlatformFile*, const char*, size_t) { return true; }
void NoClose(void*, pbxlink::PlatformFile* file) { file->Handle = -1; }

// The system's table with the trace directory on /dev/shm.
pbxlink::Platform TracePlatform() {
    pbxlink::Platform platform = pbxlink::SystemPlatform();
    platform.ExecutableDirectory = &ShmExecutableDirectory;
    return platform;
}

pbxlink::Platform NoTraceFilesPlatform() {
    pbxlink::Platform platform = TracePlatform();
    platform.OpenTraceFile = &NoOpen;
    platform.SeekToEnd = &NoSeek;
    platform.WriteToFile = &NoWrite;
    platform.CloseFile = &NoClose;
    return platform;
}

// --- The host ----------------------------------------------------------------------

// Clears the trace directory after this many packets of a run (outside the
// timing), so that a long run does not fill /dev/shm.
constexpr int64_t kClearEvery = 20000;

struct BenchHost {
    benchmark::State* State = nullptr;
    std::string Frame;
    int64_t PacketsPerFrame = 1;
    size_t At = 0;  // next byte of Frame; Frame.size() once it is all read
    int64_t Posted = 0;
    int64_t PostedSinceClear = 0;
    bool Started = false;
    bool Stop = false;
    bool Stalled = false;
    int64_t EmptyPasses = 0;
    uint64_t AllocationsAtStart = 0;
    uint64_t AllocationsAtEnd = 0;
    // When recording: the passes of the first frame only.
    bool RecordOnly = false;
};

BenchHost* Self(void* host) { return static_cast<BenchHost*>(host); }

// Every pass begins here: when the frame's packets have all been posted, the
// next iteration begins with a fresh copy of the frame.
int32_t GetLinkState(void* host) {
    BenchHost* h = Self(host);
    if (h->Stop) return 0;
    if (!h->Started || h->Posted >= h->PacketsPerFrame) {
        if (h->RecordOnly && h->Started) {
            h->Stop = true;
            return 0;
        }
        if (h->State != nullptr) {
            if (h->PostedSinceClear >= kClearEvery) {
                h->State->PauseTiming();
                TraceDirectory().Clear();
                h->PostedSinceClear = 0;
                h->State->ResumeTiming();
            }
            const bool more = h->State->KeepRunning();
            if (!h->Started) h->AllocationsAtStart = g_allocations;
            if (!more) {
                h->AllocationsAtEnd = g_allocations;
                h->Stop = true;
                return 0;
            }
        }
        h->Started = true;
        h->Posted = 0;
        h->At = 0;
        h->EmptyPasses = 0;
        return 0;
    }
    // A frame whose packets do not all come through would stall the run.
    if (h->At == h->Frame.size() && ++h->EmptyPasses > h->PacketsPerFrame + 2) {
        h->Stalled = true;
        h->Stop = true;
    }
    return 0;
}

int32_t ReadByte(void* host, unsigned char* byte) {
    BenchHost* h = Self(host);
    if (h->At >= h->Frame.size()) return 1;
    *byte = static_cast<unsigned char>(h->Frame[h->At++]);
    return 0;
}

int32_t PostCallCharge(void* host, int32_t, const DateTime*, const DateTime*, const DateTimeSpan*, const char*, int32_t,
                       double, const char*) {
    BenchHost* h = Self(host);
    ++h->Posted;
    ++h->PostedSinceClear;
    return 0;
}

int32_t IsStopRequested(void* host) { return Self(host)->Stop ? 1 : 0; }
int32_t NoJob(void*, JobRecord*) { return 1; }
int32_t JobNoOp(void*, JobRecord*) { return 0; }
int32_t JobErrorNoOp(void*, const char*, JobRecord*) { return 0; }
int32_t WriteData(void*, const char*, int32_t) { return 0; }
int32_t PostRoomStatus(void*, const char*, const DateTime*, const DateTime*, const char*, const char*, const char*) {
    return 0;
}
int32_t PostWakeUpEvent(void*, const char*, const DateTime*, const DateTime*, const char*, const DateTime*,
                        const char*) {
    return 0;
}
int32_t ShowMessage(void*, const DateTime*, const char*) { return 0; }
int32_t SetAlarm(void*, int32_t) { return 0; }
int32_t ResetLink(void*) { return 0; }

DriverContext ContextOf(BenchHost* host) {
    DriverContext ctx{};
    ctx.Host = host;
    ctx.GetJob = &NoJob;
    ctx.ReleaseJob = &JobNoOp;
    ctx.SetJobError = &JobErrorNoOp;
    ctx.ReadByte = &ReadByte;
    ctx.WriteData = &WriteData;
    ctx.IsStopRequested = &IsStopRequested;
    ctx.PostCallCharge = &PostCallCharge;
    ctx.PostRoomStatus = &PostRoomStatus;
    ctx.PostWakeUpEvent = &PostWakeUpEvent;
    ctx.ShowMessage = &ShowMessage;
    ctx.SetAlarm = &SetAlarm;
    ctx.GetLinkState = &GetLinkState;
    ctx.ResetLink = &ResetLink;
    ctx.TraceName = "PBX";
    ctx.TraceNumber = 1;
    return ctx;
}

void Report(benchmark::State& state, const BenchHost& host) {
    if (host.Stalled) {
        state.SkipWithError("the frame's packets were not all posted");
        return;
    }
    const double packets = static_cast<double>(state.iterations()) * static_cast<double>(host.PacketsPerFrame);
    state.counters["per_packet"] =
        benchmark::Counter(static_cast<double>(host.PacketsPerFrame),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs/packet"] =
        packets > 0 ? static_cast<double>(host.AllocationsAtEnd - host.AllocationsAtStart) / packets : 0.0;
}

void RunInbound(benchmark::State& state, const pbxlink::Platform& platform) {
    BenchHost host;
    host.State = &state;
    host.PacketsPerFrame = state.range(0);
    host.Frame = FrameOf(host.PacketsPerFrame);
    const DriverContext ctx = ContextOf(&host);
    pbxlink::Session session(platform);
    static_cast<void>(pbxlink::RunSession(session, &ctx));
    TraceDirectory().Clear();
    Report(state, host);
}

void BM_Inbound_Trace(benchmark::State& state) { RunInbound(state, TracePlatform()); }
void BM_Inbound_NoTraceFiles(benchmark::State& state) { RunInbound(state, NoTraceFilesPlatform()); }

// --- The floor ---------------------------------------------------------------------

struct TraceLine {
    std::string Path;
    std::string Bytes;
};

struct Recorder {
    std::vector<TraceLine> Lines;
    std::string OpenPath;
};

bool RecordOpen(void* user, const std::string& path, pbxlink::PlatformFile* file) {
    static_cast<Recorder*>(user)->OpenPath = path;
    file->Handle = 0;
    return true;
}
bool RecordWrite(void* user, pbxlink::PlatformFile*, const char* bytes, size_t count) {
    Recorder* r = static_cast<Recorder*>(user);
    r->Lines.push_back(TraceLine{r->OpenPath, std::string(bytes, count)});
    return true;
}

// The trace lines the driver writes for one frame of k packets: its RX and
// TX lines, without the events of the run's start and stop.
std::vector<TraceLine> RecordLines(int64_t packets) {
    Recorder recorder;
    pbxlink::Platform platform = TracePlatform();
    platform.User = &recorder;
    platform.OpenTraceFile = &RecordOpen;
    platform.SeekToEnd = &NoSeek;
    platform.WriteToFile = &RecordWrite;
    platform.CloseFile = &NoClose;
    BenchHost host;
    host.RecordOnly = true;
    host.PacketsPerFrame = packets;
    host.Frame = FrameOf(packets);
    const DriverContext ctx = ContextOf(&host);
    pbxlink::Session session(platform);
    static_cast<void>(pbxlink::RunSession(session, &ctx));
    std::vector<TraceLine> lines;
    for (TraceLine& line : recorder.Lines)
        if (line.Bytes.compare(8, 5, " RX: ") == 0 || line.Bytes.compare(8, 5, " TX: ") == 0)
            lines.push_back(std::move(line));
    return lines;
}

// The system calls of one trace line, as the system's platform table makes
// them.
bool WriteLine(const TraceLine& line) {
    const int fd = ::open(line.Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat info{};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::lseek(fd, 0, SEEK_END) >= 0 &&
              ::write(fd, line.Bytes.data(), line.Bytes.size()) == static_cast<ssize_t>(line.Bytes.size());
    ::close(fd);
    return ok;
}

void BM_Inbound_TraceFloor(benchmark::State& state) {
    const int64_t packets = state.range(0);
    const std::vector<TraceLine> lines = RecordLines(packets);
    // RX lines for the frame (one per call of the receiver), a TX line for
    // each acknowledgment.
    int64_t tx = 0;
    for (const TraceLine& line : lines) tx += line.Bytes.compare(8, 5, " TX: ") == 0 ? 1 : 0;
    if (tx != packets) {
        state.SkipWithError("expected a TX line per packet");
        return;
    }
    int64_t sinceClear = 0;
    const uint64_t before = g_allocations;
    for (auto _ : state) {
        for (const TraceLine& line : lines)
            if (!WriteLine(line)) state.SkipWithError("a trace line could not be written");
        sinceClear += packets;
        if (sinceClear >= kClearEvery) {
            state.PauseTiming();
            TraceDirectory().Clear();
            sinceClear = 0;
            state.ResumeTiming();
        }
    }
    TraceDirectory().Clear();
    const double total = static_cast<double>(state.iterations()) * static_cast<double>(packets);
    state.counters["per_packet"] = benchmark::Counter(
        static_cast<double>(packets), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs/packet"] = total > 0 ? static_cast<double>(g_allocations - before) / total : 0.0;
}

// k packets in one frame: 1, 100 and 10,000.
BENCHMARK(BM_Inbound_Trace)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inbound_TraceFloor)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inbound_NoTraceFiles)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
