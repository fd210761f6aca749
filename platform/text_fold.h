// text_fold.h: case folding, case-insensitive comparison and search of
// Windows-1250 byte strings, independent of the process locale.
//
// It stands where the C runtime's locale-dependent lower-casing and
// _mbsicoll stood: every byte is one character, ASCII and the Windows-1250
// letters with a case pair fold to lower case, and two strings compare
// equal when they match byte for byte after folding.
#ifndef PBXLINK_PLATFORM_TEXT_FOLD_H
#define PBXLINK_PLATFORM_TEXT_FOLD_H

#include <array>
#include <cstddef>
#include <string_view>

namespace pbxlink {

// Upper-case letters with a lower-case pair: A-Z; 0x8A S caron, 0x8C S acute,
// 0x8D T caron, 0x8E Z caron, 0x8F Z acute (pairs 0x10 higher); 0xA3 L
// stroke (0xB3); 0xA5 A ogonek (0xB9); 0xAA S cedilla (0xBA); 0xAF Z dot
// (0xBF); 0xBC L caron (0xBE); 0xC0-0xDE except 0xD7 (pairs 0x20 higher).
constexpr std::array<unsigned char, 256> BuildFoldTable() {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<unsigned char>(c + 0x20);
    for (int c : {0x8A, 0x8C, 0x8D, 0x8E, 0x8F}) table[c] = static_cast<unsigned char>(c + 0x10);
    table[0xA3] = 0xB3;
    table[0xA5] = 0xB9;
    table[0xAA] = 0xBA;
    table[0xAF] = 0xBF;
    table[0xBC] = 0xBE;
    for (int c = 0xC0; c <= 0xDE; ++c)
        if (c != 0xD7) table[c] = static_cast<unsigned char>(c + 0x20);
    return table;
}

// The table every fold reads, inline so that a search or a comparison folds
// a byte with one load.
inline constexpr std::array<unsigned char, 256> kFoldTable = BuildFoldTable();

// The lower-case form of one Windows-1250 byte.
inline unsigned char FoldByte(unsigned char byte) { return kFoldTable[byte]; }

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
