// xml_navigation.cpp: walking the element index with the three-level
// position. Navigation follows index links only; an index given from
// outside that names no record of the last parse is treated as no element.
#include "xml/xml_navigation.h"

#include "xml/xml_element_index.h"
#include "xml/xml_name_match.h"

namespace pbxlink {
namespace {

int32_t ParentOf(const XmlDocument& doc, int32_t element) {
    return IsRecordIndex(doc, element) ? RecordAt(doc, element).Parent : 0;
}

}  // namespace

// The element's name is the word just after its "<"; a start tag's second
// byte is always a name byte, so that word is never empty. A plain start
// tag's kept name length is that word's length.
bool ElementNameIs(const XmlDocument& doc, int32_t element, const char* name) {
    const bool ignoreCase = (doc.Options & OptionIgnoreCase) != 0;
    const int32_t start = RecordAt(doc, element).Start + 1;
    const auto length = static_cast<int32_t>(doc.Tags.Data[element].NameLength);
    if (length != 0 && !ignoreCase) return NameMatchesExactly(doc.Text.data() + start, length, name);
    if (length != 0) return NameMatches(doc.Text.data() + start, length, name, true);
    return WordMatches(doc.Text.c_str(), start, xmlclass::kWordStop, name, ignoreCase);
}

int32_t FindElement(const XmlDocument& doc, int32_t parent, int32_t after, const char* name) {
    const int32_t base = after != 0 ? after : parent;
    if (!IsRecordIndex(doc, base)) return 0;
    int32_t candidate = after != 0 ? RecordAt(doc, after).NextSibling : RecordAt(doc, parent).FirstChild;
    if (name == nullptr || name[0] == '\0') return candidate;
    for (; candidate != 0; candidate = RecordAt(doc, candidate).NextSibling) {
        if (ElementNameIs(doc, candidate, name)) return candidate;
    }
    return 0;
}

bool Find(XmlDocument& doc, const char* name) {
    const int32_t found = FindElement(doc, doc.ParentIndex, doc.CurrentIndex, name);
    if (found == 0) return false;
    doc.CurrentIndex = found;
    doc.ParentIndex = RecordAt(doc, found).Parent;
    doc.ChildIndex = 0;
    doc.CurrentKind = 1;
    return true;
}

bool FindChild(XmlDocument& doc, const char* name) {
    if (doc.CurrentIndex == 0) Find(doc, nullptr);
    const int32_t found = FindElement(doc, doc.CurrentIndex, doc.ChildIndex, name);
    if (found == 0) return false;
    doc.ChildIndex = found;
    doc.CurrentIndex = RecordAt(doc, found).Parent;
    doc.ParentIndex = ParentOf(doc, doc.CurrentIndex);
    doc.CurrentKind = doc.CurrentIndex != 0 ? 1 : 0;
    return true;
}

bool EnterChild(XmlDocument& doc) {
    if (doc.CurrentIndex == 0 || doc.CurrentKind != 1) return false;
    doc.ParentIndex = doc.CurrentIndex;
    doc.CurrentIndex = doc.ChildIndex;
    doc.ChildIndex = 0;
    doc.CurrentKind = doc.CurrentIndex != 0 ? 1 : 0;
    return true;
}

bool LeaveChild(XmlDocument& doc) {
    if (doc.ParentIndex == 0) return false;
    doc.ChildIndex = doc.CurrentIndex;
    doc.CurrentIndex = doc.ParentIndex;
    doc.ParentIndex = ParentOf(doc, doc.CurrentIndex);
    doc.CurrentKind = 1;
    return true;
}

}  // namespace pbxlink
