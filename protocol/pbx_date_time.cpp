// pbx_date_time.cpp: the wire's date and time texts, read and written.
//
// Why it exists: the PBX writes dates as DD.MM.YYYY and times as HH:MM:SS,
// and every handler that reads them must agree on how. The parts are taken
// by position, not by separator: day from the first two characters, month
// from the two at offset 3, year from the last four; hour, minute and
// second alike. A text shorter than a part gives what there is. Each part
// is read as a wire integer ("08" is 8, no digits give 0).
//
// What it guarantees: the result is valid only when the six numbers make a
// real date and time of day; "5.3.2007" (month read from ".2") and
// "31.02.2007" are invalid. The callers decide what an invalid one means.
// Written, a date and a time take the same wire formats that are read.
#include "protocol/pbx_date_time.h"

#include "platform/date_time.h"
#include "protocol/wire_numbers.h"

namespace pbxlink {

namespace {

std::string_view First(std::string_view text, size_t n) { return text.substr(0, n); }

std::string_view Last(std::string_view text, size_t n) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// The two characters from offset 3; empty for a text of 3 characters or fewer.
std::string_view Middle(std::string_view text) { return text.size() <= 3 ? std::string_view() : text.substr(3, 2); }

}  // namespace

std::string FormatWireDate(const DateTime& value) { return FormatDateTime(value, kWireDateFormat); }

std::string FormatWireTime(const DateTime& value) { return FormatDateTime(value, kWireTimeFormat); }

DateTime ParsePbxDateTime(std::string_view date, std::string_view time) {
    return MakeDateTime(ParseWireInteger(Last(date, 4)), ParseWireInteger(Middle(date)),
                        ParseWireInteger(First(date, 2)), ParseWireInteger(First(time, 2)),
                        ParseWireInteger(Middle(time)), ParseWireInteger(Last(time, 2)));
}

}  // namespace pbxlink
