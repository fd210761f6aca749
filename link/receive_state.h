// receive_state.h: what the receive framing keeps from one call of
// ReceivePacket to the next.
//
// A ReceiveState belongs to the receiver alone: only ReceivePacket and
// ClearReceiveState change it. A fresh one, or one just cleared, is the
// state of a link on which nothing was received yet.
#ifndef PBXLINK_LINK_RECEIVE_STATE_H
#define PBXLINK_LINK_RECEIVE_STATE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace pbxlink {

constexpr size_t kRxNoStart = SIZE_MAX;

// One thing the receiver decided and has not handed on yet: a packet, or an
// unfinished packet given up.
struct RxOutcome {
    bool Dropped = false;
    // A packet's place in RxBuffer, [Begin, End); or, when RxBuffer had to
    // make room before the packet was handed on, its text (InText).
    size_t Begin = 0;
    size_t End = 0;
    bool InText = false;
    std::string Text;
};

struct ReceiveState {
    // Frame bytes not yet handed on as packets, and the whole packets handed
    // on but not yet returned, oldest first.
    std::string RxBuffer;
    std::deque<std::string> PacketQueue;
    // The in-frame state of the receiver carries over from one call of
    // ReceivePacket to the next: whether a frame is open, and how many of the
    // two bytes after its STX are still to be dropped.
    bool RxInFrame = false;
    int RxSkipAfterStx = 0;
    // The receiver decides about every byte as it is appended to RxBuffer
    // and hands on what it decided (shown, queued, traced) at the end of a
    // call. RxOutcomes: what it decided and has not handed on, in the order
    // of the bytes. RxDecided: the first RxDecided bytes of RxBuffer hold
    // only decided packets and the text between them. RxStart: where the
    // packet being received begins in RxBuffer, the first start mark past
    // RxDecided that may still end within the packet limit; kRxNoStart for
    // none. RxDropReported: a drop was reported, and since then no packet
    // was cut and a start mark was always within reach. RxHandedOn:
    // RxBuffer's size after the last hand-over. RxWork: bytes appended,
    // searched, copied or moved since the state was made; tests read it to
    // see that the work per byte stays bounded.
    std::vector<RxOutcome> RxOutcomes;
    size_t RxDecided = 0;
    size_t RxStart = kRxNoStart;
    bool RxDropReported = false;
    size_t RxHandedOn = 0;
    uint64_t RxWork = 0;
};

// Frees RxBuffer and PacketQueue, forgets what the receiver decided and has
// not handed on, and ends any open frame; RxWork goes on counting.
// Allocates nothing, so it also serves after an allocation failed.
void ClearReceiveState(ReceiveState& receive) noexcept;

}  // namespace pbxlink

#endif
