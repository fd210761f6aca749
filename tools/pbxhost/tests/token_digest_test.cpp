// tokens.h: a new token is "pbx_" and 43 base64url characters holding 256
// random bits, each one different; its hash is the lowercase hex SHA-256;
// digests compare equal only when every byte is.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tokens.h"

namespace pbxhost {
namespace {

TEST(NewToken, IsPbxAndFortyThreeBase64UrlCharactersOfRandomBits) {
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 200; ++i) {
        const std::string token = NewToken();
        ASSERT_EQ(token.size(), 4u + 43u) << token;
        EXPECT_EQ(token.substr(0, 4), "pbx_");
        for (char c : token.substr(4)) {
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_')
                << token;
            used.insert(c);
        }
        // 256 bits in 43 characters: the last one carries 4 bits and 2 zero bits.
        EXPECT_NE(std::string("AEIMQUYcgkosw048").find(token.back()), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u) << "a token came twice";
    // 200 tokens of random bits use nearly every character of the alphabet.
    EXPECT_GE(used.size(), 60u);
}

TEST(TokenHash, IsTheLowercaseHexSha256OfTheToken) {
    struct Case {
        const char* Text;
        const char* Hash;
    } const cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) EXPECT_EQ(TokenHash(c.Text), c.Hash) << c.Text;
    EXPECT_NE(TokenHash("pbx_a"), TokenHash("pbx_b"));
}

TEST(SameDigest, IsTrueForEqualDigestsOnly) {
    const std::string a = TokenHash("pbx_a");
    std::string lastDiffers = a;
    lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
    std::string firstDiffers = a;
    firstDiffers.front() = firstDiffers.front() == '0' ? '1' : '0';
    EXPECT_TRUE(SameDigest(a, TokenHash("pbx_a")));
    EXPECT_FALSE(SameDigest(a, lastDiffers));
    EXPECT_FALSE(SameDigest(a, firstDiffers));
    EXPECT_FALSE(SameDigest(a, a.substr(0, 63)));
    EXPECT_FALSE(SameDigest(a, ""));
    EXPECT_TRUE(SameDigest("", ""));
}

}  // namespace
}  // namespace pbxhost
