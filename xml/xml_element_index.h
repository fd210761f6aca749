// xml_element_index.h: the paged storage of a document's element records.
//
// Records live in pages of 65,536 (2 MiB); every page but the last is
// full. Growth adds at most the rest of the last page and one full page,
// and moves only the records of a partly filled last page, so records in
// full pages never move. Storage never shrinks while the document lives;
// a later Load reuses it.
#ifndef PBXLINK_XML_XML_ELEMENT_INDEX_H
#define PBXLINK_XML_XML_ELEMENT_INDEX_H

#include <cstdint>

#include "xml/xml_document.h"

namespace pbxlink {

// Grows the storage so that Capacity reaches target records; a target of 0
// means NextFree + NextFree / 2.
void ReserveRecords(XmlDocument& doc, int32_t target);

// Frees every page and the page table; Capacity and PageSlots become 0.
void FreeRecords(XmlDocument& doc);

// The record at index, which must lie below Capacity.
inline ElementRecord& RecordAt(XmlDocument& doc, int32_t index) {
    return doc.Pages[index >> kPageShift][index & (kRecordsPerPage - 1)];
}
inline const ElementRecord& RecordAt(const XmlDocument& doc, int32_t index) {
    return doc.Pages[index >> kPageShift][index & (kRecordsPerPage - 1)];
}

// True when index names a record handed out by the last parse (0, the
// document record, included).
inline bool IsRecordIndex(const XmlDocument& doc, int32_t index) {
    return index >= 0 && index < doc.NextFree && index < doc.Capacity;
}

// Read-only view of the index for inspection: the number of records of the
// last parse (the document record included), and a copy of one record (all
// zero for an index outside them).
int32_t RecordCount(const XmlDocument& doc);
ElementRecord Record(const XmlDocument& doc, int32_t index);

}  // namespace pbxlink

#endif
