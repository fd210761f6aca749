// Differential tests of the reader against libxml2: on generated
// well-formed documents both must see the same elements, in the same order,
// under the same parents, with the same names and the same decoded
// attribute values.
//
// The two readers differ in a few ways by design, and the comparison maps
// exactly those and nothing else, predicting libxml2's value from the
// reader's:
//   - a character reference of 1 to 255 gives the reader that one byte and
//     libxml2 the code point in UTF-8 (the reader's bytes are read as
//     Latin-1, which also covers raw bytes above 0x7F in a document declared
//     ISO-8859-1, which libxml2 turns into UTF-8);
//   - a reference the reader cannot convert (above 255, or with more than
//     seven characters between the "#" or "x" and the ";") stays in the
//     reader's value as it stands, and libxml2 decodes it;
//   - a raw tab, CR or LF in a value stays in the reader's value, and
//     libxml2 turns it into a space (a CR LF pair into one space).
// The generator stays inside the ground where that map is exact: a
// document has either raw tabs, CRs and LFs in its values or references to
// them, never both; no "#" follows a character that decodes to "&"; no
// reference goes above 0xFFFF (the reader converts the low 16 bits).
// It also stays clear of the well-formed shapes the reader reads otherwise
// by design: a comment that begins with ">" or "->" (the reader ends it at
// the dashes that opened it), a "<" or ">" in a literal of the DOCTYPE's
// own part (the reader follows no quotes there), and "&#X" (which libxml2
// rejects). Handcrafted documents pin each of these differences on both
// sides, and deliberately different pairs of texts show that the
// comparison notices every kind of disagreement.
//
// Documents come from a fixed-seed generator, so every run compares the
// same documents.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml/xml_document.h"

