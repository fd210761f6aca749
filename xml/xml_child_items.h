// xml_child_items.h: reading two attributes of every child of one name in
// a single walk.
//
// VisitChildItems is the loop
//     while (FindChild(doc, child)) {
//         EnterChild(doc);
//         use(GetAttribute(doc, first), GetAttribute(doc, second));
//         LeaveChild(doc);
//     }
// done without building a string for every value: each pair is handed
// over as views, which point into the document's text, or into storage of
// the walk when a value holds a reference and had to be decoded. The
// children visited, their order, the values and the position the walk
// leaves are exactly those of the loop.
#ifndef PBXLINK_XML_XML_CHILD_ITEMS_H
#define PBXLINK_XML_XML_CHILD_ITEMS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "xml/xml_document.h"

namespace pbxlink {

// Receives one child's two values; they stay valid only during the call,
// which must not change the document (nor count on its position, which is
// set once the walk is done).
using ChildItemVisitor = void (*)(void* context, std::string_view first, std::string_view second);

// The loop above, calling visit(context, first value, second value) for
// every child named child of the current element.
void VisitChildItems(XmlDocument& doc, const char* child, const char* first, const char* second, ChildItemVisitor visit,
                     void* context);

// GetAttributeOf as a view: into the text for a kept value without a
// reference, else into scratch, which receives the decoded value.
std::string_view AttributeViewOf(const XmlDocument& doc, int32_t element, const char* name, std::string& scratch);

}  // namespace pbxlink

#endif
