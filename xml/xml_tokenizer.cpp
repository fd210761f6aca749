// xml_tokenizer.cpp: the tokenizer's one-pass state machine.
//
// A token is scanned byte by byte from the cursor with a small state: the
// kind so far (-1 while undetermined), mode bits for the first bytes of a
// tag, white-space runs, DOCTYPEs and quotes, the delimiter that will close
// the token, and the start of a tag name being read. The only look-back is
// at the two bytes before a ">" that may close "?>", "-->" or "]]>", and at
// the two bytes before a start tag's ">" for the empty-element test. Every
// loop stops at the terminating NUL, so no input makes the scan leave the
// text.
#include "xml/xml_tokenizer.h"
#include "xml/xml_tokenizer_steps.h"

#include <cstring>

#include "xml/xml_char_class.h"
#include "xml/xml_message.h"

namespace pbxlink {
namespace {

using xmlclass::Is;
using xmlclass::SkipUntil;

constexpr int32_t kUndetermined = -1;

enum : uint32_t {
    kAfterLt = 1,           // just after "<"
    kAfterBang = 2,         // just after "<!"
    kAfterBangDash = 4,     // just after "<!-"
    kAfterBangBracket = 8,  // just after "<!["
    kSpaceRun = 16,
    kDoctype = 32,
    kSingleQuote = 64,
    kDoubleQuote = 128,
};
constexpr uint32_t kQuotes = kSingleQuote | kDoubleQuote;

struct Scan {
    const char* text;
    Token& token;
    int32_t pos;
    int32_t kind = kUndetermined;
    uint32_t modes = 0;
    const char* delimiter = nullptr;
    int32_t delimiterLength = 0;  // 0: no delimiter
    int32_t nameStart = -1;       // -1: no name being read
    int32_t nameEnd = -1;         // offset of the byte that ended the last name
};

enum class Step { Continue, EndBefore, EndAfter };

void SetDelimiter(Scan& s, const char* delimiter) {
    s.delimiter = delimiter;
    s.delimiterLength = static_cast<int32_t>(std::strlen(delimiter));
}

void SetError(Scan& s, const char* noun) {
    s.kind = TokenError;
    SetDelimiter(s, ">");
    std::string& message = s.token.Text;
    message.assign("Incorrect ");
    message += noun;
    message += " at offset ";
    AppendDecimal(message, s.token.Start);
}

// The name being read ends before the byte at s.pos.
void EndName(Scan& s, TextCursor& cursor) {
    if (s.kind == TokenEndTag) {
        cursor.WordStart = s.nameStart;
        cursor.WordEnd = s.pos - 1;
    } else {
        s.token.Text.assign(s.text + s.nameStart, static_cast<size_t>(s.pos - s.nameStart));
    }
    s.nameStart = -1;
    s.nameEnd = s.pos;
}

// A start tag closing at s.pos is an empty-element tag when the byte before
// ">" is "/" and the one before that is absent or white space or a quote;
// only bytes after the tag name count.
bool IsEmptyElementClose(const Scan& s) {
    const int32_t last = s.pos - 1;
    if (last < s.nameEnd || s.text[last] != '/') return false;
    const int32_t before = last - 1;
    return before < s.nameEnd || Is(s.text[before], xmlclass::kEmptyTest);
}

// A ">" at s.pos closes a two- or three-byte delimiter when the bytes just
// before it equal the delimiter's leading bytes.
bool ClosesLongDelimiter(const Scan& s) {
    const int32_t lead = s.delimiterLength - 1;
    if (s.pos <= s.delimiterLength) return false;
    return std::memcmp(s.text + s.pos - lead, s.delimiter, static_cast<size_t>(lead)) == 0;
}

// Moves over bytes that cannot change the state of the current token.
void SkipContent(Scan& s) {
    uint16_t stop;
    if (s.delimiterLength == 0 || s.nameStart >= 0) return;
    if (s.delimiterLength > 1) {
        stop = xmlclass::kLongStop;
    } else if (s.kind == TokenText) {
        stop = xmlclass::kTextStop;
    } else {
        stop = xmlclass::kTagStop;
    }
    s.pos = SkipUntil(s.text, s.pos, stop);
}

// Step 3: a closing delimiter is set.
Step WithDelimiter(Scan& s, char c) {
    if (c == '>' && (s.modes & kQuotes) == 0) {
        bool closed;
        if (s.delimiterLength == 1) {
            closed = true;
            if (s.kind == TokenStartTag && IsEmptyElementClose(s)) s.token.TokenFlags |= TokenEmptyElement;
        } else {
            closed = ClosesLongDelimiter(s);
        }
        if (closed) {
            s.delimiterLength = 0;
            if ((s.modes & kDoctype) == 0) return Step::EndAfter;
        }
        ++s.pos;
        return Step::Continue;
    }
    if (c == '<' && (s.kind == TokenText || s.kind == TokenError)) return Step::EndBefore;
    if (s.kind == TokenStartTag || s.kind == TokenDeclaration || s.kind == TokenError) {
        if (c == '"' && (s.modes & kSingleQuote) == 0) {
            s.modes ^= kDoubleQuote;
        } else if (c == '\'' && (s.modes & kDoubleQuote) == 0) {
            s.modes ^= kSingleQuote;
        }
    }
    ++s.pos;
    SkipContent(s);
    return Step::Continue;
}

void AfterLt(Scan& s, char c) {
    s.modes &= ~kAfterLt;
    if (Is(c, xmlclass::kNameStart)) {
        s.kind = TokenStartTag;
        SetDelimiter(s, ">");
        s.nameStart = s.pos;
    } else if (c == '/') {
        s.kind = TokenEndTag;
        SetDelimiter(s, ">");
        s.nameStart = s.pos + 1;
    } else if (c == '!') {
        s.modes |= kAfterBang;
    } else if (c == '?') {
        s.kind = TokenProcessing;
        SetDelimiter(s, "?>");
        s.nameStart = s.pos + 1;
    } else {
        SetError(s, "tag name character");
    }
}

void AfterBang(Scan& s, char c) {
    s.modes &= ~kAfterBang;
    const bool inDoctype = (s.modes & kDoctype) != 0;
    if (c == '-') {
        s.modes |= kAfterBangDash;
    } else if (c == '[' && !inDoctype) {
        s.modes |= kAfterBangBracket;
    } else if (c == 'D' && !inDoctype) {
        s.modes |= kDoctype;
    } else if (c == 'E' || c == 'A' || c == 'N') {
        s.kind = TokenDeclaration;
        SetDelimiter(s, ">");
    } else {
        SetError(s, "! tag");
    }
}

void AfterBangDash(Scan& s, char c) {
    s.modes &= ~kAfterBangDash;
    if (c == '-') {
        s.kind = TokenComment;
        SetDelimiter(s, "-->");
    } else {
        SetError(s, "comment tag");
    }
}

void AfterBangBracket(Scan& s, char c) {
    s.modes &= ~kAfterBangBracket;
    if (c == 'C') {
        s.kind = TokenCData;
        SetDelimiter(s, "]]>");
    } else {
        SetError(s, "tag");
    }
}

void StartText(Scan& s) {
    s.kind = TokenText;
    SetDelimiter(s, "<");
}

// Step 4: no closing delimiter is set; the first matching situation applies.
Step WithoutDelimiter(Scan& s, char c) {
    const bool space = Is(c, xmlclass::kSpace);
    if (s.modes == 0) {
        if (c == '<') {
            s.modes = kAfterLt;
        } else if (space) {
            s.kind = TokenSpace;
            s.modes = kSpaceRun;
        } else {
            StartText(s);
        }
    } else if (s.modes & kSpaceRun) {
        if (c == '<') return Step::EndBefore;
        if (!space) {
            s.modes &= ~kSpaceRun;
            StartText(s);
        }
    } else if (s.modes & kAfterLt) {
        AfterLt(s, c);
    } else if (s.modes & kAfterBang) {
        AfterBang(s, c);
    } else if (s.modes & kAfterBangDash) {
        AfterBangDash(s, c);
    } else if (s.modes & kAfterBangBracket) {
        AfterBangBracket(s, c);
    } else if (s.modes & kDoctype) {
        if (c == '<') {
            s.modes |= kAfterLt;
        } else if (c == '>') {
            s.kind = TokenDeclaration;
            return Step::EndAfter;
        }
    }
    ++s.pos;
    if (s.modes == kSpaceRun) {
        s.pos = xmlclass::SkipSpaces(s.text, s.pos);
    } else {
        SkipContent(s);
    }
    return Step::Continue;
}

const char* UnterminatedNoun(const Scan& s) {
    if ((s.modes & kDoctype) || s.kind == TokenDeclaration) return "Doctype";
    switch (s.kind) {
        case TokenStartTag: return "Element tag";
        case TokenEndTag: return "Element end tag";
        case TokenCData: return "CDATA Section";
        case TokenProcessing: return "Processing instruction";
        case TokenComment: return "Comment";
        default: return "tag";
    }
}

void SetUnterminated(Token& token, const char* noun) {
    std::string& message = token.Text;
    message.assign(noun);
    message += " at offset ";
    AppendDecimal(message, token.Start);
    message += " unterminated";
}

// The text ended inside the token.
void EndOfText(Scan& s) {
    if (s.kind == TokenText || s.kind == TokenSpace) return;
    SetUnterminated(s.token, UnterminatedNoun(s));
    s.kind = TokenError;
}

void RunScan(Scan& s, TextCursor& cursor) {
    for (;;) {
        const char c = s.text[s.pos];
        if (c == '\0') {
            EndOfText(s);
            return;
        }
        if (s.nameStart >= 0) {
            if (!Is(c, xmlclass::kNameEnd)) {
                s.pos = SkipUntil(s.text, s.pos + 1, xmlclass::kNameEnd);
                continue;
            }
            EndName(s, cursor);
        }
        const Step step = s.delimiterLength > 0 ? WithDelimiter(s, c) : WithoutDelimiter(s, c);
        if (step == Step::EndAfter) {
            ++s.pos;
            return;
        }
        if (step == Step::EndBefore) return;
    }
}

// The dedicated scanners below give exactly the tokens of the stepwise
// machine for the tokens that begin outside a DOCTYPE with "<" and a name
// byte, with "</", with white space or with character data. In those
// tokens few bytes matter: in a start tag only quotes, the ">" outside them
// and the NUL; in an end tag the ">" and the NUL; in character data "<",
// ">" and the NUL. Each returns the offset after its token.

int32_t ScanStartTag(const char* text, int32_t start, Token& token, int32_t& kind) {
    const int32_t nameStart = start + 1;
    int32_t pos = SkipUntil(text, nameStart + 1, xmlclass::kNameEnd);
    kind = TokenError;
    if (text[pos] == '\0') {
        SetUnterminated(token, "Element tag");
        return pos;
    }
    token.Text.assign(text + nameStart, static_cast<size_t>(pos - nameStart));
    const int32_t nameEnd = pos;
    for (;;) {
        pos = SkipUntil(text, pos, xmlclass::kTagStop);
        const char c = text[pos];
        if (c == '>') break;
        if (c == '\0') {
            SetUnterminated(token, "Element tag");
            return pos;
        }
        if (c == '"' || c == '\'') {
            pos = SkipUntil(text, pos + 1, c == '"' ? xmlclass::kDoubleQuoted : xmlclass::kSingleQuoted);
            if (text[pos] == '\0') {
                SetUnterminated(token, "Element tag");
                return pos;
            }
        }
        ++pos;  // the closing quote, or a "<", which is content here
    }
    kind = TokenStartTag;
    const int32_t last = pos - 1;
    if (last >= nameEnd && text[last] == '/' && (last - 1 < nameEnd || Is(text[last - 1], xmlclass::kEmptyTest))) {
        token.TokenFlags |= TokenEmptyElement;
    }
    return pos + 1;
}

int32_t ScanEndTag(TextCursor& cursor, int32_t start, Token& token, int32_t& kind) {
    const char* text = cursor.Text;
    const int32_t nameStart = start + 2;
    int32_t pos = SkipUntil(text, nameStart, xmlclass::kNameEnd);
    kind = TokenError;
    if (text[pos] == '\0') {
        SetUnterminated(token, "Element end tag");
        return pos;
    }
    cursor.WordStart = nameStart;
    cursor.WordEnd = pos - 1;
    pos = SkipUntil(text, pos, xmlclass::kLongStop);
    if (text[pos] == '\0') {
        SetUnterminated(token, "Element end tag");
        return pos;
    }
    kind = TokenEndTag;
    return pos + 1;
}

// Character data from pos, whose first byte was taken as content.
int32_t ScanText(const char* text, int32_t pos, int32_t& kind) {
    kind = TokenText;
    pos = SkipUntil(text, pos + 1, xmlclass::kTextStop);
    return text[pos] == '>' ? pos + 1 : pos;
}

int32_t ScanSpace(const char* text, int32_t start, int32_t& kind) {
    const int32_t pos = xmlclass::SkipSpaces(text, start);
    const char c = text[pos];
    if (c == '\0' || c == '<') {
        kind = TokenSpace;
        return pos;
    }
    return ScanText(text, pos, kind);
}

}  // namespace

int32_t NextTokenStepwise(TextCursor& cursor, Token& token) {
    token.Start = cursor.Pos;
    token.TokenFlags = 0;
    if (cursor.Text[cursor.Pos] == '\0') {
        token.Kind = 0;
        token.Length = 0;
        return TokenEnd;
    }
    Scan s{cursor.Text, token, cursor.Pos};
    RunScan(s, cursor);
    token.Kind = s.kind;
    token.Length = s.pos - token.Start;
    cursor.Pos = s.pos;
    return s.kind;
}

int32_t NextToken(TextCursor& cursor, Token& token) {
    const char* text = cursor.Text;
    const int32_t start = cursor.Pos;
    const char c = text[start];
    int32_t kind;
    int32_t end;
    if (c == '<') {
        const char next = text[start + 1];
        if (Is(next, xmlclass::kNameStart)) {
            token.TokenFlags = 0;
            token.Start = start;
            end = ScanStartTag(text, start, token, kind);
        } else if (next == '/') {
            token.TokenFlags = 0;
            token.Start = start;
            end = ScanEndTag(cursor, start, token, kind);
        } else {
            return NextTokenStepwise(cursor, token);
        }
    } else if (c == '\0') {
        return NextTokenStepwise(cursor, token);
    } else {
        token.TokenFlags = 0;
        token.Start = start;
        end = Is(c, xmlclass::kSpace) ? ScanSpace(text, start, kind) : ScanText(text, start, kind);
    }
    token.Kind = kind;
    token.Length = end - start;
    cursor.Pos = end;
    return kind;
}

}  // namespace pbxlink
