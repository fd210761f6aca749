// driver_state.cpp: the one instance of the driver-wide state, created when
// the library is loaded and destroyed when it is unloaded.
#include "driver/driver_state.h"

namespace pbxlink {

namespace {
DriverState g_driver;
}

DriverState& Driver() { return g_driver; }

void ClearReceiveState() noexcept {
    DriverState& d = g_driver;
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

void ResetProtocolState() {
    DriverState& d = g_driver;
    ClearReceiveState();
    d.TxSequence = 0;
    d.LastRxSequence = -1;
}

}  // namespace pbxlink
