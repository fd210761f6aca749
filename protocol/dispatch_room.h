// dispatch_room.h: the room the dispatcher of incoming packets works in.
//
// Kept from one packet to the next so that a packet like the ones before it
// allocates little: the document it is parsed into, the text of the message
// that shows its command, and the text of the answer sent for it. It is
// room, not state: what one packet leaves in it never changes how the next
// one is handled (every Load starts the document afresh). Room grown past
// kDispatchKeptRoom for one large packet is given back after it.
#ifndef PBXLINK_PROTOCOL_DISPATCH_ROOM_H
#define PBXLINK_PROTOCOL_DISPATCH_ROOM_H

#include <cstddef>
#include <optional>
#include <string>

#include "xml/xml_document.h"

namespace pbxlink {

constexpr size_t kDispatchKeptRoom = size_t{64} << 10;

struct DispatchRoom {
    // Made at the first packet, so that an unused room allocates nothing.
    std::optional<XmlDocument> Doc;
    std::string Message;
    std::string Answer;
};

}  // namespace pbxlink

#endif
