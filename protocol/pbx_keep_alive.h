// pbx_keep_alive.h: the PBX's own keep-alive packets.
#ifndef PBXLINK_PROTOCOL_PBX_KEEP_ALIVE_H
#define PBXLINK_PROTOCOL_PBX_KEEP_ALIVE_H

#include "host/host_calls.h"
#include "xml/xml_document.h"

namespace pbxlink {

// A PacketHandler (data_items.h). Shows "Primljena je Keep Alive poruka
// (<Date> <Time>)" with the packet's Date and Time texts (empty when
// missing), stamped with the current date-time. The acknowledgment the
// dispatcher sent is the whole answer: nothing is posted or sent back.
void HandlePbxKeepAlive(const Host& host, XmlDocument& doc, const DateTime& received);

}  // namespace pbxlink

#endif
