// xml_start_tag.h: reading a plain start tag and its attributes in one pass.
//
// Internal to the reader. Most start tags are plain: a name, then
// attributes written name="value", name='value', name=value or name alone,
// separated by white space (or nothing after a quote), then ">" or "/>".
// For such a tag two readings agree: the tokenizer's (where the tag ends,
// whether it is an empty-element tag, its name) and the attribute word walk
// of FindAttribute (which words are names and which values). So the parse
// reads the tag once and keeps every attribute's name and value, and
// GetAttribute looks them up without reading the tag again.
//
// A tag is plain when its name holds none of NUL, white space, / > = ? " '
// < \ ! and ends at white space, "/" or ">"; when every attribute name holds
// none of NUL, white space, = > / ? " ' (and does not start with one); when
// every unquoted value holds none of NUL, white space, > " ' and is not
// empty; when every quoted value is closed; and when the tag ends at a ">"
// in name position, or at "/" and ">" there. Everything else (a quote in a
// name, "=" or a quoted word where a name belongs, a lone "/" or "?", the
// end of the text) is not plain: such a tag is read by the tokenizer and its
// attributes by the word walk when asked for, exactly as before, since
// there the walk may read past the tag.
#ifndef PBXLINK_XML_XML_START_TAG_H
#define PBXLINK_XML_XML_START_TAG_H

#include <cstdint>

#include "xml/xml_document.h"
#include "xml/xml_tokenizer.h"

namespace pbxlink {

// What ScanPlainStartTag found: End is the offset after the tag, or -1
// when it is not plain; NameLength is the length of the element's name.
struct PlainTag {
    int32_t End;
    uint32_t NameLength;
};

// Reads the start tag at text[start] ("<" and a name-start byte); the
// first limit bytes of text may be read in blocks (a limit of 0 reads byte
// by byte up to the NUL). When it is plain: fills token as NextToken would
// (its Text, the name, only when the tag is not an empty-element tag: the
// parser reads no other) and appends its attributes to doc.Attributes.
// Otherwise End is -1 and token and doc.Attributes are left as they were.
PlainTag ScanPlainStartTag(XmlDocument& doc, const char* text, int32_t limit, int32_t start, Token& token);

}  // namespace pbxlink

#endif
