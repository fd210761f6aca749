// xml_tokenizer.h: cutting a packet text into XML tokens, one per call.
//
// NextToken knows start tags, end tags, empty-element tags, character data,
// white-space runs, comments, CDATA sections, processing instructions,
// DOCTYPE and other declarations. A malformed or unterminated tag comes
// back as a TokenError token that carries a ready-made message; the
// tokenizer never stops, so the caller decides what an error means.
// Entities are not decoded and attributes are not read beyond tracking
// quotes.
//
// Text is stepped one byte at a time: the system reads only Windows-1250,
// where every byte is one character. Double-byte code pages are not
// supported.
#ifndef PBXLINK_XML_XML_TOKENIZER_H
#define PBXLINK_XML_XML_TOKENIZER_H

#include <cstdint>
#include <string>

namespace pbxlink {

// Token kinds: distinct values, compared one at a time. They are not a set
// of bits (TokenEndTag is 0) and are never combined or masked.
constexpr int32_t TokenEndTag = 0;
constexpr int32_t TokenStartTag = 1;  // also an empty-element tag
constexpr int32_t TokenText = 2;      // character data
constexpr int32_t TokenSpace = 4;     // only space, tab, LF, CR
constexpr int32_t TokenCData = 8;
constexpr int32_t TokenProcessing = 16;
constexpr int32_t TokenComment = 32;
constexpr int32_t TokenDeclaration = 64;  // DOCTYPE, <!E..., <!A..., <!N...
constexpr int32_t TokenError = -1;        // malformed or unterminated tag
constexpr int32_t TokenEnd = -2;          // the cursor stood on the NUL

// Token flag: a start tag closed with "/" and ">".
constexpr uint32_t TokenEmptyElement = 0x10000;

// The scanning state; offsets count bytes from Text[0].
struct TextCursor {
    int32_t WordStart = 0;  // first byte of the last name found
    int32_t WordEnd = -1;   // last byte of that name
    int32_t Pos = 0;        // where the next token starts
    const char* Text = "";  // the whole text, NUL-terminated
    uint32_t Options = 0;   // the document's option bits
};

struct Token {
    int32_t Kind = 0;
    int32_t Start = 0;        // offset of the first byte
    int32_t Length = 0;       // bytes in the token
    uint32_t TokenFlags = 0;  // TokenEmptyElement
    // Start tag and processing instruction: the name. Error: the message.
    // Other kinds leave it as it was.
    std::string Text;
};

// Reads the token at cursor.Pos into token and returns its kind; Pos moves
// just past the token. An end tag leaves its name's first and last offsets
// in cursor.WordStart and cursor.WordEnd. At the NUL the result is
// TokenEnd, the cursor stays and token.Kind and token.Length are 0 (callers
// loop on the returned kind, not on token.Kind). Every other token is at
// least one byte long, so a loop until TokenEnd terminates.
int32_t NextToken(TextCursor& cursor, Token& token);

}  // namespace pbxlink

#endif
