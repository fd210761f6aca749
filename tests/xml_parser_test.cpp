// Tests of the parser: the result and message of Load, the records it
// builds, the recovery from missing and stray end tags, the flags that
// record where errors were met, and reloading the same document.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "xml/xml_document.h"
#include "xml/xml_element_index.h"

namespace pbxlink {
namespace {

// The depth shares the flags word with the other marks, so they must be masked off before
// comparing. A top-level element has depth 0 and its children 1.
uint32_t Depth(const ElementRecord& r) { return r.Flags & FlagDepthMask; }

struct LoadCase {
    const char* text;
    bool wellFormed;
    // The whole message is compared, so the quoted names and the byte offsets in it are fixed by
    // these cases too.
    const char* error;
};

// Shows the text of a failing case in gtest's output in place of the struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class LoadResult : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadResult, GivesThisResultAndMessage) {
    const LoadCase& c = GetParam();
    XmlDocument doc;
    EXPECT_EQ(Load(doc, c.text), c.wellFormed) << c.text;
    EXPECT_EQ(Error(doc), c.error) << c.text;
    // Load leaves nothing current whether it succeeds or fails, so a caller has to search again
    // after each load.
    EXPECT_EQ(doc.ParentIndex, 0);
    EXPECT_EQ(doc.CurrentIndex, 0);
    EXPECT_EQ(doc.ChildIndex, 0);
    EXPECT_EQ(doc.CurrentKind, 0);
}

// In the mismatch message the end tag is counted from its slash, in the stray message from its
// opening bracket: the </a> of <a><b></a> starts at 6 and is reported at 7. A lone unended <a> is
// reported as not ended, but <a><b> as a root with a sibling, because closing a moves b up beside
// it.
INSTANTIATE_TEST_SUITE_P(
    Messages, LoadResult,
    ::testing::Values(
        LoadCase{"", false, "Empty document"}, LoadCase{" \r\n", false, "No root element"},
        LoadCase{"just text", false, "No root element"}, LoadCase{"<!-- only a comment -->", false, "No root element"},
        LoadCase{"<Msg><Data/></Msg>", true, ""}, LoadCase{"x<Msg/>y", true, ""},
        LoadCase{"<?xml version='1.0'?><!-- c --><Msg/>", true, ""},
        LoadCase{"<!DOCTYPE Msg [<!ELEMENT Msg ANY>]><Msg/>", true, ""},
        LoadCase{"<a/><b/>", false, "Root element has sibling"},
        LoadCase{"<a><b></a>", false, "End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
        LoadCase{"<a></b></a>", false, "No start tag for end tag 'b' at offset 3"},
        LoadCase{"</x><a/>", false, "No start tag for end tag 'x' at offset 0"},
        LoadCase{"<a>", false, "Element 'a' at offset 0 not ended"},
        LoadCase{"<a><b>", false, "Root element has sibling"},
        LoadCase{"<r><a><b></r>", false, "End tag 'r' at offset 10 does not match start tag 'b' at offset 6"},
        LoadCase{"<a><b/>", false, "Root element has sibling"},
        LoadCase{"<a><b></B></a>", false, "No start tag for end tag 'B' at offset 6"}, LoadCase{"<a=b></a>", true, ""},
        LoadCase{"<a[1]></a>", true, ""}, LoadCase{"<ab></a>", false, "No start tag for end tag 'a' at offset 4"},
        LoadCase{"<a><1></a>", false, "Incorrect tag name character at offset 3"},
        LoadCase{"<a>x<b", false, "Element tag at offset 4 unterminated"},
        // Only the first message survives.
        LoadCase{"<a></x></y></a>", false, "No start tag for end tag 'x' at offset 3"},
        LoadCase{"<a><1></b></a>", false, "Incorrect tag name character at offset 3"}));

TEST(Parser, NullTextLoadsTheEmptyText) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<a/>"));
    // The successful load before this shows that null replaces the old text and index instead of
    // keeping them.
    EXPECT_FALSE(Load(doc, nullptr));
    EXPECT_EQ(doc.Error, "Empty document");
    EXPECT_EQ(doc.Text, "");
    // Record 0 stands for the document itself and is counted even when there are no elements.
    EXPECT_EQ(RecordCount(doc), 1);
    EXPECT_EQ(Record(doc, 0).FirstChild, 0);
}

TEST(Parser, NewDocumentHasLoadedTheEmptyText) {
    XmlDocument doc;
    EXPECT_EQ(doc.Error, "Empty document");
    EXPECT_EQ(doc.Capacity, 8);
    EXPECT_NE(doc.Pages, nullptr);
    // Record 0 is already taken, so the first element of a later load gets index 1.
    EXPECT_EQ(doc.NextFree, 1);
    EXPECT_EQ(doc.Options, 0u);
}

TEST(Parser, WellFormedPacketRecordsAndLinks) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg><Data/></Msg>"));
    ASSERT_EQ(RecordCount(doc), 3);
    const ElementRecord document = Record(doc, 0);
    // The document record spans the whole text: 5 bytes of start tag, 7 of Data and 6 of end tag.
    EXPECT_EQ(document.Length, 18);
    EXPECT_EQ(document.FirstChild, 1);
    EXPECT_EQ(document.Flags, 0u);

