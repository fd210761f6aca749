// xml_attributes.cpp: the word walk over a start tag that finds an
// attribute, and the reads built on it.
//
// A start tag is read as words: quoted words (up to the same quote, or the
// end of the text), unquoted words in name position (up to "=", white
// space, ">", "/", "?") and unquoted values (up to white space or ">", so a
// "/" belongs to an unquoted value). An empty word is the one byte at its
// place. The scan ends at ">", "/" or "?" in name position or at the NUL,
// so a truncated tag never takes it past the text. Only the returned value
// is allocated.
//
// GetAttributeOf reads the attributes the parse kept for a plain start tag
// (xml_start_tag.h), which are the words this walk would find there, and
// walks only the tags that were not plain.
#include "xml/xml_attributes.h"

#include "xml/xml_char_class.h"
#include "xml/xml_document.h"
#include "xml/xml_element_index.h"
#include "xml/xml_entities.h"
#include "xml/xml_name_match.h"

namespace pbxlink {
namespace {

struct Word {
    int32_t first;
    int32_t last;
    bool quoted;
};

// Reads the word at pos; false at the end of the text.
bool NextWord(const char* text, int32_t& pos, bool valuePosition, Word& word) {
    int32_t at = xmlclass::SkipSpaces(text, pos);
    const char c = text[at];
    if (c == '\0') {
        pos = at;
        return false;
    }
    if (c == '"' || c == '\'') {
        const int32_t close =
            xmlclass::SkipUntil(text, at + 1, c == '"' ? xmlclass::kDoubleQuoted : xmlclass::kSingleQuoted);
        word = Word{at + 1, close - 1, true};
        pos = text[close] != '\0' ? close + 1 : close;
        return true;
    }
    const int32_t start = at;
    at = xmlclass::SkipUntil(text, at, valuePosition ? xmlclass::kAttrValueStop : xmlclass::kAttrNameStop);
    if (at == start) ++at;
    word = Word{start, at - 1, false};
    pos = at;
    return true;
}

void SetResult(TextCursor& cursor, const Word& word) {
    cursor.WordStart = word.first;
    cursor.WordEnd = word.last;
}

}  // namespace

bool FindAttribute(TextCursor& cursor, const char* name) {
    const char* text = cursor.Text;
    const bool ignoreCase = (cursor.Options & OptionIgnoreCase) != 0;
    bool elementName = true;  // the first unquoted word is still to come
    bool valueNext = false;   // the last word was "="
    bool matched = false;     // the requested name was found
    Word attribute{0, -1, false};
    Word word{0, -1, false};
    while (NextWord(text, cursor.Pos, valueNext, word)) {
        if (valueNext) {
            valueNext = false;
            if (matched) {
                SetResult(cursor, word);
                return true;
            }
            continue;
        }
        const char c = text[word.first];
        if (!word.quoted && !elementName && c == '=') {
            valueNext = true;
            continue;
        }
        if (matched) break;  // no "=" after the name: it has no value
        if (word.quoted) continue;
        if (elementName) {
            elementName = false;
            continue;
        }
        if (c == '>' || c == '/' || c == '?') return false;
        if (NameMatches(text + word.first, word.last - word.first + 1, name, ignoreCase)) {
            matched = true;
            attribute = word;
        }
    }
    if (!matched) return false;
    SetResult(cursor, attribute);
    return true;
}

namespace {

// The slow readings, kept out of the common path: a kept value that holds
// a "&", the kept attributes under the ignore-case option, and a start tag
// that was not plain.
std::string DecodedValue(const XmlDocument& doc, const KeptAttribute& attribute) {
    return DecodeEntities(doc.Text.data() + attribute.ValueStart,
                          static_cast<int32_t>(attribute.ValueLength & ~kValueHasAmpersand));
}

std::string ValueOf(const XmlDocument& doc, const KeptAttribute& attribute) {
    if ((attribute.ValueLength & kValueHasAmpersand) != 0) return DecodedValue(doc, attribute);
    return std::string(doc.Text.data() + attribute.ValueStart, attribute.ValueLength);
}

std::string FoldedKeptAttribute(const XmlDocument& doc, const KeptTag& tag, uint32_t end, const char* name) {
    const KeptAttribute* kept = doc.Attributes.Data;
    for (uint32_t i = tag.FirstAttribute; i < end; ++i) {
        if (NameMatches(doc.Text.data() + kept[i].NameStart, kept[i].NameLength, name, true)) {
            return ValueOf(doc, kept[i]);
        }
    }
    return std::string();
}

std::string WalkedAttribute(const XmlDocument& doc, int32_t element, const char* name) {
    TextCursor cursor{0, -1, RecordAt(doc, element).Start + 1, doc.Text.c_str(), doc.Options};
    if (!FindAttribute(cursor, name)) return std::string();
    return DecodeEntities(cursor.Text + cursor.WordStart, cursor.WordEnd - cursor.WordStart + 1);
}

}  // namespace

std::string GetAttributeOf(const XmlDocument& doc, int32_t element, const char* name) {
    if (element == 0 || doc.CurrentKind != 1 || name == nullptr) return std::string();
    if (!IsRecordIndex(doc, element)) return std::string();
    const KeptTag& tag = doc.Tags.Data[element];
    if (tag.NameLength == 0) return WalkedAttribute(doc, element, name);
    const uint32_t end = doc.Tags.Data[element + 1].FirstAttribute;
    if ((doc.Options & OptionIgnoreCase) != 0) return FoldedKeptAttribute(doc, tag, end, name);
    const char* text = doc.Text.data();
    const KeptAttribute* kept = doc.Attributes.Data;
    for (uint32_t i = tag.FirstAttribute; i < end; ++i) {
        if (!NameMatchesExactly(text + kept[i].NameStart, kept[i].NameLength, name)) continue;
        if ((kept[i].ValueLength & kValueHasAmpersand) != 0) return DecodedValue(doc, kept[i]);
        return std::string(text + kept[i].ValueStart, kept[i].ValueLength);
    }
    return std::string();
}

}  // namespace pbxlink
