// wait_acknowledgment.h: waiting for the PBX to acknowledge a numbered packet.
#ifndef PBXLINK_PROTOCOL_WAIT_ACKNOWLEDGMENT_H
#define PBXLINK_PROTOCOL_WAIT_ACKNOWLEDGMENT_H

#include <cstdint>

#include "driver/driver_context.h"

namespace pbxlink {

// 0 acknowledged with Success "True" (any case), 2 any other answer of the
// awaited Acknowledgment, 1 no answer (stop asked, a packet without Msg, an
// Acknowledgment of another number, or more than 15 whole seconds passed and
// the last read found nothing), -1 the time ran out and the last read failed
// with the host's system error. Other packets that arrive meanwhile go to
// ProcessPacket.
int32_t WaitForAcknowledgment(const DriverContext* ctx, int32_t sequence);

}  // namespace pbxlink

#endif
