// xml_name_match.cpp: comparing a found name with a requested one in
// place. The requested name's NUL stops the comparison, since a found name
// holds no NUL byte.
#include "xml/xml_name_match.h"

namespace pbxlink {
namespace {

unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool EndsRequestedName(char c) {
    return c == '\0' || c == ' ' || c == '=' || c == '/' || c == '[' || c == ']';
}

}  // namespace

bool NameMatches(const char* found, int32_t length, const char* requested, bool ignoreCase) {
    for (int32_t i = 0; i < length; ++i) {
        const auto a = static_cast<unsigned char>(found[i]);
        const auto b = static_cast<unsigned char>(requested[i]);
        if (b == '\0') return false;
        if (a != b && (!ignoreCase || FoldAscii(a) != FoldAscii(b))) return false;
    }
    return EndsRequestedName(requested[length]);
}

}  // namespace pbxlink
