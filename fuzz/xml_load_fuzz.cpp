// xml_load_fuzz.cpp: libFuzzer target for the XML reader.
//
// Loads the input (up to its first NUL) into a document that is reused
// across runs, checks that the result agrees with the message, that the
// index is a tree whose positions lie inside the text, then walks it the
// way the packet handlers do and reads attributes and decodes the raw input.
// Not part of the default build; build it with, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//       fuzz/xml_load_fuzz.cpp xml/*.cpp -o xml_load_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "xml/xml_document.h"
#include "xml/xml_element_index.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckIndex(const pbxlink::XmlDocument& doc) {
    using pbxlink::ElementRecord;
    const int32_t count = pbxlink::RecordCount(doc);
    const auto length = static_cast<int32_t>(doc.Text.size());
    std::vector<char> seen(static_cast<size_t>(count), 0);
    std::vector<int32_t> pending = {0};
    int32_t reached = 0;
    while (!pending.empty()) {
        const int32_t parent = pending.back();
        pending.pop_back();
        for (int32_t e = pbxlink::Record(doc, parent).FirstChild; e != 0; e = pbxlink::Record(doc, e).NextSibling) {
            Check(e > 0 && e < count && !seen[static_cast<size_t>(e)]);
            seen[static_cast<size_t>(e)] = 1;
            ++reached;
            const ElementRecord r = pbxlink::Record(doc, e);
            Check(r.Parent == parent);
            Check(r.Start >= 0 && r.Length > 0 && r.Start + r.Length <= length);
            Check(doc.Text[static_cast<size_t>(r.Start)] == '<');
            pending.push_back(e);
        }
    }
    Check(reached == count - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pbxlink::XmlDocument doc;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool wellFormed = pbxlink::Load(doc, text.c_str());
    Check(wellFormed == doc.Error.empty());
    CheckIndex(doc);
    while (pbxlink::Find(doc, nullptr)) {
        pbxlink::GetAttribute(doc, "Command");
        while (pbxlink::FindChild(doc, nullptr)) {
            Check(pbxlink::EnterChild(doc));
            pbxlink::GetAttribute(doc, "Field");
            pbxlink::GetAttribute(doc, "Value");
            Check(pbxlink::LeaveChild(doc));
        }
    }
    // Decoding is bounded by the length, not by a NUL.
    const std::string decoded = pbxlink::DecodeEntities(reinterpret_cast<const char*>(data),
                                                        static_cast<int32_t>(size > 1 << 20 ? 1 << 20 : size));
    Check(decoded.size() <= size);
    return 0;
}
