// Conversions and input checks.
#include "texts.h"

#include <gtest/gtest.h>

namespace pbxhost {
namespace {

TEST(Utf8FromCp1250, ConvertsTheCroatianLettersAndMarksUndefinedBytes) {
    // Each literal is split after its hex escape because the following e is itself a hex digit and
    // would be read into the escape. Byte F0 is U+0111, so one input byte becomes the two bytes C4
    // 91.
    EXPECT_EQ(Utf8FromCp1250("Bu\xF0" "enje"), "Bu\xC4\x91" "enje");
    EXPECT_EQ(Utf8FromCp1250("gre\x9Ake"), "gre\xC5\xA1ke");
    EXPECT_EQ(Utf8FromCp1250("\x8A\x8E\xC8\xC6\x9E"), "\xC5\xA0\xC5\xBD\xC4\x8C\xC4\x86\xC5\xBE");
    // 0x98 is not defined in the code page; the text goes on after it.
    EXPECT_EQ(Utf8FromCp1250("a\x98z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(Utf8FromCp1250(""), "");
}

TEST(TerminalLine, CarriesNoControlCharacters) {
    EXPECT_EQ(TerminalLine("Razgovor 101: 099      12.50\n"), "Razgovor 101: 099      12.50");
    // Only the escape byte turns into a space. The rest of the sequence stays as harmless
    // printable text.
    EXPECT_EQ(TerminalLine("a\x1B[31mb"), "a [31mb");
    // Inner control characters become one space each, so CR LF gives two, while those at the end
    // are dropped.
    EXPECT_EQ(TerminalLine("a\r\nb\r\n\r\n"), "a  b");
    // C2 9B is one character, U+009B, and so gives one space, not two.
    EXPECT_EQ(TerminalLine("x\xC2\x9By"), "x y");     // C1 CSI
    // The second byte, 91, lies in the C1 range when taken alone, so the check has to work on
    // decoded characters; a bytewise one would break this letter.
    EXPECT_EQ(TerminalLine("\xC4\x91"), "\xC4\x91");  // a letter stays
}

TEST(CsvField, QuotesOnlyWhatRfc4180Needs) {
    EXPECT_EQ(CsvField("101"), "101");
    EXPECT_EQ(CsvField(""), "");
    EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
    EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(CsvField("two\r\nlines"), "\"two\r\nlines\"");
    EXPECT_EQ(CsvField("2026-10-25T02:30:00+02:00"), "2026-10-25T02:30:00+02:00");
}

TEST(AmountText, UsesAPointWhateverTheLocale) {
    EXPECT_EQ(AmountText(12.5), "12.5");
    EXPECT_EQ(AmountText(0.1), "0.1");
    EXPECT_EQ(AmountText(1234567.25), "1234567.25");
    EXPECT_EQ(AmountText(-3), "-3");
}

TEST(AmountText, IsPlainDecimalsNeverAnExponent) {
    EXPECT_EQ(AmountText(100000), "100000");
    EXPECT_EQ(AmountText(1e-05), "0.00001");
    // All 17 significant digits are kept, since fewer would read back as a different double.
    EXPECT_EQ(AmountText(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(AmountText(1e20), "100000000000000000000");
    // The length is "0." plus 323 zeros plus the digit 5, 326 characters in all.
    EXPECT_EQ(AmountText(5e-324).size(), 2u + 323u + 1u);  // the smallest subnormal, whole
}

TEST(IsValidRoom, AcceptsWhatTheDriverSendsIntact) {
    struct Case {
        std::string Room;
        bool Valid;
    };
    const Case cases[] = {
        {"101", true},
        {"A-12 b", true},
        {std::string(63, '9'), true},
        {std::string(64, '9'), false},  // the job record holds 63 bytes
        {"", false},
        {"10\"1", false},
        {"10<1", false},
        {"10&1", false},
        {"10\t1", false},
        {"10\x7F", false},
        {"\xC4\x91", false},
        {"~!#$%'()*+,./:;=>?@[]^_`{|}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Room);
        std::string why;
        EXPECT_EQ(IsValidRoom(c.Room, &why), c.Valid);
        // The reason is filled exactly when the room is refused, which is why each case starts
        // with a fresh string.
        EXPECT_EQ(why.empty(), c.Valid);
    }
}

TEST(IsValidTraceName, RefusesWhatTheDriverRefuses) {
    std::string why;
    EXPECT_TRUE(IsValidTraceName("pbxhost", 1, &why));
    EXPECT_TRUE(IsValidTraceName("", 1, &why));
    EXPECT_FALSE(IsValidTraceName("a/b", 1, &why));
    EXPECT_FALSE(IsValidTraceName("a\\b", 1, &why));
    // "YYYYMMDD-" + name + "-1.trace" within 255 bytes.
    EXPECT_TRUE(IsValidTraceName(std::string(255 - 17, 'n'), 1, &why));
    // The fixed parts take 9 + 8 = 17 bytes, so 239 name bytes make 256, one too many.
    EXPECT_FALSE(IsValidTraceName(std::string(255 - 16, 'n'), 1, &why));
    // The minus sign widens the suffix to 9 bytes, so a name that fits with 1 overflows with -1.
    EXPECT_FALSE(IsValidTraceName(std::string(255 - 17, 'n'), -1, &why));
}

TEST(ParseInt32, TakesSigned32BitDecimalsOnly) {
    int32_t v = 0;
    EXPECT_TRUE(ParseInt32("2147483647", &v));
    EXPECT_EQ(v, 2147483647);
    EXPECT_TRUE(ParseInt32("-2147483648", &v));
    EXPECT_EQ(v, INT32_MIN);
    EXPECT_FALSE(ParseInt32("2147483648", &v));
    EXPECT_FALSE(ParseInt32("12a", &v));
    EXPECT_FALSE(ParseInt32("", &v));
    EXPECT_FALSE(ParseInt32(" 1", &v));
}

TEST(ParseHostPort, SplitsHostAndPort) {
    std::string host;
    uint16_t port = 0;
    EXPECT_TRUE(ParseHostPort("127.0.0.1:0", &host, &port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(ParseHostPort("[::1]:5000", &host, &port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 5000);
    EXPECT_TRUE(ParseHostPort("pbx.local:65535", &host, &port));
    // 65536 would wrap to 0 in a uint16_t, so the range must be checked before narrowing.
    EXPECT_FALSE(ParseHostPort("pbx.local:65536", &host, &port));
    // An IPv6 host needs brackets, because without them the port cannot be told from a last
    // address group.
    EXPECT_FALSE(ParseHostPort("::1:5000", &host, &port));
    EXPECT_FALSE(ParseHostPort("host", &host, &port));
    EXPECT_FALSE(ParseHostPort(":80", &host, &port));
    EXPECT_FALSE(ParseHostPort("host:", &host, &port));
    EXPECT_FALSE(ParseHostPort("host:-1", &host, &port));
}

TEST(SplitList, DropsBlanksAndEmptyParts) {
    // The parentheses around the vector keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(SplitList("10.0.0.1, 10.0.0.2,,", ','), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_TRUE(SplitList("", ',').empty());
}

}  // namespace
}  // namespace pbxhost
