// xml_message.h: building the reader's error messages.
//
// Internal to the reader. Messages hold names taken from the packet, so
// they are built by appending pieces to a std::string, never through a
// format string or a fixed buffer.
#ifndef PBXLINK_XML_XML_MESSAGE_H
#define PBXLINK_XML_XML_MESSAGE_H

#include <cstdint>
#include <string>

namespace pbxlink {

// Appends the decimal form of value.
void AppendDecimal(std::string& out, int32_t value);

}  // namespace pbxlink

#endif
