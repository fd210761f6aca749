// receive_state.cpp: clearing the receive state without allocating.
#include "link/receive_state.h"

namespace pbxlink {

void ClearReceiveState(ReceiveState& d) noexcept {
    // Swapping with an empty string frees the buffer without allocating; a
    // deque's clear keeps only its map, which an empty deque also holds.
    std::string().swap(d.RxBuffer);
    d.PacketQueue.clear();
    d.RxInFrame = false;
    d.RxSkipAfterStx = 0;
    std::vector<RxOutcome>().swap(d.RxOutcomes);
    d.RxDecided = 0;
    d.RxStart = kRxNoStart;
    d.RxDropReported = false;
    d.RxHandedOn = 0;
}

}  // namespace pbxlink
