// xml_element_record.h: one entry of a document's element index.
//
// Every start tag of a loaded document gets one 32-byte record, linked into
// a tree by indexes. Index 0 is the document record; 0 in a link field
// means there is no such element. An index is page * 65,536 + slot.
#ifndef PBXLINK_XML_XML_ELEMENT_RECORD_H
#define PBXLINK_XML_XML_ELEMENT_RECORD_H

#include <cstdint>

namespace pbxlink {

// Flags bits 0 to 15: the depth at which the element was opened.
constexpr uint32_t FlagDepthMask = 0xFFFF;
constexpr uint32_t FlagFirstChild = 0x80000;       // first child when created
constexpr uint32_t FlagNotEnded = 0x100000;        // closed by the parser
constexpr uint32_t FlagErrorInside = 0x200000;     // an error met inside
constexpr uint32_t FlagDocumentErrors = 0x800000;  // document record only

// TagLengths: bits 0 to 21 the start tag's length, bits 22 to 31 the end
// tag's (0 when there is none). Longer tags keep only the bits that fit.
constexpr uint32_t StartTagLengthMask = 0x3FFFFF;
constexpr int StartTagLengthBits = 22;
constexpr uint32_t EndTagLengthMask = 0x3FF;

struct ElementRecord {
    int32_t Start;   // offset of the start tag's "<"
    int32_t Length;  // "<" through the end tag's ">", else the start tag
    uint32_t TagLengths;
    uint32_t Flags;
    int32_t Parent;
    int32_t FirstChild;
    int32_t NextSibling;
    // In a first child: the last child of the same parent.
    int32_t PrevSibling;
};
static_assert(sizeof(ElementRecord) == 32);

constexpr int32_t kRecordsPerPage = 65536;
constexpr int kPageShift = 16;

inline uint32_t StartTagLength(const ElementRecord& record) { return record.TagLengths & StartTagLengthMask; }

inline uint32_t EndTagLength(const ElementRecord& record) { return record.TagLengths >> StartTagLengthBits; }

}  // namespace pbxlink

#endif
