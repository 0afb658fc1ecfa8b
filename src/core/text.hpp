// UTF-8 text helpers. A "character" here is a Unicode code point. Invalid UTF-8 is read the way
// the Unicode standard recommends: each maximal ill-formed subsequence stands for one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlin {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view bytes);

// The number of code points, each ill-formed subsequence counting as one U+FFFD.
std::size_t utf8_length(std::string_view bytes);

// Drops the control code points U+0000-U+001F and U+007F-U+009F, then keeps the first `n` code
// points that remain. Ill-formed bytes become U+FFFD (which is kept and counted), so the result
// is always valid UTF-8.
std::string clean_text(std::string_view text, std::size_t n);

}  // namespace tavlin