namespace pbxlink {
namespace {

// ---------------------------------------------------------------------------
// Text helpers

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// libxml2's UTF-8 as Latin-1 bytes; false when a code point is above 255
// or the UTF-8 is broken.
bool Utf8ToLatin1(const std::string& utf8, std::string& latin1) {
    latin1.clear();
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            latin1.push_back(static_cast<char>(lead));
            ++i;
        } else if ((lead & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            const uint32_t cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            if (cp > 0xFF) return false;
            latin1.push_back(static_cast<char>(cp));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// Printable ASCII as it is, everything else as \xHH, for messages.
std::string Escaped(const std::string& bytes, size_t limit = 4000) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value libxml2 gives, in UTF-8, predicted from the value the reader
// gives: its bytes read as Latin-1, the references it must leave standing
// decoded, and (for a document with raw white space in its values) tab, CR,
// LF and CR LF turned into one space each.
std::string LibxmlValueFromReader(const std::string& value, bool rawSpaceInValues) {
    std::string out;
    for (size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '&' && i + 1 < value.size() && value[i + 1] == '#') {
            size_t j = i + 2;
            int base = 10;
            if (j < value.size() && value[j] == 'x') {
                base = 16;
                ++j;
            }
            const size_t digits = j;
            uint32_t cp = 0;
            for (; j < value.size(); ++j) {
                const int d = HexValue(value[j]);
                if (d < 0 || d >= base) break;
                cp = cp * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
                if (cp > 0x10FFFF) cp = 0x110000;
            }
            // Only a reference the reader must keep: above 255, or more
            // than 7 characters between the "#" or "x" and the ";". One it
            // should have decoded stays as it is, and disagrees.
            const bool mustKeep = cp > 0xFF || j - digits > 7;
            if (j > digits && j < value.size() && value[j] == ';' && cp <= 0x10FFFF && mustKeep) {
                AppendUtf8(out, cp);
                i = j + 1;
                continue;
            }
        }
        if (rawSpaceInValues && (c == '\t' || c == '\n' || c == '\r')) {
            out.push_back(' ');
            i += (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        AppendUtf8(out, c);
        ++i;
    }
    return out;
}

// ---------------------------------------------------------------------------
// The comparison

struct Comparison {
    int elements = 0;          // elements both saw, in the same order
    int attributes = 0;        // attribute values compared
    std::string disagreement;  // the first one; empty when they agree
};

struct LibxmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct LibxmlContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
using LibxmlDoc = std::unique_ptr<xmlDoc, LibxmlDocFree>;

// libxml2 as a strict reader: no network, no DTD loading, no default
// attributes, no entity substitution beyond the predefined entities and
// character references (which it always decodes), no recovery. A document
// counts only when it is well formed and namespace-well-formed.
LibxmlDoc ParseWithLibxml2(const std::string& text, std::string& error) {
    xmlInitParser();
    std::unique_ptr<xmlParserCtxt, LibxmlContextFree> context(xmlNewParserCtxt());
    if (!context) {
        error = "libxml2 gave no parser context";
        return nullptr;
    }
    LibxmlDoc doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), "generated.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || !context->wellFormed || !context->nsWellFormed) {
        const xmlError* last = xmlCtxtGetLastError(context.get());
        error = std::string("libxml2 rejects the document: ") + (last && last->message ? last->message : "?");
        return nullptr;
    }
    return doc;
}

std::string QualifiedName(const xmlNs* ns, const xmlChar* name) {
    std::string out;
    if (ns != nullptr && ns->prefix != nullptr) {
        out = reinterpret_cast<const char*>(ns->prefix);
        out += ':';
    }
    out += reinterpret_cast<const char*>(name);
    return out;
}

struct Walker {
    XmlDocument& doc;
    bool rawSpaceInValues;
    Comparison result;
    std::vector<std::string> path;  // names from the root down, for messages
};

std::string Where(const Walker& w) {
    // Appended piece by piece: g++ 12 at -O3 gives a false -Wrestrict
    // alarm for a literal + a temporary string.
    std::string out = "element #";
    out += std::to_string(w.result.elements);
    out += ' ';
    for (const std::string& name : w.path) {
        out += '/';
        out += Escaped(name);
    }
    return out;
}

bool Disagree(Walker& w, const std::string& what) {
    w.result.disagreement = what + " (at " + Where(w) + ")";
    return false;
}

bool ReaderName(Walker& w, const std::string& utf8, std::string& name) {
    if (Utf8ToLatin1(utf8, name)) return true;
    return Disagree(w, "libxml2 gives a name outside Latin-1: " + Escaped(utf8));
}

bool CompareValue(Walker& w, const std::string& utf8Name, const std::string& libxmlValue) {
    std::string name;
    if (!ReaderName(w, utf8Name, name)) return false;
    const std::string readerValue = GetAttribute(w.doc, name.c_str());
    const std::string predicted = LibxmlValueFromReader(readerValue, w.rawSpaceInValues);
    ++w.result.attributes;
    if (predicted == libxmlValue) return true;
    return Disagree(w, "attribute " + Escaped(name) + ": the reader gives \"" + Escaped(readerValue) +
                           "\" (libxml2 would then give \"" + Escaped(predicted) + "\"), libxml2 gives \"" +
                           Escaped(libxmlValue) + "\"");
}

// The reader's current element is node's: every attribute libxml2 lists,
// and every namespace declaration (an attribute to the reader), must read
// the same.
bool CompareAttributes(Walker& w, xmlNode* node) {
    for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
        xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
        const std::string libxmlValue = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        if (!CompareValue(w, QualifiedName(attribute->ns, attribute->name), libxmlValue)) return false;
    }
    for (xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
        std::string name = "xmlns";
        if (ns->prefix != nullptr) name += std::string(":") + reinterpret_cast<const char*>(ns->prefix);
        const std::string href = ns->href != nullptr ? reinterpret_cast<const char*>(ns->href) : "";
        if (!CompareValue(w, name, href)) return false;
    }
    return true;
}

// The reader's current element is node's. Walks node's element children in
// libxml2's order and requires the reader's children of the current
// element to be the same ones: the next child in the reader's order has the
// same name, belongs to the current element, and is the next element the
// reader created (so the reader's order of creation is libxml2's document
// order); after the last, the reader has no further child.
bool CompareChildren(Walker& w, xmlNode* node) {
    XmlDocument& doc = w.doc;
    const int32_t up = doc.ParentIndex;
    const int32_t self = doc.CurrentIndex;
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        std::string name;
        if (!ReaderName(w, QualifiedName(child->ns, child->name), name)) return false;
        ++w.result.elements;
        w.path.push_back(name);
        const int32_t before = doc.ChildIndex;
        if (!FindChild(doc, nullptr)) return Disagree(w, "the reader has no element here");
        const int32_t next = doc.ChildIndex;
        ResetPosition(doc, up, self, before);
        if (!FindChild(doc, name.c_str()) || doc.ChildIndex != next) {
            return Disagree(w, "the reader's element here has another name");
        }
        if (doc.CurrentIndex != self || doc.ParentIndex != up) {
            return Disagree(w, "the reader's element here has another parent");
        }
        if (next != w.result.elements) {
            return Disagree(w, "the reader's element here is its element #" + std::to_string(next));
        }
        if (!EnterChild(doc)) return Disagree(w, "EnterChild fails");
        if (!CompareAttributes(w, child) || !CompareChildren(w, child)) return false;
        if (!LeaveChild(doc) || doc.CurrentIndex != self || doc.ChildIndex != next || doc.ParentIndex != up) {
            return Disagree(w, "LeaveChild does not come back to the parent");
        }
        w.path.pop_back();
    }
    if (FindChild(doc, nullptr)) {
        return Disagree(w, "the reader has a further child, its element #" + std::to_string(doc.ChildIndex));
    }
    return true;
}

// Loads readerText into the reader and libxmlText into libxml2 (the same
// text, except when a test wants to see a disagreement noticed) and
// compares what they saw.
Comparison CompareReaders(const std::string& readerText, const std::string& libxmlText, bool rawSpaceInValues) {
    XmlDocument doc;
    Walker w{doc, rawSpaceInValues, {}, {}};
    std::string error;
    const LibxmlDoc xdoc = ParseWithLibxml2(libxmlText, error);
    if (!xdoc) {
        w.result.disagreement = error;
        return w.result;
    }
    if (!Load(doc, readerText.c_str())) {
        w.result.disagreement = "the reader rejects the document: " + doc.Error;
        return w.result;
    }
    xmlNode* root = xmlDocGetRootElement(xdoc.get());
    if (root == nullptr) {
        w.result.disagreement = "libxml2 has no root element";
        return w.result;
    }
    std::string name;
    if (!ReaderName(w, QualifiedName(root->ns, root->name), name)) return w.result;
    w.result.elements = 1;
    w.path.push_back(name);
    if (!Find(doc, name.c_str()) || doc.CurrentIndex != 1) {
        Disagree(w, "the reader's root has another name");
        return w.result;
    }
    if (!CompareAttributes(w, root) || !CompareChildren(w, root)) return w.result;
    if (Find(doc, nullptr)) {
        Disagree(w, "the reader's root has a sibling");
        return w.result;
    }
    if (doc.NextFree - 1 != w.result.elements) {
        Disagree(w, "the reader holds " + std::to_string(doc.NextFree - 1) + " elements, libxml2 " +
                        std::to_string(w.result.elements));
    }
    return w.result;
}

Comparison CompareDocument(const std::string& text, bool rawSpaceInValues) {
    return CompareReaders(text, text, rawSpaceInValues);
}

// ---------------------------------------------------------------------------
// The generator

// SplitMix64: the same numbers on every platform and library.
struct Prng {
    uint64_t state;
};

uint64_t Next(Prng& prng) {
    uint64_t z = (prng.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t Below(Prng& prng, uint32_t n) { return static_cast<uint32_t>(Next(prng) % n); }
uint32_t Between(Prng& prng, uint32_t low, uint32_t high) { return low + Below(prng, high - low + 1); }
bool Percent(Prng& prng, uint32_t p) { return Below(prng, 100) < p; }

template <typename T>
const T& Pick(Prng& prng, const std::vector<T>& items) {
    return items[Below(prng, static_cast<uint32_t>(items.size()))];
}

// What the generated documents held, so that a test can require that each
// shape was really generated.
struct Features {
    int latin1Documents = 0;
    int rawSpaceDocuments = 0;
    int elements = 0;
    int emptyElementTags = 0;
    int attributes = 0;
    int namedReferences = 0;
    int byteReferences = 0;        // 1 to 255
    int spaceReferences = 0;       // 9, 10, 13
    int highReferences = 0;        // above 255: kept by the reader
    int overLongReferences = 0;    // more than 7 digits: kept by the reader
    int rawSpaceInValues = 0;      // tab, CR, LF
    int rawHighBytesInValues = 0;  // Latin-1 above 0x7F
    int longNames = 0;
    int latin1Names = 0;
    int prefixedNames = 0;
    int namespaceDeclarations = 0;
    int comments = 0;
    int instructions = 0;
    int cdataSections = 0;
    int doctypes = 0;
    int textReferences = 0;
};

struct GeneratedDocument {
    std::string text;
    bool rawSpaceInValues = false;
    int elements = 0;
};

struct Generator {
    Prng& prng;
    Features& features;
    GeneratedDocument out;
    bool latin1 = false;
    int budget = 0;  // elements still to make
    int maxDepth = 0;
    std::vector<std::string> elementNames;
    std::vector<std::string> attributeNames;
    std::vector<std::string> prefixes;  // declared on the root
};

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kNameMore = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";

char Latin1Letter(Prng& prng) {
    // 0xC0 to 0xFF without the multiplication and division signs.
    uint32_t b = 0xC0 + Below(prng, 64);
    if (b == 0xD7 || b == 0xF7) b = 0xE9;
    return static_cast<char>(b);
}

bool StartsWithXml(const std::string& name) {
    return name.size() >= 3 && (name[0] | 0x20) == 'x' && (name[1] | 0x20) == 'm' && (name[2] | 0x20) == 'l';
}

// A name without a colon: letters, "_" and (in Latin-1 documents) Latin-1
// letters first, then also digits, ".", "-" and the middle dot. Never
// "xml..." in any case, which XML reserves.
std::string RandomName(Generator& g) {
    Prng& prng = g.prng;
    size_t length = Between(prng, 1, 6);
    if (Percent(prng, 3)) {
        length = Between(prng, 40, 300);
        ++g.features.longNames;
    }
    bool latin1Name = false;
    std::string name;
    if (g.latin1 && Percent(prng, 15)) {
        name.push_back(Latin1Letter(prng));
        latin1Name = true;
    } else {
        name.push_back(Percent(prng, 8) ? '_' : kLetters[Below(prng, static_cast<uint32_t>(kLetters.size()))]);
    }
    while (name.size() < length) {
        if (g.latin1 && Percent(prng, 10)) {
            name.push_back(Percent(prng, 20) ? '\xB7' : Latin1Letter(prng));
            latin1Name = true;
        } else {
            name.push_back(kNameMore[Below(prng, static_cast<uint32_t>(kNameMore.size()))]);
        }
    }
    if (StartsWithXml(name)) name.insert(name.begin(), 'n');
    if (latin1Name) ++g.features.latin1Names;
    return name;
}

// A pool of names in which many share a prefix ("a", "a1", "a1.b"), so that
// open elements and end tags with names that begin alike are common.
std::vector<std::string> NamePool(Generator& g) {
    std::vector<std::string> pool;
    const uint32_t size = Between(g.prng, 1, 7);
    while (pool.size() < size) {
        if (!pool.empty() && Percent(g.prng, 40)) {
            std::string name = Pick(g.prng, pool);
            const uint32_t more = Between(g.prng, 1, 3);
            for (uint32_t i = 0; i < more; ++i)
                name.push_back(kNameMore[Below(g.prng, static_cast<uint32_t>(kNameMore.size()))]);
            pool.push_back(name);
        } else {
            pool.push_back(RandomName(g));
        }
    }
    return pool;
}

std::string QualifiedRandomName(Generator& g, const std::vector<std::string>& pool, uint32_t prefixPercent) {
    const std::string& local = Pick(g.prng, pool);
    if (!g.prefixes.empty() && Percent(g.prng, prefixPercent)) {
        ++g.features.prefixedNames;
        return Pick(g.prng, g.prefixes) + ":" + local;
    }
    return local;
}

void Space(Generator& g, uint32_t least, uint32_t most) {
    static const std::vector<std::string> kSpace = {" ", " ", " ", "\t", "\n", "\r\n", "\r"};
    const uint32_t count = Between(g.prng, least, most);
    for (uint32_t i = 0; i < count; ++i) g.out.text += Pick(g.prng, kSpace);
}

// "&#" or "&#x", the digits of value padded with zeros to width, and ";".
std::string CharacterReference(Prng& prng, uint32_t value, bool hex, size_t width) {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    const char* digitsOf = Percent(prng, 50) ? kLower : kUpper;
    std::string digits;
    const uint32_t base = hex ? 16 : 10;
    do {
        digits.insert(digits.begin(), digitsOf[value % base]);
        value /= base;
    } while (value != 0);
    while (digits.size() < width) digits.insert(digits.begin(), '0');
    return std::string(hex ? "&#x" : "&#") + digits + ";";
}

// A reference in reach of the reader's decoding: at most 7 digits.
std::string ShortReference(Prng& prng, uint32_t value) {
    const bool hex = Percent(prng, 40);
    const std::string plain = CharacterReference(prng, value, hex, 0);
    const size_t digits = plain.size() - (hex ? 4 : 3);
    return CharacterReference(prng, value, hex,
                              Percent(prng, 20) ? Between(prng, static_cast<uint32_t>(digits), 7) : 0);
}

// A character XML allows above 255 and at most 0xFFFF.
uint32_t HighCharacter(Prng& prng) {
    if (Percent(prng, 70)) return Between(prng, 0x100, 0xD7FF);
    return Between(prng, 0xE000, 0xFFFD);
}

// A character of 1 to 255 that XML allows, other than tab, LF and CR.
uint32_t ByteCharacter(Prng& prng) { return Between(prng, 0x20, 0xFF); }

// One attribute value between quote characters. A document has raw tabs,
// CRs and LFs in its values or references to them, never both; no "#"
// follows a piece that decodes to "&" (the reader's "&" and "#" would read
// as a reference it kept).
void AttributeValue(Generator& g, char quote) {
    Prng& prng = g.prng;
    const uint32_t pieces = Percent(prng, 5) ? Between(prng, 20, 200) : Below(prng, 10);
    bool afterAmpersand = false;
    for (uint32_t i = 0; i < pieces; ++i) {
        const uint32_t kind = Below(prng, 100);
        std::string piece;
        bool ampersand = false;
        bool hash = false;
        if (kind < 45) {
            char c = static_cast<char>(Between(prng, 0x20, 0x7E));
            if (c == '<' || c == '&' || c == quote) c = quote == '"' ? '\'' : '"';
            piece.push_back(c);
            hash = c == '#';
        } else if (kind < 55) {
            static const std::vector<std::string> kNamed = {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;"};
            piece = Pick(prng, kNamed);
            ampersand = piece == "&amp;";
            ++g.features.namedReferences;
        } else if (kind < 70) {
            const uint32_t value =
                Percent(prng, 10) ? Pick(prng, std::vector<uint32_t>{35, 38, 60, 62, 34, 39}) : ByteCharacter(prng);
            piece = ShortReference(prng, value);
            ampersand = value == '&';
            hash = value == '#';
            ++g.features.byteReferences;
        } else if (kind < 77) {
            piece = ShortReference(prng, HighCharacter(prng));
            ++g.features.highReferences;
        } else if (kind < 83) {
            const uint32_t value = Percent(prng, 70) ? ByteCharacter(prng) : HighCharacter(prng);
            const bool hex = Percent(prng, 40);
            piece = CharacterReference(prng, value, hex, Between(prng, 8, 10));
            ++g.features.overLongReferences;
        } else if (kind < 92) {
            if (g.out.rawSpaceInValues) {
                static const std::vector<std::string> kRaw = {"\t", "\n", "\r", "\r\n", "\r\r\n", " "};
                piece = Pick(prng, kRaw);
                ++g.features.rawSpaceInValues;
            } else {
                piece = ShortReference(prng, Pick(prng, std::vector<uint32_t>{9, 10, 13}));
                ++g.features.spaceReferences;
            }
        } else if (g.latin1) {
            piece.push_back(static_cast<char>(Between(prng, 0x80, 0xFF)));
            ++g.features.rawHighBytesInValues;
        } else {
            piece = "v";
        }
        if (afterAmpersand && hash) {
            piece = "z";
            ampersand = false;
        }
        afterAmpersand = ampersand;
        g.out.text += piece;
    }
}

void Attribute(Generator& g, const std::string& name, bool plainValue, const std::string& value) {
    Space(g, 1, 2);
    g.out.text += name;
    if (Percent(g.prng, 15)) Space(g, 1, 2);
    g.out.text += '=';
    if (Percent(g.prng, 15)) Space(g, 1, 2);
    const char quote = Percent(g.prng, 50) ? '"' : '\'';
    g.out.text += quote;
    if (plainValue) {
        g.out.text += value;
    } else {
        AttributeValue(g, quote);
    }
    g.out.text += quote;
}

// Characters for text, comments, instructions and CDATA: printable ASCII
// but the bytes listed in forbidden, white space, and Latin-1 above 0x7F in
// Latin-1 documents. A "-" never follows a "-" and ">" never follows "]]"
// or "?", so that no comment, section or instruction ends early. (Text
// forbids "]" so that no two pieces of it make "]]>".)
std::string Characters(Generator& g, uint32_t most, const std::string& forbidden) {
    Prng& prng = g.prng;
    std::string out;
    const uint32_t count = Below(prng, most + 1);
    for (uint32_t i = 0; i < count; ++i) {
        char c = static_cast<char>(Between(prng, 0x20, 0x7E));
        if (Percent(prng, 8)) c = Pick(prng, std::vector<char>{'\t', '\n', '\r'});
        if (g.latin1 && Percent(prng, 8)) c = static_cast<char>(Between(prng, 0x80, 0xFF));
        if (forbidden.find(c) != std::string::npos) c = 'q';
        const size_t n = out.size();
        if (c == '-' && n > 0 && out[n - 1] == '-') c = 'm';
        if (c == '>' && ((n >= 2 && out[n - 1] == ']' && out[n - 2] == ']') || (n > 0 && out[n - 1] == '?'))) c = 'g';
        out.push_back(c);
    }
    return out;
}

// The reader ends a comment at the first "-->" it meets, counting the
// dashes that opened it ("<!-->" and "<!--->" are whole comments to it), so
// a body never starts with ">" or "->"; nor does it end with "-", which XML
// forbids.
void Comment(Generator& g) {
    std::string body = Characters(g, 30, "");
    if (!body.empty() && body.front() == '>') body.front() = 'c';
    if (body.size() >= 2 && body[0] == '-' && body[1] == '>') body[1] = 'c';
    if (!body.empty() && body.back() == '-') body.back() = 'e';
    g.out.text += "<!--" + body + "-->";
    ++g.features.comments;
}

void Instruction(Generator& g) {
    g.out.text += "<?" + RandomName(g);
    if (Percent(g.prng, 70)) {
        Space(g, 1, 2);
        g.out.text += Characters(g, 30, "");
    }
    g.out.text += "?>";
    ++g.features.instructions;
}

void Misc(Generator& g, uint32_t most) {
    const uint32_t count = Below(g.prng, most + 1);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t kind = Below(g.prng, 3);
        if (kind == 0) Space(g, 1, 3);
        if (kind == 1) Comment(g);
        if (kind == 2) Instruction(g);
    }
}

// A quoted literal of a DOCTYPE. The reader does not follow quotes in the
// DOCTYPE's own part (a "<" there begins a nested declaration to it and a
// ">" ends the DOCTYPE), only inside the declarations of the internal
// subset, so a literal of the DOCTYPE's own part holds neither.
std::string Literal(Generator& g, const std::string& forbidden) {
    const char quote = Percent(g.prng, 50) ? '"' : '\'';
    return quote + Characters(g, 12, forbidden + quote + "\t\n\r") + quote;
}

// A public identifier: only the characters XML allows in one.
std::string PublicLiteral(Generator& g) {
    static constexpr std::string_view kPublic =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -()+,./:=?;!*#@$_%";
    std::string out = "\"";
    const uint32_t length = Below(g.prng, 13);
    for (uint32_t i = 0; i < length; ++i) out.push_back(kPublic[Below(g.prng, static_cast<uint32_t>(kPublic.size()))]);
    return out + "\"";
}

// A DOCTYPE naming the root, perhaps with an external identifier (which
// libxml2 does not load) and an internal subset of element and entity
// declarations, notations, comments and instructions. The entities are
// never used; their values may hold "<" and ">".
void Doctype(Generator& g, const std::string& rootName) {
    Prng& prng = g.prng;
    g.out.text += "<!DOCTYPE";
    Space(g, 1, 2);
    g.out.text += rootName;
    if (Percent(prng, 30)) {
        Space(g, 1, 2);
        if (Percent(prng, 50)) {
            g.out.text += "SYSTEM";
        } else {
            g.out.text += "PUBLIC";
            Space(g, 1, 2);
            g.out.text += PublicLiteral(g);
        }
        Space(g, 1, 2);
        g.out.text += Literal(g, "<>");
    }
    if (Percent(prng, 60)) {
        Space(g, 0, 1);
        g.out.text += '[';
        std::set<std::string> declared;  // an element is declared once
        const uint32_t items = Below(prng, 6);
        for (uint32_t i = 0; i < items; ++i) {
            const uint32_t kind = Below(prng, 6);
            if (kind == 0) Space(g, 1, 2);
            if (kind == 1) Comment(g);
            if (kind == 2) Instruction(g);
            if (kind == 3) {
                const std::string name = QualifiedRandomName(g, g.elementNames, 20);
                if (declared.insert(name).second) {
                    g.out.text += "<!ELEMENT " + name + (Percent(prng, 50) ? " ANY>" : " EMPTY>");
                }
            }
            if (kind == 4) g.out.text += "<!ENTITY " + RandomName(g) + " " + Literal(g, "%&") + ">";
            if (kind == 5) g.out.text += "<!NOTATION " + RandomName(g) + " SYSTEM " + Literal(g, "") + ">";
        }
        g.out.text += ']';
    }
    Space(g, 0, 1);
    g.out.text += '>';
    ++g.features.doctypes;
}

void TextReference(Generator& g) {
    Prng& prng = g.prng;
    static const std::vector<std::string> kNamed = {"&lt;", "&gt;", "&amp;", "&apos;", "&quot;"};
    if (Percent(prng, 30)) {
        g.out.text += Pick(prng, kNamed);
    } else {
        // Text is not compared: any character XML allows will do.
        const uint32_t value = Percent(prng, 20) ? Between(prng, 0x10000, 0x10FFFF) : Between(prng, 0x20, 0xD7FF);
        g.out.text += CharacterReference(prng, value, Percent(prng, 50), 0);
    }
    ++g.features.textReferences;
}

void Element(Generator& g, int depth, const std::string& givenName);

void Content(Generator& g, int depth) {
    Prng& prng = g.prng;
    const uint32_t items = Below(prng, depth == 0 ? 16 : 8);
    for (uint32_t i = 0; i < items; ++i) {
        if (g.budget > 0 && depth < g.maxDepth && Percent(prng, 60)) {
            Element(g, depth + 1, std::string());
            continue;
        }
        const uint32_t kind = Below(prng, 100);
        if (kind < 30) {
            g.out.text += Characters(g, 20, "<&]");
        } else if (kind < 55) {
            Space(g, 1, 4);
        } else if (kind < 65) {
            Comment(g);
        } else if (kind < 75) {
            Instruction(g);
        } else if (kind < 85) {
            g.out.text += "<![CDATA[" + Characters(g, 30, "") + "]]>";
            ++g.features.cdataSections;
        } else {
            TextReference(g);
        }
    }
}

// The URI of the prefix g.prefixes[prefix] declared at depth: one of its
// own, so that no two attributes of an element collide after expansion.
std::string NamespaceUri(size_t prefix, int depth) {
    return "urn:x-prefix" + std::to_string(prefix) + "/" + std::to_string(depth);
}

void Element(Generator& g, int depth, const std::string& givenName) {
    Prng& prng = g.prng;
    --g.budget;
    ++g.out.elements;
    ++g.features.elements;
    const std::string name = givenName.empty() ? QualifiedRandomName(g, g.elementNames, 25) : givenName;
    g.out.text += '<' + name;

    // Namespace declarations: every prefix on the root, sometimes a default
    // namespace, and now and then a redeclaration further down. Each
    // prefix's URI is its own, so no two attributes collide after
    // expansion.
    std::vector<std::pair<std::string, std::string>> declarations;
    if (depth == 0) {
        for (size_t i = 0; i < g.prefixes.size(); ++i) {
            declarations.emplace_back("xmlns:" + g.prefixes[i], NamespaceUri(i, depth));
        }
        if (Percent(prng, 15)) declarations.emplace_back("xmlns", "urn:default/0");
    } else if (Percent(prng, 4)) {
        if (!g.prefixes.empty() && Percent(prng, 60)) {
            const size_t i = Below(prng, static_cast<uint32_t>(g.prefixes.size()));
            declarations.emplace_back("xmlns:" + g.prefixes[i], NamespaceUri(i, depth));
        } else {
            declarations.emplace_back("xmlns", Percent(prng, 30) ? "" : "urn:default/" + std::to_string(depth));
        }
    }
    std::set<std::string> used;
    uint32_t count = Percent(prng, 10) ? Between(prng, 6, 14) : Below(prng, 4);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        std::string attributeName = QualifiedRandomName(g, g.attributeNames, 20);
        if (used.insert(attributeName).second) names.push_back(attributeName);
    }
    // Declarations go among the other attributes, anywhere.
    for (const auto& declaration : declarations) {
        const auto at = Below(prng, static_cast<uint32_t>(names.size() + 1));
        names.insert(names.begin() + at, declaration.first);
    }
    for (const std::string& attributeName : names) {
        bool declared = false;
        for (const auto& declaration : declarations) {
            if (declaration.first == attributeName) {
                Attribute(g, attributeName, true, declaration.second);
                ++g.features.namespaceDeclarations;
                declared = true;
            }
        }
        if (!declared) {
            Attribute(g, attributeName, false, std::string());
            ++g.features.attributes;
        }
    }
    if (Percent(prng, 20)) Space(g, 1, 2);
    if (Percent(prng, 25)) {
        g.out.text += "/>";
        ++g.features.emptyElementTags;
        return;
    }
    g.out.text += '>';
    Content(g, depth);
    g.out.text += "</" + name;
    if (Percent(prng, 15)) Space(g, 1, 2);
    g.out.text += '>';
}

GeneratedDocument Generate(Prng& prng, Features& features) {
    Generator g{prng, features, {}, false, 0, 0, {}, {}, {}};
    g.latin1 = Percent(prng, 35);
    g.out.rawSpaceInValues = Percent(prng, 50);
    if (g.latin1) ++features.latin1Documents;
    if (g.out.rawSpaceInValues) ++features.rawSpaceDocuments;
    g.budget = static_cast<int>(Percent(prng, 10) ? Between(prng, 100, 400) : Between(prng, 1, 60));
    g.maxDepth = static_cast<int>(Percent(prng, 5) ? Between(prng, 30, 120) : Between(prng, 1, 12));
    g.elementNames = NamePool(g);
    g.attributeNames = NamePool(g);
    if (Percent(prng, 40)) {
        const uint32_t count = Between(prng, 1, 3);
        std::set<std::string> seen;
        for (uint32_t i = 0; i < count; ++i) {
            const std::string prefix = RandomName(g);
            if (seen.insert(prefix).second) g.prefixes.push_back(prefix);
        }
    }

    if (g.latin1) {
        g.out.text += Percent(prng, 50) ? "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                        : "<?xml version='1.0' encoding='iso-8859-1' standalone='yes'?>";
    } else if (Percent(prng, 50)) {
        g.out.text += Percent(prng, 50) ? "<?xml version=\"1.0\"?>" : "<?xml version='1.0' encoding='UTF-8'?>";
    }
    Misc(g, 3);
    const std::string rootName = QualifiedRandomName(g, g.elementNames, 25);
    if (Percent(prng, 15)) {
        Doctype(g, rootName);
        Misc(g, 2);
    }
    Element(g, 0, rootName);
    Misc(g, 3);
    return g.out;
}

// ---------------------------------------------------------------------------
// Generated documents

struct Batch {
    uint64_t seed;
    int documents;
};

void PrintTo(const Batch& batch, std::ostream* os) { *os << "seed " << batch.seed; }

class GeneratedDocuments : public ::testing::TestWithParam<Batch> {};

TEST_P(GeneratedDocuments, GiveTheReaderAndLibxml2TheSameElementsAndValues) {
    const Batch batch = GetParam();
    Prng prng{batch.seed};
    Features features;
    int disagreeing = 0;
    long elements = 0;
    long attributes = 0;
    for (int n = 0; n < batch.documents; ++n) {
        const GeneratedDocument generated = Generate(prng, features);
        const Comparison comparison = CompareDocument(generated.text, generated.rawSpaceInValues);
        elements += comparison.elements;
        attributes += comparison.attributes;
        const bool agree = comparison.disagreement.empty() && comparison.elements == generated.elements;
        if (!agree && ++disagreeing <= 3) {
            ADD_FAILURE() << "document " << n << " of seed " << batch.seed << ": "
                          << (comparison.disagreement.empty()
                                  ? "both saw " + std::to_string(comparison.elements) + " elements of " +
                                        std::to_string(generated.elements) + " generated"
                                  : comparison.disagreement)
                          << "\n  document: " << Escaped(generated.text);
        }
    }
    EXPECT_EQ(disagreeing, 0) << "documents on which the reader and libxml2 disagree";

    // Not vacuous: elements and values were compared, and every shape the
    // generator claims to make was made.
    RecordProperty("elements", std::to_string(elements));
    RecordProperty("attributes", std::to_string(attributes));
    EXPECT_GT(elements, 10 * batch.documents);
    EXPECT_GT(attributes, 20 * batch.documents);
    EXPECT_EQ(elements, features.elements);
    EXPECT_EQ(attributes, features.attributes + features.namespaceDeclarations);
    const std::pair<const char*, int> shapes[] = {
        {"Latin-1 documents", features.latin1Documents},
        {"documents with raw white space in values", features.rawSpaceDocuments},
        {"empty-element tags", features.emptyElementTags},
        {"named references", features.namedReferences},
        {"references of 1 to 255", features.byteReferences},
        {"references to tab, LF and CR", features.spaceReferences},
        {"references above 255", features.highReferences},
        {"over-long references", features.overLongReferences},
        {"raw tab, CR and LF in values", features.rawSpaceInValues},
        {"raw Latin-1 bytes in values", features.rawHighBytesInValues},
        {"long names", features.longNames},
        {"Latin-1 names", features.latin1Names},
        {"prefixed names", features.prefixedNames},
        {"namespace declarations", features.namespaceDeclarations},
        {"comments", features.comments},
        {"processing instructions", features.instructions},
        {"CDATA sections", features.cdataSections},
        {"DOCTYPE declarations", features.doctypes},
        {"references in text", features.textReferences},
    };
    for (const auto& shape : shapes) EXPECT_GT(shape.second, 50) << shape.first;
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, GeneratedDocuments,
                         ::testing::Values(Batch{1, 1000}, Batch{2, 1000}, Batch{3, 1000}, Batch{20240611, 1000}));

// ---------------------------------------------------------------------------
// The mapped differences, pinned on both sides

struct MappedCase {
    const char* what;
    std::string text;
    bool rawSpaceInValues;
    std::string reader;   // the root's attribute v, from the reader
    std::string libxml2;  // and from libxml2, in UTF-8
};

void PrintTo(const MappedCase& c, std::ostream* os) { *os << c.what; }

class MappedDifference : public ::testing::TestWithParam<MappedCase> {};

TEST_P(MappedDifference, IsWhatEachSideGivesAndTheComparisonMapsIt) {
    const MappedCase& c = GetParam();
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, c.text.c_str())) << doc.Error;
    ASSERT_TRUE(Find(doc, nullptr));
    EXPECT_EQ(GetAttribute(doc, "v"), c.reader);

