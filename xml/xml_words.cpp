// xml_words.cpp: copying a scanned name word out of the text.
#include "xml/xml_words.h"

namespace pbxlink {

std::string WordText(const TextCursor& cursor) {
    if (cursor.WordStart > cursor.WordEnd) return std::string();
    return std::string(cursor.Text + cursor.WordStart, static_cast<size_t>(cursor.WordEnd - cursor.WordStart + 1));
}

}  // namespace pbxlink
