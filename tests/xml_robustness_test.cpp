// Tests that the reader holds together on arbitrary input: every token is
// at least one byte and the tokens tile the text, the index is a tree that
// reaches every element with consistent links and in-text positions, and
// every prefix of a packet loads and walks without leaving the text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "xml/xml_document.h"
#include "support/xml_index_check.h"

namespace pbxlink {
namespace {

std::string RandomText(std::mt19937& random, size_t maxLength) {
    static const char kAlphabet[] = "<<<>>//!?-[]CDEAN ab='\"&;#x\n\x9A";
    std::uniform_int_distribution<size_t> length(0, maxLength);
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string text(length(random), ' ');
    for (char& c : text) c = kAlphabet[pick(random)];
    return text;
}

TEST(Robustness, TokensTileAnyText) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = RandomText(random, 48);
        auto buffer = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
        TextCursor cursor{0, -1, 0, buffer.get(), 0};
        Token token;
        int32_t expectedStart = 0;
        while (NextToken(cursor, token) != TokenEnd) {
            ASSERT_EQ(token.Start, expectedStart) << text;
            ASSERT_GE(token.Length, 1) << text;
            expectedStart += token.Length;
        }
        ASSERT_EQ(expectedStart, static_cast<int32_t>(text.size())) << text;
    }
}

TEST(Robustness, AnyTextGivesAConsistentIndex) {
    std::mt19937 random(77);
    XmlDocument doc;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = RandomText(random, 64);
        const bool wellFormed = Load(doc, text.c_str());
        ASSERT_EQ(wellFormed, doc.Error.empty()) << text;
        ASSERT_EQ(pbxtest::XmlIndexFault(doc, wellFormed), "") << text;
        // Walk everything the way the handlers do.
        while (Find(doc, nullptr)) {
            GetAttribute(doc, "a");
            while (FindChild(doc, nullptr)) {
                ASSERT_TRUE(EnterChild(doc));
                GetAttribute(doc, "b");
                ASSERT_TRUE(LeaveChild(doc));
            }
        }
    }
}

TEST(Robustness, EveryPrefixOfAPacketLoadsAndWalks) {
    const std::string packet =
        "<?xml version='1.0'?><!DOCTYPE Msg [<!ELEMENT Msg ANY>]><!-- c -->"
        "<Msg Command='PostCharge' Sequence='5'><![CDATA[x]]>"
        "<Data Field='Room' Value='101'/><Data Field=Name Value=\"Bu&#240;enje &amp;\"/>"
        "<Data Field='Charge' Value='1&#x2e;5'></Data></Msg>";
    XmlDocument doc;
    for (size_t n = 0; n <= packet.size(); ++n) {
        const std::string prefix = packet.substr(0, n);
        const bool wellFormed = Load(doc, prefix.c_str());
        ASSERT_EQ(pbxtest::XmlIndexFault(doc, wellFormed), "") << prefix;
        Find(doc, "Msg");
        GetAttribute(doc, "Command");
        while (FindChild(doc, "Data")) {
            EnterChild(doc);
            GetAttribute(doc, "Field");
            GetAttribute(doc, "Value");
            LeaveChild(doc);
        }
    }
    ASSERT_TRUE(Load(doc, packet.c_str())) << doc.Error;
}

}  // namespace
}  // namespace pbxlink
