// Tests of the navigation: Find, FindChild, EnterChild and LeaveChild, the
// name rule, and the packet handlers' walk over a Msg with Data children.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "xml/xml_document.h"

namespace pbxlink {
namespace {

// The packet handlers' walk: Find "Msg", read Command and Sequence, then
// every Data child's Field and Value.
struct Walk {
    bool foundMsg = false;
    std::string command;
    std::string sequence;
    std::vector<std::pair<std::string, std::string>> items;
};

// With find false the caller's position is used as it stands, so the two attribute reads may
// happen with nothing current. The function returns a value, which is why its checks are EXPECT:
// gtest's ASSERT macros can stand only in a function returning void.
Walk HandlerWalk(XmlDocument& doc, bool find = true) {
    Walk walk;
    if (find) walk.foundMsg = Find(doc, "Msg");
    walk.command = GetAttribute(doc, "Command");
    walk.sequence = GetAttribute(doc, "Sequence");
    // FindChild goes on from the current child. LeaveChild makes the element just read that child
    // again, so the next round starts after it; without that call the search would continue one
    // level too deep.
    while (FindChild(doc, "Data")) {
        EXPECT_TRUE(EnterChild(doc));
        walk.items.emplace_back(GetAttribute(doc, "Field"), GetAttribute(doc, "Value"));
        EXPECT_TRUE(LeaveChild(doc));
    }
    return walk;
}

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(Navigation, HandlerWalkReadsEveryDataChildInOrder) {
    XmlDocument doc;
    ASSERT_TRUE(
        Load(
            doc,
            "<Msg Command='PostCharge' Sequence='17'>" "<Data Field='Room' Value='101'/>" "<Other Field='x' Value='y'/>" "<Data Field=\"Charge\" Value=\"12.50\"></Data>" "<Data Field='Name' Value='Bu&#240;enje &amp; co'/>" "</Msg>"));
    // The records are Msg 1, Room 2, Other 3, Charge 4 and Name 5. Other is stepped over although
    // it has the same attributes, and a Data with its own end tag reads like a self-closed one.
    const Walk walk = HandlerWalk(doc);
    EXPECT_TRUE(walk.foundMsg);
    EXPECT_EQ(walk.command, "PostCharge");
    EXPECT_EQ(walk.sequence, "17");
    // The reference &#240; is read as the single byte 0xF0. The literal is split after it because
    // the e that follows is a hex digit and would be taken into the escape.
    const Items expected = {{"Room", "101"}, {"Charge", "12.50"}, {"Name", "Bu\xF0" "enje & co"}};
    EXPECT_EQ(walk.items, expected);
    EXPECT_EQ(doc.CurrentIndex, 1);
    // The failed search that ended the walk left the position on the last Data, so asking again
    // fails too instead of starting over at the first child.
    EXPECT_FALSE(FindChild(doc, "Data"));
}

TEST(Navigation, ThirdFindChildAfterTwoDataIsFalse) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg><Data Field='a'/><X/><Data Field='b'/></Msg>"));
    ASSERT_TRUE(Find(doc, "Msg"));
    std::vector<std::string> fields;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(FindChild(doc, "Data"));
        ASSERT_TRUE(EnterChild(doc));
        fields.push_back(GetAttribute(doc, "Field"));
        ASSERT_TRUE(LeaveChild(doc));
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(FindChild(doc, "Data"));
    // Records are numbered in the order of their start tags: Msg 1, a 2, X 3, b 4. The child is
    // therefore still b.
    EXPECT_EQ(doc.ChildIndex, 4);  // position unchanged by the failure
}

TEST(Navigation, FindChildRightAfterLoadMakesTheRootCurrent) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg Command='KeepAlive'><Data Field='a' Value='1'/></Msg>"));
    // Passing false leaves out Find, so the first FindChild has to choose the element whose
    // children it searches.
    const Walk walk = HandlerWalk(doc, false);
    EXPECT_TRUE(walk.command.empty());  // nothing current before FindChild
    EXPECT_EQ(walk.items, (Items{{"a", "1"}}));
    // FindChild moved the current position to the root, record 1, which is why Command can be read
    // below although the walk itself got nothing for it.
    EXPECT_EQ(doc.CurrentIndex, 1);
    EXPECT_EQ(GetAttribute(doc, "Command"), "KeepAlive");
}

