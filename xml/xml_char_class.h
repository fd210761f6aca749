// xml_char_class.h: the byte classes the XML reader scans by.
//
// Internal to the reader. Every packet is Windows-1250 text, one byte per
// character, so each class is a set of bytes held in one 256-entry table;
// a scan loop tests one table entry per byte. The terminating NUL belongs
// to every stop class, so a loop that runs until a stop byte can never
// pass the end of the text.
#ifndef PBXLINK_XML_XML_CHAR_CLASS_H
#define PBXLINK_XML_XML_CHAR_CLASS_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace pbxlink::xmlclass {

enum : uint16_t {
    kSpace = 1,            // space, tab, LF, CR
    kNameEnd = 2,          // end of a tag name: white space, "/", ">", NUL
    kNameStart = 4,        // first byte of an element name
    kEmptyTest = 8,        // may stand before "/>": white space and quotes
    kTagStop = 16,         // inside a tag: NUL, ">", "<", quotes
    kTextStop = 32,        // inside character data: NUL, "<", ">"
    kWordStop = 64,        // ends an element-name word
    kAttrNameStop = 128,   // ends an unquoted attribute word in name position
    kAttrValueStop = 256,  // ends an unquoted attribute value
    kLongStop = 512,       // inside comments, CDATA, instructions: NUL, ">"
    kSingleQuoted = 1024,  // ends a value in single quotes: NUL, "'"
    kDoubleQuoted = 2048,  // ends a value in double quotes: NUL, '"'
    // The plain start tag (xml_start_tag.h): bytes that end a plain part.
    kPlainNameStop = 4096,    // element name: NUL, white space, / > = ? " ' < \ !
    kPlainAttrStop = 8192,    // attribute name: NUL, white space, = > / ? " '
    kPlainValueStop = 16384,  // unquoted value: NUL, white space, > " '
    kAmpersand = 32768,       // "&", which may start a reference
};

constexpr std::array<uint16_t, 256> BuildTable() {
    std::array<uint16_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        uint16_t bits = 0;
        const bool space = b == ' ' || b == '\t' || b == '\n' || b == '\r';
        if (space) bits |= kSpace | kNameEnd | kEmptyTest | kWordStop | kAttrNameStop | kAttrValueStop;
        if (b == 0) {
            bits |= kNameEnd | kTagStop | kTextStop | kWordStop | kAttrNameStop | kAttrValueStop | kLongStop |
                    kSingleQuoted | kDoubleQuoted;
        }
        if (b == '\'') bits |= kSingleQuoted;
        if (b == '"') bits |= kDoubleQuoted;
        if (b == '/' || b == '>') bits |= kNameEnd;
        if (b == ':' || (b >= 'A' && b <= 'Z') || b == '_' || b > 0x60) bits |= kNameStart;
        if (b == '\'' || b == '"') bits |= kEmptyTest | kTagStop;
        if (b == '>' || b == '<') bits |= kTagStop | kTextStop;
        if (b == '>') bits |= kLongStop | kAttrValueStop;
        if (b == '<' || b == '>' || b == '=' || b == '\\' || b == '/' || b == '?' || b == '!') bits |= kWordStop;
        if (b == '=' || b == '>' || b == '/' || b == '?') bits |= kAttrNameStop;
        const bool quote = b == '"' || b == '\'';
        if (b == 0 || space || quote || b == '/' || b == '>' || b == '=' || b == '?' || b == '<' || b == '\\' ||
            b == '!') {
            bits |= kPlainNameStop;
        }
        if (b == 0 || space || quote || b == '=' || b == '>' || b == '/' || b == '?') bits |= kPlainAttrStop;
        if (b == 0 || space || quote || b == '>') bits |= kPlainValueStop;
        if (b == '&') bits |= kAmpersand;
        t[static_cast<size_t>(b)] = bits;
    }
    return t;
}

inline constexpr std::array<uint16_t, 256> kTable = BuildTable();

inline bool Is(char c, uint16_t classes) { return (kTable[static_cast<unsigned char>(c)] & classes) != 0; }

// The offset of the first byte at or after pos in one of the classes stop,
// which must include the NUL. Taking the offset by value keeps the loop in
// registers: the text's bytes could otherwise alias the caller's state.
// Unrolled by four; each byte is tested before the next is read, so the
// scan never reads past a stop byte.
inline int32_t SkipUntil(const char* text, int32_t pos, uint16_t stop) {
    for (;;) {
        if (Is(text[pos], stop)) return pos;
        if (Is(text[pos + 1], stop)) return pos + 1;
        if (Is(text[pos + 2], stop)) return pos + 2;
        if (Is(text[pos + 3], stop)) return pos + 3;
        pos += 4;
    }
}

inline int32_t SkipSpaces(const char* text, int32_t pos) {
    while (Is(text[pos], kSpace)) ++pos;
    return pos;
}

}  // namespace pbxlink::xmlclass

#endif