    const ElementRecord msg = Record(doc, 1);
    EXPECT_EQ(msg.Start, 0);
    EXPECT_EQ(msg.Length, 18);
    EXPECT_EQ(StartTagLength(msg), 5u);
    EXPECT_EQ(EndTagLength(msg), 6u);
    EXPECT_EQ(msg.Flags, FlagFirstChild);
    EXPECT_EQ(msg.Parent, 0);
    EXPECT_EQ(msg.FirstChild, 2);
    EXPECT_EQ(msg.NextSibling, 0);
    // The PrevSibling of a first child names the last child of the same parent. Msg has no
    // siblings, so it names itself.
    EXPECT_EQ(msg.PrevSibling, 1);

    const ElementRecord data = Record(doc, 2);
    EXPECT_EQ(data.Start, 5);
    EXPECT_EQ(data.Length, 7);
    // This word packs both tag lengths. A self-closed element has no end tag, so the word equals
    // the start tag length alone.
    EXPECT_EQ(data.TagLengths, 7u);
    EXPECT_EQ(data.Flags, FlagFirstChild | 1u);
    EXPECT_EQ(data.Parent, 1);
    EXPECT_EQ(data.FirstChild, 0);
    EXPECT_EQ(data.PrevSibling, 2);
}

TEST(Parser, AppendedChildrenKeepTheLastInTheFirstChild) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<r><a/><b/><c><d/></c></r>"));
    // r=1, a=2, b=3, c=4, d=5
    EXPECT_EQ(Record(doc, 2).PrevSibling, 4);
    EXPECT_EQ(Record(doc, 2).NextSibling, 3);
    EXPECT_EQ(Record(doc, 3).PrevSibling, 2);
    EXPECT_EQ(Record(doc, 3).NextSibling, 4);
    EXPECT_EQ(Record(doc, 4).PrevSibling, 3);
    // Only the backward link wraps round to the last child. Going forward, the list ends with 0,
    // which a walk can use as its stop.
    EXPECT_EQ(Record(doc, 4).NextSibling, 0);
    EXPECT_EQ(Record(doc, 2).Flags, FlagFirstChild | 1u);
    EXPECT_EQ(Record(doc, 3).Flags, 1u);
    EXPECT_EQ(Record(doc, 5).Flags, FlagFirstChild | 2u);
    EXPECT_EQ(Record(doc, 5).Parent, 4);
    // An element's length covers its children and its end tag: 3 for <c>, 4 for <d/> and 4 for
    // </c>.
    EXPECT_EQ(Record(doc, 4).Length, 11);
}

TEST(Parser, InnerElementClosedByOuterEndTag) {
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, "<a><b></a>"));
    const ElementRecord a = Record(doc, 1);
    const ElementRecord b = Record(doc, 2);
    // The end tag belongs to a, giving 3 + 3 + 4 = 10. The unended b below is cut back to the 3
    // bytes of its start tag.
    EXPECT_EQ(a.Length, 10);
    EXPECT_EQ(StartTagLength(a), 3u);
    EXPECT_EQ(EndTagLength(a), 4u);
    EXPECT_EQ(a.Flags & FlagNotEnded, 0u);
    EXPECT_NE(b.Flags & FlagNotEnded, 0u);
    EXPECT_EQ(b.Length, 3);
    EXPECT_EQ(EndTagLength(b), 0u);
    EXPECT_EQ(b.Parent, 1);
    // The document record is marked even though the trouble lay further down, so one look at
    // record 0 tells whether the load met errors.
    EXPECT_NE(Record(doc, 0).Flags & FlagDocumentErrors, 0u);
    // Closing without an end tag is not an error met inside an element.
    EXPECT_EQ(a.Flags & FlagErrorInside, 0u);
}