TEST(Navigation, PacketThatFailedToParseIsWalkedOverWhatWasRecognised) {
    XmlDocument doc;
    EXPECT_FALSE(Load(
        doc,
        "<Msg Command='RoomStatus' Sequence='3'><Data Field='Room' Value='12'/><1><Data Field='S' " "Value='2'/></Msg>"));
    // The Msg start tag takes 39 bytes and the first Data 31, so the bad tag begins at 70. It
    // makes no element, and the Data after it stays a child of Msg.
    EXPECT_EQ(doc.Error, "Incorrect tag name character at offset 70");
    const Walk walk = HandlerWalk(doc);
    EXPECT_TRUE(walk.foundMsg);
    EXPECT_EQ(walk.command, "RoomStatus");
    EXPECT_EQ(walk.sequence, "3");
    EXPECT_EQ(walk.items, (Items{{"Room", "12"}, {"S", "2"}}));
}

TEST(Navigation, UnendedMsgHasPassedItsDataToTheTopLevel) {
    XmlDocument doc;
    // The text stops inside the second Data tag, so Msg never gets its end tag. Closing it at the
    // end of the text hands its complete Data child to the level above, and the walk finds no
    // children.
    EXPECT_FALSE(Load(doc, "<Msg Command='RoomStatus' Sequence='3'><Data Field='Room' Value='12'/><Data Field='S"));
    const Walk walk = HandlerWalk(doc);
    EXPECT_TRUE(walk.foundMsg);
    EXPECT_EQ(walk.command, "RoomStatus");
    EXPECT_TRUE(walk.items.empty());
    // The Data element is now Msg's next sibling.
    ASSERT_TRUE(Load(doc, "<Msg Command='RoomStatus'><Data Field='Room' Value='12'/>") == false);
    ASSERT_TRUE(Find(doc, "Msg"));
    // Find goes forward from Msg among its siblings, so it reaches the Data that was passed up.
    ASSERT_TRUE(Find(doc, "Data"));
    EXPECT_EQ(GetAttribute(doc, "Value"), "12");
}

TEST(Navigation, DocumentWithoutMsgFindsNothing) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Packet Command='X'><Data Field='a'/></Packet>"));
    EXPECT_FALSE(Find(doc, "Msg"));
    // Index 0 means no current element, and an attribute read then gives an empty string rather
    // than failing.
    EXPECT_EQ(doc.CurrentIndex, 0);
    EXPECT_EQ(GetAttribute(doc, "Command"), "");
}

TEST(Navigation, FindMovesForwardOnlyAndStaysOnFailure) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg/>"));
    EXPECT_TRUE(Find(doc, "Msg"));
    EXPECT_EQ(doc.CurrentIndex, 1);
    EXPECT_EQ(doc.CurrentKind, 1);
    // The search begins after the current element, so the Msg it stands on is not found a second
    // time. Index and kind both stay as they were.
    EXPECT_FALSE(Find(doc, "Msg"));
    EXPECT_EQ(doc.CurrentIndex, 1);
    EXPECT_EQ(doc.CurrentKind, 1);

    ASSERT_TRUE(Load(doc, "<Msg/>"));
    // A null name accepts whichever element comes next. The reload before it is needed because
    // Load resets the position, which the earlier Find had moved past the start.
    EXPECT_TRUE(Find(doc, nullptr));
    EXPECT_EQ(doc.CurrentIndex, 1);
    ASSERT_TRUE(Load(doc, "<Msg/>"));
    EXPECT_TRUE(Find(doc, ""));
    EXPECT_EQ(doc.CurrentIndex, 1);
}

TEST(Navigation, FindVisitsSiblingsOfTheSameLevel) {
    XmlDocument doc;
    // Two further top-level elements make the text ill-formed, but they are still recorded and
    // linked as siblings: a 1, b 2, a 3.
    EXPECT_FALSE(Load(doc, "<a/><b/><a x='2'/>"));
    ASSERT_TRUE(Find(doc, "a"));
    EXPECT_EQ(doc.CurrentIndex, 1);
    ASSERT_TRUE(Find(doc, "a"));
    EXPECT_EQ(doc.CurrentIndex, 3);
    EXPECT_EQ(GetAttribute(doc, "x"), "2");
    EXPECT_FALSE(Find(doc, "b"));  // never goes back
}

struct NameCase {
    const char* requested;
    bool found;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of NameCase.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.requested << '"'; }

class FindByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(FindByName, MatchesTheElementMsgOrNot) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg Command='X'/>"));
    EXPECT_EQ(Find(doc, GetParam().requested), GetParam().found) << GetParam().requested;
}

// The requested name counts only up to a slash, bracket, space or equals sign, so Msg/Data and
// Msg[2] both ask for Msg. A dot does not end it, a shorter or longer name fails, and case matters
// under the default options.
INSTANTIATE_TEST_SUITE_P(NameRule, FindByName,
                         ::testing::Values(NameCase{"Msg", true}, NameCase{"Msg/Data", true}, NameCase{"Msg[2]", true},
                                           NameCase{"Msg Command", true}, NameCase{"Msg=1", true},
                                           NameCase{"Msg]", true}, NameCase{"msg", false}, NameCase{"Ms", false},
                                           NameCase{"Msgs", false}, NameCase{"Msg.", false}, NameCase{"MSG", false}));

