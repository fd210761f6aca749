// Tests of the XML tokenizer: every token kind, the delimiter and quote
// rules, the empty-element test, the error and "unterminated" messages, and
// the end of the text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "xml/xml_tokenizer.h"
#include "xml/xml_tokenizer_steps.h"

namespace pbxlink {
namespace {

// Feeds short XML texts to NextToken and compares the tokens that come back with hand-written
// lists. Tokenize moves one cursor from offset 0 to TokenEnd and turns each Token into a Tok,
// which compares field by field and can print itself when a check fails. The parameter tables
// share a single test body. The tests after them work on the cursor and token directly, to check
// what a Tok does not hold: the word bounds of an end tag, the fields left at the NUL and the
// reuse of name storage. The last test runs NextToken beside NextTokenStepwise on random texts.
struct Tok {
    int32_t kind;
    int32_t start;
    int32_t length;
    bool empty;
    std::string text;  // name or message; ignored when "*"

    // Text takes part in the comparison, so an expected "*" means that the tokenizer must have
    // left the marker set by Tokenize in place.
    bool operator==(const Tok&) const = default;
};

// gtest finds this operator and prints a failed comparison as fields, in the same order as the
// braces in the tables below.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{" << t.kind << ", " << t.start << ", " << t.length << ", " << t.empty << ", \"" << t.text << "\"}";
}

// Tokenizes a copy of text held in a buffer of its exact size, so that a
// read past the NUL is caught by the address sanitizer.
std::vector<Tok> Tokenize(const std::string& text) {
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    // The extra byte copies the NUL along. The cursor is given no length, so the NUL is what ends
    // the text.
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    TextCursor cursor{0, -1, 0, buffer.get(), 0};
    Token token;
    std::vector<Tok> out;
    // The bound turns a tokenizer that stops advancing into a failed comparison instead of a test
    // that hangs.
    for (int guard = 0; guard < 10000; ++guard) {
        token.Text.assign(1, '*');  // a marker the tokenizer must overwrite
        const int32_t kind = NextToken(cursor, token);
        // TokenEnd is not stored, so an expected list stops at the last real token.
        if (kind == TokenEnd) break;
        EXPECT_EQ(token.Kind, kind);
        // The cursor must stand directly behind the token, so the next one starts there: in "x<a"
        // the text covers offset 0 and the tag starts at 1.
        EXPECT_EQ(cursor.Pos, token.Start + token.Length);
        // Only the empty-element bit of the flags reaches the tables; the random comparison at the
        // end checks the whole flag word.
        out.push_back(Tok{kind, token.Start, token.Length, (token.TokenFlags & TokenEmptyElement) != 0, token.Text});
    }
    return out;
}

// One text with the complete list of its tokens in order; a missing or surplus token fails the
// case as much as a wrong one.
struct TokenCase {
    const char* text;
    std::vector<Tok> tokens;
};

// Makes gtest show a parameter as its text instead of a dump of the struct's bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class TokenizerCases : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizerCases, YieldsTheseTokens) {
    const TokenCase& c = GetParam();
    std::vector<Tok> got = Tokenize(c.text);
    // Kinds that do not set Text leave it as it was ("*").
    EXPECT_EQ(got, c.tokens) << "text: " << c.text;
}

// The expected text for kinds that do not write Text. It must equal the marker that Tokenize
// assigns before each call.
const char* const kStar = "*";

