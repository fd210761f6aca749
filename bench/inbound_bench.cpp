// inbound_bench.cpp: the whole inbound path through the shared library.
//
// A host like any other: it loads libpbxlink.so, reports the link up, has
// no jobs, hands the bytes of its frames over one by one through ReadByte
// (STX, two bytes, k packets, ETX), accepts every WriteData and ignores
// every posting. Run is timed over a stream of charge packets and ends when
// the stream is used up. The trace goes beside the executable: run a copy
// of this program from tmpfs (bench/run copies it to /dev/shm).
//
// Beside it, in the same repetition, the floor the trace imposes: the
// trace lines that Run wrote, each written again with the trace writer's
// own system calls (open, the regular-file check, seek to the end, write,
// close) into another file of the same directory, and nothing else.
// Allocations are counted per packet over the whole Run.
//
// Usage: pbx_inbound_bench LIBRARY [benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pbxlink/driver_context.h"

namespace pbxbench {
namespace {

using RunFunction = int32_t (*)(DriverContext*);
RunFunction g_run = nullptr;  // the library's Run, found once by main

struct Feed {
    std::vector<unsigned char> bytes;
    std::vector<size_t> frameEnds;  // offsets just after each ETX
    size_t pos = 0;
    size_t nextEnd = 0;  // index into frameEnds
    bool paused = false;
};

int32_t ReadByte(void* host, unsigned char* byte) {
    Feed& f = *static_cast<Feed*>(host);
    if (f.nextEnd < f.frameEnds.size() && f.pos == f.frameEnds[f.nextEnd]) {
        if (!f.paused) {
            f.paused = true;
            return 1;  // nothing more now: the driver cuts what it has
        }
        f.paused = false;
        ++f.nextEnd;
    }
    if (f.pos >= f.bytes.size()) return 1;
    *byte = f.bytes[f.pos++];
    return 0;
}

int32_t IsStopRequested(void* host) {
    const Feed& f = *static_cast<const Feed*>(host);
    return f.pos >= f.bytes.size() && f.paused ? 1 : 0;
}

int32_t NoJob(void*, JobRecord*) { return 1; }
int32_t ReleaseJob(void*, JobRecord*) { return 0; }
int32_t SetJobError(void*, const char*, JobRecord*) { return 0; }
int32_t WriteData(void*, const char*, int32_t) { return 0; }
int32_t PostCallCharge(void*, int32_t, const DateTime*, const DateTime*, const DateTimeSpan*, const char*, int32_t,
                       double, const char*) {
    return 0;
}
int32_t PostRoomStatus(void*, const char*, const DateTime*, const DateTime*, const char*, const char*, const char*) {
    return 0;
}
int32_t PostWakeUpEvent(void*, const char*, const DateTime*, const DateTime*, const char*, const DateTime*,
                        const char*) {
    return 0;
}
int32_t ShowMessage(void*, const DateTime*, const char*) { return 0; }
int32_t SetAlarm(void*, int32_t) { return 0; }
int32_t LinkUp(void*) { return 0; }
int32_t ResetLink(void*) { return 0; }

constexpr char kTraceName[] = "bench";

Feed MakeFeed(int packets, int perFrame) {
    const std::string packet = ChargePacket(6);
    Feed f;
    for (int sent = 0; sent < packets;) {
        f.bytes.push_back(0x02);
        f.bytes.push_back('0');
        f.bytes.push_back('0');
        for (int i = 0; i < perFrame && sent < packets; ++i, ++sent) {
            f.bytes.insert(f.bytes.end(), packet.begin(), packet.end());
        }
        f.bytes.push_back(0x03);
        f.frameEnds.push_back(f.bytes.size());
    }
    return f;
}

std::string ExecutableDirectory() {
    std::vector<char> path(4096);
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return ".";
    std::string p(path.data(), static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// The trace files of this program's TraceName in directory.
std::vector<std::string> TraceFiles(const std::string& directory) {
    std::vector<std::string> found;
    const std::string suffix = std::string("-") + kTraceName + "-1.trace";
    // The day's file: the driver names it by the local date, which may
    // change during a run, so both candidates are looked for.
    for (int back = 0; back < 2; ++back) {
        const time_t t = time(nullptr) - back * 86400;
        struct tm local{};
        localtime_r(&t, &local);
        char date[16];
        std::strftime(date, sizeof date, "%Y%m%d", &local);
        const std::string path = directory + "/" + date + suffix;
        if (access(path.c_str(), F_OK) == 0) found.push_back(path);
    }
    return found;
}

std::string ReadAndRemove(const std::vector<std::string>& files) {
    std::string all;
    for (const std::string& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
        std::remove(path.c_str());
    }
    return all;
}

bool IsLineStart(const std::string& text, size_t at) {
    if (at + 9 > text.size()) return false;
    auto digit = [&](size_t i) { return text[at + i] >= '0' && text[at + i] <= '9'; };
    return digit(0) && digit(1) && text[at + 2] == ':' && digit(3) && digit(4) && text[at + 5] == ':' && digit(6) &&
           digit(7) && text[at + 8] == ' ';
}

// Trace lines start with "HH:MM:SS " and end with CR LF; a packet inside a
// line may hold CR LF too, so a line ends only where the next one starts.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        if (at + 2 == text.size() || IsLineStart(text, at + 2)) {
            lines.push_back(text.substr(start, at + 2 - start));
            start = at + 2;
        }
    }
    return lines;
}

// The trace writer's system calls for every line, and nothing else.
void WriteFloor(const std::string& path, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) return;
        struct stat info{};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            return;
        }
        if (::lseek(fd, 0, SEEK_END) >= 0) {
            const ssize_t n = ::write(fd, line.data(), line.size());
            benchmark::DoNotOptimize(n);
        }
        ::close(fd);
    }
}

