// xml_name_match.h: the one rule by which names in a text are matched.
//
// A name of length bytes found in the text matches a requested name when
// the requested name's first length bytes equal it and the requested name
// ends there or goes on with " ", "=", "/", "[" or "]"; what follows such
// a byte is ignored. End tags are matched against open start tags by the
// same rule, the open tag's name being the requested one. Under
// ignoreCase ASCII letters match without regard to case, as the C
// runtime's default locale folds them.
#ifndef PBXLINK_XML_XML_NAME_MATCH_H
#define PBXLINK_XML_XML_NAME_MATCH_H

#include <cstdint>

#include "xml/xml_char_class.h"

namespace pbxlink {

inline unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool SameNameByte(char a, char b, bool ignoreCase) {
    return a == b ||
           (ignoreCase && FoldAscii(static_cast<unsigned char>(a)) == FoldAscii(static_cast<unsigned char>(b)));
}

inline bool EndsRequestedName(char c) { return c == '\0' || c == ' ' || c == '=' || c == '/' || c == '[' || c == ']'; }

// requested is NUL-terminated; found holds no NUL byte. The requested
// name's NUL stops the comparison. compared grows by the number of bytes
// of requested looked at.
inline bool NameMatches(const char* found, int32_t length, const char* requested, bool ignoreCase, uint64_t& compared) {
    for (int32_t i = 0; i < length; ++i) {
        ++compared;
        if (requested[i] == '\0' || !SameNameByte(found[i], requested[i], ignoreCase)) return false;
    }
    ++compared;
    return EndsRequestedName(requested[length]);
}

inline bool NameMatches(const char* found, int32_t length, const char* requested, bool ignoreCase) {
    uint64_t compared = 0;
    return NameMatches(found, length, requested, ignoreCase, compared);
}

// NameMatches without case folding, in fewer steps: found holds no NUL
// byte, so the requested name's NUL differs from every byte of it and
// needs no test of its own.
inline bool NameMatchesExactly(const char* found, int32_t length, const char* requested) {
    for (int32_t i = 0; i < length; ++i) {
        if (found[i] != requested[i]) return false;
    }
    return EndsRequestedName(requested[length]);
}

// NameMatches for the word that starts at text[pos] and runs to the first
// byte of the classes stop (which include the NUL); the word must not be
// empty. Compares in place without finding the word's end first.
inline bool WordMatches(const char* text, int32_t pos, uint16_t stop, const char* requested, bool ignoreCase) {
    for (int32_t i = 0;; ++i) {
        const char c = text[pos + i];
        if (i > 0 && xmlclass::Is(c, stop)) return EndsRequestedName(requested[i]);
        if (requested[i] == '\0' || !SameNameByte(c, requested[i], ignoreCase)) return false;
    }
}

}  // namespace pbxlink

#endif
