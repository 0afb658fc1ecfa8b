// Quoting a text as one word for a POSIX shell, for the few places where a server's shell must
// read a word this program chose (the scripts sent over ssh, a shim that execs a path).
#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tavlin {

// The text in single quotes, each ' inside written '\''. Inside single quotes every other byte
// stands for itself: line breaks, $, `, \, globs, a leading dash, bytes that are not UTF-8. The
// empty text is the word ''. A NUL byte can be part of no word a program is handed (it would end
// the argument there), so a text holding one is refused: "shell_word_has_nul".
Result<std::string> shell_quote(std::string_view text);

}  // namespace tavlin
