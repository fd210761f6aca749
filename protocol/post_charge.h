// post_charge.h: the PBX's call-charge records.
#ifndef PBXLINK_PROTOCOL_POST_CHARGE_H
#define PBXLINK_PROTOCOL_POST_CHARGE_H

#include <cstdint>

#include "host/host_calls.h"
#include "xml/xml_document.h"

namespace pbxlink {

// The duration of a call as hours, minutes and seconds: both divisions
// truncate towards zero, so a negative duration gives parts that are zero
// or negative, and the hours may exceed 23. Always equals `seconds`.
struct CallDuration {
    int64_t Hours;
    int64_t Minutes;
    int64_t Seconds;
};
CallDuration SplitDuration(int32_t seconds);

// A PacketHandler (data_items.h): reads a PostCharge packet and posts the
// call to the host with PostCallCharge, code 105. Without a room nothing
// happens; without a usable start time, or without a positive amount, the
// staff are told and nothing is posted. The messages carry
// `received`, the moment the packet arrived. The dispatcher acknowledges
// the packet once this has returned, whichever of these it did.
void HandlePostCharge(const Host& host, XmlDocument& doc, const DateTime& received);

}  // namespace pbxlink

#endif
