// xml_message.cpp: decimal numbers for the reader's messages, written
// without the C library's locale-dependent formatting.
#include "xml/xml_message.h"

#include <charconv>

namespace pbxlink {

void AppendDecimal(std::string& out, int32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace pbxlink
