// data_items.cpp: the walk over a received packet's data items.
//
// What it guarantees: only the Data children of the current Msg element are
// visited, in document order; each item's Value goes to the slot of the
// first name its Field equals without regard to case (Windows-1250 folding,
// independent of the process locale), so a later item of the same Field
// replaces an earlier one; items with another Field, or none, are passed
// over, and slots no item matches keep what they held. The document is left
// on the Msg element.
#include "protocol/data_items.h"

#include "platform/text_fold.h"

namespace pbxlink {

void ReadDataItems(XmlDocument& doc, std::span<const DataItemSlot> slots) {
    while (FindChild(doc, "Data")) {
        EnterChild(doc);
        const std::string field = GetAttribute(doc, "Field");
        std::string value = GetAttribute(doc, "Value");
        for (const DataItemSlot& item : slots) {
            if (item.Slot != nullptr && EqualsNoCase(field, item.Name)) {
                *item.Slot = std::move(value);
                break;
            }
        }
        LeaveChild(doc);
    }
}

}  // namespace pbxlink