TEST(Parser, ElementsClosedAsNotEndedPassTheirChildrenUp) {
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, "<r><a><b></r>"));
    // r=1, a=2, b=3
    const ElementRecord r = Record(doc, 1);
    const ElementRecord a = Record(doc, 2);
    const ElementRecord b = Record(doc, 3);
    // The end tag of r closes b and a first and then r itself, which alone gets the full length: 3
    // + 3 + 3 + 4 = 13.
    EXPECT_EQ(r.Length, 13);
    EXPECT_EQ(EndTagLength(r), 4u);
    EXPECT_EQ(r.FirstChild, 2);
    EXPECT_NE(a.Flags & FlagNotEnded, 0u);
    EXPECT_NE(b.Flags & FlagNotEnded, 0u);
    EXPECT_EQ(a.FirstChild, 0);
    // When a is closed as not ended, its child b is linked in right behind it and becomes a child
    // of r. Document order is kept, and a is left without children.
    EXPECT_EQ(a.NextSibling, 3);
    EXPECT_EQ(b.Parent, 1);
    EXPECT_EQ(b.PrevSibling, 2);
    // b is now the last child of r, yet the PrevSibling of a, checked below, does not name it.
    // After such a close that link cannot be used to reach the last child; follow NextSibling
    // instead.
    EXPECT_EQ(b.NextSibling, 0);
    EXPECT_EQ(Depth(b), 2u);  // the depth at which it was opened
    // Only the passed-up links change: r's first child still names a.
    EXPECT_EQ(a.PrevSibling, 2);
}

TEST(Parser, UnendedRootPassesItsChildToTheTopLevel) {
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, "<a><b/>"));
    // The message describes the result of the repair: closing a put b beside it at the top level.
    EXPECT_EQ(doc.Error, "Root element has sibling");
    const ElementRecord a = Record(doc, 1);
    const ElementRecord b = Record(doc, 2);
    EXPECT_EQ(Record(doc, 0).FirstChild, 1);
    EXPECT_NE(a.Flags & FlagNotEnded, 0u);
    EXPECT_EQ(a.Length, 3);
    EXPECT_EQ(a.NextSibling, 2);
    EXPECT_EQ(a.FirstChild, 0);
    EXPECT_EQ(b.Parent, 0);
    EXPECT_EQ(b.PrevSibling, 1);
    // Being passed up does not mark b as unended. It was complete, so it also keeps its full
    // length of 4.
    EXPECT_EQ(b.Flags & FlagNotEnded, 0u);
    EXPECT_EQ(b.Length, 4);
}

TEST(Parser, AllOpenElementsAtTheEndAreClosedInnermostFirst) {
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, "<a><b><c/>"));
    // a=1, b=2, c=3: b passes c to a, then a passes b and c to the top.
    EXPECT_EQ(Record(doc, 1).NextSibling, 2);
    EXPECT_EQ(Record(doc, 2).NextSibling, 3);
    EXPECT_EQ(Record(doc, 3).NextSibling, 0);
    for (int32_t i = 1; i <= 3; ++i) EXPECT_EQ(Record(doc, i).Parent, 0) << i;
    // Passed-up elements get true backward links, each naming the element just before it.
    EXPECT_EQ(Record(doc, 2).PrevSibling, 1);
    EXPECT_EQ(Record(doc, 3).PrevSibling, 2);
}

TEST(Parser, CaseDifferingEndTagIsStrayAndItsErrorPassesUp) {
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, "<a><b></B></a>"));
    const ElementRecord a = Record(doc, 1);
    const ElementRecord b = Record(doc, 2);
    EXPECT_EQ(a.Length, 14);
    EXPECT_EQ(a.Flags & FlagNotEnded, 0u);
    EXPECT_NE(b.Flags & FlagNotEnded, 0u);
    EXPECT_EQ(b.Length, 3);
    EXPECT_EQ(b.Parent, 1);
    // The stray end tag was met inside b; closing b moved the flag to a,
    // which keeps it although its own end tag closed it.
    EXPECT_EQ(b.Flags & FlagErrorInside, 0u);
    EXPECT_NE(a.Flags & FlagErrorInside, 0u);
    // The flag moves up only out of an element closed without its own end tag. a was closed by
    // </a>, so it stops there and the document record is not given it.
    EXPECT_EQ(Record(doc, 0).Flags & FlagErrorInside, 0u);
}

TEST(Parser, ErrorsAtTheTopLevelAreMarkedOnTheDocumentRecord) {
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, "<1><a/>"));
    EXPECT_EQ(doc.Error, "Incorrect tag name character at offset 0");
    const ElementRecord document = Record(doc, 0);
    // No element is open at offset 0, so record 0 gets both marks: that the load had errors, and
    // that one was met directly inside it.
    EXPECT_NE(document.Flags & FlagDocumentErrors, 0u);
    EXPECT_NE(document.Flags & FlagErrorInside, 0u);
    // <1> makes no record, so a is still record 1.
    EXPECT_EQ(document.FirstChild, 1);
}

TEST(Parser, EndTagMatchesAnOpenNameThatGoesOnWithEquals) {
    XmlDocument doc;
    EXPECT_TRUE(Load(doc, "<a=b></a>"));
    // </a> closes a=b, since the open name goes on with an equals sign: 5 bytes of start tag and 4
    // of end tag.
    EXPECT_EQ(Record(doc, 1).Length, 9);
}

