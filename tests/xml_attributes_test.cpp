// Tests of attribute reads: quoted and unquoted values, attributes without
// a value, the first one of a name winning, the end of the tag, and the
// conditions under which nothing is read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "xml/xml_attributes.h"
#include "xml/xml_document.h"
#include "xml/xml_element_index.h"

namespace pbxlink {
namespace {

struct AttributeCase {
    const char* text;
    const char* name;
    const char* value;
};

void PrintTo(const AttributeCase& c, std::ostream* os) { *os << '"' << c.text << " / " << c.name << '"'; }

class AttributeValue : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(AttributeValue, OfTheRootElement) {
    const AttributeCase& c = GetParam();
    XmlDocument doc;
    Load(doc, c.text);
    ASSERT_TRUE(Find(doc, nullptr)) << c.text;
    EXPECT_EQ(GetAttribute(doc, c.name), c.value) << c.text << " / " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, AttributeValue,
    ::testing::Values(AttributeCase{"<Data Field='Room' Value='101'/>", "Field", "Room"},
                      AttributeCase{"<Data Field='Room' Value='101'/>", "Value", "101"},
                      AttributeCase{"<Data Field=Room Value=101/>", "Field", "Room"},
                      AttributeCase{"<Data Field=Room Value=101/>", "Value", "101/"},
                      AttributeCase{"<a v='say \"hi\"'/>", "v", "say \"hi\""},
                      AttributeCase{"<a v=\"it's\"/>", "v", "it's"}, AttributeCase{"<a x = '1'/>", "x", "1"},
                      AttributeCase{"<a x='1'y='2'/>", "y", "2"}, AttributeCase{"<a\tx=\n'1'/>", "x", "1"},
                      AttributeCase{"<a x='a>b'/>", "x", "a>b"}, AttributeCase{"<a x='&lt;&#65;'/>", "x", "<A"}));

INSTANTIATE_TEST_SUITE_P(WithoutValue, AttributeValue,
                         ::testing::Values(AttributeCase{"<a x y='1'>", "x", "x"},
                                           AttributeCase{"<a x y='1'>", "y", "1"}, AttributeCase{"<a x>", "x", "x"},
                                           AttributeCase{"<a x/>", "x", "x"},
                                           AttributeCase{"<a x 'q' y='1'>", "x", "x"},
                                           AttributeCase{"<a x=>", "x", ">"}));

INSTANTIATE_TEST_SUITE_P(FirstWins, AttributeValue,
                         ::testing::Values(AttributeCase{"<a x='1' x='2'>", "x", "1"},
                                           AttributeCase{"<a x x='2'>", "x", "x"}));

INSTANTIATE_TEST_SUITE_P(Missing, AttributeValue,
                         ::testing::Values(AttributeCase{"<a>", "x", ""}, AttributeCase{"<a x=''>", "x", ""},
                                           AttributeCase{"<a xy='1'>", "x", ""}, AttributeCase{"<a x='1'>", "xy", ""},
                                           AttributeCase{"<a x='1'>", "", ""}, AttributeCase{"<a x='1'>", "X", ""},
                                           // The element's own name is not an attribute.
                                           AttributeCase{"<x>", "x", ""},
                                           // Quoted words in name position are passed over.
                                           AttributeCase{"<a 'x'='1'>", "x", ""},
                                           // A value not after the requested name is passed over.
                                           AttributeCase{"<a y=x>", "x", ""},
                                           // "/", "?" and ">" in name position end the tag.
                                           AttributeCase{"<a/><b x='1'/>", "x", ""},
                                           AttributeCase{"<a / x='1'>", "x", ""}, AttributeCase{"<a ? x='1'>", "x", ""},
                                           AttributeCase{"<a>x='1'</a>", "x", ""}));

TEST(Attributes, ValueReachesTheEndOfATruncatedText) {
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, "<a x='unterminated"));
    // The unterminated tag is not an element.
    EXPECT_EQ(RecordCount(doc), 1);

    // The scan over a truncated tag, held in a buffer of its exact size.
    const char* texts[] = {"<a x='abc", "<a x", "<a x=", "<a x='", "<a", "<a \"", "<a x=abc"};
    const char* values[] = {"abc", "x", "x", "", nullptr, nullptr, "abc"};
    for (size_t i = 0; i < std::size(texts); ++i) {
        const size_t n = std::strlen(texts[i]);
        auto buffer = std::make_unique<char[]>(n + 1);
        std::memcpy(buffer.get(), texts[i], n + 1);
        TextCursor cursor{0, -1, 1, buffer.get(), 0};
        const bool found = FindAttribute(cursor, "x");
        EXPECT_EQ(found, values[i] != nullptr) << texts[i];
        if (found && values[i] != nullptr) {
            EXPECT_EQ(std::string(buffer.get() + cursor.WordStart,
                                  static_cast<size_t>(cursor.WordEnd - cursor.WordStart + 1)),
                      values[i])
                << texts[i];
        }
    }
}

TEST(Attributes, NothingIsReadWithoutACurrentElementOrName) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg Command='X'><Data Field='a'/></Msg>"));
    // Right after Load nothing is current, so no element is read.
    EXPECT_EQ(GetAttributeOf(doc, 1, "Command"), "");
    ASSERT_TRUE(Find(doc, "Msg"));
    EXPECT_EQ(GetAttribute(doc, nullptr), "");
    EXPECT_EQ(GetAttributeOf(doc, 0, "Command"), "");
    EXPECT_EQ(GetAttributeOf(doc, 1, "Command"), "X");
    // Any element can be read once something is current.
    EXPECT_EQ(GetAttributeOf(doc, 2, "Field"), "a");
    EXPECT_EQ(GetAttributeOf(doc, 3, "Field"), "");
}

TEST(Attributes, IgnoreCaseOptionReachesTheCursor) {
    const char* text = "<a Value='1'>";
    TextCursor exact{0, -1, 1, text, 0};
    EXPECT_FALSE(FindAttribute(exact, "value"));
    TextCursor folded{0, -1, 1, text, OptionIgnoreCase};
    ASSERT_TRUE(FindAttribute(folded, "value"));
    EXPECT_EQ(folded.WordStart, 10);
    EXPECT_EQ(folded.WordEnd, 10);
}

}  // namespace
}  // namespace pbxlink
