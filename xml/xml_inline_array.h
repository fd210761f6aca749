// xml_inline_array.h: a growable array whose first entries live inside its
// owner.
//
// Internal to the reader. A document keeps a few small arrays (the kept
// tags and attributes, the open-tag stack); holding their first entries
// inline means that a new document reading an ordinary packet allocates
// nothing for them. Growth at least doubles the room and keeps the entries
// asked for; a failed allocation changes nothing. Room never shrinks.
#ifndef PBXLINK_XML_XML_INLINE_ARRAY_H
#define PBXLINK_XML_XML_INLINE_ARRAY_H

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace pbxlink {

template <typename T, size_t N>
struct InlineArray {
    static_assert(std::is_trivially_copyable_v<T>);
    T* Data = Inline;
    size_t Room = N;
    T Inline[N];

    InlineArray() = default;
    InlineArray(const InlineArray&) = delete;
    InlineArray& operator=(const InlineArray&) = delete;
    ~InlineArray() {
        if (Data != Inline) delete[] Data;
    }

    // Makes room for need entries, keeping the first keep of them.
    void Reserve(size_t need, size_t keep) {
        if (need <= Room) return;
        size_t room = 2 * Room;
        if (room < need) room = need;
        T* grown = new T[room];
        if (keep > 0) std::memcpy(static_cast<void*>(grown), Data, keep * sizeof(T));
        if (Data != Inline) delete[] Data;
        Data = grown;
        Room = room;
    }
};

}  // namespace pbxlink

#endif
