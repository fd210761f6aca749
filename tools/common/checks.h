// checks.h: the checks on what users type that pbxhost and pbxsim share.
//
// What it guarantees: a room is accepted exactly when the driver sends it
// intact, and HOST:PORT is split and a numeric address told by one rule in
// both tools, so a room or an
// address one tool takes the other takes too; a refusal comes with its
// reason. Nothing here keeps state or reads anything but its arguments.
#ifndef PBXTOOLS_CHECKS_H
#define PBXTOOLS_CHECKS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace pbxtools {

// 1 to 63 bytes of printable ASCII (a space included) without '"', '<' or
// '&' (the job record holds 63 bytes, and the packet text escapes nothing).
// False with the reason in `why`.
bool IsValidRoom(std::string_view room, std::string* why);

// "HOST:PORT" or "[V6ADDR]:PORT": HOST holds no ':' (an IPv6 address goes in
// brackets), neither part is empty, PORT is decimal digits alone, 0-65535.
bool ParseHostPort(std::string_view text, std::string* host, uint16_t* port);

// A numeric IPv4 or IPv6 address (no name, no port, no brackets), as
// inet_pton reads it.
bool IsNumericAddress(const std::string& text);

}  // namespace pbxtools

#endif
