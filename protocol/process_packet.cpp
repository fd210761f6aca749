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


#include "driver/driver_state.h"
#include "driver/host_calls.h"
#include "platform/date_time.h"
#include "platform/text_fold.h"
#include "protocol/acknowledgment.h"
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
void CheckGap(const DriverContext* ctx, int32_t sequence, const DateTime& now) {
    const int32_t last = Driver().LastRxSequence;
    if (last == -1) return;
    const int64_t firstMissing = static_cast<int64_t>(last) + 1;
    const int64_t lastMissing = static_cast<int64_t>(sequence) - 1;
    if (firstMissing >= sequence) return;
    HostShowMessage(ctx, now,
                    "Upozorenje - Nisu primljeni paketi od sekvence " + std::to_string(firstMissing) + " do " +
                        std::to_string(lastMissing));
}

}  // namespace

int32_t ProcessPacket(const DriverContext* ctx, std::string packet) {
    XmlDocument doc;
    Load(doc, packet.c_str());
    Find(doc, "Msg");
    const std::string command = GetAttribute(doc, "Command");
    const int32_t sequence = ParseWireInteger(GetAttribute(doc, "Sequence"));
    const DateTime now = CurrentDateTime();

    CheckGap(ctx, sequence, now);
    Driver().LastRxSequence = sequence;
    HostShowMessage(ctx, now, "Primljena je poruka s '" + command + "'");

    if (EqualsNoCase(command, "Acknowledgment")) return kSendOk;
    if (EqualsNoCase(command, "WakeUpStatus")) {
        SendAcknowledgment(ctx, sequence);
        HandleWakeUpStatus(ctx, doc);
        return kSendOk;
    }
    if (EqualsNoCase(command, "KeepAlive")) {
        SendAcknowledgment(ctx, sequence);
        HandlePbxKeepAlive(ctx, doc);
        return kSendOk;
    }
    if (EqualsNoCase(command, "RoomStatus")) {
        SendAcknowledgment(ctx, sequence);
        HandleRoomStatus(ctx, doc);
        return kSendOk;
    }
    if (EqualsNoCase(command, "PostCharge")) {
        SendAcknowledgment(ctx, sequence);
        HandlePostCharge(ctx, doc, now);
        return kSendOk;
    }
    return SendErrorAcknowledgment(ctx, sequence, kUnsupportedCode, "Unsupported command");
}

}  // namespace pbxlink
