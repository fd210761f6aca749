// text_fold.h: case folding, case-insensitive comparison and search of
// Windows-1250 byte strings, independent of the process locale.
//
// It stands where the C runtime's locale-dependent lower-casing and
// _mbsicoll stood: every byte is one character, ASCII and the Windows-1250
// letters with a case pair fold to lower case, and two strings compare
// equal when they match byte for byte after folding.
#ifndef PBXLINK_PLATFORM_TEXT_FOLD_H
#define PBXLINK_PLATFORM_TEXT_FOLD_H

#include <cstddef>
#include <string_view>

namespace pbxlink {

// The lower-case form of one Windows-1250 byte.
unsigned char FoldByte(unsigned char byte);

// <0, 0 or >0 as a sorts before, equal to or after b, without regard to case.
int CompareNoCase(std::string_view a, std::string_view b);

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

// The index of the first occurrence of pattern in text at or after start,
// both compared after folding; std::string_view::npos when there is none,
// also when start lies beyond the end of text. An empty pattern is found at
// start.
size_t FindNoCase(std::string_view pattern, std::string_view text, size_t start);

}  // namespace pbxlink

#endif