TEST(Navigation, IgnoreCaseOptionMatchesNamesWithoutRegardToCase) {
    XmlDocument doc;
    // Load keeps Options, so a value set beforehand holds for the later searches. It covers
    // attribute names as well: Command finds command.
    doc.Options = OptionIgnoreCase;
    ASSERT_TRUE(Load(doc, "<MSG command='X'><data/></MSG>"));
    EXPECT_TRUE(Find(doc, "msg"));
    EXPECT_EQ(GetAttribute(doc, "Command"), "X");
    EXPECT_TRUE(FindChild(doc, "Data"));
}

TEST(Navigation, ElementNameIsReadUpToWordStops) {
    XmlDocument doc;
    // The tokenizer's name is "Msg=x", but the word read in place is "Msg".
    ASSERT_TRUE(Load(doc, "<Msg=x></Msg>"));
    EXPECT_TRUE(Find(doc, "Msg"));
}

TEST(Navigation, EnterChildWithoutCurrentChildLeavesNoCurrentElement) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg Command='X'><Data/></Msg>"));
    ASSERT_TRUE(Find(doc, "Msg"));
    // No FindChild came first, so there is no child to enter. The step still succeeds: Msg becomes
    // the parent and the current element is cleared.
    EXPECT_TRUE(EnterChild(doc));
    EXPECT_EQ(doc.ParentIndex, 1);
    EXPECT_EQ(doc.CurrentIndex, 0);
    EXPECT_EQ(doc.ChildIndex, 0);
    EXPECT_EQ(doc.CurrentKind, 0);
    EXPECT_EQ(GetAttribute(doc, "Command"), "");
    // With nothing current a second step down is refused.
    EXPECT_FALSE(EnterChild(doc));
    EXPECT_EQ(doc.ParentIndex, 1);
    // Find now searches Msg's children.
    EXPECT_TRUE(Find(doc, "Data"));
    EXPECT_EQ(doc.CurrentIndex, 2);
    EXPECT_EQ(doc.ParentIndex, 1);
}

TEST(Navigation, StepsAtTheDocumentLevel) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg><Data/></Msg>"));
    EXPECT_FALSE(LeaveChild(doc));
    EXPECT_FALSE(EnterChild(doc));  // nothing current yet
    ASSERT_TRUE(Find(doc, "Msg"));
    // Leaving needs a parent other than 0. Finding Msg sets only the current element, so there is
    // still no level to go up to.
    EXPECT_FALSE(LeaveChild(doc));  // Msg's parent is the document level
    ASSERT_TRUE(FindChild(doc, "Data"));
    ASSERT_TRUE(EnterChild(doc));
    EXPECT_EQ(doc.CurrentIndex, 2);
    ASSERT_TRUE(LeaveChild(doc));
    // Leaving undoes the step exactly: parent 0, current Msg 1 and child Data 2, as they were
    // before EnterChild.
    EXPECT_EQ(doc.ParentIndex, 0);
    EXPECT_EQ(doc.CurrentIndex, 1);
    EXPECT_EQ(doc.ChildIndex, 2);
    EXPECT_EQ(doc.CurrentKind, 1);
}

// A document that was never loaded can be searched and read like one without elements.
TEST(Navigation, EmptyDocumentFindsNothing) {
    XmlDocument doc;
    EXPECT_FALSE(Find(doc, "Msg"));
    EXPECT_FALSE(Find(doc, nullptr));
    EXPECT_FALSE(FindChild(doc, "Data"));
    EXPECT_FALSE(EnterChild(doc));
    EXPECT_EQ(GetAttribute(doc, "Command"), "");
}

TEST(Navigation, PositionNamingNoRecordIsTreatedAsNoElement) {
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, "<Msg><Data/></Msg>"));
    // The text makes records 0 to 2, so 999 names none. The kind still becomes 1, which means a
    // kind of 1 does not prove that the element exists.
    ResetPosition(doc, 0, 999, 0);
    EXPECT_EQ(doc.CurrentKind, 1);
    EXPECT_FALSE(Find(doc, "Msg"));
    EXPECT_FALSE(FindChild(doc, "Data"));
    EXPECT_EQ(GetAttribute(doc, "x"), "");
    // A negative index must be turned away like one that is too large, before it is used to look
    // up a record.
    ResetPosition(doc, -5, 0, 0);
    EXPECT_FALSE(Find(doc, nullptr));
}

}  // namespace
}  // namespace pbxlink
