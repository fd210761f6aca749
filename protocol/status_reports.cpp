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

#include "host/host_calls.h"
#include "platform/date_time.h"
#include "protocol/data_items.h"
#include "protocol/pbx_date_time.h"

namespace pbxlink {

namespace {

// The moment an event happened, as the PBX reported it, or now.
DateTime ReportedMoment(const std::string& date, const std::string& time, const DateTime& now) {
    if (date.empty() || time.empty()) return now;
    const DateTime reported = ParsePbxDateTime(date, time);
    return reported.Status == kDateTimeValid ? reported : now;
}

}  // namespace

void HandleRoomStatus(const Host& host, XmlDocument& doc, const DateTime& /*received*/) {
    std::string room, status, employer, date, time;
    const DataItemSlot items[] = {
        {"Room", &room}, {"Status", &status}, {"Employer", &employer}, {"Date", &date}, {"Time", &time}};
    ReadDataItems(doc, items);
    if (room.empty() || status.empty()) return;
    if (employer.empty()) employer = "0001";

    const DateTime now = LocalNow(host);
    const DateTime reported = ReportedMoment(date, time, now);
    HostShowMessage(host, now, "Room status " + status + "  " + room);
    HostPostRoomStatus(host, "21", now, reported, room, employer, status);
}

void HandleWakeUpStatus(const Host& host, XmlDocument& doc, const DateTime& /*received*/) {
    std::string room, status, date, time;
    const DataItemSlot items[] = {{"Room", &room}, {"Status", &status}, {"Date", &date}, {"Time", &time}};
    ReadDataItems(doc, items);
    if (room.empty() || status.empty()) return;

    const DateTime now = LocalNow(host);
    const DateTime reported = ReportedMoment(date, time, now);
    HostShowMessage(host, now, "Status bu\xF0" "enja " + status + " za " + room);
    HostPostWakeUpEvent(host, "22", now, reported, room, reported, status);
}

}  // namespace pbxlink
