// UTF-8 text helpers. A "character" here is a Unicode code point. Invalid UTF-8 is read the way
// the Unicode standard recommends: each maximal ill-formed subsequence stands for one U+FFFD.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin {

// True when no byte of the text is beyond ASCII.
bool is_ascii(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view bytes);

// The number of code points, each ill-formed subsequence counting as one U+FFFD.
std::size_t utf8_length(std::string_view bytes);

// The code points of well-formed UTF-8; none when the bytes are not (the rules of utf8_valid).
std::optional<std::u32string> utf8_code_points(std::string_view bytes);

// The bytes as well-formed UTF-8: each ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF; the caller never passes a surrogate).
void append_utf8(std::string& out, char32_t cp);

// Unicode's White_Space property.
bool is_unicode_space(char32_t cp);

// Without white space at either end. Ill-formed bytes are kept as they are and never taken for
// white space.
std::string_view trim_space(std::string_view text);

// The words of the text: the maximal runs of characters that are not white space, in order.
// Ill-formed bytes are kept as they are and never taken for white space.
std::vector<std::string_view> unicode_words(std::string_view text);

// Splits at every run of white space, drops empty pieces and joins the rest with one blank.
// Ill-formed bytes are kept as they are and never taken for white space.
std::string collapse_space(std::string_view text);

// Drops the control code points U+0000-U+001F and U+007F-U+009F, then keeps the first `n` code
// points that remain. Ill-formed bytes become U+FFFD (which is kept and counted), so the result
// is always valid UTF-8.
std::string clean_text(std::string_view text, std::size_t n);

// The concatenation of texts known at compile time, itself a constant: one sentence built from
// a shared part is still one text in one place. Each part must be a variable with static storage.
template <const std::string_view&... Parts>
struct JoinedText {
private:
    static constexpr std::size_t size = (Parts.size() + ... + 0);
    static constexpr std::array<char, size + 1> chars = [] {
        std::array<char, size + 1> out{};
        std::size_t at = 0;
        ((std::copy(Parts.begin(), Parts.end(), out.begin() + static_cast<std::ptrdiff_t>(at)),
          at += Parts.size()),
         ...);
        return out;
    }();

public:
    static constexpr std::string_view value{chars.data(), size};
};

}  // namespace tavlin
