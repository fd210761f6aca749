// acknowledgment.h: the driver's two answers to a packet from the PBX.
//
// Both are "Acknowledgment" packets carrying the sequence number of the
// packet they answer, with the items Success, ErrorCode, ErrorMsg. They do
// not advance TxSequence and nothing waits for an answer to them.
#ifndef PBXLINK_PROTOCOL_ACKNOWLEDGMENT_H
#define PBXLINK_PROTOCOL_ACKNOWLEDGMENT_H

#include <cstdint>
#include <string_view>

#include "driver/driver_context.h"

namespace pbxlink {

// Success "TRUE", ErrorCode "0", ErrorMsg "OK". 0 written, 3 refused, -1 the
// host's system error.
int32_t SendAcknowledgment(const DriverContext* ctx, int32_t sequence);
// Success "FALSE", the code in decimal, the text.
int32_t SendErrorAcknowledgment(const DriverContext* ctx, int32_t sequence, int32_t code, std::string_view text);

}  // namespace pbxlink

#endif
