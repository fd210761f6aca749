// acknowledgment.h: the driver's two answers to a packet from the PBX.
//
// Both are "Acknowledgment" packets carrying the sequence number of the
// packet they answer, with the items Success, ErrorCode, ErrorMsg. They do
// not advance TxSequence and nothing waits for an answer to them.
#ifndef PBXLINK_PROTOCOL_ACKNOWLEDGMENT_H
#define PBXLINK_PROTOCOL_ACKNOWLEDGMENT_H

#include <cstdint>
#include <string_view>

#include "protocol/send_path.h"

namespace pbxlink {

// Success "TRUE", ErrorCode "0", ErrorMsg "OK". The result is that of
// WritePacket (send_path.h).
SendResult SendAcknowledgment(const Host& host, TraceState& trace, int32_t sequence);
// Success "FALSE", the code in decimal, the text.
SendResult SendErrorAcknowledgment(const Host& host, TraceState& trace, int32_t sequence, int32_t code,
                                   std::string_view text);

}  // namespace pbxlink

#endif
