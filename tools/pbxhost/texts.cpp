// texts.cpp: iconv for the code page, the rest by hand.
//
// The conversion never stops at a byte iconv refuses: it writes U+FFFD for
// it and goes on with the next byte, so one stray byte from a PBX cannot
// swallow the rest of a staff message.
#include "texts.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace pbxhost {

// Turns bytes from the PBX into UTF-8, makes text fit for a terminal or a CSV field, and checks or
// parses what users type in. The functions are independent and share no state, so each can be
// called alone and in any order. Validators and parsers return false for bad input: the validators
// explain it through why, and the parsers leave their outputs untouched. TerminalLine expects
// UTF-8, so code page bytes have to go through Utf8FromCp1250 first.
std::string Utf8FromCp1250(std::string_view bytes) {
    std::string out;
    iconv_t cd = iconv_open("UTF-8", "WINDOWS-1250");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter: ASCII passes, anything else is marked unknown.
        for (unsigned char c : bytes) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
        return out;
    }
    // Two bytes per input byte is an estimate only; the replacement mark takes three, and the
    // string grows when needed.
    out.reserve(bytes.size() * 2);
    // iconv takes a pointer to non-const input and moves it along, so it works on a copy.
    std::string input(bytes);
    char* in = input.data();
    size_t inLeft = input.size();
    char buffer[256];
    while (inLeft > 0) {
        char* o = buffer;
        size_t oLeft = sizeof buffer;
        const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        // iconv may convert some bytes before it fails, so its output is kept before the result is
        // judged. For a, 0x98, z the first call delivers a and stops at 0x98.
        out.append(buffer, static_cast<size_t>(o - buffer));
        // E2BIG only means that the 256-byte buffer is full; the loop goes round again with the
        // remaining input.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL: one byte the code page does not define.
            out += "\xEF\xBF\xBD";
            // iconv leaves the pointer on the byte it refused. Without this step the loop would
            // meet the same byte for ever.
            ++in;
            --inLeft;
            // The call with null pointers puts the converter back in its initial state before the
            // next byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;   // no overlong form
            if (c == 0xED) high = 0x9F;  // no surrogate
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;   // no overlong form
            if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        if (bytes.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

std::string TerminalLine(std::string_view utf8) {
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r')) utf8.remove_suffix(1);
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for values
        // below 0x20, turning letters into spaces.
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 || c == 0x7F) {
            out += ' ';
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            out += ' ';  // a C1 control, U+0080 to U+009F
            // The control takes two bytes but gives one space, so its second byte is skipped here.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        // A quote inside the field is written twice, so say "hi" becomes "say ""hi""" with the
        // outer quotes.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string AmountText(double amount) {
    // The shortest digits that read back, never with an exponent: a
    // billing system reads "100000", not "1e+05". Any finite double fits
    // (the longest, the smallest subnormal, has 325 places after the point).
    std::string text(400, '\0');
    const auto r = std::to_chars(text.data(), text.data() + text.size(), amount, std::chars_format::fixed);
    if (r.ec != std::errc()) return "0";
    text.resize(static_cast<size_t>(r.ptr - text.data()));
    return text;
}

bool IsValidTraceName(std::string_view name, int32_t number, std::string* why) {
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        *why = "a trace name may not hold '/' or '\\'";
        return false;
    }
    // The parts are the date, a dash, the name, a dash, the number with any sign, and the ending
    // .trace. A one-digit number leaves 238 bytes for the name.
    const size_t length = 8 + 1 + name.size() + 1 + std::to_string(number).size() + 6;
    if (length > 255) {
        *why = "the trace name makes a file name longer than 255 bytes";
        return false;
    }
    return true;
}

bool ParseInt32(std::string_view text, int32_t* value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const char* begin = text.data();
    // from_chars accepts a minus but no plus, so a leading plus is stepped over here.
    if (*begin == '+') ++begin;
    int32_t v = 0;
    const auto r = std::from_chars(begin, end, v);
    // Stopping before the end means trailing characters: in 12a the parse ends at the a. Overflow
    // is reported through ec.
    if (r.ec != std::errc() || r.ptr != end || begin == end) return false;
    *value = v;
    return true;
}

// Splits at every separator, strips spaces but not tabs from both ends of each part, and drops
// parts that are then empty. Order and repeated values are kept.
std::vector<std::string> SplitList(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        std::string_view part = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty()) parts.emplace_back(part);
        if (at == std::string_view::npos) break;
        // After a final separator start equals the text's size. substr allows that and gives an
        // empty part, which is dropped before the loop ends.
        start = at + 1;
    }
    return parts;
}

}  // namespace pbxhost
