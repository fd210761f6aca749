// xml_tokenizer_steps.h: the tokenizer's byte-by-byte state machine.
//
// Internal to the reader. NextToken hands every token that its dedicated
// scanners do not cover (comments, CDATA, instructions, declarations,
// malformed tags, the end of the text) to this machine, which by itself
// gives the same tokens as NextToken for every input; the tests compare
// the two on arbitrary text.
#ifndef PBXLINK_XML_XML_TOKENIZER_STEPS_H
#define PBXLINK_XML_XML_TOKENIZER_STEPS_H

#include <cstdint>

#include "xml/xml_tokenizer.h"

namespace pbxlink {

int32_t NextTokenStepwise(TextCursor& cursor, Token& token);

}  // namespace pbxlink

#endif
