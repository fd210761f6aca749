// post_charge.cpp: turning a PostCharge packet into the host's call-charge
// record.
//
// What it guarantees: a record reaches the host's billing only with a room,
// a valid start time and an amount greater than 0, and then exactly once,
// with the code 105, the start twice, the duration as a span of exactly
// Duration seconds, the room, 0, the amount and the number dialled. Every
// record with a room is shown to the staff in one of three lines, each
// ending in a line feed, with the amount printed "%10.2f"-style with a "."
// whatever the process locale. The amount takes "." or "," as its decimal
// separator; one that is no finite number (e.g. "1e999") counts as no
// amount: it is printed as 0.00 and nothing is posted. Numbers that do not
// fit 32 bits saturate, and the duration split cannot overflow.
#include "protocol/post_charge.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "host/host_calls.h"
#include "platform/date_time.h"
#include "protocol/amount_text.h"
#include "protocol/data_items.h"
#include "protocol/pbx_date_time.h"
#include "protocol/wire_numbers.h"

namespace pbxlink {

namespace {

constexpr int32_t kCallChargeCode = 105;

// The parts one after another, in one allocation of the exact size.
std::string Joined(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string text;
    text.reserve(size);
    for (std::string_view part : parts) text += part;
    return text;
}

}  // namespace

CallDuration SplitDuration(int32_t seconds) {
    const int64_t total = seconds;
    const int64_t hours = total / 3600;
    const int64_t minutes = (total % 3600) / 60;
    return {hours, minutes, total - (hours * 60 + minutes) * 60};
}

void HandlePostCharge(const Host& host, XmlDocument& doc, const DateTime& received) {
    std::string room, called, durationText, chargeText, startDate, startTime;
    const DataItemSlot items[] = {{"Room", &room},         {"CalledNumber", &called}, {"Duration", &durationText},
                                  {"Charge", &chargeText}, {"StartDate", &startDate}, {"StartTime", &startTime}};
    ReadDataItems(doc, items);
    if (room.empty()) return;

    double charge = 0.0;
    const bool isNumber = ParseWireAmount(chargeText, &charge);
    const std::string amount = FormatAmount(charge);

    DateTime start{0.0, kDateTimeInvalid};
    if (!startDate.empty() && !startTime.empty()) start = ParsePbxDateTime(startDate, startTime);
    if (start.Status != kDateTimeValid) {
        HostShowMessage(
            host, received,
            Joined({"Primljen je razgovor s neispravnim datumom: ", room, ": ", called, " ", amount, "\n"}));
        return;
    }

    const std::string startText = FormatDateTime(start, "%d.%m.%Y %H:%M:%S");
    if (!isNumber || !(charge > 0.0)) {
        HostShowMessage(
            host, received,
            Joined({"Primljen je razgovor bez iznosa ", room, ": ", called, " ", startText, " ", amount, "\n"}));
        return;
    }

    HostShowMessage(host, received, Joined({"Razgovor ", room, ": ", called, " ", startText, " ", amount, "\n"}));
    const CallDuration split = SplitDuration(ParseWireInteger(durationText));
    const DateTimeSpan duration = MakeDateTimeSpan(0, split.Hours, split.Minutes, split.Seconds);
    const DateTime startAgain = DateTimeFromDays(start.Days);
    HostPostCallCharge(host, kCallChargeCode, start, startAgain, duration, room, 0, charge, called);
}

}  // namespace pbxlink
