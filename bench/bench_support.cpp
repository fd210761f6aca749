// bench_support.cpp: packet texts and the counting allocator.
//
// The allocator forwards to glibc's own entry points and only counts; it is
// linked into the benchmark programs, never into the library.
#include "bench/bench_support.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" {
// The replacements below must reach the heap through these names, since calling malloc from inside
// malloc would recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {
// Needs no run-time constructor, so allocations made during static initialization are counted too.
// Relaxed order is enough because the number guards no other data.
std::atomic<uint64_t> allocations{0};
}

extern "C" {
void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
// Adds one per call, even when the block is resized in place.
void* realloc(void* p, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
// Reports failure by return value and leaves *out untouched then.
int posix_memalign(void** out, size_t alignment, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
// Not counted, so the counter never falls when memory is released.
void free(void* p) { __libc_free(p); }
}

namespace pbxbench {
namespace {

struct Item {
    const char* field;
    const char* value;
};

constexpr Item kChargeItems[] = {
    {"Room", "101"},     {"CalledNumber", "0981234567"}, {"Duration", "3725"},
    {"Charge", "12.50"}, {"StartDate", "05.03.2007"},    {"StartTime", "14:30:00"},
};

void AppendItems(std::string& text, int items) {
    for (int i = 0; i < items; ++i) {
        // The 6 must match the table's length: with 8 items, indexes 6 and 7 give Room and
        // CalledNumber again.
        const Item& item = kChargeItems[i % 6];
        text += "<Data Field=\"";
        text += item.field;
        text += "\" Value=\"";
        text += item.value;
        text += "\"/>";
    }
}

}  // namespace

std::string ChargePacket(int items) {
    std::string text = "<Msg Command=\"PostCharge\" Sequence=\"4\">";
    AppendItems(text, items);
    text += "</Msg>";
    return text;
}

std::string LargeDocument(int items) {
    std::string text;
    // The longest item, CalledNumber, takes 47 bytes and the Msg tags 45, so 48 per item plus 64
    // covers the text without regrowth. The cast keeps the product out of int range limits.
    text.reserve(static_cast<size_t>(items) * 48 + 64);
    text = "<Msg Command=\"PostCharge\" Sequence=\"4\">";
    AppendItems(text, items);
    text += "</Msg>";
    return text;
}

// Covers all threads since program start, so callers subtract two readings.
uint64_t AllocationCount() { return allocations.load(std::memory_order_relaxed); }

}  // namespace pbxbench
