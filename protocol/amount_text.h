// amount_text.h: a charge amount as the staff read it.
#ifndef PBXLINK_PROTOCOL_AMOUNT_TEXT_H
#define PBXLINK_PROTOCOL_AMOUNT_TEXT_H

#include <string>

namespace pbxlink {

// Two decimals with "." as the separator, right-aligned in ten characters
// (a longer text is not cut): 12.5 gives "     12.50". A value that is not
// finite gives "      0.00".
std::string FormatAmount(double amount);

}  // namespace pbxlink

#endif
