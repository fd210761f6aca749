// xml_open_names.cpp: an open-addressing count of the names of the open
// elements, keyed by the name bytes in the document text.
#include "xml/xml_open_names.h"

#include "xml/xml_name_match.h"

namespace pbxlink {

namespace {

constexpr uint64_t kHashStart = 1469598103934665603ull;  // FNV-1a
constexpr uint64_t kHashStep = 1099511628211ull;
constexpr size_t kFirstSlots = 64;

uint64_t HashStep(uint64_t hash, char c, bool ignoreCase) {
    unsigned char b = static_cast<unsigned char>(c);
    if (ignoreCase) b = FoldAscii(b);
    return (hash ^ b) * kHashStep;
}

uint64_t HashOf(const char* bytes, int32_t length, bool ignoreCase) {
    uint64_t hash = kHashStart;
    for (int32_t i = 0; i < length; ++i) hash = HashStep(hash, bytes[i], ignoreCase);
    return hash;
}

bool SameKey(const OpenNameSlot& slot, const char* text, uint64_t hash, const char* key, int32_t length,
             bool ignoreCase, uint64_t& steps) {
    if (slot.Hash != hash || slot.Length != length) return false;
    const char* stored = text + slot.Offset;
    for (int32_t i = 0; i < length; ++i) {
        ++steps;
        if (!SameNameByte(stored[i], key[i], ignoreCase)) return false;
    }
    return true;
}

// The slot holding the key, or the empty slot where it belongs.
size_t FindSlot(const OpenNameIndex& index, const char* text, uint64_t hash, const char* key, int32_t length,
                bool ignoreCase, uint64_t& steps) {
    const size_t mask = index.Slots.size() - 1;
    for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
        ++steps;
        const OpenNameSlot& slot = index.Slots[at];
        if (slot.Generation != index.Generation) return at;
        if (SameKey(slot, text, hash, key, length, ignoreCase, steps)) return at;
    }
}

void Grow(OpenNameIndex& index) {
    std::vector<OpenNameSlot> old;
    old.swap(index.Slots);
    index.Slots.assign(old.empty() ? kFirstSlots : old.size() * 2, OpenNameSlot{});
    const size_t mask = index.Slots.size() - 1;
    for (const OpenNameSlot& slot : old) {
        if (slot.Generation != index.Generation) continue;
        size_t at = static_cast<size_t>(slot.Hash) & mask;
        while (index.Slots[at].Generation == index.Generation) at = (at + 1) & mask;
        index.Slots[at] = slot;
    }
}

void Count(OpenNameIndex& index, const char* text, int32_t offset, int32_t keyLength, uint64_t hash,
           int32_t delta, bool ignoreCase, uint64_t& steps) {
    if ((index.Used + 1) * 2 > index.Slots.size()) Grow(index);
    const size_t at = FindSlot(index, text, hash, text + offset, keyLength, ignoreCase, steps);
    OpenNameSlot& slot = index.Slots[at];
    if (slot.Generation != index.Generation) {
        slot = OpenNameSlot{hash, offset, keyLength, 0, index.Generation};
        ++index.Used;
    }
    slot.Count += delta;
}

// Counts every key of the name: each prefix that ends before "=", "[" or
// "]", and the whole name.
void CountKeys(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, int32_t delta,
               bool ignoreCase, uint64_t& steps) {
    const char* name = text + offset;
    uint64_t hash = kHashStart;
    for (int32_t i = 0; i < length; ++i) {
        if (i > 0 && EndsRequestedName(name[i])) Count(index, text, offset, i, hash, delta, ignoreCase, steps);
        hash = HashStep(hash, name[i], ignoreCase);
    }
    if (length > 0) Count(index, text, offset, length, hash, delta, ignoreCase, steps);
}

}  // namespace

void ResetOpenNames(OpenNameIndex& index) {
    ++index.Generation;
    if (index.Generation == 0) {
        // After four billion loads every stale slot could look current.
        for (OpenNameSlot& slot : index.Slots) slot.Generation = 0;
        index.Generation = 1;
    }
    index.Used = 0;
}

void AddOpenName(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                 uint64_t& steps) {
    CountKeys(index, text, offset, length, 1, ignoreCase, steps);
}

void RemoveOpenName(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                    uint64_t& steps) {
    CountKeys(index, text, offset, length, -1, ignoreCase, steps);
}

bool AnyOpenNameMatches(const OpenNameIndex& index, const char* text, int32_t offset, int32_t length,
                        bool ignoreCase, uint64_t& steps) {
    if (index.Slots.empty() || length <= 0) return false;
    const uint64_t hash = HashOf(text + offset, length, ignoreCase);
    const OpenNameSlot& slot = index.Slots[FindSlot(index, text, hash, text + offset, length, ignoreCase, steps)];
    return slot.Generation == index.Generation && slot.Count > 0;
}

}  // namespace pbxlink
