// xml_name_match.h: the one rule by which names in a text are matched.
//
// A name of length bytes found in the text matches a requested name when
// the requested name's first length bytes equal it and the requested name
// ends there or goes on with " ", "=", "/", "[" or "]"; what follows such
// a byte is ignored. End tags are matched against open start tags by the
// same rule, the open tag's name being the requested one.
#ifndef PBXLINK_XML_XML_NAME_MATCH_H
#define PBXLINK_XML_XML_NAME_MATCH_H

#include <cstdint>

namespace pbxlink {

// requested is NUL-terminated. ignoreCase folds ASCII letters only, as the
// C runtime's default locale does.
bool NameMatches(const char* found, int32_t length, const char* requested, bool ignoreCase);

}  // namespace pbxlink

#endif
