// xml_start_tag.cpp: the one-pass reading of a plain start tag.
//
// Each step checks the byte that decides it against a class that holds
// the NUL, so no step leaves the text; any byte the plain form does not
// allow makes the whole tag not plain, and what was appended is dropped.
#include "xml/xml_start_tag.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "xml/xml_char_class.h"

namespace pbxlink {
namespace {

using xmlclass::Is;
using xmlclass::SkipSpaces;
using xmlclass::SkipUntil;

void MakeRoom(XmlDocument& doc) { doc.Attributes.Reserve(doc.Attributes.Room + 1, doc.AttributeCount); }

inline void Append(XmlDocument& doc, int32_t nameStart, int32_t nameEnd, int32_t valueStart, uint32_t valueLength) {
    if (doc.AttributeCount == doc.Attributes.Room) MakeRoom(doc);
    doc.Attributes.Data[doc.AttributeCount++] = KeptAttribute{nameStart, nameEnd - nameStart, valueStart, valueLength};
}

// The offset of the first byte at or after pos that is quote, "&" or the
// NUL: SkipUntil over the quoted value's stop classes. Where SSE2 is at
// hand, 16 bytes are tested at once while all of them lie before limit,
// the offset of the text's NUL, so no byte past the text is read.
inline int32_t QuotedValueStop(const char* text, int32_t limit, int32_t pos, char quote, uint16_t stop) {
#if defined(__SSE2__)
    const __m128i quotes = _mm_set1_epi8(quote);
    const __m128i ampersands = _mm_set1_epi8('&');
    const __m128i nuls = _mm_setzero_si128();
    while (pos <= limit - 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, ampersands)),
                         _mm_cmpeq_epi8(bytes, nuls));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return pos + __builtin_ctz(static_cast<unsigned>(mask));
        pos += 16;
    }
#else
    static_cast<void>(limit);
    static_cast<void>(quote);
#endif
    return SkipUntil(text, pos, stop | xmlclass::kAmpersand);
}

// Reads the attributes from pos up to the tag's end; the offset of the
// closing ">" (after "/" when the tag ends with "/>"), or -1 when the tag
// is not plain. The common case, one space before a name and none around
// "=", costs one class test per byte and a few tests per attribute.
int32_t ReadAttributes(XmlDocument& doc, const char* text, int32_t limit, int32_t pos) {
    for (;;) {
        char c = text[pos];
        if (Is(c, xmlclass::kSpace)) {
            pos = SkipSpaces(text, pos + 1);
            c = text[pos];
        }
        if (Is(c, xmlclass::kPlainAttrStop)) {
            if (c == '>') return pos;
            if (c == '/' && text[pos + 1] == '>') return pos + 1;
            return -1;  // "=", "?", a quote, NUL, or "/" without ">"
        }
        const int32_t nameStart = pos;
        const int32_t nameEnd = SkipUntil(text, pos + 1, xmlclass::kPlainAttrStop);
        pos = nameEnd;
        c = text[pos];
        if (c != '=') {
            if (Is(c, xmlclass::kSpace)) {
                pos = SkipSpaces(text, pos + 1);
                c = text[pos];
            }
            if (c != '=') {
                // No value: the name stands for it (a quote next is
                // refused at the top of the loop).
                Append(doc, nameStart, nameEnd, nameStart, static_cast<uint32_t>(nameEnd - nameStart));
                continue;
            }
        }
        c = text[++pos];
        if (Is(c, xmlclass::kSpace)) {
            pos = SkipSpaces(text, pos + 1);
            c = text[pos];
        }
        if (c == '"' || c == '\'') {
            const uint16_t close = c == '"' ? xmlclass::kDoubleQuoted : xmlclass::kSingleQuoted;
            const int32_t valueStart = pos + 1;
            int32_t end = QuotedValueStop(text, limit, valueStart, c, close);
            uint32_t ampersand = 0;
            if (text[end] == '&') {
                ampersand = kValueHasAmpersand;
                end = SkipUntil(text, end + 1, close);
            }
            if (text[end] == '\0') return -1;
            Append(doc, nameStart, nameEnd, valueStart, static_cast<uint32_t>(end - valueStart) | ampersand);
            pos = end + 1;
            continue;
        }
        // ">" right after "=" is the value of the word walk, which then
        // reads on past the tag; a quote or NUL ends the plain form too.
        if (Is(c, xmlclass::kPlainValueStop)) return -1;
        const int32_t valueEnd = SkipUntil(text, pos + 1, xmlclass::kPlainValueStop);
        c = text[valueEnd];
        if (c == '"' || c == '\'') return -1;
        Append(doc, nameStart, nameEnd, pos, static_cast<uint32_t>(valueEnd - pos) | kValueHasAmpersand);
        pos = valueEnd;
    }
}

}  // namespace

PlainTag ScanPlainStartTag(XmlDocument& doc, const char* text, int32_t limit, int32_t start, Token& token) {
    const uint32_t firstAttribute = doc.AttributeCount;
    const int32_t nameStart = start + 1;
    const int32_t nameEnd = SkipUntil(text, nameStart + 1, xmlclass::kPlainNameStop);
    const char c = text[nameEnd];
    const int32_t close =
        c == '>' || c == '/' || Is(c, xmlclass::kSpace) ? ReadAttributes(doc, text, limit, nameEnd) : -1;
    if (close < 0) {
        doc.AttributeCount = firstAttribute;
        return PlainTag{-1, 0};
    }
    token.Kind = TokenStartTag;
    token.Start = start;
    token.Length = close + 1 - start;
    token.TokenFlags = 0;
    const int32_t last = close - 1;
    if (last >= nameEnd && text[last] == '/' && (last - 1 < nameEnd || Is(text[last - 1], xmlclass::kEmptyTest))) {
        token.TokenFlags = TokenEmptyElement;
    } else {
        token.Text.assign(text + nameStart, static_cast<size_t>(nameEnd - nameStart));
    }
    return PlainTag{close + 1, static_cast<uint32_t>(nameEnd - nameStart)};
}

}  // namespace pbxlink
