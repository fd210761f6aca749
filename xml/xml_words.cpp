// xml_words.cpp: the white-space and name-word scanners. Both stop at the
// terminating NUL, which belongs to every stop class.
#include "xml/xml_words.h"

#include "xml/xml_char_class.h"

namespace pbxlink {

bool SkipSpace(const char* text, int32_t& pos) {
    int32_t at = pos;
    while (xmlclass::Is(text[at], xmlclass::kSpace)) ++at;
    pos = at;
    return text[at] != '\0';
}

bool ScanWord(TextCursor& cursor) {
    const char* text = cursor.Text;
    if (!SkipSpace(text, cursor.Pos)) {
        cursor.WordStart = cursor.Pos;
        cursor.WordEnd = cursor.Pos - 1;
        return false;
    }
    const int32_t start = cursor.Pos;
    int32_t pos = start;
    while (!xmlclass::Is(text[pos], xmlclass::kWordStop)) ++pos;
    if (pos == start) ++pos;
    cursor.WordStart = start;
    cursor.WordEnd = pos - 1;
    cursor.Pos = pos;
    return true;
}

std::string WordText(const TextCursor& cursor) {
    if (cursor.WordStart > cursor.WordEnd) return std::string();
    return std::string(cursor.Text + cursor.WordStart,
                       static_cast<size_t>(cursor.WordEnd - cursor.WordStart + 1));
}

}  // namespace pbxlink
