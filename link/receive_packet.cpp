// Placeholder until receive framing lands: no packet is ever available.
#include "link/receive_packet.h"

namespace pbxlink {

int32_t ReceivePacket(const DriverContext*, std::string*) { return kNoPacket; }

}  // namespace pbxlink
