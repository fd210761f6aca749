// xml_load_fuzz.cpp: libFuzzer target for the XML reader.
//
// The input is a text, up to its first NUL; what follows the NUL is a list
// of NUL-separated names to look for (the first byte of that list, when
// odd, also sets OptionIgnoreCase). Inputs of megabytes are meant: a parse
// that is not linear shows as a timeout.
//
// Checked for every input:
// - Load's result is true exactly when Error is empty; a well-formed
//   document has one top-level element and no element closed by the parser;
// - the index keeps every invariant of tests/support/xml_index_check.h: a
//   tree in document order whose every record lies in the text;
// - walking the document with Find, FindChild, EnterChild and LeaveChild
//   visits exactly the index's elements in the same order, and the packet
//   handlers' walk (Find "Msg", FindChild "Data") works on any text;
// - every attribute read gives a value that lies in the text after the
//   element's start;
// - loading another text into the same document and this one again gives
//   the same index and result (storage is reused from load to load);
// - the tokenizer's dedicated scanners give the same tokens as its
//   byte-by-byte machine;
// - decoding entities is bounded by the length given and never lengthens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tests/support/xml_index_check.h"
#include "xml/xml_document.h"
#include "xml/xml_element_index.h"
#include "xml/xml_tokenizer.h"
#include "xml/xml_tokenizer_steps.h"

namespace {

using pbxlink::ElementRecord;
using pbxlink::XmlDocument;

// How many of the listed names, and of the words of each start tag, are
// looked up per element: enough to reach every code path, few enough to
// keep the target linear in the text.
constexpr size_t kNamesPerElement = 6;
constexpr size_t kTagWordsPerElement = 16;

const char* const kProtocolNames[] = {"Command", "Sequence", "Field", "Value", "Msg", "Data"};

struct Input {
    std::string Text;
    std::vector<std::string> Names;
    bool IgnoreCase = false;
};

Input Split(const uint8_t* data, size_t size) {
    Input input;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const size_t nul = all.find('\0');
    input.Text = std::string(all.substr(0, nul));
    if (nul == std::string_view::npos) return input;
    std::string_view rest = all.substr(nul + 1);
    input.IgnoreCase = !rest.empty() && (static_cast<unsigned char>(rest[0]) & 1) != 0;
    while (!rest.empty() && input.Names.size() < kNamesPerElement) {
        const size_t end = rest.find('\0');
        input.Names.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + 1);
    }
    return input;
}

