// Worst-case tests of the parse, by counting rather than timing. The parse
// counts in XmlDocument::NameMatchSteps every step it takes to match end
// tags to open elements (every node a lookup or an update of the open-name
// index visits, every name byte compared). For texts built to be hostile to
// that matching the count stays within a constant times the text's length,
// and doubling the text at most doubles it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xml/xml_document.h"

namespace pbxlink {
namespace {

// Steps allowed per byte of text. A start tag's name is put into the index
// and taken out again (at most 9 node visits a byte each way) and compared
// once by an end tag walking past it (one step a byte, and one more for the
// byte after it): at most 19 steps per byte of the name, and the "<" pays
// for the one more. An end tag compares its name with the innermost open
// name, looks it up (9 visits a byte) and compares the innermost name again
// when it walks: at most 11 steps per byte of "</name>".
constexpr uint64_t kStepsPerByte = 20;

// What doubling a text may add beyond doubling its steps. A node's children
// in the index form a tree at most 8 deep, so a lookup step costs a little
// more as more distinct bytes follow a prefix (up to 9 node visits): twice
// as many names may cost twice the steps and up to an eighth more. A
// constant covers the fixed parts of a text. A parse quadratic in the text
// would take four times the steps.
constexpr uint64_t kDoublingSlack = 256;

bool AtMostDoubled(uint64_t before, uint64_t after) { return after <= 2 * before + before / 8 + kDoublingSlack; }

// The packet every shape opens with; its stray "</y>" makes the parse start
// indexing the open names at once.
const std::string kHead = "<Msg Command=\"KeepAlive\" Sequence=\"1\"></y>";
const std::string kTail = "</Msg>";

std::string Repeat(const std::string& part, size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) text += part;
    return text;
}

// The packet with two open elements whose names are "a" and then n - 1
// fill bytes: every prefix of such a name ends before "=", "[" or "]".
std::string TwoLongNames(char fill, size_t n) {
    const std::string tag = "<a" + std::string(n - 1, fill) + ">";
    return kHead + tag + tag + kTail;
}

std::string LongNamesOfEquals(size_t n) { return TwoLongNames('=', n); }
std::string LongNamesOfOpenBrackets(size_t n) { return TwoLongNames('[', n); }
std::string LongNamesOfCloseBrackets(size_t n) { return TwoLongNames(']', n); }

// n equal names of "=", "[" and "]" nested, each closed by its own end
// tag: every one of them is put into the index and taken out again.
std::string NestedEqualLongNames(size_t n) {
    std::string name = "a";
    name += Repeat("=[]", 1365);
    return kHead + Repeat("<" + name + ">", n) + Repeat("</" + name + ">", n) + kTail;
}

// Nesting n deep, then n stray end tags, then the n end tags.
std::string DeepNestingThenStrayEndTags(size_t n) { return Repeat("<a>", n) + Repeat("</b>", n) + Repeat("</a>", n); }

// n stray end tags that follow a long open name to its last byte.
std::string StrayEndTagsAlongALongName(size_t n) {
    const std::string name = "a" + std::string(999, '=');
    const std::string stray = "</" + name.substr(0, name.size() - 1) + "x>";
    return kHead + "<" + name + ">" + Repeat(stray, n) + kTail;
}

// n times an end tag that matches an outer element and walks past many
// inner ones whose names it matches up to their last byte.
std::string EndTagsWalkingPastNearMisses(size_t n) {
    const std::string name(64, 'a');
    const std::string block = "<" + name + "=x>" + Repeat("<" + name + "a>", 100) + "</" + name + ">";
    return kHead + Repeat(block, n) + kTail;
}

// Names of 7 bytes whose 64-bit FNV-1a hashes agree in their low 20 bits.
// An index that probes from such a hash masked to its low bits puts them
// all in one run. The low bits of FNV-1a depend only on the low bits of its
// state, so the last three bytes can be chosen backwards from the hash
// wanted: for each 3-byte tail, the state after four bytes that leads to
// it; then any 4-byte head that reaches such a state gives a name.
std::vector<std::string> CollidingNames(size_t count) {
    constexpr uint64_t kStart = 1469598103934665603ull;
    constexpr uint64_t kPrime = 1099511628211ull;
    constexpr uint64_t kMask = (uint64_t{1} << 20) - 1;
    constexpr uint64_t kTarget = 0x5A5A5;
    static const std::string kFirst = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const std::string kRest = kFirst + "0123456789";
    const size_t r = kRest.size();
    uint64_t inverse = kPrime;  // Newton's steps: the inverse modulo 2^64
    for (int i = 0; i < 6; ++i) inverse *= 2 - kPrime * inverse;
    auto step = [](uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * kPrime; };

    std::vector<int32_t> tailFor(kMask + 1, -1);
    for (size_t t = 0; t < r * r * r; ++t) {
        const char tail[3] = {kRest[t / (r * r)], kRest[t / r % r], kRest[t % r]};
        uint64_t h = kTarget;
        for (int i = 2; i >= 0; --i) h = ((h * inverse) & kMask) ^ static_cast<unsigned char>(tail[i]);
        tailFor[h] = static_cast<int32_t>(t);
    }
    std::vector<std::string> names;
    for (size_t head = 0; names.size() < count && head < kFirst.size() * r * r * r; ++head) {
        std::string name = {kFirst[head / (r * r * r)], kRest[head / (r * r) % r], kRest[head / r % r],
                            kRest[head % r]};
        uint64_t h = kStart;
        for (char c : name) h = step(h, c);
        const int32_t t = tailFor[h & kMask];
        if (t < 0) continue;
        name += {kRest[static_cast<size_t>(t) / (r * r)], kRest[static_cast<size_t>(t) / r % r],
                 kRest[static_cast<size_t>(t) % r]};
        for (size_t i = 4; i < 7; ++i) h = step(h, name[i]);
        if ((h & kMask) == kTarget) names.push_back(name);
    }
    return names;
}

// n colliding names nested, then closed in order.
std::string NestedCollidingNames(size_t n) {
    const std::vector<std::string> names = CollidingNames(n);
    std::string text = kHead;
    for (const std::string& name : names) text += "<" + name + ">";
    for (size_t i = names.size(); i-- > 0;) text += "</" + names[i] + ">";
    return text + kTail;
}

// n times: open names that differ in every byte they can hold, so that the
// index branches as widely as it can, then stray end tags that miss them at
// the last byte, and an end tag that closes them all.
std::string WideFanOut(size_t n) {
    std::string nameBytes;
    for (int b = 0x21; b <= 0xFF; ++b) {
        const std::string reserved = "\"'/<>=[]";
        if (reserved.find(static_cast<char>(b)) == std::string::npos) nameBytes += static_cast<char>(b);
    }
    const std::string seconds = nameBytes.substr(0, 200);
    const std::string lasts = nameBytes.substr(0, 50);
    const std::string misses = nameBytes.substr(50);
    std::string block = "<r>";
    for (char x : seconds)
        for (char y : lasts) block += std::string("<q") + x + y + ">";
    size_t miss = 0;
    for (char x : seconds) {
        for (size_t i = 0; i < lasts.size(); ++i, ++miss)
            block += std::string("</q") + x + misses[miss % misses.size()] + ">";
    }
    block += "</r>";
    return kHead + Repeat(block, n) + kTail;
}

// n elements with many attributes, and end tags with attributes too, among
// stray end tags named like the attributes.
std::string ManyAttributes(size_t n) {
    std::string element = "<Data";
    for (int i = 0; i < 100; ++i) element += " F" + std::to_string(i) + "='v=[]'";
    element += "></Field></F1></Data Field='x' Value=\"y\">";
    return kHead + Repeat(element, n) + kTail;
}

// An attribute value of n pieces that hold tags and names of "=", "[" and
// "]".
std::string LongValues(size_t n) { return kHead + "<Data Value='" + Repeat("</y><a==[]>\"</a=>", n) + "'/>" + kTail; }

struct HostileShape {
    const char* Name;
    std::string (*Make)(size_t n);  // a text whose length grows with n
    size_t N;                       // gives a text of about 1 MiB
};

// At N the long names make a packet of 1 MiB; at 2 N one of 2 MiB.
const HostileShape kShapes[] = {
    {"two long names of '='", LongNamesOfEquals, 524262},
    {"two long names of '['", LongNamesOfOpenBrackets, 524262},
    {"two long names of ']'", LongNamesOfCloseBrackets, 524262},
    {"nested equal long names", NestedEqualLongNames, 128},
    {"deep nesting then stray end tags", DeepNestingThenStrayEndTags, 95325},
    {"stray end tags along a long name", StrayEndTagsAlongALongName, 1048},
    {"end tags walking past near misses", EndTagsWalkingPastNearMisses, 155},
    {"nested colliding names", NestedCollidingNames, 55188},
    {"wide fan-out", WideFanOut, 9},
    {"many attributes", ManyAttributes, 1100},
    {"long values", LongValues, 61680},
};

TEST(ParseWorstCase, MatchingStepsStayLinearInTheTextForHostileShapes) {
    XmlDocument doc;
    for (const uint32_t options : {0u, OptionIgnoreCase}) {
        for (const HostileShape& shape : kShapes) {
            SCOPED_TRACE(std::string(shape.Name) + (options != 0 ? ", ignoring case" : ""));
            const std::string small = shape.Make(shape.N);
            const std::string large = shape.Make(2 * shape.N);
            ASSERT_LE(large.size(), 2 * small.size());
            doc.Options = options;
            Load(doc, small.c_str());
            const uint64_t smallSteps = doc.NameMatchSteps;
            EXPECT_LE(smallSteps, kStepsPerByte * small.size());
            // A quadratic parse would take minutes on the larger text.
            if (smallSteps > kStepsPerByte * small.size()) continue;
            Load(doc, large.c_str());
            const uint64_t largeSteps = doc.NameMatchSteps;
            EXPECT_LE(largeSteps, kStepsPerByte * large.size());
            EXPECT_TRUE(AtMostDoubled(smallSteps, largeSteps)) << smallSteps << " steps, then " << largeSteps;
            // The index holds at most a node per byte of the open names.
            EXPECT_LE(doc.OpenNames.Nodes.size(), large.size());
        }
    }
}

}  // namespace
}  // namespace pbxlink
