// xml_child_items.cpp: the one-pass walk over the children of one name.
//
// The walk meets the children in the order of FindElement's search, tests
// each name by the same rule, and leaves the position as the last
// LeaveChild would, so nothing observable differs from the loop; it leaves
// out the strings and the position's steps in between. The
// requested names' lengths are taken once, so a kept name is compared in
// a few steps. A child whose Parent link is not the element walked would
// make FindChild move elsewhere; the walk then hands the rest to the loop
// itself, as it does for a missing name.
#include "xml/xml_child_items.h"

#include <cstring>

#include "xml/xml_element_index.h"
#include "xml/xml_name_match.h"
#include "xml/xml_navigation.h"

namespace pbxlink {
namespace {

struct Requested {
    const char* Name;
    uint32_t Length;
};

// Whether the first length bytes of a and b are equal; names of 4 to 8
// bytes, most of them, in two overlapping 4-byte comparisons.
inline bool SameBytes(const char* a, const char* b, uint32_t length) {
    if (length >= 4 && length <= 8) {
        uint32_t a0, b0, a1, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&a1, a + length - 4, 4);
        std::memcpy(&b1, b + length - 4, 4);
        return a0 == b0 && a1 == b1;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// NameMatchesExactly with the requested length known: a kept name holds no
// NUL, so one longer than the requested name never matches, and no byte
// past the requested name's end is read.
inline bool KeptNameIs(const char* found, uint32_t length, const Requested& requested) {
    if (length > requested.Length) return false;
    return SameBytes(found, requested.Name, length) && EndsRequestedName(requested.Name[length]);
}

// GetAttributeOf into scratch, for a kept value that holds a reference.
std::string_view DecodedInto(const XmlDocument& doc, int32_t element, const char* name, std::string& scratch) {
    scratch = GetAttributeOf(doc, element, name);
    return scratch;
}

// The value of kept attribute i, which element's name matched: in place,
// or decoded into scratch.
inline std::string_view KeptValueAt(const XmlDocument& doc, int32_t element, uint32_t i, const char* name,
                                    std::string& scratch) {
    const KeptAttribute& kept = doc.Attributes.Data[i];
    if ((kept.ValueLength & kValueHasAmpersand) == 0) return {doc.Text.data() + kept.ValueStart, kept.ValueLength};
    return DecodedInto(doc, element, name, scratch);
}

// AttributeViewOf for a kept tag read without the ignore-case option.
std::string_view KeptValue(const XmlDocument& doc, int32_t element, const Requested& name, std::string& scratch) {
    const uint32_t end = doc.Tags.Data[element + 1].FirstAttribute;
    const char* text = doc.Text.data();
    const KeptAttribute* kept = doc.Attributes.Data;
    for (uint32_t i = doc.Tags.Data[element].FirstAttribute; i < end; ++i) {
        if (KeptNameIs(text + kept[i].NameStart, static_cast<uint32_t>(kept[i].NameLength), name)) {
            return KeptValueAt(doc, element, i, name.Name, scratch);
        }
    }
    return {};
}

// Both values at once, in one pass over the kept attributes: each name
// takes the first attribute that matches it, as KeptValue would.
struct ValuePair {
    std::string_view First, Second;
};

ValuePair KeptValues(const XmlDocument& doc, int32_t element, const Requested& first, const Requested& second,
                     std::string& firstScratch, std::string& secondScratch) {
    const uint32_t end = doc.Tags.Data[element + 1].FirstAttribute;
    const char* text = doc.Text.data();
    const KeptAttribute* kept = doc.Attributes.Data;
    ValuePair values;
    bool haveFirst = false;
    bool haveSecond = false;
    for (uint32_t i = doc.Tags.Data[element].FirstAttribute; i < end; ++i) {
        const char* name = text + kept[i].NameStart;
        const auto length = static_cast<uint32_t>(kept[i].NameLength);
        if (!haveFirst && KeptNameIs(name, length, first)) {
            haveFirst = true;
            values.First = KeptValueAt(doc, element, i, first.Name, firstScratch);
        }
        if (!haveSecond && KeptNameIs(name, length, second)) {
            haveSecond = true;
            values.Second = KeptValueAt(doc, element, i, second.Name, secondScratch);
        }
        if (haveFirst && haveSecond) break;
    }
    return values;
}

}  // namespace

std::string_view AttributeViewOf(const XmlDocument& doc, int32_t element, const char* name, std::string& scratch) {
    if (element == 0 || doc.CurrentKind != 1 || name == nullptr) return {};
    if (!IsRecordIndex(doc, element)) return {};
    if (doc.Tags.Data[element].NameLength == 0 || (doc.Options & OptionIgnoreCase) != 0) {
        scratch = GetAttributeOf(doc, element, name);
        return scratch;
    }
    return KeptValue(doc, element, Requested{name, static_cast<uint32_t>(std::strlen(name))}, scratch);
}

void VisitChildItems(XmlDocument& doc, const char* child, const char* first, const char* second, ChildItemVisitor visit,
                     void* context) {
    std::string firstScratch;
    std::string secondScratch;
    if (doc.CurrentIndex == 0) Find(doc, nullptr);
    const int32_t current = doc.CurrentIndex;
    const bool named = child != nullptr && child[0] != '\0' && first != nullptr && second != nullptr;
    bool rest = true;  // whether the loop itself must look for more children
    if (named && current != 0 && IsRecordIndex(doc, current) &&
        (doc.ChildIndex == 0 || IsRecordIndex(doc, doc.ChildIndex))) {
        const bool exact = (doc.Options & OptionIgnoreCase) == 0;
        const Requested childName{child, static_cast<uint32_t>(std::strlen(child))};
        const Requested firstName{first, static_cast<uint32_t>(std::strlen(first))};
        const Requested secondName{second, static_cast<uint32_t>(std::strlen(second))};
        const char* text = doc.Text.data();
        const int32_t above = RecordAt(doc, current).Parent;
        const int32_t after = doc.ChildIndex;
        int32_t last = 0;  // the last child visited
        int32_t found = after != 0 ? RecordAt(doc, after).NextSibling : RecordAt(doc, current).FirstChild;
        for (; found != 0; found = RecordAt(doc, found).NextSibling) {
            const ElementRecord& record = RecordAt(doc, found);
            const uint32_t length = doc.Tags.Data[found].NameLength;
            if (length != 0 && exact) {
                if (!KeptNameIs(text + record.Start + 1, length, childName)) continue;
            } else if (!ElementNameIs(doc, found, child)) {
                continue;
            }
            if (record.Parent != current) break;
            // FindChild and EnterChild make the child current (values that
            // hold a reference are read as GetAttribute reads them there);
            // the position is set once, after the walk.
            doc.CurrentKind = 1;
            last = found;
            if (length != 0 && exact) {
                const ValuePair values = KeptValues(doc, found, firstName, secondName, firstScratch, secondScratch);
                visit(context, values.First, values.Second);
            } else {
                visit(context, AttributeViewOf(doc, found, first, firstScratch),
                      AttributeViewOf(doc, found, second, secondScratch));
            }
        }
        // LeaveChild after the last child visited.
        if (last != 0) {
            doc.ChildIndex = last;
            doc.CurrentIndex = current;
            doc.ParentIndex = above;
            doc.CurrentKind = 1;
        }
        rest = found != 0;
    }
    if (!rest) return;
    while (FindChild(doc, child)) {
        EnterChild(doc);
        visit(context, AttributeViewOf(doc, doc.CurrentIndex, first, firstScratch),
              AttributeViewOf(doc, doc.CurrentIndex, second, secondScratch));
        LeaveChild(doc);
    }
}

}  // namespace pbxlink
