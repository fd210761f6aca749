// xml_index_check.cpp: one walk over the element index that checks every
// record as it meets it and stops at the first broken invariant.
#include "tests/support/xml_index_check.h"

#include <cstdint>
#include <vector>

#include "xml/xml_char_class.h"
#include "xml/xml_element_index.h"

namespace pbxtest {
namespace {

using pbxlink::ElementRecord;
using pbxlink::XmlDocument;

// Walks an XML element index depth first with an explicit stack and reports the first record that
// breaks a rule. The index-wide conditions on record 0, the document, are tested first, then each
// element's links, nesting depth and text span as it is reached. The check macro leaves the
// checker at once with the text built here, so later tests may rely on earlier ones having held.
// Order matters for that reason: an index or offset met in the walk is bounded before it is used
// to read.
std::string Fault(const char* condition, int32_t element) {
    return "element " + std::to_string(element) + ": " + condition;
}

}  // namespace

// Returns from the checker with the condition that failed.
#define PBX_INDEX_CHECK(condition, element)                  \
    do {                                                     \
        if (!(condition)) return Fault(#condition, element); \
    } while (0)

std::string XmlIndexFault(const XmlDocument& doc, bool wellFormed) {
    const int32_t count = pbxlink::RecordCount(doc);
    const auto length = static_cast<int64_t>(doc.Text.size());
    PBX_INDEX_CHECK(count >= 1, 0);
    const ElementRecord root = pbxlink::Record(doc, 0);
    // Index 0 doubles as "no element" in the links, which works because the document is nobody's
    // child or sibling.
    PBX_INDEX_CHECK(root.Parent == 0 && root.NextSibling == 0, 0);
    PBX_INDEX_CHECK(wellFormed == doc.Error.empty(), 0);
    if (wellFormed) {
        PBX_INDEX_CHECK(root.FirstChild != 0 && pbxlink::Record(doc, root.FirstChild).NextSibling == 0, 0);
        PBX_INDEX_CHECK((root.Flags & pbxlink::FlagDocumentErrors) == 0, 0);
    }

    struct Level {
        int32_t Element;
        int32_t Next;  // the next child to visit, 0 when none is left
        int32_t Previous;
    };
    // A stack on the heap lets deeply nested input be walked without recursion. Its size less one
    // is the depth of the child being visited: 0 for a top-level element.
    std::vector<Level> path = {{0, root.FirstChild, 0}};
    int32_t expected = 1;
    int64_t lastStart = -1;
    while (!path.empty()) {
        Level& level = path.back();
        if (level.Next == 0) {
            path.pop_back();
            continue;
        }
        const int32_t e = level.Next;
        const int32_t parent = level.Element;
        // Document order: the walk meets the records in index order.
        PBX_INDEX_CHECK(e == expected && e < count, e);
        const ElementRecord r = pbxlink::Record(doc, e);
        const ElementRecord p = pbxlink::Record(doc, parent);
        const auto depth = static_cast<int64_t>(path.size()) - 1;
        ++expected;
        PBX_INDEX_CHECK(r.Parent == parent, e);
        PBX_INDEX_CHECK(r.Start > lastStart, e);
        lastStart = r.Start;
        if (level.Previous == 0) {
            PBX_INDEX_CHECK(p.FirstChild == e, e);
            PBX_INDEX_CHECK((r.Flags & pbxlink::FlagFirstChild) != 0, e);
            // A first child's PrevSibling may point at itself or forward, unlike a later
            // sibling's. The range test guards the lookup that follows.
            PBX_INDEX_CHECK(r.PrevSibling >= e && r.PrevSibling < count, e);
            PBX_INDEX_CHECK(pbxlink::Record(doc, r.PrevSibling).Parent == parent, e);
        } else {
            PBX_INDEX_CHECK(r.PrevSibling == level.Previous, e);
            const ElementRecord before = pbxlink::Record(doc, level.Previous);
            // Widened to 64 bits so a corrupt start and length cannot overflow the sum.
            PBX_INDEX_CHECK(r.Start >= int64_t{before.Start} + before.Length, e);
        }
        // From the mask's value on, the depth field cannot hold a greater depth, so the comparison
        // is skipped.
        if (depth < static_cast<int64_t>(pbxlink::FlagDepthMask))
            PBX_INDEX_CHECK(static_cast<int64_t>(r.Flags & pbxlink::FlagDepthMask) >= depth, e);

        // The record lies in the text.
        const uint32_t startTag = pbxlink::StartTagLength(r);
        PBX_INDEX_CHECK(r.Start >= 0 && r.Length > 0 && int64_t{r.Start} + r.Length <= length, e);
        PBX_INDEX_CHECK(startTag >= 3 && startTag <= static_cast<uint32_t>(r.Length), e);
        PBX_INDEX_CHECK(doc.Text[static_cast<size_t>(r.Start)] == '<', e);
        PBX_INDEX_CHECK(
            pbxlink::xmlclass::Is(doc.Text[static_cast<size_t>(r.Start) + 1], pbxlink::xmlclass::kNameStart), e);
        PBX_INDEX_CHECK(doc.Text[static_cast<size_t>(r.Start) + startTag - 1] == '>', e);
        if (r.Flags & pbxlink::FlagNotEnded) {
            PBX_INDEX_CHECK(!wellFormed, e);
            PBX_INDEX_CHECK(r.FirstChild == 0 && pbxlink::EndTagLength(r) == 0, e);
            PBX_INDEX_CHECK(static_cast<uint32_t>(r.Length) == startTag, e);
        } else if (const uint32_t endTag = pbxlink::EndTagLength(r); endTag != 0) {
            PBX_INDEX_CHECK(doc.Text[static_cast<size_t>(r.Start + r.Length) - 1] == '>', e);
            // A field filled to its mask does not give a usable length, so only the closing ">" is
            // tested then. For "<a></a>" at 0, length 7 and end tag 4 put "</" at offset 3.
            if (endTag < pbxlink::EndTagLengthMask) {
                PBX_INDEX_CHECK(endTag >= 3 && static_cast<uint32_t>(r.Length) >= startTag + endTag, e);
                PBX_INDEX_CHECK(doc.Text.compare(static_cast<size_t>(r.Start + r.Length) - endTag, 2, "</") == 0, e);
            }
        }
        if (parent != 0) {
            PBX_INDEX_CHECK(r.Start >= int64_t{p.Start} + pbxlink::StartTagLength(p), e);
            PBX_INDEX_CHECK(int64_t{r.Start} + r.Length <= int64_t{p.Start} + p.Length, e);
        }

        // The level is updated before the push, which may reallocate the stack and leave the
        // reference dangling.
        level.Previous = e;
        level.Next = r.NextSibling;
        PBX_INDEX_CHECK(r.NextSibling == 0 || r.NextSibling > e, e);
        path.push_back({e, r.FirstChild, 0});
    }
    // Unreached records leave expected short: with 4 records and elements 1 and 2 visited, it is
    // 3, the first one missed.
    PBX_INDEX_CHECK(expected == count, expected);
    return std::string();
}

#undef PBX_INDEX_CHECK

}  // namespace pbxtest
