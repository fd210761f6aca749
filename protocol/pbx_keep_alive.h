// pbx_keep_alive.h: the PBX's own keep-alive packets.
#ifndef PBXLINK_PROTOCOL_PBX_KEEP_ALIVE_H
#define PBXLINK_PROTOCOL_PBX_KEEP_ALIVE_H

#include "driver/driver_context.h"
#include "xml/xml_document.h"

namespace pbxlink {

// Shows "Primljena je Keep Alive poruka (<Date> <Time>)" with the packet's
// Date and Time texts (empty when missing). The acknowledgment the
// dispatcher sent is the whole answer: nothing is posted or sent back.
void HandlePbxKeepAlive(const DriverContext* ctx, XmlDocument& doc);

}  // namespace pbxlink

#endif
