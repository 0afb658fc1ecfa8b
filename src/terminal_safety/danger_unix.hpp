// The Unix and shell half of the dangerous-command classifier: whole-line patterns, then a rule
// per simple command, seen through command substitutions, subshells, prefix commands, shell
// keywords and variable assignments.
#pragma once

#include <string_view>
#include <vector>

namespace tavlin::terminal_safety {

// On the line after normalize_unix_line.
bool check_unix_words(std::string_view normalized);
class PieceWords;
// The same, with the normalized line's words at hand (rewound).
bool check_unix_words(std::string_view normalized, PieceWords& words);
class LinePieces;
// The same, with the normalized line's simple commands at hand as `pieces` (read where they split
// it alike).
bool check_unix_words(std::string_view normalized, const LinePieces& pieces);

// The words from the real command word on: assignments, shell keywords and prefix commands with
// their options (and the values of those that take one) dropped, repeatedly.
std::vector<std::string_view> strip_command_prefixes(std::vector<std::string_view> words);

}  // namespace tavlin::terminal_safety
