// receive_packet.h: turning the byte stream from the PBX into whole packets.
//
// The PBX wraps what it sends in frames: STX (0x02), two bytes the driver
// drops, payload, ETX (0x03). Payload bytes collect in RxBuffer; whole
// packets, "<Msg " through "</Msg>" found without regard to case and at most
// kMaxPacketLength bytes long, are cut from it into PacketQueue and handed
// out one per call. Packet boundaries come only from those marks, never from
// the frames or the calls.
#ifndef PBXLINK_LINK_RECEIVE_PACKET_H
#define PBXLINK_LINK_RECEIVE_PACKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/host_calls.h"
#include "link/receive_state.h"
#include "trace/trace_writer.h"

namespace pbxlink {

// What one call of ReceivePacket brought.
enum class [[nodiscard]] ReceiveResult : int32_t {
    Packet = 0,        // a whole packet, handed out
    NoPacket = 1,      // no whole packet is available now
    SystemError = -1,  // ReadByte answered -99
};

// One call takes at most this many bytes from ReadByte, so a line that never
// falls silent cannot keep the caller from returning.
constexpr size_t kMaxReadPerCall = size_t{1} << 20;
// The longest packet accepted, from the first byte of its "<Msg " through the
// last of its "</Msg>", however its bytes are split over frames and calls.
constexpr size_t kMaxPacketLength = size_t{1} << 20;
// RxBuffer never holds more than this: the packet being received and a
// sixteenth of the limit more, the slack that lets the receiver move what it
// keeps in steps rather than byte by byte.
constexpr size_t kRxBufferLimit = kMaxPacketLength + kMaxPacketLength / 16;

// Packet with *packet set, otherwise NoPacket or SystemError (ReceiveResult).
// Reads through the host, keeps its framing in `receive` and traces what it
// took in through `trace`.
ReceiveResult ReceivePacket(const Host& host, TraceState& trace, ReceiveState& receive, std::string* packet);

}  // namespace pbxlink

#endif