    std::string error;
    const LibxmlDoc xdoc = ParseWithLibxml2(c.text, error);
    ASSERT_TRUE(xdoc) << error;
    xmlChar* value = xmlGetProp(xmlDocGetRootElement(xdoc.get()), reinterpret_cast<const xmlChar*>("v"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value)), c.libxml2);
    xmlFree(value);

    const Comparison comparison = CompareDocument(c.text, c.rawSpaceInValues);
    EXPECT_EQ(comparison.disagreement, "");
    EXPECT_GE(comparison.elements, 1);
    EXPECT_GE(comparison.attributes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappedDifference,
    ::testing::Values(
        MappedCase{"references of 1 to 255 give the reader one byte, libxml2 UTF-8",
                   "<a v='&#233;&#xe9;&#xC9;&#65;&#128;&#255;'/>", false,
                   "\xE9\xE9\xC9" "A\x80\xFF",
                   "\xC3\xA9\xC3\xA9\xC3\x89" "A\xC2\x80\xC3\xBF"},
        MappedCase{"raw tab, LF, CR and CR LF stay in the reader's value, libxml2 gives spaces",
                   "<a v='1\t2\n3\r4\r\n5\r\r\n6'/>", true, "1\t2\n3\r4\r\n5\r\r\n6", "1 2 3 4 5  6"},
        MappedCase{"references to tab, LF and CR give both the characters", "<a v='&#9;&#10;&#13;&#xD;&#xa;'/>", false,
                   "\t\n\r\r\n", "\t\n\r\r\n"},
        MappedCase{"references above 255 stay in the reader's value, libxml2 decodes them",
                   "<a v='&#352;&#x160;&#8364;&#xFFFD;'/>", false, "&#352;&#x160;&#8364;&#xFFFD;",
                   "\xC5\xA0\xC5\xA0\xE2\x82\xAC\xEF\xBF\xBD"},
        MappedCase{"references of more than 7 digits stay in the reader's value, 7 digits do not",
                   "<a v='&#00000065;&#x00000041;&#0000065;&#x0000041;'/>", false, "&#00000065;&#x00000041;AA", "AAAA"},
        MappedCase{"raw bytes above 0x7F of an ISO-8859-1 document are Latin-1 to both",
                   "<?xml version='1.0' encoding='ISO-8859-1'?><a v='\xE9\x80\xFF'/>", false, "\xE9\x80\xFF",
                   "\xC3\xA9\xC2\x80\xC3\xBF"},
        MappedCase{"Latin-1 names of an ISO-8859-1 document are found by their bytes",
                   "<?xml version='1.0' encoding='ISO-8859-1'?><\xC9t\xE9 v='x'><b\xB7" "c \xF0=''/></\xC9t\xE9>",
                   false, "x", "x"},
        MappedCase{"named references, and each reference decoded once",
                   "<a v='&lt;&amp;&gt;&apos;&quot;&amp;lt;&#38;&#x26;'/>", false, "<&>'\"&lt;&&", "<&>'\"&lt;&&"}));

