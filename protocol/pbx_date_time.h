// pbx_date_time.h: dates and times as they travel on the wire, both ways.
//
// Every date the driver and the PBX exchange is DD.MM.YYYY and every time
// HH:MM:SS; these are the one place those formats are spelled.
#ifndef PBXLINK_PROTOCOL_PBX_DATE_TIME_H
#define PBXLINK_PROTOCOL_PBX_DATE_TIME_H

#include <string>
#include <string_view>

#include "pbxlink/driver_context.h"

namespace pbxlink {

// The wire formats, for FormatDateTime.
inline constexpr char kWireDateFormat[] = "%d.%m.%Y";
inline constexpr char kWireTimeFormat[] = "%H:%M:%S";

// The date and the time of value as the PBX expects them; empty for a value
// without parts.
std::string FormatWireDate(const DateTime& value);
std::string FormatWireTime(const DateTime& value);

// DD.MM.YYYY and HH:MM:SS from the PBX, parts taken by position; invalid
// status when the six numbers are no valid date and time of day.
DateTime ParsePbxDateTime(std::string_view date, std::string_view time);

}  // namespace pbxlink

#endif
