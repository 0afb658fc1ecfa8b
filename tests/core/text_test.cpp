#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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
        {"\xED\x9F\xBF", true, 1},      // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true, 1},      // U+E000, just above them
        {"\xF4\x8F\xBF\xBF", true, 1},  // U+10FFFF, the last code point
        {"a\0b"s, true, 3},
        {"\xFF", false, 1},
        {"\x80", false, 1},              // a lone continuation byte
        {"\xC0\xAF", false, 2},          // overlong '/': both bytes are impossible
        {"\xC1\x81", false, 2},          // overlong 'A'
        {"\xE0\x80\xAF", false, 3},      // overlong three-byte form
        {"\xED\xA0\x80", false, 3},      // a surrogate
        {"\xF4\x90\x80\x80", false, 4},  // past U+10FFFF
        {"\xF5\x80\x80\x80", false, 4},
        {"\xE6\x97", false, 1},  // cut short at the end: one maximal subpart
        {"\xE6\x97"
         "a",
         false, 2},  // cut short before an ASCII byte
        {"\xF0\x9F\x98"
         "\xF0\x9F\x98\x80",
         false, 2},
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
        {"a\tb\nc\rd\x1f"
         "e\x7f"
         "f g",
         20, "abcdef g"},
        {"a\0b"s, 5, "ab"},
        {"x\xC2\x80y\xC2\x9Fz\xC2\xA0", 10, "xyz\xC2\xA0"},
        // Dropped code points do not count against n.
        {"\n\na\n\nb\nc", 2, "ab"},
        // n counts code points, not bytes.
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
        // Ill-formed bytes become U+FFFD, which stays and counts.
        {"a\xFF"
         "b",
         10, "a" + kFffd + "b"},
        {"\xFF\xFF"
         "ab",
         3, kFffd + kFffd + "a"},
        {"ok\xE6\x97", 10, "ok" + kFffd},
        // An overlong line feed is not a line feed to drop, and never passes through raw.
        {"a\xC0\x8A"
         "b",
         10, "a" + kFffd + kFffd + "b"},
        {"\xED\xA0\x80", 10, kFffd + kFffd + kFffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " n=" + std::to_string(c.n));
        std::string out = clean_text(c.in, c.n);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(utf8_valid(out));
    }
}

// The code points come out exactly when the bytes are valid, under the same rules as above.
TEST(Text, Utf8CodePoints) {
    struct Case {
        std::string bytes;
        std::optional<std::u32string> code_points;  // none: not UTF-8
    };
    const Case cases[] = {
        {"", U""},
        {"abc", U"abc"},
        {"a\0b"s, U"a\0b"s},
        {"\x7f\xC2\x80", U"\x7f\x80"},  // the ends of the one- and two-byte forms
        {"h\xC3\xA9llo", U"h\u00e9llo"},
        {"\xDF\xBF\xE0\xA0\x80", U"\u07ff\u0800"},              // the ends of the two- and three-byte forms
        {"\xED\x9F\xBF\xEE\x80\x80", U"\ud7ff\ue000"},          // around the surrogates
        {"\xEF\xBF\xBF\xF0\x90\x80\x80", U"\uffff\U00010000"},  // the ends of the three- and four-byte forms
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"\xFF", std::nullopt},
        {"a\x80", std::nullopt},
        {"\xC0\xAF", std::nullopt},
        {"\xC1\x81", std::nullopt},
        {"\xE0\x80\xAF", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},
        {"\xF0\x80\x80\xAF", std::nullopt},
        {"\xF4\x90\x80\x80", std::nullopt},
        {"\xF5\x80\x80\x80", std::nullopt},
        {"ok\xE6\x97", std::nullopt},
        {"\xF0\x9F\x98"
         "a",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(utf8_code_points(c.bytes), c.code_points);
        EXPECT_EQ(utf8_valid(c.bytes), c.code_points.has_value());
    }
}

TEST(Text, AppendUtf8WritesTheShortestForm) {
    struct Case {
        char32_t cp;
        std::string bytes;
    };
    const Case cases[] = {
        {0x00, "\0"s},
        {0x41, "A"},
        {0x7F, "\x7f"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    std::string all;
    std::u32string all_code_points;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(static_cast<std::uint32_t>(c.cp)));
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.bytes);
        all += c.bytes;
        all_code_points += c.cp;
    }
    // Written and read back, every code point comes out as it went in.
    EXPECT_EQ(utf8_code_points(all), all_code_points);
}

TEST(Text, WhiteSpaceRules) {
    // Every code point of Unicode's White_Space property, and neighbours that are not in it.
    const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                               0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    const char32_t not_spaces[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x7F,   0x84,
                                   0x86,   0x9F,   0xA1,   0x180E, 0x200B, 0x2027, 0x202A,
                                   0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD};
    for (char32_t cp : spaces)
        EXPECT_TRUE(is_unicode_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    for (char32_t cp : not_spaces)
        EXPECT_FALSE(is_unicode_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);

    struct Case {
        std::string in;
        std::string trimmed;
        std::string collapsed;
    };
    const Case cases[] = {
        {"", "", ""},
        {"x", "x", "x"},
        {"   ", "", ""},
        {" \t \u2028", "", ""},
        {"\u00a0 a b\t", "a b", "a b"},
        {" \t My\u00a0 \n  mail\u3000box \r", "My\u00a0 \n  mail\u3000box", "My mail box"},
        {"\u0085a\u205f\u205fb\u202f", "a\u205f\u205fb", "a b"},
        // A stray byte is kept as it is, never taken for a space, and never joined into its
        // neighbours: the overlong blank and the cut-short sequences stay where they were.
        {"a\xff b", "a\xff b", "a\xff b"},
        {" \xff ", "\xff", "\xff"},
        {"\xC0\xA0"
         "a\xC0\xA0",
         "\xC0\xA0"
         "a\xC0\xA0",
         "\xC0\xA0"
         "a\xC0\xA0"},
        {" \xE6\x97 \xE2\x80", "\xE6\x97 \xE2\x80", "\xE6\x97 \xE2\x80"},
        {"\xE3\x80 \xE3\x80\x80", "\xE3\x80", "\xE3\x80"},  // cut short, then a whole U+3000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(trim_space(c.in), c.trimmed);
        EXPECT_EQ(collapse_space(c.in), c.collapsed);
    }
}

TEST(Text, Utf8LossyReplacesEachIllFormedSubsequence) {
    struct Case {
        std::string_view in, out;
    };
    for (const Case& c : {Case{"", ""}, Case{"plain é 😀", "plain é 😀"},
                          Case{"a\xff"
                               "b",
                               "a\uFFFD"
                               "b"},
                          // A truncated sequence is one replacement; an impossible byte is one each.
                          Case{"\xE2\x82", "\uFFFD"}, Case{"\xC0\xAF", "\uFFFD\uFFFD"},
                          Case{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}}) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_TRUE(utf8_valid(utf8_lossy(c.in)));
    }
}

}  // namespace
}  // namespace tavlin
