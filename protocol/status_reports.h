// status_reports.h: the PBX's reports about a room: its status and the
// status of its wake-up call.
#ifndef PBXLINK_PROTOCOL_STATUS_REPORTS_H
#define PBXLINK_PROTOCOL_STATUS_REPORTS_H

#include "host/host_calls.h"
#include "xml/xml_document.h"

namespace pbxlink {

// Both are PacketHandlers (data_items.h); a report without Room or without
// Status is dropped silently. Otherwise the staff see one line and the host
// gets the report, stamped with the current date-time (not the moment of
// receipt) and with the reported moment (the current date-time when Date or
// Time is missing or no valid moment). The dispatcher acknowledges the
// report once the handler has returned, posted or dropped.

// "Room status <Status>  <Room>"; PostRoomStatus with code "21" and the
// Employer, "0001" when it is empty or missing.
void HandleRoomStatus(const Host& host, XmlDocument& doc, const DateTime& received);
// "Status bu\xF0enja <Status> za <Room>"; PostWakeUpEvent with code "22"
// and the reported moment twice.
void HandleWakeUpStatus(const Host& host, XmlDocument& doc, const DateTime& received);

}  // namespace pbxlink

#endif
