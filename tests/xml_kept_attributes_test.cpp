// Tests of the attributes the parse keeps for plain start tags: a plain tag
// is read once and its attributes looked up without reading it again, and
// what the lookup answers, and the tokens the parse builds, are exactly
// those of the tokenizer and of the word walk over the start tag, for plain
// tags and for every other tag alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xml/xml_attributes.h"
#include "xml/xml_document.h"
#include "xml/xml_element_index.h"
#include "xml/xml_entities.h"
#include "xml/xml_name_match.h"
#include "xml/xml_navigation.h"
#include "xml/xml_tokenizer.h"

namespace pbxlink {
namespace {

// What the word walk over element's start tag answers for name.
std::string WalkedAttribute(const XmlDocument& doc, int32_t element, const char* name) {
    TextCursor cursor{0, -1, RecordAt(doc, element).Start + 1, doc.Text.c_str(), doc.Options};
    if (!FindAttribute(cursor, name)) return std::string();
    return DecodeEntities(cursor.Text + cursor.WordStart, cursor.WordEnd - cursor.WordStart + 1);
}

bool IsKept(const XmlDocument& doc, int32_t element) { return doc.Tags.Data[element].NameLength != 0; }

const char* const kNames[] = {"a", "b", "ab", "x", "a[1]", "a[", "A", "Field", "Value", "b x", "a=", "<b"};

// Loads text and checks every element against the tokenizer and the walk:
// the start tags in order, their lengths and empty-element form, the names
// the element search matches and the value of every listed attribute name.
void ExpectSameAsTokenizerAndWalk(const std::string& text, uint32_t options) {
    SCOPED_TRACE(text);
    XmlDocument doc;
    doc.Options = options;
    Load(doc, text.c_str());
    std::vector<Token> starts;
    TextCursor cursor{0, -1, 0, doc.Text.c_str(), options};
    Token token;
    for (int32_t kind; (kind = NextToken(cursor, token)) != TokenEnd;) {
        if (kind == TokenStartTag) starts.push_back(token);
    }
    ASSERT_EQ(static_cast<size_t>(RecordCount(doc)), starts.size() + 1);
    Find(doc, nullptr);  // makes attributes readable
    for (int32_t e = 1; e < RecordCount(doc); ++e) {
        SCOPED_TRACE("element " + std::to_string(e));
        const Token& start = starts[static_cast<size_t>(e - 1)];
        const ElementRecord record = Record(doc, e);
        EXPECT_EQ(record.Start, start.Start);
        EXPECT_EQ(StartTagLength(record), static_cast<uint32_t>(start.Length));
        if (start.TokenFlags & TokenEmptyElement) {
            EXPECT_EQ(record.Length, start.Length);
            EXPECT_EQ(EndTagLength(record), 0u);
        }
        // The search that starts at e finds e exactly when its name, read
        // from the text as a word, matches.
        int32_t after = 0;
        for (int32_t x = Record(doc, record.Parent).FirstChild; x != e && x != 0; x = Record(doc, x).NextSibling) {
            after = x;
        }
        for (const char* name : kNames) {
            EXPECT_EQ(GetAttributeOf(doc, e, name), WalkedAttribute(doc, e, name)) << name;
            const bool named = WordMatches(doc.Text.c_str(), record.Start + 1, xmlclass::kWordStop, name,
                                           (options & OptionIgnoreCase) != 0);
            EXPECT_EQ(FindElement(doc, record.Parent, after, name) == e, named) << name;
        }
    }
}

TEST(KeptAttributes, EveryStartTagOfAChargePacketIsKept) {
    XmlDocument doc;
    ASSERT_TRUE(Load(
        doc,
        "<Msg Command=\"PostCharge\" Sequence=\"4\"><Data Field=\"Room\" Value=\"101\"/>" "<Data Field='Charge' Value='12.50'/><Data Field=Duration Value=3725 /></Msg>"));
    ASSERT_EQ(RecordCount(doc), 5);
    for (int32_t e = 1; e < RecordCount(doc); ++e) EXPECT_TRUE(IsKept(doc, e)) << e;
    EXPECT_EQ(doc.AttributeCount, 8u);
    ASSERT_TRUE(Find(doc, "Msg"));
    EXPECT_EQ(GetAttribute(doc, "Command"), "PostCharge");
    EXPECT_EQ(GetAttribute(doc, "Sequence"), "4");
    const char* fields[] = {"Room", "Charge", "Duration"};
    const char* values[] = {"101", "12.50", "3725"};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(FindChild(doc, "Data"));
        ASSERT_TRUE(EnterChild(doc));
        EXPECT_EQ(GetAttribute(doc, "Field"), fields[i]);
        EXPECT_EQ(GetAttribute(doc, "Value"), values[i]);
        LeaveChild(doc);
    }
    EXPECT_FALSE(FindChild(doc, "Data"));
}

struct KeptCase {
    const char* text;
    bool kept;  // whether the root's start tag is plain
};

// Tags the parse keeps, and tags it leaves to the word walk because the
// walk would read them another way than the tokenizer (or past the tag).
TEST(KeptAttributes, PlainTagsAreKeptAndOthersWalked) {
    const KeptCase cases[] = {
        {"<a x='1' y=\"2\" z=3 w/>", true},
        {"<a x = '1'\ty=\n'2'>", true},
        {"<a x='1'y='2'/>", true},
        {"<a x y>", true},
        {"<a x='&lt;'>", true},
        {"<a x=1/>", true},
        {"<a[1] x='1' b[2]=3>", true},
        {"<a!b x='1'>", false},  // not a plain element name
        {"<a=b x='1'>", false},
        {"<a x=>", false},  // the walk takes ">" as the value
        {"<a x= >", false},
        {"<a 'q' x='1'>", false},  // a quoted word in name position
        {"<a x'=1>", false},       // a quote inside a name
        {"<a x=a'b>", false},      // a quote inside an unquoted value
        {"<a = x>", false},
        {"<a / x='1'>", false},
        {"<a ? x='1'>", false},
        {"<a x='1'", false},  // unterminated
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.text);
        XmlDocument doc;
        Load(doc, c.text);
        if (RecordCount(doc) < 2) {
            EXPECT_FALSE(c.kept);
            continue;
        }
        EXPECT_EQ(IsKept(doc, 1), c.kept);
        ExpectSameAsTokenizerAndWalk(c.text, 0);
    }
}