// Lengths include the delimiters, so "<a>" has length 3. Blanks form a token of their own only if
// nothing but "<" or the end follows: "  x " is one text of length 4. A ">" in text ends the
// token, which splits "a>b" into lengths 2 and 1.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TokenizerCases,
    ::testing::Values(TokenCase{"<a>", {{TokenStartTag, 0, 3, false, "a"}}},
                      TokenCase{"</a>", {{TokenEndTag, 0, 4, false, kStar}}},
                      TokenCase{"abc", {{TokenText, 0, 3, false, kStar}}},
                      TokenCase{" \t\r\n<a>", {{TokenSpace, 0, 4, false, kStar}, {TokenStartTag, 4, 3, false, "a"}}},
                      TokenCase{"  x <a>", {{TokenText, 0, 4, false, kStar}, {TokenStartTag, 4, 3, false, "a"}}},
                      TokenCase{"a>b", {{TokenText, 0, 2, false, kStar}, {TokenText, 2, 1, false, kStar}}},
                      TokenCase{"<![Cabc]]>", {{TokenCData, 0, 10, false, kStar}}},
                      TokenCase{"<![CDATA[<a>]]>x",
                                {{TokenCData, 0, 15, false, kStar}, {TokenText, 15, 1, false, kStar}}},
                      TokenCase{"<?xml version='1.0'?>", {{TokenProcessing, 0, 21, false, "xml"}}},
                      TokenCase{"<?" "?>", {{TokenProcessing, 0, 4, false, "?"}}},
                      TokenCase{"x<?>", {{TokenText, 0, 1, false, kStar}, {TokenProcessing, 1, 3, false, ""}}},
                      TokenCase{"<!-- c -->", {{TokenComment, 0, 10, false, kStar}}},
                      TokenCase{"<!-->", {{TokenComment, 0, 5, false, kStar}}},
                      TokenCase{"<!-- a > b -->", {{TokenComment, 0, 14, false, kStar}}},
                      TokenCase{"<!ELEMENT d ANY>", {{TokenDeclaration, 0, 16, false, kStar}}},
                      TokenCase{"<!ATTLIST d x CDATA '>'>", {{TokenDeclaration, 0, 24, false, kStar}}},
                      TokenCase{"<!NOTATION n>", {{TokenDeclaration, 0, 13, false, kStar}}},
                      TokenCase{"<!Dx>", {{TokenDeclaration, 0, 5, false, kStar}}},
                      TokenCase{"<!DOCTYPE d [<!ELEMENT d ANY>]>", {{TokenDeclaration, 0, 31, false, kStar}}},
                      // A nested instruction's name is copied into the token like any other.
                      TokenCase{"<!DOCTYPE d [<!-- > --><?p x?>]><a/>",
                                {{TokenDeclaration, 0, 32, false, "p"}, {TokenStartTag, 32, 4, true, "a"}}},
                      TokenCase{"<a<b>", {{TokenStartTag, 0, 5, false, "a<b"}}},
                      TokenCase{"<Msg Command='X'>", {{TokenStartTag, 0, 17, false, "Msg"}}},
                      TokenCase{"<a b='<'>", {{TokenStartTag, 0, 9, false, "a"}}}));

// The flag needs a "/" directly before the closing ">". "<a/ >" fails for the blank between them,
// and in "<a x=1/>" the "/" follows an unquoted value and does not count.
INSTANTIATE_TEST_SUITE_P(EmptyElementTest, TokenizerCases,
                         ::testing::Values(TokenCase{"<a/>", {{TokenStartTag, 0, 4, true, "a"}}},
                                           TokenCase{"<a />", {{TokenStartTag, 0, 5, true, "a"}}},
                                           TokenCase{"<a x='1'/>", {{TokenStartTag, 0, 10, true, "a"}}},
                                           TokenCase{"<a x=\"1\"/>", {{TokenStartTag, 0, 10, true, "a"}}},
                                           TokenCase{"<a x=1/>", {{TokenStartTag, 0, 8, false, "a"}}},
                                           TokenCase{"<a/ >", {{TokenStartTag, 0, 5, false, "a"}}},
                                           TokenCase{"<a x='/'>", {{TokenStartTag, 0, 9, false, "a"}}}));

// A ">" between quotes does not close the tag, and the other quote character is plain text there:
// in the first case the ">" at offset 6 is skipped and the one at 8 ends the token, which gives
// length 9.
INSTANTIATE_TEST_SUITE_P(
    Quotes, TokenizerCases,
    ::testing::Values(TokenCase{"<a x='>'>", {{TokenStartTag, 0, 9, false, "a"}}},
                      TokenCase{"<a x=\"'>\">", {{TokenStartTag, 0, 10, false, "a"}}},
                      TokenCase{"<a x='\">'>", {{TokenStartTag, 0, 10, false, "a"}}},
                      // An error token tracks quotes too.
                      TokenCase{"<1 '>'>", {{TokenError, 0, 7, false, "Incorrect tag name character at offset 0"}}}));

