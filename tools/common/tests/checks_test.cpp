// The checks pbxhost and pbxsim share: a room, HOST:PORT, a numeric address.
#include "checks.h"

#include <gtest/gtest.h>

#include <string>

namespace pbxtools {
namespace {

TEST(Room, OneRuleWithItsReason) {
    struct Case {
        std::string Room;
        bool Valid;
    };
    // The lengths 63 and 64 sit on either side of the limit, 0x7F is the first byte past the
    // printable range, and "\xC4\x91" is one UTF-8 letter whose bytes both lie above it.
    const Case cases[] = {
        {"101", true},
        {"A-12 b", true},
        {std::string(63, '9'), true},
        {std::string(64, '9'), false},
        {"", false},
        {"10\"1", false},
        {"10<1", false},
        {"10&1", false},
        {"10\t1", false},
        {"10\x7F", false},
        {"\xC4\x91", false},
        {"/?#% ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Room);
        std::string why;
        EXPECT_EQ(IsValidRoom(c.Room, &why), c.Valid);
        // IsValidRoom writes a reason only when it refuses, so a fresh `why` must stay empty for
        // exactly the valid rooms.
        EXPECT_EQ(why.empty(), c.Valid);
    }
}

TEST(HostPort, SplitsOnTheLastColonWithIpv6InBrackets) {
    struct Case {
        std::string Text;
        bool Valid;
        std::string Host;
        uint16_t Port;
    };
    // 65535 and 65536 straddle the port limit, "0080" shows that leading zeros are still read as
    // decimal, and the signed and spaced ports must fail because only digits are allowed.
    const Case cases[] = {
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"[::1]:5000", true, "::1", 5000},
        {"pbx.local:65535", true, "pbx.local", 65535},
        {"pbx.local:0080", true, "pbx.local", 80},
        {"pbx.local:65536", false, "", 0},
        {"::1:5000", false, "", 0},  // ambiguous without brackets
        {"[::1]5000", false, "", 0},
        {"host", false, "", 0},
        {":80", false, "", 0},
        {"[]:80", false, "", 0},
        {"host:", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:-0", false, "", 0},
        {"host:+1", false, "", 0},
        {"host: 1", false, "", 0},
        {"host:99999999999", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // No case expects these starting values, so a refused text that wrote to either output
        // would show up below. Host and Port in the refused rows are not compared.
        std::string host = "unchanged";
        uint16_t port = 7;
        EXPECT_EQ(ParseHostPort(c.Text, &host, &port), c.Valid);
        if (c.Valid) {
            EXPECT_EQ(host, c.Host);
            EXPECT_EQ(port, c.Port);
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, 7);
        }
    }
}

TEST(NumericAddress, TakesIpv4AndIpv6AddressesAlone) {
    for (const char* good : {"127.0.0.1", "::1", "0:0::1", "192.168.1.20", "::ffff:10.0.0.1"})
        EXPECT_TRUE(IsNumericAddress(good)) << good;
    // inet_pton wants all four decimal parts, so "1.2.3" fails, and it skips no leading space.
    for (const char* bad : {"", "localhost", "1.2.3", "[::1]", "127.0.0.1:80", " 127.0.0.1", "256.0.0.1"})
        EXPECT_FALSE(IsNumericAddress(bad)) << bad;
}

}  // namespace
}  // namespace pbxtools
