// status_reports.cpp: passing room-status and wake-up reports to the host.
//
// What it guarantees: the two reports follow one pattern and differ only in
// their fields, their line and their callback. A report reaches the host
// only with a room and a status, both passed on exactly as the PBX sent
// them; the moment of the event is never invalid (an unusable one is
// replaced by the current date-time); the staff's line carries the same
// current date-time that the host receives.
#include "protocol/status_reports.h"

#include <string>

#include "driver/host_calls.h"
#include "platform/date_time.h"
#include "protocol/data_items.h"

namespace pbxlink {

namespace {

// The moment an event happened, as the PBX reported it, or now.
DateTime ReportedMoment(const std::string& date, const std::string& time, const DateTime& now) {
    if (date.empty() || time.empty()) return now;
    const DateTime reported = ParsePbxDateTime(date, time);
    return reported.Status == kDateTimeValid ? reported : now;
}

}  // namespace

void HandleRoomStatus(const DriverContext* ctx, XmlDocument& doc) {
    enum Slot { kRoom, kStatus, kEmployer, kDate, kTime, kSlotCount };
    static const char* const kNames[kSlotCount] = {"Room", "Status", "Employer", "Date", "Time"};
    std::string slots[kSlotCount];
    ReadDataItems(doc, kNames, slots, kSlotCount);
    if (slots[kRoom].empty() || slots[kStatus].empty()) return;
    if (slots[kEmployer].empty()) slots[kEmployer] = "0001";

    const DateTime now = CurrentDateTime();
    const DateTime reported = ReportedMoment(slots[kDate], slots[kTime], now);
    HostShowMessage(ctx, now, "Room status " + slots[kStatus] + "  " + slots[kRoom]);
    if (ctx->PostRoomStatus)
        ctx->PostRoomStatus(ctx->Host, "21", &now, &reported, slots[kRoom].c_str(), slots[kEmployer].c_str(),
                            slots[kStatus].c_str());
}

void HandleWakeUpStatus(const DriverContext* ctx, XmlDocument& doc) {
    enum Slot { kRoom, kStatus, kDate, kTime, kSlotCount };
    static const char* const kNames[kSlotCount] = {"Room", "Status", "Date", "Time"};
    std::string slots[kSlotCount];
    ReadDataItems(doc, kNames, slots, kSlotCount);
    if (slots[kRoom].empty() || slots[kStatus].empty()) return;

    const DateTime now = CurrentDateTime();
    const DateTime reported = ReportedMoment(slots[kDate], slots[kTime], now);
    HostShowMessage(ctx, now, "Status bu\xF0" "enja " + slots[kStatus] + " za " + slots[kRoom]);
    if (ctx->PostWakeUpEvent)
        ctx->PostWakeUpEvent(ctx->Host, "22", &now, &reported, slots[kRoom].c_str(), &reported,
                             slots[kStatus].c_str());
}

}  // namespace pbxlink