TEST(Parser, IgnoreCaseOptionMatchesEndTagsWithoutRegardToCase) {
    XmlDocument doc;
    doc.Options = OptionIgnoreCase;
    EXPECT_TRUE(Load(doc, "<Msg><data></DATA></msg>"));
    // All four tags are inside the root: 5 + 6 + 7 + 6 = 24. A </DATA> taken as stray would have
    // made Load fail.
    EXPECT_EQ(Record(doc, 1).Length, 24);
}

TEST(Parser, DeepUnclosedNestingIsFlattenedToTheTopLevel) {
    // Each close passes up a longer list than the one before, until the outermost element hands on
    // 19999 children. Changes to the closing code should be tried at this depth, for time as well
    // as for stack use.
    constexpr int kDepth = 20000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) text += "<e>";
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, text.c_str()));
    EXPECT_EQ(doc.Error, "Root element has sibling");
    ASSERT_EQ(RecordCount(doc), kDepth + 1);
    for (int32_t i = 1; i <= kDepth; ++i) {
        const ElementRecord r = Record(doc, i);
        // ASSERT ends the test at the first wrong record, where EXPECT could print thousands of
        // failures.
        ASSERT_EQ(r.Parent, 0) << i;
        ASSERT_EQ(r.NextSibling, i < kDepth ? i + 1 : 0) << i;
        ASSERT_NE(r.Flags & FlagNotEnded, 0u) << i;
        ASSERT_EQ(r.Length, 3) << i;
        // Links are rewritten when elements are passed up, but the depth stays as it was at
        // opening. The last element still has 19999 though its parent is now 0.
        ASSERT_EQ(Depth(r), static_cast<uint32_t>(i - 1)) << i;
    }
}

TEST(Parser, DeepNestingWithEndTagsGrowsTheOpenStack) {
    constexpr int kDepth = 1000;
    std::string text;
    // Numbered names make each end tag fit one open element, so an end tag matched to the wrong
    // level would show up as an error.
    for (int i = 0; i < kDepth; ++i) text += "<e" + std::to_string(i) + ">";
    for (int i = kDepth - 1; i >= 0; --i) text += "</e" + std::to_string(i) + ">";
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, text.c_str())) << doc.Error;
    // All 1000 elements are open at once before the first end tag, and the stack keeps its size
    // after the load.
    EXPECT_GE(doc.OpenStack.size(), static_cast<size_t>(kDepth));
    EXPECT_EQ(Record(doc, kDepth).Parent, kDepth - 1);
    EXPECT_EQ(Record(doc, 1).Length, static_cast<int32_t>(text.size()));
}

TEST(Parser, ReloadDiscardsThePreviousIndexAndKeepsTheStorage) {
    std::string big = "<Msg>";
    for (int i = 0; i < 5000; ++i) big += "<Data Field='F' Value='V'/>";
    big += "</Msg>";
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, big.c_str()));
    // 5000 Data elements, Msg and the document record.
    ASSERT_EQ(RecordCount(doc), 5002);
    const int32_t capacity = doc.Capacity;
    // Comparing this pointer later shows that the table of pages was not allocated anew, which an
    // equal capacity alone would not prove.
    ElementRecord** pages = doc.Pages;
    const size_t textCapacity = doc.Text.capacity();
    // Moves the position off 0, so that the check after the reload really tests the reset.
    ASSERT_TRUE(Find(doc, "Msg"));

    ASSERT_TRUE(Load(doc, "<a><b/></a>"));
    EXPECT_EQ(doc.Capacity, capacity);
    EXPECT_EQ(doc.Pages, pages);
    EXPECT_EQ(doc.Text.capacity(), textCapacity);
    EXPECT_EQ(RecordCount(doc), 3);
    EXPECT_EQ(doc.CurrentIndex, 0);
    EXPECT_EQ(Record(doc, 0).Length, 11);
    EXPECT_EQ(Record(doc, 0).Flags, 0u);
    EXPECT_EQ(Record(doc, 1).FirstChild, 2);
    EXPECT_EQ(Record(doc, 2).NextSibling, 0);
    // In the big text record 3 was the second Data, starting at 32, so a 0 here shows that the old
    // contents cannot be read through a stale index.
    EXPECT_EQ(Record(doc, 3).Start, 0);  // beyond the last parse: a zero record

    // An error-laden load followed by a clean one leaves no trace.
    EXPECT_FALSE(Load(doc, "<a><1><b>"));
    // The load before this set a message and error flags on record 0. Both have to be cleared, or
    // a good text would look faulty.
    EXPECT_TRUE(Load(doc, "<a/>"));
    EXPECT_EQ(doc.Error, "");
    EXPECT_EQ(Record(doc, 0).Flags, 0u);
}

}  // namespace
}  // namespace pbxlink
