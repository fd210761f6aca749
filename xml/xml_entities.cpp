// xml_entities.cpp: one left-to-right pass over a value, decoding each
// reference once.
//
// A character reference's digits are read the way strtol reads them
// (leading white space, a sign, "0x" in base 16, the longest valid prefix,
// saturation at the 32-bit limits of the platform's long), but by a reader
// of our own that never looks past the ";". The low 16 bits of the value
// are converted as the platform's default locale converts a wide
// character: 1 to 255 become that byte, anything else cannot be converted,
// and 0 counts as a failure so that no value ever holds a NUL byte. Every
// read is bounded by the given length.
#include "xml/xml_entities.h"

#include <cstdint>
#include <cstring>

namespace pbxlink {
namespace {

// The ";" of a character reference lies at most this many bytes after the
// start of its digits part.
constexpr int32_t kDigitsReach = 7;

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Reads text[0, length) as strtol does in base 10 or 16, saturating at the
// 32-bit limits.
int32_t ReadNumber(const char* text, int32_t length, int base) {
    int32_t i = 0;
    while (i < length && IsCSpace(text[i])) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (base == 16 && i + 2 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        DigitValue(text[i + 2]) < 16) {
        i += 2;
    }
    constexpr int64_t kLimit = int64_t{1} << 31;
    int64_t value = 0;
    for (; i < length && DigitValue(text[i]) < base; ++i) {
        value = value * base + DigitValue(text[i]);
        if (value > kLimit) value = kLimit + 1;
    }
    if (negative) {
        value = -value;
        return value < -kLimit ? INT32_MIN : static_cast<int32_t>(value);
    }
    return value >= kLimit ? INT32_MAX : static_cast<int32_t>(value);
}

// A character reference at text[at] ("&#"): on success appends its byte
// and returns the offset after the ";", else returns -1.
int32_t DecodeCharacterReference(const char* text, int32_t length, int32_t at, std::string& out) {
    int32_t digits = at + 2;
    int base = 10;
    if (digits < length && text[digits] == 'x') {
        base = 16;
        ++digits;
    }
    int32_t semicolon = -1;
    for (int32_t i = digits; i < length && i <= digits + kDigitsReach; ++i) {
        if (text[i] == ';') {
            semicolon = i;
            break;
        }
    }
    if (semicolon < 0) return -1;
    const int32_t value = ReadNumber(text + digits, semicolon - digits, base);
    const uint32_t wide = static_cast<uint32_t>(value) & 0xFFFF;
    if (wide == 0 || wide > 0xFF) return -1;
    out.push_back(static_cast<char>(wide));
    return semicolon + 1;
}

struct NamedEntity {
    const char* name;  // with its ";"
    char byte;
};

constexpr NamedEntity kNamedEntities[] = {
    {"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'},
};

// A named reference at text[at] ("&"): on success appends its character
// and returns the offset after the ";", else returns -1.
int32_t DecodeNamedReference(const char* text, int32_t length, int32_t at, std::string& out) {
    const int32_t name = at + 1;
    for (const NamedEntity& entity : kNamedEntities) {
        const auto size = static_cast<int32_t>(std::strlen(entity.name));
        if (size <= length - name && std::memcmp(text + name, entity.name, static_cast<size_t>(size)) == 0) {
            out.push_back(entity.byte);
            return name + size;
        }
    }
    return -1;
}

}  // namespace

std::string DecodeEntities(const char* text, int32_t length) {
    std::string out;
    if (text == nullptr) return out;
    if (length < 0) {
        const size_t size = std::strlen(text);
        length = size > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
    }
    const void* firstAmp = std::memchr(text, '&', static_cast<size_t>(length));
    if (firstAmp == nullptr) {
        out.assign(text, static_cast<size_t>(length));
        return out;
    }
    out.reserve(static_cast<size_t>(length));
    int32_t i = 0;
    while (i < length) {
        const char* amp = static_cast<const char*>(std::memchr(text + i, '&', static_cast<size_t>(length - i)));
        const int32_t plain = amp == nullptr ? length : static_cast<int32_t>(amp - text);
        out.append(text + i, static_cast<size_t>(plain - i));
        i = plain;
        if (i >= length) break;
        int32_t next;
        if (i + 1 < length && text[i + 1] == '#') {
            next = DecodeCharacterReference(text, length, i, out);
        } else {
            next = DecodeNamedReference(text, length, i, out);
        }
        if (next < 0) {
            out.push_back('&');
            next = i + 1;
        }
        i = next;
    }
    return out;
}

}  // namespace pbxlink
