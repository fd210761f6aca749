// bench_support.h: what the benchmarks share: the packet texts they read,
// a counting malloc, and a clock for timing batches inside one repetition.
//
// Every benchmark times its contestants in interleaved rounds within one
// Google Benchmark repetition and reports their per-item times and their
// ratios as counters, so a ratio is formed from times taken side by side;
// bench/run takes the medians over the repetitions.
#ifndef PBXLINK_BENCH_BENCH_SUPPORT_H
#define PBXLINK_BENCH_BENCH_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <string>

namespace pbxbench {

// A PostCharge packet as the PBX sends it: Msg with Command and Sequence,
// and items Data with Field and Value; the first six are the ones a charge
// carries, further ones repeat them. Values may carry an entity.
std::string ChargePacket(int items);

// One Msg holding items Data children, as above, without the trailing
// CR LF pairs.
std::string LargeDocument(int items);

// Allocations made through malloc, calloc, realloc and the aligned
// allocators since the program started (operator new goes through malloc).
uint64_t AllocationCount();

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace pbxbench

#endif
