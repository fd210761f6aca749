// driver_state.h: the driver-wide state, alive as long as the library is
// loaded and shared by every caller on the thread of Run.
//
// It is created at load with the values below. Only the supervision loop
// resets it (ResetProtocolState), when the link is found re-established or
// is declared timed out.
#ifndef PBXLINK_DRIVER_DRIVER_STATE_H
#define PBXLINK_DRIVER_DRIVER_STATE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace pbxlink {

struct DriverState {
    // Receive framing: frame bytes not yet cut into packets, and the whole
    // packets cut but not yet returned, oldest first.
    std::string RxBuffer;
    std::deque<std::string> PacketQueue;
    // The in-frame state of the receiver carries over from one call of
    // ReceivePacket to the next: whether a frame is open, and how many of the
    // two bytes after its STX are still to be dropped.
    bool RxInFrame = false;
    int RxSkipAfterStx = 0;
    // How many leading bytes of RxBuffer the packet cutting has already
    // searched; the bytes after them came in calls that ended on the host's
    // system error, which cut nothing.
    size_t RxSearched = 0;

    // The sequence number the next numbered packet will carry, 0 to 32767.
    int32_t TxSequence = 0;
    // The sequence number of the last packet handled; -1 for none.
    int32_t LastRxSequence = -1;
    // The driver clock at the last link activity.
    int64_t LastActivityClock = 0;
};

DriverState& Driver();

// Frees RxBuffer and PacketQueue and ends any open frame; the sequence
// numbers stay. Allocates nothing, so it also serves after an allocation
// failed.
void ClearReceiveState() noexcept;

// ClearReceiveState, TxSequence = 0, LastRxSequence = -1.
void ResetProtocolState();

}  // namespace pbxlink

#endif
