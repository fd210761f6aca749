// Tests of the one-pass walk over the children of one name: it visits the
// children the FindChild, EnterChild, GetAttribute, LeaveChild loop visits,
// hands over the same two values of each, and leaves the document at the
// same position, whatever the text, the options, the names asked for and
// the position it starts from.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml/xml_child_items.h"
#include "xml/xml_document.h"

namespace pbxlink {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
    Pairs Visited;
    int32_t Parent, Current, Child, Kind;
};

// How the document is positioned before the walk: as loaded, on Msg, on
// Msg after its first child of the name, or inside Msg on its Box.
enum class Start { Loaded, OnMsg, AfterFirstChild, OnBox };

void Position(XmlDocument& doc, Start start, const char* child) {
    if (start == Start::Loaded) return;
    Find(doc, "Msg");
    if (start == Start::AfterFirstChild) FindChild(doc, child);
    if (start == Start::OnBox && FindChild(doc, "Box")) EnterChild(doc);
}

Outcome Finish(const XmlDocument& doc, Pairs visited) {
    return Outcome{std::move(visited), doc.ParentIndex, doc.CurrentIndex, doc.ChildIndex, doc.CurrentKind};
}

Outcome ByLoop(const std::string& text, uint32_t options, Start start, const char* child, const char* first,
               const char* second) {
    XmlDocument doc;
    doc.Options = options;
    Load(doc, text.c_str());
    Position(doc, start, child);
    Pairs visited;
    while (FindChild(doc, child)) {
        EnterChild(doc);
        visited.emplace_back(GetAttribute(doc, first), GetAttribute(doc, second));
        LeaveChild(doc);
    }
    return Finish(doc, std::move(visited));
}

void Collect(void* context, std::string_view first, std::string_view second) {
    static_cast<Pairs*>(context)->emplace_back(std::string(first), std::string(second));
}

Outcome ByWalk(const std::string& text, uint32_t options, Start start, const char* child, const char* first,
               const char* second) {
    XmlDocument doc;
    doc.Options = options;
    Load(doc, text.c_str());
    Position(doc, start, child);
    Pairs visited;
    VisitChildItems(doc, child, first, second, &Collect, &visited);
    return Finish(doc, std::move(visited));
}

const char* const kTexts[] = {
    // Plain tags, other children between, a Data deeper down not visited.
    "<Msg Command=\"X\" Sequence=\"1\"><Data Field=\"Room\" Value=\"101\"/><Other Field=\"o\"/>"
    "<Data Value=\"2\" Field=\"Charge\"/><Box><Data Field=\"deep\" Value=\"3\"/></Box>"
    "<Data Field=\"Room\" Value=\"\"/></Msg>",
    // References in both values of one item, unquoted values, a value-less
    // attribute, a repeated attribute (the first wins), a missing one.
    "<Msg><Data Field=\"a&amp;b\" Value=\"&lt;&#65;&gt;\"/><Data Field=x Value=y/>"
    "<Data Field Value=\"v\"/><Data Field=\"1\" Field=\"2\" Value='q'/><Data Value=\"only\"/></Msg>",
    // Tags that are not plain: read by the word walk.
    "<Msg><Data \"q\" Field=\"a\" Value=\"b\"/><Data Field=\"c\"/ Value=\"d\"></Data>"
    "<Data Field =  \"e\"\tValue= 'f' ></Data></Msg>",
    // Names the rule matches or not: Data[1], Data=, DataX, data.
    "<Msg><Data[1] Field=\"p\" Value=\"1\"/><DataX Field=\"n\" Value=\"2\"/><data Field=\"c\" Value=\"3\"/>"
    "<Data/x Field=\"s\" Value=\"4\"/><DATA field=\"u\" VALUE=\"5\"/></Msg>",
    // Unclosed elements: their children are passed up as siblings.
    "<Msg><Box><Data Field=\"a\" Value=\"1\"/><Inner><Data Field=\"b\" Value=\"2\"/></Msg>",
    "<Msg><Data Field=\"a\" Value=\"1\"><Data Field=\"b\" Value=\"2\"/>",
    // Another root, two roots, no Msg, no element at all.
    "<Root><Data Field=\"r\" Value=\"1\"/></Root>",
    "<Data Field=\"t\" Value=\"1\"/><Data Field=\"u\" Value=\"2\"/>",
    "<Msg><Data Field=\"m\" Value=\"1\"/></Msg><Msg><Data Field=\"n\" Value=\"2\"/></Msg>",
    "",
    "just text",
};

struct Names {
    const char* Child;
    const char* First;
    const char* Second;
};

const Names kNames[] = {
    {"Data", "Field", "Value"},    {"Data", "Value", "Field"},
    {"data", "field", "value"},    {"Data/x", "Field", "Value"},
    {"Data[2]", "Field", "Value"}, {"Dat", "Fiel", "Val"},
    {"", "Field", "Value"},        {nullptr, "Field", "Value"},
    {"Data", nullptr, "Value"},    {"Data", "Field=x", "Value ignored"},
};

TEST(VisitChildItems, VisitsReadsAndLeavesThePositionAsTheFindChildLoop) {
    int compared = 0;
    for (const char* text : kTexts) {
        for (uint32_t options : {0u, OptionIgnoreCase}) {
            for (Start start : {Start::Loaded, Start::OnMsg, Start::AfterFirstChild, Start::OnBox}) {
                for (const Names& names : kNames) {
                    SCOPED_TRACE(std::string(text) + " options " + std::to_string(options) + " start " +
                                 std::to_string(static_cast<int>(start)) + " child " +
                                 (names.Child != nullptr ? names.Child : "(null)"));
                    const Outcome loop = ByLoop(text, options, start, names.Child, names.First, names.Second);
                    const Outcome walk = ByWalk(text, options, start, names.Child, names.First, names.Second);
                    EXPECT_EQ(walk.Visited, loop.Visited);
                    EXPECT_EQ(walk.Parent, loop.Parent);
                    EXPECT_EQ(walk.Current, loop.Current);
                    EXPECT_EQ(walk.Child, loop.Child);
                    EXPECT_EQ(walk.Kind, loop.Kind);
                    ++compared;
                }
            }
        }
    }
    EXPECT_EQ(compared, 11 * 2 * 4 * 10);
}

// The values of the first packet as the handlers get them, pinned so that
// the comparison above cannot pass by both sides reading nothing.
TEST(VisitChildItems, HandsOverEachDirectChildsDecodedValues) {
    const Outcome walk = ByWalk(kTexts[0], 0, Start::OnMsg, "Data", "Field", "Value");
    EXPECT_EQ(walk.Visited, (Pairs{{"Room", "101"}, {"Charge", "2"}, {"Room", ""}}));
    const Outcome decoded = ByWalk(kTexts[1], 0, Start::OnMsg, "Data", "Field", "Value");
    EXPECT_EQ(decoded.Visited, (Pairs{{"a&b", "<A>"}, {"x", "y/"}, {"Field", "v"}, {"1", "q"}, {"", "only"}}));
    const Outcome unclosed = ByWalk(kTexts[4], 0, Start::OnMsg, "Data", "Field", "Value");
    EXPECT_EQ(unclosed.Visited, (Pairs{{"a", "1"}, {"b", "2"}}));
    const Outcome nested = ByWalk(kTexts[0], 0, Start::OnBox, "Data", "Field", "Value");
    EXPECT_EQ(nested.Visited, (Pairs{{"deep", "3"}}));
    EXPECT_NE(nested.Parent, 0);
}

}  // namespace
}  // namespace pbxlink
