// wire_numbers.h: numbers in texts that come from the PBX, read the way the
// original platform's C runtime read them, without its locale and without
// overflow.
#ifndef PBXLINK_PROTOCOL_WIRE_NUMBERS_H
#define PBXLINK_PROTOCOL_WIRE_NUMBERS_H

#include <cstdint>
#include <string_view>

namespace pbxlink {

// Leading white space, an optional sign, decimal digits up to the first
// other character; no digits give 0; saturates at the 32-bit limits.
int32_t ParseWireInteger(std::string_view text);

// A charge amount: leading white space, an optional sign, digits with "." or
// "," as the decimal separator, an optional exponent, stopping at the first
// other character; no digits give 0. Decimal forms only (no "inf", "nan" or
// hexadecimal). False, with *amount 0, when the result would not be finite
// ("1e999"); a value too small for a double gives 0 (with its sign).
bool ParseWireAmount(std::string_view text, double* amount);

}  // namespace pbxlink

#endif