// ---------------------------------------------------------------------------
// Differences outside the common ground, which the generator avoids

TEST(DifferenceOutsideTheGenerator, UppercaseHexReferenceIsKeptByTheReaderAndRejectedByLibxml2) {
    const std::string text = "<a v='&#X41;'/>";
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, text.c_str()));
    ASSERT_TRUE(Find(doc, "a"));
    EXPECT_EQ(GetAttribute(doc, "v"), "&#X41;");
    std::string error;
    EXPECT_FALSE(ParseWithLibxml2(text, error));
    EXPECT_NE(error, "");
}

// The reader converts the low 16 bits of a reference, so one above 0xFFFF
// whose low bits are 1 to 255 decodes to that byte, where libxml2 gives the
// code point: the generator's references stay at or below 0xFFFF. This is
// also a disagreement the comparison must report.
TEST(DifferenceOutsideTheGenerator, ReferenceAboveFFFFKeepsOnlyItsLow16BitsInTheReader) {
    const std::string text = "<a v='&#65601;'/>";
    XmlDocument doc;
    ASSERT_TRUE(Load(doc, text.c_str()));
    ASSERT_TRUE(Find(doc, "a"));
    EXPECT_EQ(GetAttribute(doc, "v"), "A");
    const Comparison comparison = CompareDocument(text, false);
    EXPECT_NE(comparison.disagreement.find("attribute v"), std::string::npos) << comparison.disagreement;
}

