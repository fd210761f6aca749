// process_packet.cpp: the dispatcher for every packet the PBX sends.
//
// What it guarantees: each packet is parsed whether or not it is well
// formed; its number becomes LastRxSequence whatever its command, and a
// forward jump of more than one is reported (never repaired), computed in
// 64 bits so that no pair of numbers can overflow; the staff see which
// command arrived; a record (PostCharge, RoomStatus, WakeUpStatus) is
// acknowledged only once its handler has returned, so the PBX hears "TRUE"
// for a record only after the host's posting callback has taken it; a
// record the handler shows without posting, or drops without a word, is
// acknowledged after the handler all the same; a handler cut short by an
// exception (memory running out) leaves its record unacknowledged, and the
// PBX sends it again. The PBX's own KeepAlive is acknowledged first, then
// shown. Any other command, the empty one included, is refused with error
// 255. Commands match without regard to case, independent of the process
// locale. With a DispatchRoom the packet is parsed, shown and answered in
// room kept from the packet before, with the same outcome as in room of its
// own.
#include "protocol/process_packet.h"

#include "host/host_calls.h"
#include "platform/date_time.h"
#include "platform/text_fold.h"
#include "protocol/acknowledgment.h"
#include "protocol/data_items.h"
#include "protocol/pbx_keep_alive.h"
#include "protocol/post_charge.h"
#include "protocol/send_path.h"
#include "protocol/status_reports.h"
#include "protocol/wire_numbers.h"
#include "xml/xml_document.h"

namespace pbxlink {

namespace {

constexpr int32_t kUnsupportedCode = 255;
const char kReceivedCommand[] = "Primljena je poruka s '";

// Warns when packets between the last one and this one are missing.
void CheckGap(const Host& host, int32_t last, int32_t sequence, const DateTime& now) {
    if (last == -1) return;
    const int64_t firstMissing = static_cast<int64_t>(last) + 1;
    const int64_t lastMissing = static_cast<int64_t>(sequence) - 1;
    if (firstMissing >= sequence) return;
    HostShowMessage(host, now,
                    "Upozorenje - Nisu primljeni paketi od sekvence " + std::to_string(firstMissing) + " do " +
                        std::to_string(lastMissing));
}

// When a command's positive acknowledgment goes out.
enum class AckOrder {
    // Before its handler: a packet that carries nothing to keep.
    BeforeHandler,
    // After its handler has returned: a record the host must have taken
    // before the PBX forgets it.
    AfterHandler,
};

// The commands that are acknowledged and handed to a handler, in the order
// their names are tested.
struct AnsweredCommand {
    const char* Name;
    PacketHandler Handle;
    AckOrder Order;
};

const AnsweredCommand kAnsweredCommands[] = {
    {"WakeUpStatus", &HandleWakeUpStatus, AckOrder::AfterHandler},
    {"KeepAlive", &HandlePbxKeepAlive, AckOrder::BeforeHandler},
    {"RoomStatus", &HandleRoomStatus, AckOrder::AfterHandler},
    {"PostCharge", &HandlePostCharge, AckOrder::AfterHandler},
};

// Everything after the parse; the message and the answer are built in the
// room's texts.
SendResult Dispatch(const Host& host, TraceState& trace, SequenceState& sequences, XmlDocument& doc,
                    const std::string& command, int32_t sequence, std::string& message, std::string& answer) {
    const DateTime now = LocalNow(host);
    CheckGap(host, sequences.LastRxSequence, sequence, now);
    sequences.LastRxSequence = sequence;
    message.clear();
    message.reserve(sizeof kReceivedCommand - 1 + command.size() + 1);
    message += kReceivedCommand;
    message += command;
    message += '\'';
    HostShowMessage(host, now, message);

    // An Acknowledgment that no wait consumed is only shown.
    if (EqualsNoCase(command, "Acknowledgment")) return SendResult::Ok;
    for (const AnsweredCommand& answered : kAnsweredCommands) {
        if (!EqualsNoCase(command, answered.Name)) continue;
        // A failed write of the acknowledgment has been shown by the send
        // path; the handler runs (or has run) all the same.
        if (answered.Order == AckOrder::BeforeHandler)
            static_cast<void>(SendAcknowledgment(host, trace, sequence, answer));
        // Whatever the handler throws (memory running out) leaves here
        // before the acknowledgment below: the PBX keeps the record.
        answered.Handle(host, doc, now);
        if (answered.Order == AckOrder::AfterHandler)
            static_cast<void>(SendAcknowledgment(host, trace, sequence, answer));
        return SendResult::Ok;
    }
    return SendErrorAcknowledgment(host, trace, sequence, kUnsupportedCode, "Unsupported command");
}

void GiveBackLongRoom(std::string& text) {
    if (text.capacity() > kDispatchKeptRoom) std::string().swap(text);
}

}  // namespace

SendResult ProcessPacket(const Host& host, TraceState& trace, SequenceState& sequences, std::string packet) {
    DispatchRoom room;
    return ProcessPacket(host, trace, sequences, room, packet);
}

SendResult ProcessPacket(const Host& host, TraceState& trace, SequenceState& sequences, DispatchRoom& room,
                         const std::string& packet) {
    if (!room.Doc) room.Doc.emplace();
    XmlDocument& doc = *room.Doc;
    Load(doc, packet.c_str());
    Find(doc, "Msg");
    const std::string command = GetAttribute(doc, "Command");
    const int32_t sequence = ParseWireInteger(GetAttribute(doc, "Sequence"));
    const SendResult result = Dispatch(host, trace, sequences, doc, command, sequence, room.Message, room.Answer);
    // A document that held a large packet is made afresh for the next one.
    if (doc.Text.capacity() > kDispatchKeptRoom) room.Doc.reset();
    GiveBackLongRoom(room.Message);
    GiveBackLongRoom(room.Answer);
    return result;
}

SendResult ProcessParsedPacket(const Host& host, TraceState& trace, SequenceState& sequences, XmlDocument& doc,
                               const std::string& command, int32_t sequence) {
    std::string message;
    std::string answer;
    return Dispatch(host, trace, sequences, doc, command, sequence, message, answer);
}

}  // namespace pbxlink