// Malformed markup gives an error token and the tokenizer goes on behind it. The offset in the
// message is that of the "<", not of the offending byte: "x< a>" reports 1 although the blank
// stands at 2.
INSTANTIATE_TEST_SUITE_P(
    Errors, TokenizerCases,
    ::testing::Values(
        TokenCase{"<1a>", {{TokenError, 0, 4, false, "Incorrect tag name character at offset 0"}}},
        TokenCase{
            "x< a>",
            {{TokenText, 0, 1, false, kStar}, {TokenError, 1, 4, false, "Incorrect tag name character at offset 1"}}},
        TokenCase{"<!x>", {{TokenError, 0, 4, false, "Incorrect ! tag at offset 0"}}},
        TokenCase{"<!-x>", {{TokenError, 0, 5, false, "Incorrect comment tag at offset 0"}}},
        TokenCase{"<![x>", {{TokenError, 0, 5, false, "Incorrect tag at offset 0"}}},
        // An error token ends before the next "<".
        TokenCase{
            "<1 <a>",
            {{TokenError, 0, 3, false, "Incorrect tag name character at offset 0"}, {TokenStartTag, 3, 3, false, "a"}}},
        // Inside a DOCTYPE a malformed nested declaration is not reported.
        TokenCase{"<!DOCTYPE d [<!x>]>", {{TokenDeclaration, 0, 19, false, "Incorrect ! tag at offset 0"}}},
        TokenCase{"<!DOCTYPE d [<!DOCTYPE>]>", {{TokenDeclaration, 0, 25, false, "Incorrect ! tag at offset 0"}}}));

// When the text runs out inside a token, the error covers everything from its "<" to the NUL. The
// message names the construct once the bytes read have settled it; after "<" or "<!" it can only
// say "tag".
INSTANTIATE_TEST_SUITE_P(
    Unterminated, TokenizerCases,
    ::testing::Values(
        TokenCase{"x<a",
                  {{TokenText, 0, 1, false, kStar}, {TokenError, 1, 2, false, "Element tag at offset 1 unterminated"}}},
        TokenCase{"<a x='>", {{TokenError, 0, 7, false, "Element tag at offset 0 unterminated"}}},
        TokenCase{"</a", {{TokenError, 0, 3, false, "Element end tag at offset 0 unterminated"}}},
        TokenCase{"<?>", {{TokenError, 0, 3, false, "Processing instruction at offset 0 unterminated"}}},
        TokenCase{"<?xml", {{TokenError, 0, 5, false, "Processing instruction at offset 0 unterminated"}}},
        TokenCase{"<!-- c", {{TokenError, 0, 6, false, "Comment at offset 0 unterminated"}}},
        TokenCase{"<![CDATA[ x ]]", {{TokenError, 0, 14, false, "CDATA Section at offset 0 unterminated"}}},
        TokenCase{"<!DOCTYPE d [", {{TokenError, 0, 13, false, "Doctype at offset 0 unterminated"}}},
        TokenCase{"<!DOCTYPE d [<!-- c", {{TokenError, 0, 19, false, "Doctype at offset 0 unterminated"}}},
        TokenCase{"<!ELEMENT d", {{TokenError, 0, 11, false, "Doctype at offset 0 unterminated"}}},
        TokenCase{"<", {{TokenError, 0, 1, false, "tag at offset 0 unterminated"}}},
        TokenCase{"ab<!", {{TokenText, 0, 2, false, kStar}, {TokenError, 2, 2, false, "tag at offset 2 unterminated"}}},
        // An error token's message is replaced.
        TokenCase{"<1", {{TokenError, 0, 2, false, "tag at offset 0 unterminated"}}},
        TokenCase{"<!-x", {{TokenError, 0, 4, false, "tag at offset 0 unterminated"}}}));

TEST(Tokenizer, EndTagLeavesItsNameInTheCursor) {
    const char* text = "<a></Data >";
    // The third field is the position, so the scan starts at the "</" and skips the start tag.
    TextCursor cursor{0, -1, 3, text, 0};
    Token token;
    token.Text = "kept";
    ASSERT_EQ(NextToken(cursor, token), TokenEndTag);
    EXPECT_EQ(cursor.WordStart, 5);
    // WordEnd is the offset of the last byte of the name, not one past it: "Data" covers 5 to 8,
    // and the blank at 9 is left out.
    EXPECT_EQ(cursor.WordEnd, 8);
    // An end tag does not copy its name into the token, so a caller has to take it from the text
    // through the word bounds.
    EXPECT_EQ(token.Text, "kept");
    EXPECT_EQ(token.Start, 3);
    EXPECT_EQ(token.Length, 8);
}

TEST(Tokenizer, EmptyEndTagNameIsAnEmptyWord) {
    TextCursor cursor{0, -1, 0, "</>", 0};
    Token token;
    ASSERT_EQ(NextToken(cursor, token), TokenEndTag);
    EXPECT_EQ(cursor.WordStart, 2);
    // With an inclusive end, an empty word ends one before its start: 1 - 2 + 1 gives length 0.
    EXPECT_EQ(cursor.WordEnd, 1);
}

