// Tests of the index of open names: for any sequence of elements opened and
// closed, it answers an end-tag name exactly as trying the matching rule on
// every open name would, with and without the ignore-case option, and it
// keeps its storage from load to load.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "xml/xml_document.h"
#include "xml/xml_name_match.h"
#include "xml/xml_open_names.h"

namespace pbxlink {
namespace {

// Bytes that make names share prefixes, fold together, end a matchable
// prefix, and sit at both ends of the byte range.
std::string RandomName(std::mt19937& random) {
    static const char kBytes[] = "aAbB=[]z\x7F\x80\xFF";
    std::uniform_int_distribution<size_t> length(1, 6);
    std::uniform_int_distribution<size_t> pick(0, sizeof kBytes - 2);
    std::string name(length(random), 'a');
    for (size_t i = 1; i < name.size(); ++i) name[i] = kBytes[pick(random)];
    if (pick(random) % 2 == 0) name[0] = 'A';
    return name;
}

bool AnyMatchesByTryingEach(const std::vector<std::string>& open, const std::string& name, bool ignoreCase) {
    for (const std::string& r : open)
        if (NameMatches(name.data(), static_cast<int32_t>(name.size()), r.c_str(), ignoreCase)) return true;
    return false;
}

TEST(OpenNames, AnswersAsTryingEveryOpenNameWould) {
    std::mt19937 random(20240807);
    for (const bool ignoreCase : {false, true}) {
        OpenNameIndex index;
        ResetOpenNames(index);
        std::vector<std::string> open;
        uint64_t steps = 0;
        for (int op = 0; op < 40000; ++op) {
            const std::string name = RandomName(random);
            const auto length = static_cast<int32_t>(name.size());
            const unsigned choice = random() % 3;
            if (choice == 0 || open.empty()) {
                AddOpenName(index, name.data(), 0, length, ignoreCase, steps);
                open.push_back(name);
            } else if (choice == 1) {
                const size_t at = random() % open.size();
                const std::string& gone = open[at];
                RemoveOpenName(index, gone.data(), 0, static_cast<int32_t>(gone.size()), ignoreCase, steps);
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
            } else {
                ASSERT_EQ(AnyOpenNameMatches(index, name.data(), 0, length, ignoreCase, steps),
                          AnyMatchesByTryingEach(open, name, ignoreCase))
                    << name << (ignoreCase ? " ignoring case" : "") << " at operation " << op;
            }
        }
    }
}

TEST(OpenNames, ResetForgetsEveryName) {
    OpenNameIndex index;
    ResetOpenNames(index);
    uint64_t steps = 0;
    AddOpenName(index, "ab=c", 0, 4, false, steps);
    EXPECT_TRUE(AnyOpenNameMatches(index, "ab", 0, 2, false, steps));
    ResetOpenNames(index);
    EXPECT_FALSE(AnyOpenNameMatches(index, "ab", 0, 2, false, steps));
    EXPECT_FALSE(AnyOpenNameMatches(index, "ab=c", 0, 4, false, steps));
}

TEST(OpenNames, NodesAreReusedFromLoadToLoad) {
    std::string text = "<r></x>";
    for (int i = 0; i < 1000; ++i) text += "<n" + std::to_string(i) + ">";
    XmlDocument doc;
    Load(doc, text.c_str());
    const OpenNameNode* storage = doc.OpenNames.Nodes.data();
    ASSERT_GT(doc.OpenNames.Nodes.size(), 1000u);
    Load(doc, text.c_str());
    EXPECT_EQ(doc.OpenNames.Nodes.data(), storage);
}

}  // namespace
}  // namespace pbxlink
