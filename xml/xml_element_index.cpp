// xml_element_index.cpp: growing, freeing and reading the record pages.
//
// ReserveRecords keeps two invariants: every page below the last holds
// 65,536 records, and the last holds Capacity - 65,536 * (pages - 1). The
// page table has room for PageSlots pointers and grows to 2 * need + 4.
// While page 0 needs no more than kInlineRecords records it is the
// document's InlinePage, and while the table needs no more than
// kInlinePageSlots entries it is the document's InlineTable; neither is
// ever freed.
#include "xml/xml_element_index.h"

#include <cstring>

namespace pbxlink {
namespace {

void GrowPageTable(XmlDocument& doc, int32_t need, int32_t pagesInUse) {
    const int32_t slots = 2 * need + 4;
    ElementRecord** table = doc.InlineTable;
    if (slots > kInlinePageSlots) table = new ElementRecord*[static_cast<size_t>(slots)];
    for (int32_t i = 0; i < slots; ++i) table[i] = i < pagesInUse ? doc.Pages[i] : nullptr;
    if (doc.Pages != doc.InlineTable) delete[] doc.Pages;
    doc.Pages = table;
    doc.PageSlots = slots;
}

// Replaces page index by a page of size records holding its first moved
// records (no old page when moved is 0 and the slot is empty). The inline
// page serves page 0 as long as it is large enough.
void ReplacePage(XmlDocument& doc, int32_t index, int32_t size, int32_t moved) {
    ElementRecord* old = doc.Pages[index];
    if (index == 0 && size <= kInlineRecords && (old == nullptr || old == doc.InlinePage)) {
        doc.Pages[0] = doc.InlinePage;
        return;
    }
    ElementRecord* page = new ElementRecord[static_cast<size_t>(size)];
    if (old != nullptr && moved > 0) {
        std::memcpy(page, old, static_cast<size_t>(moved) * sizeof(ElementRecord));
    }
    if (old != doc.InlinePage) delete[] old;
    doc.Pages[index] = page;
}

}  // namespace

void ReserveRecords(XmlDocument& doc, int32_t target) {
    if (target == 0) target = doc.NextFree + doc.NextFree / 2;
    if (doc.Capacity >= target) return;
    // Within the inline page nothing moves: what the steps below come to.
    if (target <= kInlineRecords && doc.PageSlots > 0 && doc.Pages[0] == doc.InlinePage) {
        doc.Capacity = target;
        return;
    }
    const int32_t last = doc.Capacity == 0 ? 0 : (doc.Capacity - 1) / kRecordsPerPage;
    int32_t need = (target - 1) / kRecordsPerPage;
    if (need > last + 1) {
        need = last + 1;
        target = (last + 2) * kRecordsPerPage;
    }
    const int32_t pagesInUse = doc.Capacity == 0 ? 0 : last + 1;
    if (doc.PageSlots <= need) GrowPageTable(doc, need, pagesInUse);
    const int32_t inLast = doc.Capacity - kRecordsPerPage * last;
    if (last < need && inLast < kRecordsPerPage) ReplacePage(doc, last, kRecordsPerPage, inLast);
    const int32_t size = target - kRecordsPerPage * need;
    if (need == last) {
        ReplacePage(doc, need, size, inLast);
    } else {
        ReplacePage(doc, need, size, 0);
    }
    doc.Capacity = target;
}

void FreeRecords(XmlDocument& doc) {
    for (int32_t i = 0; i < doc.PageSlots; ++i) {
        if (doc.Pages[i] != nullptr && doc.Pages[i] != doc.InlinePage) delete[] doc.Pages[i];
    }
    if (doc.Pages != doc.InlineTable) delete[] doc.Pages;
    doc.Pages = nullptr;
    doc.Capacity = 0;
    doc.PageSlots = 0;
}

int32_t RecordCount(const XmlDocument& doc) { return doc.NextFree; }

ElementRecord Record(const XmlDocument& doc, int32_t index) {
    if (!IsRecordIndex(doc, index)) return ElementRecord{};
    return RecordAt(doc, index);
}

}  // namespace pbxlink
