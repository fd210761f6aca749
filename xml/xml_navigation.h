// xml_navigation.h: the element search behind Find and FindChild.
#ifndef PBXLINK_XML_XML_NAVIGATION_H
#define PBXLINK_XML_XML_NAVIGATION_H

#include <cstdint>

#include "xml/xml_document.h"

namespace pbxlink {

// The first element named name (null or "": any) among the siblings after
// element after, or, when after is 0, among the children of parent; 0 when
// there is none. Names are read in place from the start tags.
int32_t FindElement(const XmlDocument& doc, int32_t parent, int32_t after, const char* name);

// Whether the element's name matches name (not null), by the rule of
// xml_document.h and the document's options.
bool ElementNameIs(const XmlDocument& doc, int32_t element, const char* name);

}  // namespace pbxlink

#endif
