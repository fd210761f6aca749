// data_items.h: reading a received packet's data items, and the shape of
// the handlers that do.
#ifndef PBXLINK_PROTOCOL_DATA_ITEMS_H
#define PBXLINK_PROTOCOL_DATA_ITEMS_H

#include <span>
#include <string>
#include <string_view>

#include "host/host_calls.h"
#include "xml/xml_document.h"

namespace pbxlink {

// The one shape of every handler of an incoming command: doc holds the
// packet, positioned on its Msg element; received is the moment the
// dispatcher took the packet in (a handler that stamps what it reports with
// the current date-time instead leaves it unused). The dispatcher
// acknowledges a record only after its handler has returned.
using PacketHandler = void (*)(const Host& host, XmlDocument& doc, const DateTime& received);

// A field name and the text that receives its Value.
struct DataItemSlot {
    std::string_view Name;
    std::string* Slot;
};

// Walks the Data children of the current Msg element; each item's Value goes
// to the slot of the first name its Field matches without regard to case
// (a later item with the same Field wins). Slots keep what they held when no
// item matches them; an entry without a slot is passed over.
void ReadDataItems(XmlDocument& doc, std::span<const DataItemSlot> slots);

}  // namespace pbxlink

#endif
