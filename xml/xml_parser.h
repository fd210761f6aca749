// xml_parser.h: building a document's element index from its text.
//
// The parse is forgiving: it records the first error in Error, closes
// elements that lack an end tag (their children become their following
// siblings), passes over stray end tags and malformed tags, and always
// leaves an index of every start tag met. Only elements are indexed.
#ifndef PBXLINK_XML_XML_PARSER_H
#define PBXLINK_XML_XML_PARSER_H

#include <cstdint>

#include "xml/xml_document.h"
#include "xml/xml_tokenizer.h"

namespace pbxlink {

// Builds the index over doc.Text and returns IsWellFormed.
bool Parse(XmlDocument& doc);

// Reads every token of the cursor's text into the index; returns the first
// element created, 0 if none.
int32_t ParseElements(XmlDocument& doc, TextCursor& cursor);

// True when storage exists, the parse met no errors and there is exactly
// one top-level element.
bool IsWellFormed(const XmlDocument& doc);

}  // namespace pbxlink

#endif
