// numbered_send.cpp: building, checking, writing and awaiting a numbered
// packet.
//
// What it guarantees: the sequence number is taken once per send, before
// anything can fail, so a packet that is not written still uses up its
// number, exactly as a refused write does; the Date and Time items of a
// packet come from one reading of the current date-time; and no packet whose
// values could add or change data items (a double quote, "<" or "&" in a
// value taken from the host) ever reaches WriteData. Escaping them instead
// would reach a PBX that does not decode entities as different text.
#include "protocol/numbered_send.h"

#include "host/host_calls.h"
#include "protocol/packet_format.h"
#include "protocol/pbx_date_time.h"
#include "protocol/send_path.h"
#include "protocol/wait_acknowledgment.h"

namespace pbxlink {

bool IsSafeValue(std::string_view value) { return value.find_first_of("\"<&") == std::string_view::npos; }

NumberedPacket BuildNumberedPacket(SequenceState& sequences, std::string_view command,
                                   const std::vector<PacketItem>& items, const DateTime& sentAt) {
    NumberedPacket packet;
    packet.Sequence = NextSequence(sequences);
    std::vector<std::string> texts;
    texts.reserve(items.size() + 2);
    for (const PacketItem& item : items) {
        if (!IsSafeValue(item.Value)) packet.Writable = false;
        texts.push_back(FormatDataItem(item.Field, item.Value));
    }
    texts.push_back(FormatDataItem("Date", FormatWireDate(sentAt)));
    texts.push_back(FormatDataItem("Time", FormatWireTime(sentAt)));
    packet.Text = FormatMessage(command, packet.Sequence, texts);
    return packet;
}

SendResult SendNumbered(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                        std::string_view command, const std::vector<PacketItem>& items) {
    return SendNumbered(host, trace, receive, sequences, command, items, NumberedSendTexts{});
}

SendResult SendNumbered(const Host& host, TraceState& trace, ReceiveState& receive, SequenceState& sequences,
                        std::string_view command, const std::vector<PacketItem>& items,
                        const NumberedSendTexts& texts) {
    const DateTime sentAt = LocalNow(host);
    const NumberedPacket packet = BuildNumberedPacket(sequences, command, items, sentAt);
    if (texts.Announce != nullptr) HostShowMessage(host, sentAt, texts.Announce);
    if (!packet.Writable) {
        HostShowMessageNow(host, texts.Failure.Refused);
        return SendResult::NotWritten;
    }
    const SendResult written = WritePacket(host, trace, packet.Text, sentAt, texts.Failure);
    if (written != SendResult::Ok) return written;
    return AsSendResult(WaitForAcknowledgment(host, trace, receive, sequences, packet.Sequence));
}

}  // namespace pbxlink
