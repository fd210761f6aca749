// xml_entities.h: decoding entity and character references in a value.
//
// "&lt;", "&amp;", "&gt;", "&apos;" and "&quot;" become their characters;
// "&#N;" and "&#xH;" become the byte N when the low 16 bits of N are 1 to
// 255 (the default locale's conversion on the system's platform); every
// malformed or unconvertible reference is copied as text. Each reference
// is decoded once, and the result is never longer than the input.
#ifndef PBXLINK_XML_XML_ENTITIES_H
#define PBXLINK_XML_XML_ENTITIES_H

#include <cstdint>
#include <string>

namespace pbxlink {

// Decodes length bytes of text; a length of -1 means up to the NUL. A null
// text gives an empty string.
std::string DecodeEntities(const char* text, int32_t length);

}  // namespace pbxlink

#endif
