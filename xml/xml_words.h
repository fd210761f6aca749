// xml_words.h: the text of a name word that a scan left in a cursor.
//
// The parser uses it to quote an end tag's name in its error messages.
#ifndef PBXLINK_XML_XML_WORDS_H
#define PBXLINK_XML_XML_WORDS_H

#include <string>

#include "xml/xml_tokenizer.h"

namespace pbxlink {

// The bytes WordStart through WordEnd of the cursor's text; empty when
// WordStart is greater than WordEnd.
std::string WordText(const TextCursor& cursor);

}  // namespace pbxlink

#endif