// The reader ends a comment at the first "-->", even one made with the
// dashes that opened it, so "<!-->" and "<!--->" are whole comments to it
// and what follows is markup: the generator's comments never begin with
// ">" or "->".
TEST(DifferenceOutsideTheGenerator, ReaderEndsACommentAtTheDashesThatOpenedIt) {
    for (const char* text : {"<r><!-->x<y/>--></r>", "<r><!--->x<y/>--></r>"}) {
        SCOPED_TRACE(text);
        XmlDocument doc;
        Load(doc, text);
        EXPECT_EQ(doc.NextFree - 1, 2);
        const Comparison comparison = CompareDocument(text, false);
        EXPECT_NE(comparison.disagreement.find("further child"), std::string::npos) << comparison.disagreement;
    }
}

// In the DOCTYPE's own part the reader does not follow quotes: a "<" in a
// literal there begins a nested declaration, whose quote then runs to the
// end of the text and takes the root with it. The generator's literals
// there hold neither "<" nor ">".
TEST(DifferenceOutsideTheGenerator, ReaderTakesALessThanInADoctypeLiteralForMarkup) {
    const std::string text = "<!DOCTYPE r SYSTEM \"a<b\"><r v='1'/>";
    XmlDocument doc;
    EXPECT_FALSE(Load(doc, text.c_str()));
    EXPECT_EQ(doc.Error, "No root element");
    EXPECT_EQ(doc.NextFree - 1, 0);
    std::string error;
    EXPECT_TRUE(ParseWithLibxml2(text, error)) << error;
}

