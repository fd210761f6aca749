// xml_document.h: the reader for the packet texts the PBX sends.
//
// Load copies a text into an XmlDocument and builds an element index over
// it; the navigation operations then walk the index with a three-level
// position (parent, current element, current child), find elements by name
// and read attribute values with entity and character references decoded.
// Names and values are copied from the text only when asked for; for a
// plain start tag (xml_start_tag.h) the parse keeps where its name and
// each attribute's name and value lie, so reading one does not read the
// tag again. The parser never gives up: it records the first error in
// Error and always leaves a usable index of every start tag it met.
//
// Texts are Windows-1250, one byte per character; double-byte code pages
// are not supported. Offsets are 32-bit: a text longer than
// kMaxXmlTextLength bytes is loaded as the empty text.
//
// A requested name matches a name of L bytes in the text when its first L
// bytes equal it and it ends there or goes on with " ", "=", "/", "[" or
// "]"; so "Msg", "Msg/Data" and "Msg[2]" all find an element named Msg.
#ifndef PBXLINK_XML_XML_DOCUMENT_H
#define PBXLINK_XML_XML_DOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "xml/xml_element_record.h"
#include "xml/xml_entities.h"
#include "xml/xml_inline_array.h"
#include "xml/xml_open_names.h"
#include "xml/xml_tokenizer.h"

namespace pbxlink {

// What the parse keeps of a start tag it read as a plain tag (see
// xml_start_tag.h): the length of the element's name and where its
// attributes begin in the document's Attributes; those of element e end
// where those of e + 1 begin. A NameLength of 0 means the tag was not
// plain: its name and attributes are read from the text when asked for.
struct KeptTag {
    uint32_t FirstAttribute;
    uint32_t NameLength;
};

// An attribute of a plain start tag: its name's and its value's offsets in
// the text and lengths. An attribute without a value has its name as its
// value. Bit 31 of ValueLength is set when the value holds a "&".
struct KeptAttribute {
    int32_t NameStart;
    int32_t NameLength;
    int32_t ValueStart;
    uint32_t ValueLength;
};
constexpr uint32_t kValueHasAmpersand = 0x80000000u;

// The open-tag stack: the first tokens live inside the document. Grows like
// a vector, moving the tokens, and never shrinks.
class TokenStack {
public:
    TokenStack() = default;
    TokenStack(const TokenStack&) = delete;
    TokenStack& operator=(const TokenStack&) = delete;
    size_t size() const { return Size; }
    Token& operator[](size_t i) { return Data[i]; }
    const Token& operator[](size_t i) const { return Data[i]; }
    void resize(size_t size);

private:
    static constexpr size_t kInlineTokens = 6;
    Token Inline[kInlineTokens];
    std::unique_ptr<Token[]> Heap;
    Token* Data = Inline;
    size_t Size = 0;
};

// Records, attributes and kept tags a new document holds inside itself, so
// that reading an ordinary packet allocates only its copy of the text.
constexpr int32_t kInlineRecords = 32;
constexpr int32_t kInlinePageSlots = 4;
constexpr size_t kInlineAttributes = 48;

// Element and attribute names match without regard to (ASCII) case.
// Documents start with no option set and the system sets none.
constexpr uint32_t OptionIgnoreCase = 8;

constexpr size_t kMaxXmlTextLength = 0x7FFFFFF0;

struct XmlDocument {
    std::string Text;          // copy of the loaded text
    std::string Error;         // first error, or a document-level message
    int32_t ParentIndex = 0;   // whose children are walked; 0: document level
    int32_t CurrentIndex = 0;  // current element, 0 for none
    int32_t ChildIndex = 0;    // current child of the current element
    int32_t NextFree = 0;      // next record handed out by the parse
    int32_t CurrentKind = 0;   // 1 when CurrentIndex names an element
    uint32_t Options = 0;
    ElementRecord** Pages = nullptr;  // table of pages of 65,536 records
    int32_t Capacity = 0;             // records allocated over all pages
    int32_t PageSlots = 0;            // entries the page table has room for
    // Start-tag tokens of the open elements during a parse, outermost
    // first. Kept between loads so that their names' storage is reused.
    TokenStack OpenStack;
    OpenNameIndex OpenNames;  // the names the open elements answer to
    // Work the last Load spent matching end tags to open elements: every
    // node of OpenNames visited to look a name up, add or remove it, and
    // every name byte compared. Tests read it to check that no text makes
    // the parse more than linear.
    uint64_t NameMatchSteps = 0;
    // What the last parse kept of its plain start tags: Tags[e] for every
    // element e, and Tags[NextFree] ending the last one's attributes.
    InlineArray<KeptTag, kInlineRecords + 1> Tags;
    InlineArray<KeptAttribute, kInlineAttributes> Attributes;
    uint32_t AttributeCount = 0;
    // The first page of records and the first page table, used until the
    // document needs more.
    ElementRecord* InlineTable[kInlinePageSlots];
    ElementRecord InlinePage[kInlineRecords];

    // A new document has loaded the empty text: one page of 8 records, no
    // elements, Error "Empty document".
    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
};

// Copies text (null loads "") and parses it; true when well formed, which
// is exactly when Error is empty. The position goes to the document level.
bool Load(XmlDocument& doc, const char* text);
const std::string& Error(const XmlDocument& doc);

// Sets the position; CurrentKind becomes 1 when current is nonzero.
void ResetPosition(XmlDocument& doc, int32_t parent, int32_t current, int32_t child);

// Next element named name among the children of ParentIndex, after the
// current one; null or "" takes the next element. On success it is current.
bool Find(XmlDocument& doc, const char* name);
// Next child named name of the current element (right after Load the first
// top-level element is made current first); on success the current child.
bool FindChild(XmlDocument& doc, const char* name);
// Steps down: the current element becomes the parent and the current child
// current. False, with no change, when there is no current element.
bool EnterChild(XmlDocument& doc);
// Steps up: the parent becomes current, the current element the current
// child. False at the document level.
bool LeaveChild(XmlDocument& doc);

// Decoded value of an attribute of the current element (or of element);
// empty when the element, the attribute or the name is missing. An
// attribute without "=" gives its own name; the first one of a name wins.
std::string GetAttributeOf(const XmlDocument& doc, int32_t element, const char* name);
inline std::string GetAttribute(const XmlDocument& doc, const char* name) {
    return GetAttributeOf(doc, doc.CurrentIndex, name);
}

}  // namespace pbxlink

#endif