TEST(Tokenizer, AtTheNulReturnsEndWithKindZeroAndDoesNotMove) {
    const char* text = "<a/>";
    TextCursor cursor{0, -1, 4, text, 0};
    Token token;
    // Stale values from an earlier token, which the call at the NUL has to clear.
    token.Kind = TokenStartTag;
    token.Length = 9;
    token.TokenFlags = TokenEmptyElement;
    // The second round shows that asking again at the end gives the same answer and does not step
    // past the NUL.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(NextToken(cursor, token), TokenEnd);
        EXPECT_EQ(token.Kind, 0);
        EXPECT_EQ(token.Length, 0);
        EXPECT_EQ(token.Start, 4);
        EXPECT_EQ(token.TokenFlags, 0u);
        EXPECT_EQ(cursor.Pos, 4);
    }
    TextCursor empty{0, -1, 0, "", 0};
    EXPECT_EQ(NextToken(empty, token), TokenEnd);
}

TEST(Tokenizer, NameStartBytesIncludeEveryByteAbove0x60) {
    // Starts at 1 because a NUL byte would end the text right after the "<".
    for (int b = 1; b < 256; ++b) {
        const std::string text = std::string("<") + static_cast<char>(b) + "z>";
        const std::vector<Tok> tokens = Tokenize(text);
        ASSERT_FALSE(tokens.empty());
        // The upper range is wider than the letters: "{" (0x7B) and the bytes from 0x80 up start a
        // name, while "`" (0x60) does not. "/", "!" and "?" open other kinds of markup and are
        // left out of the error check below.
        const bool nameStart = b == ':' || (b >= 'A' && b <= 'Z') || b == '_' || b > 0x60;
        if (nameStart) {
            EXPECT_EQ(tokens[0].kind, TokenStartTag) << b;
        } else if (b != '/' && b != '!' && b != '?') {
            EXPECT_EQ(tokens[0].kind, TokenError) << b;
        }
    }
}

TEST(Tokenizer, ReusesTheNameStorageOfTheToken) {
    Token token;
    // Room for more than the 23 bytes of the name, so storing it needs no new allocation.
    token.Text.reserve(64);
    const char* before = token.Text.data();
    TextCursor cursor{0, -1, 0, "<SomewhatLongElementName x='1'/>", 0};
    ASSERT_EQ(NextToken(cursor, token), TokenStartTag);
    EXPECT_EQ(token.Text, "SomewhatLongElementName");
    // An equal address proves that the name was written into the existing buffer; moving a new
    // string in would have changed it.
    EXPECT_EQ(token.Text.data(), before);
}

// NextToken's dedicated scanners for start tags, end tags, text and white
// space must give exactly what the byte-by-byte machine gives.
TEST(Tokenizer, DedicatedScannersAgreeWithTheStepwiseMachine) {
    // Markup characters are repeated to make them likelier, so that short random texts often hold
    // tags and quotes. The last byte stands for the non-ASCII ones.
    static const char kAlphabet[] = "<<<</>>>''\"\"  \t=ab/?!-[CD&\x9A";
    // The fixed seed brings a failing text back on the next run.
    std::mt19937 random(4242);
    std::uniform_int_distribution<size_t> length(0, 40);
    // sizeof counts the terminating NUL and the bounds are inclusive, hence the 2.
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    for (int round = 0; round < 20000; ++round) {
        std::string text(length(random), ' ');
        for (char& c : text) c = kAlphabet[pick(random)];
        TextCursor fast{0, -1, 0, text.c_str(), 0};
        TextCursor steps{0, -1, 0, text.c_str(), 0};
        Token a;
        Token b;
        for (;;) {
            // Both tokens get the same marker, so a Text written by only one of the two machines
            // shows up as a difference.
            a.Text = "*";
            b.Text = "*";
            const int32_t kind = NextToken(fast, a);
            ASSERT_EQ(NextTokenStepwise(steps, b), kind) << text;
            ASSERT_EQ(a.Kind, b.Kind) << text;
            ASSERT_EQ(a.Start, b.Start) << text;
            ASSERT_EQ(a.Length, b.Length) << text;
            ASSERT_EQ(a.TokenFlags, b.TokenFlags) << text;
            ASSERT_EQ(a.Text, b.Text) << text;
            ASSERT_EQ(fast.Pos, steps.Pos) << text;
            // The word bounds are compared after end tags only; for other kinds this test asks
            // nothing of them.
            if (kind == TokenEndTag) {
                ASSERT_EQ(fast.WordStart, steps.WordStart) << text;
                ASSERT_EQ(fast.WordEnd, steps.WordEnd) << text;
            }
            // Leaves after the checks, so the fields of the end token are compared as well.
            if (kind == TokenEnd) break;
        }
    }
}

}  // namespace
}  // namespace pbxlink
