// receive_packet.h: turning the byte stream from the PBX into whole packets.
//
// The PBX wraps what it sends in frames: STX (0x02), two bytes the driver
// drops, payload, ETX (0x03). Payload bytes collect in RxBuffer; whole
// packets, "<Msg " through "</Msg>" found without regard to case, are cut
// from it into PacketQueue and handed out one per call. Packet boundaries
// come only from those marks, never from the frames.
#ifndef PBXLINK_LINK_RECEIVE_PACKET_H
#define PBXLINK_LINK_RECEIVE_PACKET_H

#include <cstdint>
#include <string>

#include "driver/driver_context.h"

namespace pbxlink {

constexpr int32_t kReceivedPacket = 0;
constexpr int32_t kNoPacket = 1;
constexpr int32_t kReceiveSystemError = -1;

// 0 with *packet set, 1 when no whole packet is available now, -1 when
// ReadByte answered -99.
int32_t ReceivePacket(const DriverContext* ctx, std::string* packet);

}  // namespace pbxlink

#endif
