// wait_acknowledgment.h: waiting for the PBX to acknowledge a numbered packet.
#ifndef PBXLINK_PROTOCOL_WAIT_ACKNOWLEDGMENT_H
#define PBXLINK_PROTOCOL_WAIT_ACKNOWLEDGMENT_H

#include <cstdint>

#include "host/host_calls.h"
#include "link/receive_state.h"
#include "protocol/send_path.h"
#include "protocol/sequence_state.h"
#include "trace/trace_writer.h"

namespace pbxlink {

// How a wait for an acknowledgment ended.
enum class [[nodiscard]] AckWaitResult : int32_t {
    // The awaited Acknowledgment arrived with Success "True" (any case);
    // "Primljen je ACK" shown.
    Acknowledged = 0,
    // No answer: the host asked to stop, a packet without Msg or an
    // Acknowledgment of another number arrived, or more than 15 whole
    // seconds passed and the last read found nothing. Nothing shown.
    NoAnswer = 1,
    // The awaited Acknowledgment arrived with any other Success value; the
    // error answer shown with its ErrorCode and ErrorMsg.
    ErrorAnswer = 2,
    // The time ran out and the last read failed with the host's system
    // error. Nothing shown.
    SystemError = -1,
};

// Each outcome of the wait is the send result of the same value.
constexpr SendResult AsSendResult(AckWaitResult r) { return static_cast<SendResult>(static_cast<int32_t>(r)); }
static_assert(AsSendResult(AckWaitResult::Acknowledged) == SendResult::Ok);
static_assert(AsSendResult(AckWaitResult::NoAnswer) == SendResult::NoAnswer);
static_assert(AsSendResult(AckWaitResult::ErrorAnswer) == SendResult::ErrorAnswer);
static_assert(AsSendResult(AckWaitResult::SystemError) == SendResult::SystemError);

// Waits for the Acknowledgment of `sequence`. Other packets that arrive
// meanwhile go to ProcessPacket.
AckWaitResult WaitForAcknowledgment(const Host& host, TraceState& trace, ReceiveState& receive,
                                    SequenceState& sequences, int32_t sequence);

}  // namespace pbxlink

#endif
