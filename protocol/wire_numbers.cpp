// wire_numbers.cpp: turning number texts from the PBX into numbers.
//
// Why it exists: the PBX's Sequence, Duration, date and time parts and
// Charge are texts, and the driver must read them the same way on every
// machine. The C runtime's conversions depend on the process locale and
// overflow silently; these do neither. The code they replaced first turned
// every "." of a charge into "," for a "," locale and then called the
// runtime's conversion, so under a locale whose decimal separator is "."
// a charge "12.50" became "12,50" and was read as 12.
//
// What it guarantees: integers follow the old 32-bit conversion (leading
// white space, a sign, decimal digits, stop at the first other character,
// no digits give 0) and saturate at INT32_MIN and INT32_MAX. Amounts take
// "." or "," as the decimal separator, an optional exponent, and are
// correctly rounded; they are decimal only, and a value too large for a
// double is refused rather than turned into infinity.
#include "protocol/wire_numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace pbxlink {

namespace {

// White space as the C locale's isspace has it.
bool IsWireSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips white space and one sign; true when the sign was "-".
bool SkipSpaceAndSign(std::string_view text, size_t* at) {
    size_t i = *at;
    while (i < text.size() && IsWireSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    *at = i;
    return negative;
}

// Beyond this a decimal exponent says nothing more: every double lies
// between 10^-343 and 10^309.
constexpr int64_t kExponentLimit = 1000000;

}  // namespace

int32_t ParseWireInteger(std::string_view text) {
    size_t i = 0;
    const bool negative = SkipSpaceAndSign(text, &i);
    // Accumulated as a magnitude in 64 bits and stopped just past the 32-bit
    // range, so no input can overflow it.
    constexpr int64_t kCeiling = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kCeiling) magnitude = kCeiling;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

bool ParseWireAmount(std::string_view text, double* amount) {
    *amount = 0.0;
    size_t i = 0;
    const bool negative = SkipSpaceAndSign(text, &i);

    // The significant digits, and the power of ten of the place just before
    // the first of them: the value is 0.<significant> x 10^exponent.
    std::string significant;
    int64_t exponent = 0;
    bool anyDigit = false;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        anyDigit = true;
        if (significant.empty() && text[i] == '0') continue;
        significant += text[i];
        if (exponent < kExponentLimit) ++exponent;
    }
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) {
            anyDigit = true;
            if (significant.empty() && text[i] == '0') {
                if (exponent > -kExponentLimit) --exponent;
                continue;
            }
            significant += text[i];
        }
    }
    if (!anyDigit) return true;  // no digits give 0

    // An exponent counts only when at least one digit follows its letter
    // (and sign); otherwise the number ends before the letter.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        bool negativeExponent = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            negativeExponent = text[j] == '-';
            ++j;
        }
        if (j < text.size() && IsDigit(text[j])) {
            int64_t written = 0;
            for (; j < text.size() && IsDigit(text[j]); ++j) {
                written = written * 10 + (text[j] - '0');
                if (written > kExponentLimit) written = kExponentLimit;
            }
            exponent += negativeExponent ? -written : written;
        }
    }

    if (significant.empty()) {  // all zeros
        *amount = negative ? -0.0 : 0.0;
        return true;
    }
    if (exponent > 310) return false;  // beyond the largest double
    if (exponent < -345) {             // below the smallest one: 0
        *amount = negative ? -0.0 : 0.0;
        return true;
    }

    char exponentDigits[24];
    auto written = std::to_chars(exponentDigits, exponentDigits + sizeof exponentDigits, exponent);
    const std::string normal = "0." + significant + "e" + std::string(exponentDigits, written.ptr);
    double value = 0.0;
    auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
        if (exponent > 0) return false;
        value = 0.0;
    } else if (ec != std::errc() || !std::isfinite(value)) {
        return false;
    }
    *amount = negative ? -value : value;
    return true;
}

}  // namespace pbxlink