// Start tags built from the bytes that matter to either reading, in every
// combination a small generator reaches, read both ways.
TEST(KeptAttributes, GeneratedTagsReadAsTheTokenizerAndTheWalkReadThem) {
    const char kBytes[] = {'a', 'b', 'x', ' ', '=', '\'', '"', '/', '>', '<', '?', '&', ';', '[', ']', '\t', '!'};
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    int kept = 0;
    int walked = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string tag = "<a";
        const uint32_t length = next() % 14;
        for (uint32_t i = 0; i < length; ++i) tag += kBytes[next() % sizeof kBytes];
        // Give most tags a plain attribute part too, so both sorts come up.
        if (next() % 2 == 0) tag = "<a b='1' ab=x" + tag.substr(2);
        tag += next() % 3 == 0 ? "/>" : ">";
        const std::string text = "<r>" + tag + "<a x='2'/></r>";
        XmlDocument doc;
        Load(doc, text.c_str());
        if (RecordCount(doc) > 2) (IsKept(doc, 2) ? kept : walked) += 1;
        ExpectSameAsTokenizerAndWalk(text, round % 5 == 0 ? OptionIgnoreCase : 0);
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
    // Both readings were exercised.
    EXPECT_GT(kept, 300);
    EXPECT_GT(walked, 300);
}

