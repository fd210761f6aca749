// Placeholder until the incoming dispatcher lands: packets are dropped.
#include "protocol/process_packet.h"

namespace pbxlink {

int32_t ProcessPacket(const DriverContext*, std::string) { return 0; }

}  // namespace pbxlink
