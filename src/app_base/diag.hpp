// The diagnostic log of the desktop application: "tavlin-vault.log" in the logs folder, one line
// per note (Unix seconds, a blank, a short text), renamed once to "tavlin-vault.log.1" when it has
// grown past 256 KiB. Every text is reduced to a few harmless characters before it is written, so
// no writer can put a line break, an escape sequence or a secret's punctuation into the file.
// The log is only ever appended to and never read back by the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::app_base {

inline constexpr std::string_view kDiagLogName = "tavlin-vault.log";
inline constexpr std::string_view kDiagLogPreviousName = "tavlin-vault.log.1";
// A log larger than this is renamed before the next line is written.
inline constexpr std::uint64_t kDiagLogRotateBytes = 262144;
// A note keeps at most this many characters.
inline constexpr std::size_t kDiagNoteChars = 160;

// The characters a logged value may be made of.
enum class DiagChars {
    note,      // ASCII letters and digits, blank, '-', '.', ':', '_'
    word,      // lowercase ASCII letters, ASCII digits, '_'
    id,        // ASCII letters and digits, '_', '-'
    variable,  // ASCII letters and digits, '_'
    path,      // ASCII letters and digits, '+', '-', '.', '/', '@', '_'
    hex,       // ASCII digits, 'a' to 'f', 'A' to 'F'
};

// Keeps the note characters of `text`, stops once 160 are kept, then trims blanks at both ends.
std::string clean_diag_text(std::string_view text);

// The logs folder from HOME alone; none when HOME is unset or empty. Not created here.
std::optional<std::filesystem::path> diag_log_dir();

// Creates `dir`, renames a log grown past the limit, and appends one line holding `text` (which
// the caller has already reduced). Fails with the error of the step that failed; a size that
// cannot be read or a rename that fails does not stop the line. The log is opened as
// open_regular_file_for_append opens it: a link, pipe or anything but a regular file in its place
// fails with the sentence of file_failure_text.
CommandResult<void> append_diag_line(const std::filesystem::path& dir, std::string_view text);

// Writes one note to the log. Whatever fails is dropped: a note never disturbs its writer.
void write_diag_line(std::string_view text);

// Page command: one line from the page. A line with nothing left after cleaning writes nothing.
CommandResult<void> diag_log(std::string line);

// The value's text when it is a JSON string of 1 to `max_bytes` bytes made only of `chars`.
std::optional<std::string> diag_field(const Json* value, DiagChars chars, std::size_t max_bytes);
std::optional<std::string> diag_field(const OrderedJson* value, DiagChars chars, std::size_t max_bytes);

// The log line that tells how a send of a secret into a server's environment file ended. It is
// built from identifiers, words and paths that pass strict checks only, never from the secret.
std::string secret_send_line(const Result<Json>& result);
std::string secret_send_line(const Result<OrderedJson>& result);

// Runs a send of a secret into a server's environment file (`send` answers a Result of a JSON
// value), logs how it ended, and answers its result unchanged. A failure of the log never changes
// the answer.
template <class Send>
auto log_secret_send(Send&& send) -> decltype(std::forward<Send>(send)()) {
    auto result = std::forward<Send>(send)();
    if (auto dir = diag_log_dir()) (void)append_diag_line(*dir, secret_send_line(result));
    return result;
}

}  // namespace tavlin::app_base
