// checks.cpp: the shared room and address checks.
#include "checks.h"

#include <arpa/inet.h>

#include <charconv>

namespace pbxtools {

bool IsValidRoom(std::string_view room, std::string* why) {
    if (room.empty()) {
        *why = "a room is 1 to 63 characters; this one is empty";
        return false;
    }
    if (room.size() > 63) {
        *why = "a room is 1 to 63 characters; this one has " + std::to_string(room.size());
        return false;
    }
    for (unsigned char c : room) {
        if (c < 0x20 || c > 0x7E) {
            *why = "a room holds printable ASCII only";
            return false;
        }
        if (c == '"' || c == '<' || c == '&') {
            *why = std::string("a room may not hold '") + static_cast<char>(c) + "'";
            return false;
        }
    }
    return true;
}

bool ParseHostPort(std::string_view text, std::string* host, uint16_t* port) {
    std::string_view h;
    std::string_view p;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:5000" the bracket closes at index 4, a colon must follow at 5, and the port
        // starts at 6. The size is tested before text[close + 1] is read.
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        // Splitting "::1:5000" at its last colon leaves "::1" as the host; a colon still in it
        // means an IPv6 address without brackets.
        if (h.find(':') != std::string_view::npos) return false;
    }
    if (h.empty() || p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    uint32_t v = 0;
    const auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    // Digits alone can still be too large: 99999999999 overflows 32 bits and sets r.ec, while
    // 65536 parses and is stopped by the bound.
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || v > 65535) return false;
    // Both outputs are written only after the last check, so a refused text leaves them untouched.
    host->assign(h);
    *port = static_cast<uint16_t>(v);
    return true;
}

bool IsNumericAddress(const std::string& text) {
    // Sixteen bytes fit an IPv6 address, the larger of the two forms; only the return value
    // matters.
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

}  // namespace pbxtools
