// process_packet.cpp: the dispatcher for every packet the PBX sends.
//
// What it guarantees: each packet is parsed whether or not it is well
// formed; its number becomes LastRxSequence whatever its command, and a
// forward jump of more than one is reported (never repaired), computed in
// 64 bits so that no pair of numbers can overflow; the staff see which
// command arrived; every supported command other than Acknowledgment is
// acknowledged before its data are read, so a record its handler drops has
// been acknowledged all the same; any other command, the empty one
// included, is refused with error 255. Commands match without regard to
// case, independent of the process locale.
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

// The commands that are acknowledged and handed to a handler, in the order
// their names are tested.
struct AnsweredCommand {
    const char* Name;
    PacketHandler Handle;
};

const AnsweredCommand kAnsweredCommands[] = {
    {"WakeUpStatus", &HandleWakeUpStatus},
    {"KeepAlive", &HandlePbxKeepAlive},
    {"RoomStatus", &HandleRoomStatus},
    {"PostCharge", &HandlePostCharge},
};

}  // namespace

SendResult ProcessPacket(const Host& host, TraceState& trace, SequenceState& sequences, std::string packet) {
    XmlDocument doc;
    Load(doc, packet.c_str());
    Find(doc, "Msg");
    const std::string command = GetAttribute(doc, "Command");
    return ProcessParsedPacket(host, trace, sequences, doc, command, ParseWireInteger(GetAttribute(doc, "Sequence")));
}

SendResult ProcessParsedPacket(const Host& host, TraceState& trace, SequenceState& sequences, XmlDocument& doc,
                               const std::string& command, int32_t sequence) {
    const DateTime now = LocalNow(host);
    CheckGap(host, sequences.LastRxSequence, sequence, now);
    sequences.LastRxSequence = sequence;
    HostShowMessage(host, now, "Primljena je poruka s '" + command + "'");

    // An Acknowledgment that no wait consumed is only shown.
    if (EqualsNoCase(command, "Acknowledgment")) return SendResult::Ok;
    for (const AnsweredCommand& answered : kAnsweredCommands) {
        if (!EqualsNoCase(command, answered.Name)) continue;
        // Acknowledged before the data are read: a record the handler
        // drops has been acknowledged all the same.
        // The handler runs whether or not the acknowledgment was written.
        static_cast<void>(SendAcknowledgment(host, trace, sequence));
        answered.Handle(host, doc, now);
        return SendResult::Ok;
    }
    return SendErrorAcknowledgment(host, trace, sequence, kUnsupportedCode, "Unsupported command");
}

}  // namespace pbxlink
