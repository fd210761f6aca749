// sequence_state.h: the sequence numbers of the link, the protocol's own
// part of the driver's state.
//
// TxSequence numbers the driver's own packets (packet_format.h advances
// it); LastRxSequence is the number of the last packet the dispatcher
// handled, against which a gap is told. A fresh state, or one just reset,
// is that of a link that has carried nothing yet.
#ifndef PBXLINK_PROTOCOL_SEQUENCE_STATE_H
#define PBXLINK_PROTOCOL_SEQUENCE_STATE_H

#include <cstdint>

namespace pbxlink {

struct SequenceState {
    // The sequence number the next numbered packet will carry, 0 to 32767.
    int32_t TxSequence = 0;
    // The sequence number of the last packet handled; -1 for none.
    int32_t LastRxSequence = -1;
};

// TxSequence = 0, LastRxSequence = -1.
inline void ResetSequences(SequenceState& sequences) { sequences = SequenceState{}; }

}  // namespace pbxlink

#endif
