// Tests of which open element an end tag closes: names matched up to "=",
// "[" or "]", names that stop matching once their element is closed, the
// case option, reloads, and stray end tags after deep nesting.
#include <gtest/gtest.h>

#include <string>

#include "xml/xml_document.h"
#include "xml/xml_element_index.h"

namespace pbxlink {
namespace {

struct EndTagCase {
    const char* Text;
    const char* Error;
};

TEST(EndTagMatch, ClosesTheInnermostElementWhoseNameItMatches) {
    const EndTagCase cases[] = {
        // The open name goes on with "=", "[" or "]" after the end tag's name.
        {"<r><a=b><x></a></r>", "End tag 'a' at offset 12 does not match start tag 'x' at offset 8"},
        {"<r><a[2]><x></a></r>", "End tag 'a' at offset 13 does not match start tag 'x' at offset 9"},
        {"<r><a=b]c><x></a=b></r>", "End tag 'a=b' at offset 14 does not match start tag 'x' at offset 10"},
        {"<r><a=b]c><x></a=b]c></r>", "End tag 'a=b]c' at offset 14 does not match start tag 'x' at offset 10"},
        // A longer end-tag name, or one cut short, matches nothing.
        {"<r><a=b><x/></a=bc></a=b></r>", "No start tag for end tag 'a=bc' at offset 12"},
        {"<r><ab><x/></a></ab></r>", "No start tag for end tag 'a' at offset 11"},
        // An element closed once is no longer open.
        {"<a><b></b></b></a>", "No start tag for end tag 'b' at offset 10"},
        {"<a><b><b></b></b></b></a>", "No start tag for end tag 'b' at offset 17"},
        // An element closed as not ended is no longer open either.
        {"<r><b><c></b></c></r>", "End tag 'b' at offset 10 does not match start tag 'c' at offset 6"},
    };
    for (const EndTagCase& c : cases) {
        SCOPED_TRACE(c.Text);
        XmlDocument doc;
        Load(doc, c.Text);
        EXPECT_EQ(Error(doc), c.Error);
    }
}

TEST(EndTagMatch, ElementClosedAsNotEndedCannotBeClosedAgain) {
    XmlDocument doc;
    Load(doc, "<r><b><c></b></c></r>");
    // c was closed by "</b>" as not ended; "</c>" then matches nothing and
    // r is complete.
    ASSERT_EQ(RecordCount(doc), 4);
    EXPECT_NE(Record(doc, 3).Flags & FlagNotEnded, 0u);
    EXPECT_EQ(Record(doc, 1).Flags & FlagNotEnded, 0u);
    EXPECT_EQ(Record(doc, 1).Length, 21);
}

TEST(EndTagMatch, IgnoreCaseOptionMatchesAsciiLettersOfEitherCase) {
    XmlDocument doc;
    doc.Options = OptionIgnoreCase;
    EXPECT_TRUE(Load(doc, "<Msg><DATA></data></msg>")) << Error(doc);
    doc.Options = 0;
    EXPECT_FALSE(Load(doc, "<Msg><DATA></data></msg>"));
    // Both end tags are stray; at the end DATA passes up beside Msg.
    EXPECT_EQ(Error(doc), "Root element has sibling");
    EXPECT_NE(Record(doc, 0).Flags & FlagDocumentErrors, 0u);
    EXPECT_NE(Record(doc, 1).Flags & FlagNotEnded, 0u);
}

TEST(EndTagMatch, ReloadForgetsTheNamesOfTheEarlierText) {
    XmlDocument doc;
    Load(doc, "<a><b><c>");
    EXPECT_FALSE(Load(doc, "<x></b></x>"));
    EXPECT_EQ(Error(doc), "No start tag for end tag 'b' at offset 3");
    EXPECT_TRUE(Load(doc, "<b><a></a></b>")) << Error(doc);
}

TEST(EndTagMatch, StrayEndTagsAfterDeepNestingArePassedOver) {
    // Every stray end tag used to try every open element, which made such a
    // text cost time quadratic in its length.
    constexpr int kDepth = 200000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) text += "<a>";
    const size_t strays = text.size();
    for (int i = 0; i < kDepth; ++i) text += "</b>";
    for (int i = 0; i < kDepth; ++i) text += "</a>";
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, text.c_str()));
    EXPECT_EQ(Error(doc), "No start tag for end tag 'b' at offset " + std::to_string(strays));
    ASSERT_EQ(RecordCount(doc), kDepth + 1);
    EXPECT_EQ(Record(doc, 1).Length, static_cast<int32_t>(text.size()));
    EXPECT_EQ(Record(doc, kDepth).Flags & FlagNotEnded, 0u);
}

}  // namespace
}  // namespace pbxlink
