// driver_state.cpp: the one instance of the driver-wide state, created when
// the library is loaded and destroyed when it is unloaded.
#include "driver/driver_state.h"

namespace pbxlink {

namespace {
DriverState g_driver;
}

DriverState& Driver() { return g_driver; }

void ResetProtocolState() {
    DriverState& d = g_driver;
    d.RxBuffer.clear();
    d.RxBuffer.shrink_to_fit();
    d.PacketQueue.clear();
    d.RxInFrame = false;
    d.RxSkipAfterStx = 0;
    d.RxOutcomes.clear();
    d.RxOutcomes.shrink_to_fit();
    d.RxDecided = 0;
    d.RxStart = kRxNoStart;
    d.RxDropReported = false;
    d.RxHandedOn = 0;
    d.TxSequence = 0;
    d.LastRxSequence = -1;
}

}  // namespace pbxlink
