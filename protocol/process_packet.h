// process_packet.h: the handling of one packet the PBX sent.
//
// ProcessPacket parses the packet, warns about a gap in the sequence
// numbers, shows which command arrived, answers the PBX with an
// Acknowledgment and hands the data to the command's handler.
#ifndef PBXLINK_PROTOCOL_PROCESS_PACKET_H
#define PBXLINK_PROTOCOL_PROCESS_PACKET_H

#include <cstdint>
#include <string>

#include "driver/driver_context.h"

namespace pbxlink {

// 0 for every supported command; for an unsupported one the result of the
// error acknowledgment (0, 3 or -1). Never 1.
int32_t ProcessPacket(const DriverContext* ctx, std::string packet);

}  // namespace pbxlink

#endif
