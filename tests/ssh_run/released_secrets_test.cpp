#include "ssh_run/released_secrets.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin::ssh_run {
namespace {

// The process keeps every value for good: each test keeps values of its own, unlike any other's.
std::string canary(std::string_view name) {
    return std::string(name) + "-" + hex_encode(*random_bytes(8));
}

constexpr std::string_view cut_character = "\xEF\xBF\xBD";

TEST(KeptSecrets, EveryLaterTextIsMaskedLongestValueFirst) {
    const std::string password = canary("pw");
    const std::string holder = "token-" + password + "-tail";
    keep_released_secret(password);
    keep_released_secret(holder);
    keep_released_secret(password);  // kept once

    EXPECT_EQ(mask_kept_secrets("a " + password + " b " + password + "\n"), "a [redacted] b [redacted]\n");
    EXPECT_EQ(mask_kept_secrets("API_KEY=" + holder + "\n"), "API_KEY=[redacted]\n")
        << "a value holding a kept one is masked whole";
    EXPECT_EQ(mask_kept_secrets("nothing secret\n"), "nothing secret\n");

    // Too short to mask without masking words, or not text: not kept.
    keep_released_secret("abc");
    keep_released_secret("\xff\xfe\xfd\xfc");
    EXPECT_EQ(mask_kept_secrets("abc \xff\xfe\xfd\xfc"), "abc \xff\xfe\xfd\xfc");
}

// A text cut at a size limit: the part of a kept value left at the cut is masked too, and nothing
// else at a cut is.
TEST(KeptSecrets, ThePartOfAValueAtACutIsMasked) {
    const std::string value = canary("pässwörd");
    keep_released_secret(value);
    const std::string tail = value.substr(value.size() - 6);
    struct Case {
        std::string text;
        OutputCut cut;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {"xxx" + value.substr(0, value.size() - 1), OutputCut::end, "xxx[redacted]"},
        {"xxx" + value.substr(0, 1), OutputCut::end, "xxx[redacted]"},
        {"xxx" + value.substr(0, 1) + std::string(cut_character), OutputCut::end,
         "xxx[redacted]"},  // "ä" cut
        {"xxx" + value.substr(0, 5), OutputCut::end, "xxx[redacted]"},
        {"xxx" + std::string(cut_character), OutputCut::end, "xxx" + std::string(cut_character)},
        {"xxx q", OutputCut::end, "xxx q"},
        {"xxx" + value.substr(0, 3), OutputCut::none, "xxx" + value.substr(0, 3)},
        {tail + "\nrest\n", OutputCut::start, "[redacted]\nrest\n"},
        {std::string(cut_character) + tail + "\nrest\n", OutputCut::start, "[redacted]\nrest\n"},
        {tail + "\nrest\n", OutputCut::end, tail + "\nrest\n"},
        {value.substr(value.size() - 1) + "\nrest\n", OutputCut::start, "[redacted]\nrest\n"},
        {"\nrest\n", OutputCut::start, "\nrest\n"},
        {value + "x" + value.substr(0, 4), OutputCut::end, "[redacted]x[redacted]"},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_kept_secrets(c.text, c.cut), c.masked) << c.text;
    EXPECT_EQ(kept_cut_value_start("xx" + value.substr(0, 4)), 2u);
}

TEST(CutValues, EachValueInTurnTheLongestPartFirst) {
    const std::vector<std::string_view> values = {"secret-value", "token", "q"};
    struct Case {
        std::string text;
        std::size_t start;
        std::size_t end;
    };
    const std::vector<Case> cases = {
        {"aaa secret-", 4, 0},
        {"aaa secret-value", 16, 0},
        {"aaa s" + std::string(cut_character), 4, 0},
        {"aaa " + std::string(cut_character), 7, 0},
        {"aaa secret-valtok", 4, 0},  // "tok", then "secret-val" before it
        {"aaa q", 5, 0},              // one byte: no part of it can be cut
        {"value aaa", 9, 5},
        {"ken secret-v", 4, 3},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cut_value_start(c.text, values), c.start) << c.text;
        EXPECT_EQ(cut_value_end(c.text, values), c.end) << c.text;
    }
}

}  // namespace
}  // namespace tavlin::ssh_run
