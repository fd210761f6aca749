// xml_element_index.cpp: growing, freeing and reading the record pages.
//
// ReserveRecords keeps two invariants: every page below the last holds
// 65,536 records, and the last holds Capacity - 65,536 * (pages - 1). The
// page table has room for PageSlots pointers and grows to 2 * need + 4.
#include "xml/xml_element_index.h"

#include <cstring>

namespace pbxlink {
namespace {

void GrowPageTable(XmlDocument& doc, int32_t need, int32_t pagesInUse) {
    const int32_t slots = 2 * need + 4;
    ElementRecord** table = new ElementRecord*[static_cast<size_t>(slots)]();
    for (int32_t i = 0; i < pagesInUse; ++i) table[i] = doc.Pages[i];
    delete[] doc.Pages;
    doc.Pages = table;
    doc.PageSlots = slots;
}

// Replaces page index by a new page of size records holding its first
// moved records (no old page when moved is 0 and the slot is empty).
void ReplacePage(XmlDocument& doc, int32_t index, int32_t size, int32_t moved) {
    ElementRecord* page = new ElementRecord[static_cast<size_t>(size)];
    ElementRecord* old = doc.Pages[index];
    if (old != nullptr && moved > 0) {
        std::memcpy(page, old, static_cast<size_t>(moved) * sizeof(ElementRecord));
    }
    delete[] old;
    doc.Pages[index] = page;
}

}  // namespace

void ReserveRecords(XmlDocument& doc, int32_t target) {
    if (target == 0) target = doc.NextFree + doc.NextFree / 2;
    if (doc.Capacity >= target) return;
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
    for (int32_t i = 0; i < doc.PageSlots; ++i) delete[] doc.Pages[i];
    delete[] doc.Pages;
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
