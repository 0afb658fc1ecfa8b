/*
 * Checks how split_words cuts a text into words, with its default separators and then with
 * separators the caller names; empty pieces are dropped either way, so leading, trailing and
 * repeated separators leave nothing behind.
 */
#include "core/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavlin {
namespace {

using Words = std::vector<std::string_view>;

TEST(SplitWords, SplitsAtRunsOfWhiteSpace) {
    const struct {
        std::string_view text;
        Words words;
    } cases[] = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"one", {"one"}},
        {"  one  ", {"one"}},
        {"hostname example.org", {"hostname", "example.org"}},
        {"a\tb\r\nc\vd\fe", {"a", "b", "c", "d", "e"}},
        {"TAVLIN-TRUST ok  installed\n", {"TAVLIN-TRUST", "ok", "installed"}},
        // Bytes past ASCII are never white space, even where they spell U+00A0 or are ill-formed.
        {"a\xc2\xa0"
         "b \xff",
         {"a\xc2\xa0"
          "b",
          "\xff"}},
        {std::string_view("a\0b c", 5), {std::string_view("a\0b", 3), "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(SplitWords, TakesItsOwnSeparators) {
    // Named separators replace the defaults instead of adding to them: the newline in "b\nc" stays
    // inside the word.
    EXPECT_EQ(split_words(" a\tb\nc ", " \t"), (Words{"a", "b\nc"}));
    EXPECT_EQ(split_words("a::b:", ":"), (Words{"a", "b"}));
}

}  // namespace
}  // namespace tavlin
