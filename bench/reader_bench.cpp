// reader_bench.cpp: the XML reader side by side with pugixml, rapidxml
// and tinyxml2: a charge packet (fresh and reused documents, Load alone,
// the copy-and-memchr floor), a large document in MB/s, and growth with
// the size of documents and packets.
//
// Each benchmark runs its contestants in interleaved rounds, in an order
// that rotates from round to round, and reports per-item times and ratios
// to pugixml formed within the repetition. A rotation keeps every
// contestant behind the same one, whose heap it would meet: with glibc's
// trimming that neighbour decides how much a large parse re-faults (a
// contestant moved behind another changed its large-document figure more
// than twofold). So each timed batch follows one untimed call of its own,
// and meets the heap its own parse leaves, as a program parsing one
// document after another does. Allocation counts are per item.
// PBX_BENCH_MALLOC=no_trim turns glibc's heap trimming off before anything
// runs and names the large-document benchmark after it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/readers.h"

namespace pbxbench {
namespace {

struct Contestant {
    const char* name;
    std::function<size_t(const std::string&)> run;
    int64_t ns = 0;
    uint64_t allocations = 0;
    uint64_t items = 0;
};

// Runs rounds of batch calls of every contestant on text, rotating the
// order, each batch after one untimed call, and accumulates their times
// and allocations.
void RunRounds(benchmark::State& state, std::vector<Contestant>& contestants, const std::string& text, int batch) {
    // Every walk must read the same values as the driver's reader.
    const size_t expected = contestants[0].run(text);
    for (Contestant& c : contestants) {
        const size_t got = c.run(text);
        if (std::strstr(c.name, "load") == nullptr && std::strstr(c.name, "floor") == nullptr && got != expected) {
            state.SkipWithError((std::string(c.name) + " read other values").c_str());
            return;
        }
    }
    size_t round = 0;
    size_t sink = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < contestants.size(); ++k) {
            Contestant& c = contestants[(k + round) % contestants.size()];
            sink += c.run(text);
            const uint64_t a0 = AllocationCount();
            const int64_t t0 = NowNs();
            for (int i = 0; i < batch; ++i) sink += c.run(text);
            const int64_t t1 = NowNs();
            c.allocations += AllocationCount() - a0;
            c.ns += t1 - t0;
            c.items += static_cast<uint64_t>(batch);
        }
        ++round;
    }
    benchmark::DoNotOptimize(sink);
}

const Contestant* Named(const std::vector<Contestant>& contestants, const char* name) {
    for (const Contestant& c : contestants) {
        if (std::strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

// ns per item and ratio to the reference; per_unit divides the item.
void Report(benchmark::State& state, const std::vector<Contestant>& contestants, const char* reference,
            double unitsPerItem, const char* unit) {
    const Contestant* ref = Named(contestants, reference);
    for (const Contestant& c : contestants) {
        if (c.items == 0) continue;
        const double perItem = static_cast<double>(c.ns) / static_cast<double>(c.items);
        state.counters[std::string(c.name) + "_ns_per_" + unit] = perItem / unitsPerItem;
        state.counters[std::string(c.name) + "_allocs"] =
            static_cast<double>(c.allocations) / static_cast<double>(c.items);
        if (ref != nullptr && ref->ns > 0) {
            state.counters[std::string(c.name) + "_vs_" + reference] =
                static_cast<double>(c.ns) * static_cast<double>(ref->items) /
                (static_cast<double>(ref->ns) * static_cast<double>(c.items));
        }
    }
}

// Workload 1: the charge packet, six Data items, about 280 bytes.
void BM_Packet(benchmark::State& state) {
    const std::string text = ChargePacket(6);
    pbxlink::XmlDocument reusedWalk;
    pbxlink::XmlDocument reusedLoad;
    std::vector<Contestant> contestants = {
        {"pbx", WalkPbxFresh},
        {"pbx_reused", [&](const std::string& t) { return WalkPbxReused(reusedWalk, t); }},
        {"pbx_load", LoadPbxFresh},
        {"pbx_load_reused", [&](const std::string& t) { return LoadPbxReused(reusedLoad, t); }},
        {"pugixml", WalkPugi},
        {"pugixml_load", LoadPugi},
        {"rapidxml", WalkRapid},
        {"tinyxml2", WalkTiny},
        {"floor", CopyAndScan},
    };
    RunRounds(state, contestants, text, 64);
    Report(state, contestants, "pugixml", 1.0, "packet");
    const Contestant* pbx = Named(contestants, "pbx");
    const Contestant* rapid = Named(contestants, "rapidxml");
    if (pbx->ns > 0 && rapid->ns > 0) {
        state.counters["pbx_vs_rapidxml"] = static_cast<double>(pbx->ns) / static_cast<double>(rapid->ns);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Packet)->Iterations(300)->Unit(benchmark::kMillisecond);

// Workload 2: one Msg with 100,000 Data children, in MB/s.
void BM_Large(benchmark::State& state) {
    const std::string text = LargeDocument(100000);
    std::vector<Contestant> contestants = {
        {"pbx", WalkPbxFresh},      {"pbx_load", LoadPbxFresh}, {"pugixml", WalkPugi},
        {"pugixml_load", LoadPugi}, {"rapidxml", WalkRapid},    {"tinyxml2", WalkTiny},
    };
    RunRounds(state, contestants, text, 1);
    const double megabytes = static_cast<double>(text.size()) / 1e6;
    Report(state, contestants, "pugixml", 1.0, "document");
    for (const Contestant& c : contestants) {
        if (c.ns == 0) continue;
        state.counters[std::string(c.name) + "_MBps"] =
            megabytes * static_cast<double>(c.items) / (static_cast<double>(c.ns) / 1e9);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

// Workload 4: documents of n elements (a Msg and n - 1 Data children),
// ns per element, pugixml beside.
void BM_GrowthDocument(benchmark::State& state) {
    const auto elements = static_cast<int>(state.range(0));
    const std::string text = LargeDocument(elements - 1);
    std::vector<Contestant> contestants = {
        {"pbx", WalkPbxFresh},
        {"pugixml", WalkPugi},
    };
    const int batch = elements >= 100000 ? 1 : 200000 / elements;
    RunRounds(state, contestants, text, batch);
    Report(state, contestants, "pugixml", static_cast<double>(elements), "element");
}
BENCHMARK(BM_GrowthDocument)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Workload 4: packets of k Data items, ns per item, on fresh documents as
// the driver reads them.
void BM_GrowthPacket(benchmark::State& state) {
    const auto items = static_cast<int>(state.range(0));
    const std::string text = ChargePacket(items);
    std::vector<Contestant> contestants = {
        {"pbx", WalkPbxFresh},
        {"pugixml", WalkPugi},
    };
    const int batch = items >= 20000 ? 10 : 200000 / items;
    RunRounds(state, contestants, text, batch);
    Report(state, contestants, "pugixml", static_cast<double>(items), "item");
}
BENCHMARK(BM_GrowthPacket)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pbxbench

int main(int argc, char** argv) {
    const char* mode = std::getenv("PBX_BENCH_MALLOC");
    std::string large = "BM_Large/default_malloc";
    if (mode != nullptr && std::strcmp(mode, "no_trim") == 0) {
        // Freed memory stays in the heap instead of going back to the
        // system, so a parser does not fault its pages in again each time.
        mallopt(M_TRIM_THRESHOLD, 0x7FFFFFFF);
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);  // the largest glibc takes
        large = "BM_Large/no_trim";
    }
    benchmark::RegisterBenchmark(large.c_str(), pbxbench::BM_Large)->Iterations(4)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
