// text_fold.h: case folding and case-insensitive comparison of Windows-1250
// byte strings, independent of the process locale.
//
// It stands where the C runtime's locale-dependent lower-casing and
// _mbsicoll stood: every byte is one character, ASCII and the Windows-1250
// letters with a case pair fold to lower case, and two strings compare
// equal when they match byte for byte after folding.
#ifndef PBXLINK_PLATFORM_TEXT_FOLD_H
#define PBXLINK_PLATFORM_TEXT_FOLD_H

#include <string_view>

namespace pbxlink {

// The lower-case form of one Windows-1250 byte.
unsigned char FoldByte(unsigned char byte);

// <0, 0 or >0 as a sorts before, equal to or after b, without regard to case.
int CompareNoCase(std::string_view a, std::string_view b);

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

}  // namespace pbxlink

#endif
