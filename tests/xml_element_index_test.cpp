// Tests of the paged record storage: growth steps, page sizes, moving the
// records of a partly filled last page, and documents larger than a page.
#include <gtest/gtest.h>

#include <string>

#include "xml/xml_document.h"
#include "xml/xml_element_index.h"

namespace pbxlink {
namespace {

// Every page but the last is full; the last holds the rest.
void ExpectPageShape(const XmlDocument& doc) {
    const int32_t pages = (doc.Capacity + kRecordsPerPage - 1) / kRecordsPerPage;
    ASSERT_LE(pages, doc.PageSlots);
    for (int32_t i = 0; i < pages; ++i) EXPECT_NE(doc.Pages[i], nullptr) << i;
    for (int32_t i = pages; i < doc.PageSlots; ++i) EXPECT_EQ(doc.Pages[i], nullptr) << i;
}

void Stamp(XmlDocument& doc, int32_t count) {
    for (int32_t i = 0; i < count; ++i) RecordAt(doc, i).Start = i * 7 + 1;
}

void ExpectStamped(const XmlDocument& doc, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(RecordAt(doc, i).Start, i * 7 + 1) << i;
    }
}

struct GrowthStep {
    int32_t target;
    int32_t capacity;   // after the call
    int32_t pageSlots;  // after the call
};

TEST(ElementIndex, GrowthAddsAtMostTheRestOfThePageAndOneFullPage) {
    const GrowthStep steps[] = {
        {5, 8, 4},             // already there
        {100, 100, 4},         // grows within page 0
        {200000, 131072, 4},   // fills page 0, adds page 1 whole
        {200000, 196608, 4},   // one more full page
        {200000, 200000, 4},   // then exactly the target
        {300000, 300000, 12},  // page 4: the table grows to 2 * 4 + 4
        {300000, 300000, 12},
    };
    XmlDocument doc;
    ASSERT_EQ(doc.Capacity, 8);
    ASSERT_EQ(doc.PageSlots, 4);
    int32_t stamped = 8;
    Stamp(doc, stamped);
    for (const GrowthStep& step : steps) {
        SCOPED_TRACE("reserve " + std::to_string(step.target));
        ReserveRecords(doc, step.target);
        EXPECT_EQ(doc.Capacity, step.capacity);
        EXPECT_EQ(doc.PageSlots, step.pageSlots);
        ExpectPageShape(doc);
        ExpectStamped(doc, stamped);
        stamped = doc.Capacity;
        Stamp(doc, stamped);
    }
}

TEST(ElementIndex, TargetZeroGrowsByHalfOfNextFree) {
    XmlDocument doc;
    ReserveRecords(doc, 1000);
    Stamp(doc, 1000);
    doc.NextFree = 1000;
    ReserveRecords(doc, 0);
    EXPECT_EQ(doc.Capacity, 1500);
    ExpectStamped(doc, 1000);
    doc.NextFree = 1;  // Record() must not look at unparsed stamps
}

TEST(ElementIndex, FullPagesAreNotMovedByGrowth) {
    XmlDocument doc;
    ReserveRecords(doc, kRecordsPerPage);
    ElementRecord* first = doc.Pages[0];
    ReserveRecords(doc, kRecordsPerPage + 10);
    EXPECT_EQ(doc.Pages[0], first);
    ElementRecord* second = doc.Pages[1];
    ReserveRecords(doc, kRecordsPerPage + 20);  // the partly filled page moves
    EXPECT_EQ(doc.Pages[0], first);
    EXPECT_NE(doc.Pages[1], second);
}

TEST(ElementIndex, DocumentOverSeveralPages) {
    constexpr int32_t kElements = 140000;
    std::string text = "<r>";
    text.reserve(static_cast<size_t>(kElements) * 4 + 8);
    for (int32_t i = 0; i < kElements; ++i) text += "<e/>";
    text += "</r>";
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, text.c_str())) << doc.Error;
    ASSERT_EQ(RecordCount(doc), kElements + 2);
    EXPECT_GE(doc.Capacity, kElements + 2);
    ExpectPageShape(doc);

    // The element after slot 65,535 of page 0 is index 65,536.
    const ElementRecord lastOfPage0 = Record(doc, 65535);
    const ElementRecord firstOfPage1 = Record(doc, 65536);
    EXPECT_EQ(lastOfPage0.NextSibling, 65536);
    EXPECT_EQ(firstOfPage1.PrevSibling, 65535);
    EXPECT_EQ(firstOfPage1.Start, 3 + 4 * (65536 - 2));
    EXPECT_EQ(firstOfPage1.Parent, 1);
    EXPECT_EQ(Record(doc, 2).PrevSibling, kElements + 1);  // the last child
    EXPECT_EQ(Record(doc, 1).Length, static_cast<int32_t>(text.size()));

    ASSERT_TRUE(Find(doc, "r"));
    int32_t children = 0;
    int32_t expected = 2;
    while (FindChild(doc, "e")) {
        ASSERT_EQ(doc.ChildIndex, expected);
        ++expected;
        ++children;
    }
    EXPECT_EQ(children, kElements);

    // A short packet afterwards keeps the larger storage.
    const int32_t capacity = doc.Capacity;
    ASSERT_TRUE(Load(doc, "<Msg/>"));
    EXPECT_EQ(doc.Capacity, capacity);
    EXPECT_EQ(RecordCount(doc), 2);
}

TEST(ElementIndex, RecordOutsideTheLastParseIsZero) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<a/>"));
    EXPECT_EQ(Record(doc, -1).Start, 0);
    EXPECT_EQ(Record(doc, 2).Parent, 0);
    EXPECT_EQ(Record(doc, 1 << 30).Length, 0);
    EXPECT_EQ(Record(doc, 1).Length, 4);
}

}  // namespace
}  // namespace pbxlink
