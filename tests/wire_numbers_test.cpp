// wire_numbers_test.cpp: number texts from the PBX, read without the
// process locale and without overflow, and amounts printed for the staff.
#include "protocol/wire_numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "protocol/amount_text.h"

namespace pbxlink {
namespace {

TEST(ParseWireInteger, ReadsLikeThe32BitConversionAndSaturates) {
    struct Case {
        const char* Text;
        int32_t Expected;
    };
    // White space, then one sign, then decimal digits up to the first other character. "- 5" gives
    // 0 because the digits must follow the sign directly, and "+08" is 8, not octal. 2147483648 is
    // one too many and is held at INT32_MAX, while -2147483648 still fits exactly.
    const Case cases[] = {
        {"17", 17},
        {" \t\n\v\f\r-42x", -42},
        {"+08", 8},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseWireInteger(c.Text), c.Expected) << '"' << c.Text << '"';
}

TEST(ParseWireAmount, TakesPointOrCommaAndStopsAtTheFirstOtherCharacter) {
    struct Case {
        const char* Text;
        double Expected;
    };
    // Only the first point or comma is the decimal sign, so "1,234.5" ends at the second one and
    // gives 1.234. An exponent without digits is dropped: "2e+" is 2. A result too small for a
    // double becomes 0 and still counts as a number.
    const Case cases[] = {
        {"12.50", 12.5},
        {"12,50", 12.5},
        {"  -3", -3.0},
        {"+0.25", 0.25},
        {".5", 0.5},
        {"5.", 5.0},
        {"1,234.5", 1.234},
        {"1.5e2", 150.0},
        {"1,5E-1", 0.15},
        {"2e", 2.0},
        {"2e+", 2.0},
        {"2ex", 2.0},
        {"0.1", 0.1},
        {"12 kn", 12.0},
        {"", 0.0},
        {".", 0.0},
        {"-", 0.0},
        {"abc", 0.0},
        {"inf", 0.0},
        {"nan", 0.0},
        {"0x10", 0.0},
        {"1e-999", 0.0},
        {"0e999999999999", 0.0},
        {"0.000000000000000000000000000001234e30", 1.234},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + std::string(c.Text) + "\"");
        // The start value of -1 shows that the function stores a result even when the text has no
        // digits.
        double amount = -1.0;
        EXPECT_TRUE(ParseWireAmount(c.Text, &amount));
        EXPECT_EQ(amount, c.Expected);
    }
}

TEST(ParseWireAmount, ValuesBeyondTheLargestDoubleAreNoNumber) {
    // 1.8e308 lies just above the largest double, about 1.7977e308. The exponent of the last text
    // does not even fit in 64 bits, so it must not wrap round to a small one.
    for (const char* text : {"1e999", "-1e999", "1.8e308", "1e99999999999999999999"}) {
        SCOPED_TRACE(text);
        double amount = -1.0;
        EXPECT_FALSE(ParseWireAmount(text, &amount));
        EXPECT_EQ(amount, 0.0);
    }
}

TEST(ParseWireAmount, IgnoresTheProcessLocale) {
    // Whatever locale the machine offers, the result must not change.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // The German and Croatian locales write a decimal comma; a conversion that followed them would
    // stop at the point in "12.50" and print "12,50".
    for (const char* name : {"de_DE.UTF-8", "hr_HR.UTF-8", "C"}) {
        SCOPED_TRACE("locale " + std::string(name));
        // setlocale returns null for a locale the machine lacks, and that one is skipped. "C"
        // exists everywhere, so the checks run at least once.
        if (!std::setlocale(LC_NUMERIC, name)) continue;
        double a = 0.0, b = 0.0;
        EXPECT_TRUE(ParseWireAmount("12.50", &a));
        EXPECT_TRUE(ParseWireAmount("12,50", &b));
        EXPECT_EQ(a, 12.5);
        EXPECT_EQ(b, 12.5);
        EXPECT_EQ(FormatAmount(12.5), "     12.50");
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(FormatAmount, TwoDecimalsRightAlignedInTen) {
    struct Case {
        double Value;
        const char* Expected;
    };
    // Ten is the least width, not a limit: 12345678.50 takes eleven characters and is not cut.
    // Infinity and NaN print as zero, but negative zero keeps its sign.
    const Case cases[] = {
        {12.5, "     12.50"},
        {0.0, "      0.00"},
        {-3.0, "     -3.00"},
        {-0.0, "     -0.00"},
        {0.125, "      0.12"},  // the binary value is exactly 0.125: ties go to even
        {0.005, "      0.01"},  // just above 0.005 in binary
        {1234567.891, "1234567.89"},
        {12345678.5, "12345678.50"},
        // Around the room a string holds without allocating.
        {123456789012.5, "123456789012.50"},
        {1234567890123.5, "1234567890123.50"},
        {-123456789012345.25, "-123456789012345.25"},
        {std::numeric_limits<double>::infinity(), "      0.00"},
        {std::nan(""), "      0.00"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatAmount(c.Value), c.Expected) << c.Value;
    // The largest double has 309 digits before the point; the point and two decimals make 312.
    EXPECT_EQ(FormatAmount(std::numeric_limits<double>::max()).size(), 312u);
}

}  // namespace
}  // namespace pbxlink