// Quoted values long enough to be scanned in blocks: the closing quote, a
// "&", the other quote or the end of the text at every offset of the first
// blocks, and the text's end at every distance from the value.
TEST(KeptAttributes, LongQuotedValuesEndWhereTheWalkEndsThem) {
    int kept = 0;
    for (char quote : {'"', '\''}) {
        const char other = quote == '"' ? '\'' : '"';
        for (int offset = 0; offset < 40; ++offset) {
            const std::string filler(static_cast<size_t>(offset), 'v');
            const std::string q(1, quote);
            const std::string texts[] = {
                "<r><a x=" + q + filler + q + " y=" + q + "0123456789abcdefghij" + q + "/></r>",
                "<r><a x=" + q + filler + "&amp;" + filler + q + " y=1/></r>",
                "<r><a x=" + q + filler + other + filler + q + "/></r>",
                "<r><a x=" + q + filler + "&" + other + q + "></a></r>",
                "<r><a x=" + q + filler,  // the text ends inside the value
                "<r><a y='1' x=" + q + filler + q,
            };
            for (const std::string& text : texts) {
                ExpectSameAsTokenizerAndWalk(text, 0);
                XmlDocument doc;
                Load(doc, text.c_str());
                if (RecordCount(doc) > 2 && IsKept(doc, 2)) ++kept;
                if (HasFatalFailure() || HasNonfatalFailure()) return;
            }
        }
    }
    EXPECT_GT(kept, 2 * 40 * 3);
}

TEST(KeptAttributes, ManyAttributesAndElementsOutgrowTheInlineRoom) {
    std::string text = "<r";
    for (int i = 0; i < 100; ++i) text += " a" + std::to_string(i) + "='" + std::to_string(i * 7) + "'";
    text += ">";
    for (int i = 0; i < 200; ++i) text += "<e v='" + std::to_string(i) + "'/>";
    text += "</r>";
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, text.c_str()));
    EXPECT_EQ(doc.AttributeCount, 300u);
    ASSERT_TRUE(Find(doc, "r"));
    EXPECT_EQ(GetAttribute(doc, "a0"), "0");
    EXPECT_EQ(GetAttribute(doc, "a99"), "693");
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(FindChild(doc, "e"));
        EnterChild(doc);
        ASSERT_EQ(GetAttribute(doc, "v"), std::to_string(i));
        LeaveChild(doc);
    }
    // A small packet afterwards reads its own attributes.
    ASSERT_TRUE(Load(doc, "<Msg Command='X'/>"));
    ASSERT_TRUE(Find(doc, "Msg"));
    EXPECT_EQ(GetAttribute(doc, "Command"), "X");
    EXPECT_EQ(GetAttribute(doc, "a0"), "");
}

// A new document starts in the state Load leaves for the empty text,
// though it is set up without a parse.
TEST(KeptAttributes, NewDocumentIsTheEmptyTextLoaded) {
    XmlDocument fresh;
    XmlDocument loaded;
    Load(loaded, "<a x='1'><b/></a>");
    Load(loaded, "");
    for (const XmlDocument* doc : {&fresh, &loaded}) {
        EXPECT_EQ(doc->Text, "");
        EXPECT_EQ(doc->Error, "Empty document");
        EXPECT_EQ(RecordCount(*doc), 1);
        EXPECT_EQ(doc->AttributeCount, 0u);
        EXPECT_EQ(doc->CurrentIndex, 0);
        EXPECT_EQ(doc->CurrentKind, 0);
        const ElementRecord document = Record(*doc, 0);
        EXPECT_EQ(document.FirstChild, 0);
        EXPECT_EQ(document.Length, 0);
        EXPECT_EQ(document.Flags, 0u);
    }
    EXPECT_EQ(fresh.Capacity, 8);
    EXPECT_EQ(fresh.PageSlots, 4);
    EXPECT_EQ(fresh.Options, 0u);
}

}  // namespace
}  // namespace pbxlink
