// The Windows cmd and PowerShell half of the dangerous-command classifier, on the line exactly as
// it was passed. Case-insensitive throughout: its whole-line patterns carry (?i) and the words of
// a segment are lower-cased (Unicode's full mapping, as a browser's toLowerCase) first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::terminal_safety {

bool check_windows_words(std::string_view line);
class PieceWords;
// The same, with the line's words at hand (rewound).
bool check_windows_words(std::string_view line, PieceWords& line_words);
class LinePieces;
// The same, with the line's pieces read.
bool check_windows_words(std::string_view line, const LinePieces& reading);

// The Windows segments of the text, split at ";", "&&", "||", "|", "&" and line feed.
std::vector<std::vector<std::string>> windows_segments(std::string_view text);

// One piece's segment: its first word replaced by its Windows command name, after variable
// assignments, the call operator, dot-sourcing, sudo, cmd /c and powershell -command are dropped;
// none when no word remains.
std::optional<std::vector<std::string>> windows_segment_words(std::string_view piece);

// The words of the segment, lower-cased and stripped of the brackets and quotes at their ends; the
// empty ones dropped.
std::vector<std::string> windows_word_tokens(std::string_view piece);

// Lower-cased, stripped, the text after the last separator, without one ".exe" or ".com".
std::string windows_command_name(std::string_view word);

// A delete word in a piece of the line (split at ";", "&&", "||" and line feed only) that names
// a protected folder anywhere in that piece.
bool deletes_protected_path(std::string_view line);

bool is_protected_windows_path(std::string_view token);

// Some -Disable... option of Set-MpPreference is not followed by a false value.
bool turns_protection_off(std::string_view rest);

}  // namespace tavlin::terminal_safety
