// text_fold.cpp: the Windows-1250 case table, and the comparison and the
// search that fold through it.
//
// Upper-case letters with a lower-case pair: A-Z; 0x8A S caron, 0x8C S acute,
// 0x8D T caron, 0x8E Z caron, 0x8F Z acute (pairs 0x10 higher); 0xA3 L
// stroke (0xB3); 0xA5 A ogonek (0xB9); 0xAA S cedilla (0xBA); 0xAF Z dot
// (0xBF); 0xBC L caron (0xBE); 0xC0-0xDE except 0xD7 (pairs 0x20 higher).
#include "platform/text_fold.h"

#include <array>

namespace pbxlink {

namespace {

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

constexpr std::array<unsigned char, 256> kFold = BuildFoldTable();

}  // namespace

unsigned char FoldByte(unsigned char byte) { return kFold[byte]; }

int CompareNoCase(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = kFold[static_cast<unsigned char>(a[i])];
        unsigned char y = kFold[static_cast<unsigned char>(b[i])];
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

size_t FindNoCase(std::string_view pattern, std::string_view text, size_t start) {
    if (start > text.size() || pattern.size() > text.size() - start) return std::string_view::npos;
    if (pattern.empty()) return start;
    const unsigned char first = FoldByte(static_cast<unsigned char>(pattern[0]));
    const size_t last = text.size() - pattern.size();
    for (size_t at = start; at <= last; ++at) {
        if (FoldByte(static_cast<unsigned char>(text[at])) != first) continue;
        size_t matched = 1;
        while (matched < pattern.size() && FoldByte(static_cast<unsigned char>(text[at + matched])) ==
                                               FoldByte(static_cast<unsigned char>(pattern[matched])))
            ++matched;
        if (matched == pattern.size()) return at;
    }
    return std::string_view::npos;
}

}  // namespace pbxlink
