// text_fold.cpp: the comparison and the search that fold through the
// Windows-1250 case table (text_fold.h).
//
// FindNoCase scans for the first byte of the pattern in its two forms (the
// folded one and the one upper-case byte, if any, that folds to it), and
// compares the rest through the table only where one of them stands.
#include "platform/text_fold.h"

namespace pbxlink {

namespace {

constexpr unsigned char kNoOtherForm = 0;

// The byte other than `folded` that folds to it; kNoOtherForm (NUL, which
// only folds to itself) when there is none.
constexpr std::array<unsigned char, 256> BuildOtherForms() {
    std::array<unsigned char, 256> other{};
    for (int c = 0; c < 256; ++c) {
        const unsigned char folded = kFoldTable[c];
        if (folded != c) other[folded] = static_cast<unsigned char>(c);
    }
    return other;
}

constexpr std::array<unsigned char, 256> kOtherForm = BuildOtherForms();

// The table pairs every lower-case letter with one upper-case letter alone.
constexpr bool EveryFoldHasAtMostTwoForms() {
    for (int f = 0; f < 256; ++f) {
        int forms = 0;
        for (int c = 0; c < 256; ++c) forms += kFoldTable[c] == f && c != f ? 1 : 0;
        if (forms > 1) return false;
    }
    return true;
}
static_assert(EveryFoldHasAtMostTwoForms());

// A folded byte folds to itself, so a byte folds to `first` exactly when it
// is `first` or its other form.
constexpr bool FoldingTwiceChangesNothing() {
    for (int c = 0; c < 256; ++c)
        if (kFoldTable[kFoldTable[c]] != kFoldTable[c]) return false;
    return true;
}
static_assert(FoldingTwiceChangesNothing());

}  // namespace

int CompareNoCase(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = kFoldTable[static_cast<unsigned char>(a[i])];
        unsigned char y = kFoldTable[static_cast<unsigned char>(b[i])];
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

size_t FindNoCase(std::string_view pattern, std::string_view text, size_t start) {
    if (start > text.size() || pattern.size() > text.size() - start) return std::string_view::npos;
    if (pattern.empty()) return start;
    const unsigned char first = kFoldTable[static_cast<unsigned char>(pattern[0])];
    // A NUL first byte has no other form; the second test then repeats the first.
    const unsigned char other = kOtherForm[first] == kNoOtherForm ? first : kOtherForm[first];
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* rest = reinterpret_cast<const unsigned char*>(pattern.data()) + 1;
    const size_t restSize = pattern.size() - 1;
    const size_t last = text.size() - pattern.size();
    for (size_t at = start; at <= last; ++at) {
        const unsigned char c = bytes[at];
        if (c != first && c != other) continue;
        size_t matched = 0;
        while (matched < restSize && kFoldTable[bytes[at + 1 + matched]] == kFoldTable[rest[matched]]) ++matched;
        if (matched == restSize) return at;
    }
    return std::string_view::npos;
}

}  // namespace pbxlink
