#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavlin {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, Utf8ValidityAndLength) {
    struct Case {
        std::string bytes;
        bool valid;
        std::size_t length;
    };
    const Case cases[] = {
        {"", true, 0},
        {"abc", true, 3},
        {"h\xC3\xA9llo", true, 5},
        {"\xE6\x97\xA5\xE6\x9C\xAC", true, 2},
        {"\xF0\x9F\x98\x80", true, 1},
        {"\xED\x9F\xBF", true, 1},          // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true, 1},          // U+E000, just above them
        {"\xF4\x8F\xBF\xBF", true, 1},      // U+10FFFF, the last code point
        {"a\0b"s, true, 3},
        {"\xFF", false, 1},
        {"\x80", false, 1},                 // a lone continuation byte
        {"\xC0\xAF", false, 2},             // overlong '/': both bytes are impossible
        {"\xC1\x81", false, 2},             // overlong 'A'
        {"\xE0\x80\xAF", false, 3},         // overlong three-byte form
        {"\xED\xA0\x80", false, 3},         // a surrogate
        {"\xF4\x90\x80\x80", false, 4},     // past U+10FFFF
        {"\xF5\x80\x80\x80", false, 4},
        {"\xE6\x97", false, 1},             // cut short at the end: one maximal subpart
        {"\xE6\x97" "a", false, 2},         // cut short before an ASCII byte
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(utf8_valid(c.bytes), c.valid);
        EXPECT_EQ(utf8_length(c.bytes), c.length);
    }
}

TEST(Text, CleanText) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    };
    const Case cases[] = {
        {"hello", 10, "hello"},
        {"hello", 3, "hel"},
        {"hello", 0, ""},
        {"", 5, ""},
        // C0 controls, DEL and C1 controls go; blank and U+00A0 stay.
        {"a\tb\nc\rd\x1f" "e\x7f" "f g", 20, "abcdef g"},
        {"a\0b"s, 5, "ab"},
        {"x\xC2\x80y\xC2\x9Fz\xC2\xA0", 10, "xyz\xC2\xA0"},
        // Dropped code points do not count against n.
        {"\n\na\n\nb\nc", 2, "ab"},
        // n counts code points, not bytes.
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        // Ill-formed bytes become U+FFFD, which stays and counts.
        {"a\xFF" "b", 10, "a" + kFffd + "b"},
        {"\xFF\xFF" "ab", 3, kFffd + kFffd + "a"},
        {"ok\xE6\x97", 10, "ok" + kFffd},
        // An overlong line feed is not a line feed to drop, and never passes through raw.
        {"a\xC0\x8A" "b", 10, "a" + kFffd + kFffd + "b"},
        {"\xED\xA0\x80", 10, kFffd + kFffd + kFffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " n=" + std::to_string(c.n));
        std::string out = clean_text(c.in, c.n);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(utf8_valid(out));
    }
}

}  // namespace
}  // namespace tavlin
