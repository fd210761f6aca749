// Tests of entity and character reference decoding: the five named
// entities, decimal and hexadecimal references, the conversion of their low
// 16 bits, the reach of the ";", and the bound of the given length.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "xml/xml_entities.h"

namespace pbxlink {
namespace {

// One input and the text it must decode to. Where a reference is to be left as it stands, both
// strings are the same. Both end at their first NUL, so a case cannot hold a NUL byte inside its
// text.
struct DecodeCase {
    const char* text;
    const char* decoded;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Without it a failing case would be shown as the raw bytes of two pointers.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesThisText) {
    const DecodeCase& c = GetParam();
    // A length of -1 makes the decoder take the text up to its NUL.
    EXPECT_EQ(DecodeEntities(c.text, -1), c.decoded) << c.text;
    // The same with the exact length, from a buffer without a NUL.
    const size_t n = std::strlen(c.text);
    // The buffer has exactly n bytes, so a decoder that looked for a NUL would read past the
    // allocation. The empty case still gets one byte, and length 0 is passed with it.
    auto buffer = std::make_unique<char[]>(n == 0 ? 1 : n);
    std::memcpy(buffer.get(), c.text, n);
    EXPECT_EQ(DecodeEntities(buffer.get(), static_cast<int32_t>(n)), c.decoded) << c.text;
}

// Decoded output is not decoded again: "&amp;lt;" stops at "&lt;". The literals with \x8A are
// split because the "a" that follows would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(Named, Decoding,
                         ::testing::Values(DecodeCase{"&lt;&amp;&gt;&apos;&quot;", "<&>'\""},
                                           DecodeCase{"&amp;lt;", "&lt;"}, DecodeCase{"&AMP;", "&AMP;"},
                                           DecodeCase{"&amp", "&amp"}, DecodeCase{"&nbsp;", "&nbsp;"},
                                           DecodeCase{"a & b", "a & b"}, DecodeCase{"&", "&"}, DecodeCase{"x&", "x&"},
                                           DecodeCase{"", ""},
                                           DecodeCase{"plain \x8A" "aljem",
                                                      "plain \x8A" "aljem"}));

// The low 16 bits must come to 1 through 255. For example, -65471 is -65536 + 65 and gives "A",
// while 1234567 leaves 54919 and is copied unchanged. Blanks and a sign may precede the digits,
// and whatever stands between the digits and the ";" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Character, Decoding,
    ::testing::Values(DecodeCase{"&#65;&#x41;", "AA"}, DecodeCase{"&#154;", "\x9A"}, DecodeCase{"&#xe8;", "\xE8"},
                      DecodeCase{"&#255;", "\xFF"}, DecodeCase{"&#1;", "\x01"}, DecodeCase{"&#352;", "&#352;"},
                      DecodeCase{"&#256;", "&#256;"}, DecodeCase{"&#X41;", "&#X41;"}, DecodeCase{"&#0;", "&#0;"},
                      DecodeCase{"&#x0;", "&#x0;"}, DecodeCase{"&#12345678;", "&#12345678;"},
                      DecodeCase{"&#65601;", "A"},         // low 16 bits: 65
                      DecodeCase{"&#65536;", "&#65536;"},  // low 16 bits: 0
                      DecodeCase{"&#1234567;", "&#1234567;"}, DecodeCase{"&#x10041;", "A"},
                      DecodeCase{"&#-65471;", "A"}, DecodeCase{"&#+65;", "A"}, DecodeCase{"&# 65;", "A"},
                      DecodeCase{"&#\t65;", "A"}, DecodeCase{"&#65abc;", "A"}, DecodeCase{"&#x0x41;", "A"},
                      DecodeCase{"&#x0X41;", "A"}, DecodeCase{"&#x41g;", "A"}, DecodeCase{"&#;", "&#;"},
                      DecodeCase{"&#x;", "&#x;"}, DecodeCase{"&#abc;", "&#abc;"}, DecodeCase{"&#-;", "&#-;"},
                      DecodeCase{"&#65", "&#65"}, DecodeCase{"&#", "&#"}, DecodeCase{"&#x", "&#x"},
                      // The ";" lies at most 7 bytes after the digits start.
                      DecodeCase{"&#0000065;", "A"}, DecodeCase{"&#00000065;", "&#00000065;"},
                      DecodeCase{"&#x000041;", "A"}, DecodeCase{"&#x0000041;", "A"},
                      DecodeCase{"&#x00000041;", "&#x00000041;"},
                      // A failed reference is copied and decoding goes on after "&".
                      DecodeCase{"&#&#65;", "&#A"}, DecodeCase{"&#352;&lt;", "&#352;<"}));

TEST(Entities, SemicolonOutsideTheLengthIsNotUsed) {
    // The ";" is at index 4, just outside the four bytes given, so the reference counts as
    // unterminated.
    EXPECT_EQ(DecodeEntities("&#65;", 4), "&#65");
    EXPECT_EQ(DecodeEntities("&lt;", 3), "&lt");
    EXPECT_EQ(DecodeEntities("&amp;x", 5), "&");
    // Zero is a real length and gives nothing; it does not mean "up to the NUL" as -1 does.
    EXPECT_EQ(DecodeEntities("&amp;x", 0), "");
    EXPECT_EQ(DecodeEntities(nullptr, 5), "");
}

TEST(Entities, ResultIsNeverLongerThanTheInput) {
    const char* texts[] = {"&#65;", "&amp;&amp;", "&#x41;&", "&&&;", "&#65601;"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Equality is allowed because a reference that fails is copied byte for byte, while one
        // that decodes shrinks to a single byte, as "&#65601;" goes from 8 to 1.
        EXPECT_LE(DecodeEntities(text, -1).size(), std::strlen(text));
    }
}

}  // namespace
}  // namespace pbxlink
