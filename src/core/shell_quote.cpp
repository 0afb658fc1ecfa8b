/*
 * Wraps a text in single quotes byte by byte, closing and reopening them around each inner quote,
 * so it's becomes 'it'\''s'.
 */
#include "core/shell_quote.hpp"

namespace tavlin {

Result<std::string> shell_quote(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected(failure("shell_word_has_nul", "a word for the shell holds a NUL byte"));
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

}  // namespace tavlin
