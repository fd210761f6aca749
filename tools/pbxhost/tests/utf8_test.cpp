// IsValidUtf8: what the export takes as text, by RFC 3629's rules.
#include <gtest/gtest.h>

#include <string>

#include "texts.h"

namespace pbxhost {
namespace {

TEST(IsValidUtf8, TakesWellFormedSequencesOnly) {
    struct Case {
        const char* Name;
        // A std::string keeps its length, so the case with a NUL inside is not cut at that byte.
        std::string Bytes;
        bool Valid;
    };
    // Some literals are split because "a" is a hex digit and would otherwise join the escape
    // before it. The cases sit on both sides of a limit: F4 8F is the last accepted start of a
    // four-byte sequence, F4 90 the first one past it.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two bytes",
         "\xC5\xA0" "aljem", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes, the last code point", "\xF4\x8F\xBF\xBF", true},
        {"U+FFFD", "\xEF\xBF\xBD", true},
        {"a lone continuation byte", "\x80", false},
        {"Windows-1250 bytes",
         "\x8A" "aljem", false},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong two bytes, C1", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 and above", "\xF5\x80\x80\x80", false},
        {"cut short at the end", "ab\xE2\x82", false},
        {"cut short before ASCII",
         "\xE2\x82" "a", false},
        {"FF", "\xFF", false},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure, which would otherwise show only true against false.
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(IsValidUtf8(c.Bytes), c.Valid);
    }
}

}  // namespace
}  // namespace pbxhost