// ---------------------------------------------------------------------------
// The comparison notices every kind of disagreement

struct NoticedCase {
    const char* what;
    const char* reader;
    const char* libxml2;
    const char* message;  // a part of the disagreement reported
};

void PrintTo(const NoticedCase& c, std::ostream* os) { *os << c.what; }

class ComparisonNotices : public ::testing::TestWithParam<NoticedCase> {};

TEST_P(ComparisonNotices, TheDisagreement) {
    const NoticedCase& c = GetParam();
    const Comparison comparison = CompareReaders(c.reader, c.libxml2, false);
    EXPECT_NE(comparison.disagreement.find(c.message), std::string::npos) << comparison.disagreement;
    // And the same texts on both sides agree.
    EXPECT_EQ(CompareDocument(c.reader, false).disagreement, "");
    EXPECT_EQ(CompareDocument(c.libxml2, false).disagreement, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComparisonNotices,
    ::testing::Values(
        NoticedCase{"another root name", "<r/>", "<s/>", "root has another name"},
        NoticedCase{"another child name", "<r><a/></r>", "<r><b/></r>", "another name"},
        NoticedCase{"another order", "<r><a/><b/></r>", "<r><b/><a/></r>", "another name"},
        NoticedCase{"another parent", "<r><a/><b/></r>", "<r><a><b/></a></r>", "no element here"},
        NoticedCase{"another parent, the other way", "<r><a><b/></a></r>", "<r><a/><b/></r>", "further child"},
        NoticedCase{"an element the reader lacks", "<r><a/></r>", "<r><a/><a/></r>", "no element here"},
        NoticedCase{"an element libxml2 lacks", "<r><a/><a/></r>", "<r><a/></r>", "further child"},
        NoticedCase{"another value", "<r v='1'/>", "<r v='2'/>", "attribute v"},
        NoticedCase{"a value the reader lacks", "<r/>", "<r v='1'/>", "attribute v"},
        NoticedCase{"another namespace", "<r xmlns:p='urn:a'/>", "<r xmlns:p='urn:b'/>", "attribute xmlns:p"}));

TEST(ComparisonNotices, ADocumentEitherSideRejects) {
    EXPECT_NE(CompareReaders("<r/>", "<r>", false).disagreement.find("libxml2 rejects"), std::string::npos);
    EXPECT_NE(CompareReaders("<r>", "<r/>", false).disagreement.find("reader rejects"), std::string::npos);
}

}  // namespace
}  // namespace pbxlink
