// Splitting a line into its words, as the outputs of ssh -G, ssh-keygen and the server scripts
// are read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavlin {

// The six white-space characters of the C locale.
inline constexpr std::string_view ascii_white_space = " \t\n\v\f\r";

// The words of `text`: the pieces between runs of the separator bytes, none empty.
std::vector<std::string_view> split_words(std::string_view text,
                                          std::string_view separators = ascii_white_space);

// The text with A-Z made a-z, as ssh compares its keywords.
std::string ascii_lowercase(std::string_view text);

}  // namespace tavlin