uint64_t HashIndex(const XmlDocument& doc, bool wellFormed) {
    uint64_t hash = pbxfuzz::HashText(0, doc.Error);
    hash = pbxfuzz::HashText(hash, wellFormed ? "1" : "0");
    for (int32_t e = 0; e < pbxlink::RecordCount(doc); ++e) {
        const ElementRecord r = pbxlink::Record(doc, e);
        hash = pbxfuzz::HashText(hash, std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
    }
    return hash;
}

// The index invariants, as the robustness tests check them.
void CheckIndex(const XmlDocument& doc, bool wellFormed) {
    const std::string fault = pbxtest::XmlIndexFault(doc, wellFormed);
    if (!fault.empty()) pbxfuzz::Fail(fault.c_str(), __FILE__, __LINE__);
}

// Looks up the listed names, the protocol's names and the first words of
// the start tag on the current element. A quoted value runs to the same
// quote, which need not lie in the start tag as the tokenizer cut it (a
// quote inside the element's name is no quote to the tokenizer), but it
// never runs past the text.
void ReadAttributes(const XmlDocument& doc, const Input& input) {
    const ElementRecord r = pbxlink::Record(doc, doc.CurrentIndex);
    const size_t limit = doc.Text.size() - static_cast<size_t>(r.Start);
    const size_t startTag = pbxlink::StartTagLength(r);
    for (const char* name : kProtocolNames) PBX_CHECK(pbxlink::GetAttribute(doc, name).size() <= limit);
    for (const std::string& name : input.Names) PBX_CHECK(pbxlink::GetAttribute(doc, name.c_str()).size() <= limit);
    // The tag's own words, as names: "<Msg Command=..." asks for "Msg",
    // "Command=...", and so on.
    const std::string_view tag = std::string_view(doc.Text).substr(static_cast<size_t>(r.Start) + 1, startTag - 1);
    size_t at = 0;
    for (size_t words = 0; words < kTagWordsPerElement && at < tag.size(); ++words) {
        const size_t end = std::min(tag.find(' ', at), tag.size());
        const std::string word(tag.substr(at, std::min<size_t>(end - at, 64)));
        PBX_CHECK(pbxlink::GetAttribute(doc, word.c_str()).size() <= limit);
        at = end + 1;
    }
}

// The navigation walk meets the elements in index order.
void CheckNavigation(XmlDocument& doc, const Input& input) {
    pbxlink::ResetPosition(doc, 0, 0, 0);
    int32_t expected = 1;
    while (pbxlink::Find(doc, nullptr)) {
        PBX_CHECK(doc.CurrentIndex == expected++ && doc.ParentIndex == 0);
        ReadAttributes(doc, input);
        int64_t depth = 0;
        for (;;) {
            if (pbxlink::FindChild(doc, nullptr)) {
                PBX_CHECK(doc.ChildIndex == expected++);
                PBX_CHECK(pbxlink::EnterChild(doc));
                ++depth;
                ReadAttributes(doc, input);
                continue;
            }
            if (depth == 0) break;
            PBX_CHECK(pbxlink::LeaveChild(doc));
            --depth;
        }
    }
    PBX_CHECK(expected == pbxlink::RecordCount(doc));

    // The packet handlers' walk, and lookups by the listed names.
    pbxlink::ResetPosition(doc, 0, 0, 0);
    while (pbxlink::Find(doc, "Msg")) {
        while (pbxlink::FindChild(doc, "Data")) {
            PBX_CHECK(pbxlink::EnterChild(doc));
            pbxlink::GetAttribute(doc, "Field");
            pbxlink::GetAttribute(doc, "Value");
            PBX_CHECK(pbxlink::LeaveChild(doc));
        }
    }
    for (const std::string& name : input.Names) {
        pbxlink::ResetPosition(doc, 0, 0, 0);
        while (pbxlink::Find(doc, name.c_str())) {
            int guard = 0;
            while (guard++ < 64 && pbxlink::FindChild(doc, name.c_str())) {}
        }
    }
}

// NextToken against the byte-by-byte machine, token by token.
void CheckTokenizer(const std::string& text, uint32_t options) {
    pbxlink::TextCursor fast{0, -1, 0, text.c_str(), options};
    pbxlink::TextCursor slow{0, -1, 0, text.c_str(), options};
    pbxlink::Token a;
    pbxlink::Token b;
    for (;;) {
        const int32_t kindA = pbxlink::NextToken(fast, a);
        const int32_t kindB = pbxlink::NextTokenStepwise(slow, b);
        PBX_CHECK(kindA == kindB);
        PBX_CHECK(fast.Pos == slow.Pos);
        if (kindA == pbxlink::TokenEnd) break;
        PBX_CHECK(a.Start == b.Start && a.Length == b.Length && a.Length > 0);
        PBX_CHECK(a.TokenFlags == b.TokenFlags);
        if (kindA == pbxlink::TokenStartTag || kindA == pbxlink::TokenError) PBX_CHECK(a.Text == b.Text);
        if (kindA == pbxlink::TokenEndTag) PBX_CHECK(fast.WordStart == slow.WordStart && fast.WordEnd == slow.WordEnd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Input input = Split(data, size);
    const uint32_t options = input.IgnoreCase ? pbxlink::OptionIgnoreCase : 0;

    XmlDocument doc;
    doc.Options = options;
    const bool wellFormed = pbxlink::Load(doc, input.Text.c_str());
    CheckIndex(doc, wellFormed);
    const uint64_t first = HashIndex(doc, wellFormed);
    CheckNavigation(doc, input);

    // Another text in the same storage, then this one again.
    const std::string half = input.Text.substr(input.Text.size() / 2);
    const bool halfWellFormed = pbxlink::Load(doc, half.c_str());
    CheckIndex(doc, halfWellFormed);
    const bool again = pbxlink::Load(doc, input.Text.c_str());
    PBX_CHECK(again == wellFormed);
    PBX_CHECK(HashIndex(doc, again) == first);

    CheckTokenizer(input.Text, options);

    // Decoding is bounded by the length, not by a NUL.
    const auto raw = static_cast<int32_t>(size > (1u << 22) ? (1u << 22) : size);
    const std::string decoded = pbxlink::DecodeEntities(reinterpret_cast<const char*>(data), raw);
    PBX_CHECK(decoded.size() <= static_cast<size_t>(raw));
    return 0;
}
