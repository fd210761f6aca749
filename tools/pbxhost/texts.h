// texts.h: the host's text conversions and the checks on what users type.
//
// What it guarantees: staff texts arrive as Windows-1250 bytes and leave as
// UTF-8 (a byte the code page does not define becomes U+FFFD, never a
// dropped or a raw byte); a line for the terminal carries no control
// character, so a PBX cannot move the cursor or recolour the screen; CSV
// fields follow RFC 4180; an amount prints with "." whatever the locale;
// rooms, trace names and addresses are accepted only as the driver and the
// sockets would accept them, with the reason when they are not.
#ifndef PBXHOST_TEXTS_H
#define PBXHOST_TEXTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../common/checks.h"

namespace pbxhost {

std::string Utf8FromCp1250(std::string_view bytes);

// Whether the bytes are UTF-8 as RFC 3629 has it: no overlong form, no
// surrogate, nothing past U+10FFFF, no sequence cut short.
bool IsValidUtf8(std::string_view bytes);

// One terminal line: trailing CR and LF dropped, every other control
// character (C0, DEL, C1) replaced by a blank.
std::string TerminalLine(std::string_view utf8);

// A field quoted when it holds a comma, a quote, CR or LF, with its quotes
// doubled.
std::string CsvField(std::string_view text);

// The shortest text that reads back as the same double, "." as the mark,
// in plain decimals (never an exponent).
std::string AmountText(double amount);

// A room's rule and HOST:PORT, shared with pbxsim (see checks.h).
using pbxtools::IsValidRoom;
using pbxtools::ParseHostPort;

// A TraceName the driver writes a trace file for: no '/' or '\\' (the
// driver refuses those), and a file name
// "YYYYMMDD-<name>-<number>.trace" within the file system's 255 bytes.
bool IsValidTraceName(std::string_view name, int32_t number, std::string* why);

// A signed 32-bit decimal number, nothing else.
bool ParseInt32(std::string_view text, int32_t* value);

std::vector<std::string> SplitList(std::string_view text, char separator);

}  // namespace pbxhost

#endif
