// amount_text.cpp: printing a charge amount.
//
// Why it exists: the staff's messages show an amount as a ten-character
// field with two decimals. Formatting through printf would take the
// separator from the process locale; this always writes "." and rounds the
// exact binary value to two places, as printf does.
#include "protocol/amount_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace pbxlink {

namespace {

constexpr size_t kFieldWidth = 10;

}  // namespace

std::string FormatAmount(double amount) {
    if (!std::isfinite(amount)) amount = 0.0;
    // First in the room a string holds without allocating, which every
    // usual amount fits; then in room for the largest double in fixed
    // notation: its integer digits, a sign, the point and two decimals.
    std::string text;
    text.resize(text.capacity());
    std::to_chars_result r = std::to_chars(text.data(), text.data() + text.size(), amount, std::chars_format::fixed, 2);
    if (r.ec == std::errc::value_too_large) {
        text.assign(std::numeric_limits<double>::max_exponent10 + 8, '\0');
        r = std::to_chars(text.data(), text.data() + text.size(), amount, std::chars_format::fixed, 2);
    }
    if (r.ec != std::errc()) return std::string(kFieldWidth - 4, ' ') + "0.00";
    text.resize(static_cast<size_t>(r.ptr - text.data()));
    if (text.size() < kFieldWidth) text.insert(0, kFieldWidth - text.size(), ' ');
    return text;
}

}  // namespace pbxlink
