// wait_acknowledgment.cpp: waiting for the PBX to answer a numbered packet
// while keeping the link serviced.
//
// What it guarantees: every packet that is not an Acknowledgment goes
// through ProcessPacket as it would from the supervision loop, so charges
// and status reports are not held up by a pending command; the time limit
// (more than 15 whole seconds of the driver clock) is tested only after a
// read that brought no packet, so it gives up at the first empty read at
// least 16 s after the start; a stray Acknowledgment or a packet without a
// Msg element ends the wait unanswered and unshown; and only an awaited
// Acknowledgment whose Success reads "True" (any case) counts as done. One
// without a Success item is an error answer: a command the PBX did not
// confirm is never reported as done. The messages carry the date-time at
// which the wait began. TxSequence is left alone.
#include "protocol/wait_acknowledgment.h"

#include <string>

#include "host/host_calls.h"
#include "link/receive_packet.h"
#include "platform/clock.h"
#include "platform/text_fold.h"
#include "protocol/data_items.h"
#include "protocol/process_packet.h"
#include "protocol/wire_numbers.h"
#include "xml/xml_document.h"

namespace pbxlink {

namespace {

constexpr int64_t kAckLimitSeconds = 15;

// Reads the awaited Acknowledgment (the current Msg element of doc) and
// reports its outcome.
AckWaitResult ReportAnswer(const Host& host, XmlDocument& doc, const DateTime& startedAt) {
    std::string success, errorCode, errorMsg;
    const DataItemSlot items[] = {{"Success", &success}, {"ErrorCode", &errorCode}, {"ErrorMsg", &errorMsg}};
    ReadDataItems(doc, items);
    if (EqualsNoCase(success, "True")) {
        HostShowMessage(host, startedAt, "Primljen je ACK");
        return AckWaitResult::Acknowledged;
    }
    HostShowMessage(host, startedAt, "Primljen je odgovor gre\x9A" "ke " + errorCode + ":" + errorMsg);
    return AckWaitResult::ErrorAnswer;
}

}  // namespace

AckWaitResult WaitForAcknowledgment(const Host& host, TraceState& trace, ReceiveState& receive,
                                    SequenceState& sequences, int32_t sequence) {
    const DateTime startedAt = LocalNow(host);
    const int64_t startMs = ClockMs(host);
    if (HostStopRequested(host)) return AckWaitResult::NoAnswer;
    XmlDocument doc;
    for (;;) {
        std::string packet;
        const ReceiveResult r = ReceivePacket(host, trace, receive, &packet);
        if (r != ReceiveResult::Packet) {
            if (WholeSecondsBetween(startMs, ClockMs(host)) > kAckLimitSeconds)
                return r == ReceiveResult::SystemError ? AckWaitResult::SystemError : AckWaitResult::NoAnswer;
        } else {
            Load(doc, packet.c_str());
            if (!Find(doc, "Msg")) return AckWaitResult::NoAnswer;
            std::string command = GetAttribute(doc, "Command");
            int32_t packetSequence = ParseWireInteger(GetAttribute(doc, "Sequence"));
            if (!EqualsNoCase(command, "Acknowledgment")) {
                // Its own answer is ProcessPacket's business; the wait goes on.
                static_cast<void>(ProcessParsedPacket(host, trace, sequences, doc, command, packetSequence));
            } else if (packetSequence != sequence) {
                return AckWaitResult::NoAnswer;
            } else {
                return ReportAnswer(host, doc, startedAt);
            }
        }
        if (HostStopRequested(host)) return AckWaitResult::NoAnswer;
    }
}

}  // namespace pbxlink
