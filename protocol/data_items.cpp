// data_items.cpp: the walk over a received packet's data items.
//
// What it guarantees: only the Data children of the current Msg element are
// visited, in document order; each item's Value goes to the slot of the
// first name its Field equals without regard to case (Windows-1250 folding,
// independent of the process locale), so a later item of the same Field
// replaces an earlier one; items with another Field, or none, are passed
// over, and slots no item matches keep what they held. The document is left
// on the Msg element. The walk reads each item's Field and Value in place
// and copies only a Value that goes to a slot.
#include "protocol/data_items.h"

#include "platform/text_fold.h"
#include "xml/xml_child_items.h"

namespace pbxlink {
namespace {

// One item: the slot of the first name its Field matches takes its Value.
void TakeDataItem(std::span<const DataItemSlot> slots, std::string_view field, std::string_view value) {
    for (const DataItemSlot& item : slots) {
        if (item.Slot == nullptr || item.Name.size() != field.size()) continue;
        // Equal bytes are equal without regard to case: the fold is only
        // asked about names that differ.
        if (item.Name == field || EqualsNoCase(field, item.Name)) {
            item.Slot->assign(value);
            return;
        }
    }
}

void TakeVisited(void* context, std::string_view field, std::string_view value) {
    TakeDataItem(*static_cast<const std::span<const DataItemSlot>*>(context), field, value);
}

}  // namespace

void ReadDataItems(XmlDocument& doc, std::span<const DataItemSlot> slots) {
    VisitChildItems(doc, "Data", "Field", "Value", &TakeVisited, &slots);
}

}  // namespace pbxlink
