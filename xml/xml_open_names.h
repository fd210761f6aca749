// xml_open_names.h: which names an end tag could close, answered at once.
//
// An end tag closes the innermost open element whose name it matches; when
// none matches, it is passed over. Trying every open element costs as many
// steps as there are open elements, so a text with deep nesting followed by
// many stray end tags would take time quadratic in its length. This index
// counts, for the open elements, every name an end tag could match: the
// whole open name and each prefix of it that ends before "=", "[" or "]"
// (the bytes after which the matching rule ignores the rest). An end tag
// whose name is not counted matches no open element, and the parser skips
// the walk; one whose name is counted is sure to match, and the walk then
// closes every element it passes. So every end tag costs time linear in its
// own length, amortised.
//
// The slots live in the document and are reused from load to load; a load
// starts a new generation instead of clearing them.
#ifndef PBXLINK_XML_XML_OPEN_NAMES_H
#define PBXLINK_XML_XML_OPEN_NAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pbxlink {

struct OpenNameSlot {
    uint64_t Hash = 0;
    int32_t Offset = 0;  // the name's first byte in the document text
    int32_t Length = 0;
    int32_t Count = 0;   // open elements that carry this name
    uint32_t Generation = 0;
};

struct OpenNameIndex {
    std::vector<OpenNameSlot> Slots;  // a power of two, or empty
    uint32_t Generation = 0;
    size_t Used = 0;  // slots of this generation
};

// Forgets every name, for a new parse of the text.
void ResetOpenNames(OpenNameIndex& index);

// An element named by the length bytes at text + offset was opened, or
// closed again. steps grows by the slots probed and bytes compared.
void AddOpenName(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                 uint64_t& steps);
void RemoveOpenName(OpenNameIndex& index, const char* text, int32_t offset, int32_t length, bool ignoreCase,
                    uint64_t& steps);

// True when some open element's name matches the end-tag name of length
// bytes at text + offset.
bool AnyOpenNameMatches(const OpenNameIndex& index, const char* text, int32_t offset, int32_t length,
                        bool ignoreCase, uint64_t& steps);

}  // namespace pbxlink

#endif
