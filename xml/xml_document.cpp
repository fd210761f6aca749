// xml_document.cpp: creating, loading and destroying a document.
//
// Load copies the text into Text (reusing its storage) and parses it; the
// record pages and the open-tag stack stay from load to load, so loading a
// packet allocates nothing once the document has seen one as large, and a
// new document reads an ordinary packet with no allocation but the copy of
// its text. An allocation that fails while a document is built leaves
// nothing behind.
#include "xml/xml_document.h"

#include <cstring>

#include "xml/xml_element_index.h"
#include "xml/xml_parser.h"

namespace pbxlink {

XmlDocument::XmlDocument() {
    // What Load leaves for the empty text, set directly: the first page of
    // 8 records and the page table are the document's own, so a new
    // document allocates nothing.
    for (ElementRecord*& page : InlineTable) page = nullptr;
    InlineTable[0] = InlinePage;
    Pages = InlineTable;
    PageSlots = kInlinePageSlots;
    Capacity = 8;
    NextFree = 1;
    InlinePage[0] = ElementRecord{};
    Tags.Data[0] = KeptTag{0, 0};
    Tags.Data[1] = KeptTag{0, 0};
    Error = "Empty document";
}

XmlDocument::~XmlDocument() { FreeRecords(*this); }

void TokenStack::resize(size_t size) {
    if (size <= Size) return;
    if (size > kInlineTokens) {
        auto grown = std::make_unique<Token[]>(size);
        for (size_t i = 0; i < Size; ++i) grown[i] = std::move(Data[i]);
        Heap = std::move(grown);
        Data = Heap.get();
    }
    Size = size;
}

bool Load(XmlDocument& doc, const char* text) {
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    if (length > kMaxXmlTextLength) length = 0;
    doc.Text.assign(text, length);
    doc.Error.clear();
    return Parse(doc);
}

const std::string& Error(const XmlDocument& doc) { return doc.Error; }

void ResetPosition(XmlDocument& doc, int32_t parent, int32_t current, int32_t child) {
    doc.ParentIndex = parent;
    doc.CurrentIndex = current;
    doc.ChildIndex = child;
    doc.CurrentKind = current != 0 ? 1 : 0;
}

}  // namespace pbxlink
