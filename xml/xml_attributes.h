// xml_attributes.h: finding an attribute in a start tag, in place.
#ifndef PBXLINK_XML_XML_ATTRIBUTES_H
#define PBXLINK_XML_XML_ATTRIBUTES_H

#include "xml/xml_tokenizer.h"

namespace pbxlink {

// Reads the start tag at cursor.Pos (just after its "<") as words and finds
// the first attribute named name. True with WordStart and WordEnd set to
// the first and last offsets of its value, or of its name when it has no
// value; false when the tag ends first. cursor.Options & OptionIgnoreCase
// makes the name match without regard to case.
bool FindAttribute(TextCursor& cursor, const char* name);

}  // namespace pbxlink

#endif
