// xml_words.h: reading white space and name words at a text position.
//
// Shared by the parser, which needs an end tag's name as text, and by the
// navigation, which reads element names from the start tags in place.
#ifndef PBXLINK_XML_XML_WORDS_H
#define PBXLINK_XML_XML_WORDS_H

#include <cstdint>
#include <string>

#include "xml/xml_tokenizer.h"

namespace pbxlink {

// Steps pos over space, tab, LF and CR; true when a byte other than NUL
// follows.
bool SkipSpace(const char* text, int32_t& pos);

// Reads one name word at cursor.Pos after white space: up to the first of
// white space, "<", ">", "=", "\", "/", "?", "!" or the end, or the one
// byte there when that would be empty. Sets WordStart and WordEnd to its
// first and last offsets and Pos after it. At the end of the text the word
// is empty (WordEnd = WordStart - 1) and the result false.
bool ScanWord(TextCursor& cursor);

// The bytes WordStart through WordEnd of the cursor's text; empty when
// WordStart is greater than WordEnd.
std::string WordText(const TextCursor& cursor);

}  // namespace pbxlink

#endif