void BM_Inbound(benchmark::State& state) {
    const auto perFrame = static_cast<int>(state.range(0));
    const int packets = perFrame >= 1000 ? perFrame : 2000;
    const std::string directory = ExecutableDirectory();
    const std::string floorPath = directory + "/floor-" + kTraceName + ".trace";
    ReadAndRemove(TraceFiles(directory));
    int64_t runNs = 0;
    int64_t floorNs = 0;
    uint64_t allocations = 0;
    uint64_t runPackets = 0;
    uint64_t traceLines = 0;
    for (auto _ : state) {
        Feed feed = MakeFeed(packets, perFrame);
        DriverContext ctx{};
        ctx.Host = &feed;
        ctx.GetJob = NoJob;
        ctx.ReleaseJob = ReleaseJob;
        ctx.SetJobError = SetJobError;
        ctx.ReadByte = ReadByte;
        ctx.WriteData = WriteData;
        ctx.IsStopRequested = IsStopRequested;
        ctx.PostCallCharge = PostCallCharge;
        ctx.PostRoomStatus = PostRoomStatus;
        ctx.PostWakeUpEvent = PostWakeUpEvent;
        ctx.ShowMessage = ShowMessage;
        ctx.SetAlarm = SetAlarm;
        ctx.GetLinkState = LinkUp;
        ctx.ResetLink = ResetLink;
        ctx.TraceName = kTraceName;
        ctx.TraceNumber = 1;
        const uint64_t a0 = AllocationCount();
        const int64_t t0 = NowNs();
        g_run(&ctx);
        const int64_t t1 = NowNs();
        allocations += AllocationCount() - a0;
        runNs += t1 - t0;
        runPackets += static_cast<uint64_t>(packets);

        state.PauseTiming();
        const std::vector<std::string> lines = SplitLines(ReadAndRemove(TraceFiles(directory)));
        state.ResumeTiming();
        const int64_t f0 = NowNs();
        WriteFloor(floorPath, lines);
        const int64_t f1 = NowNs();
        std::remove(floorPath.c_str());
        floorNs += f1 - f0;
        traceLines += lines.size();
    }
    const double n = static_cast<double>(runPackets);
    state.counters["run_ns_per_packet"] = static_cast<double>(runNs) / n;
    state.counters["floor_ns_per_packet"] = static_cast<double>(floorNs) / n;
    state.counters["run_vs_floor"] = floorNs > 0 ? static_cast<double>(runNs) / static_cast<double>(floorNs) : 0;
    state.counters["allocs_per_packet"] = static_cast<double>(allocations) / n;
    state.counters["trace_lines_per_packet"] = static_cast<double>(traceLines) / n;
}
BENCHMARK(BM_Inbound)->Arg(1)->Arg(100)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pbxbench

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s LIBRARY [benchmark flags]\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    pbxbench::g_run = reinterpret_cast<pbxbench::RunFunction>(dlsym(library, "Run"));
    if (pbxbench::g_run == nullptr) {
        std::fprintf(stderr, "no Run in %s\n", argv[1]);
        return 2;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
