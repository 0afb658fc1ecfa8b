/*
 * Turns free notes and the results of secret sends into single log lines and appends them to a log
 * that is rotated by size. Free text loses the characters that are not allowed, while a value
 * taken from JSON is refused whole when one character is wrong. Both kinds of line end in
 * append_diag_line, which checks nothing itself, so the text must be reduced before it gets there.
 */
#include "app_base/diag.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/files.hpp"
#include "core/sys.hpp"
#include "platform/paths.hpp"

namespace tavlin::app_base {
namespace {

// Plain range comparisons do not depend on the locale, and a byte outside ASCII, which may be
// negative as a char, is simply no letter.
bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool in_set(char c, DiagChars chars) {
    switch (chars) {
        case DiagChars::note:
            return ascii_letter(c) || ascii_digit(c) || c == ' ' || c == '-' || c == '.' || c == ':' ||
                   c == '_';
        case DiagChars::word:
            return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '_';
        case DiagChars::id:
            return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-';
        case DiagChars::variable:
            return ascii_letter(c) || ascii_digit(c) || c == '_';
        case DiagChars::path:
            return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '/' ||
                   c == '@' || c == '_';
        case DiagChars::hex:
            return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    // Reached only by a value outside the enumeration, which then allows no character.
    return false;
}

// An absolute path with no ".." piece: what a logged path must be, so that a line never shows a
// path that climbs out of where it claims to be.
bool plain_absolute_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    // Walks the pieces between slashes. In "/a/../b" the starts are 0, 1 and 3, and the piece at 3
    // is "..", so the path is refused; "/a..b" passes, since only a whole piece counts. The last
    // piece has no slash after it, so its end is clamped to the size.
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// A null pointer gives none, so the result of a member lookup can be passed straight in. A value
// that is too long is dropped rather than cut, so the log never shows part of an identifier as if
// it were whole.
template <class J>
std::optional<std::string> field(const J* value, DiagChars chars, std::size_t max_bytes) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->template get_ref<const std::string&>();
    if (text.empty() || text.size() > max_bytes) return std::nullopt;
    for (char c : text)
        if (!in_set(c, chars)) return std::nullopt;
    return text;
}

// An object with outcome "written", var "API_KEY", path "/srv/.env" and verified true gives "send
// written var API_KEY path /srv/.env verified". A member that fails its check is left out and the
// rest of the line stands.
template <class J>
std::string send_line(const Result<J>& result) {
    if (!result) {
        // The code is wrapped as JSON so that it passes the same check as an answer's members. The
        // error's message is not logged.
        const J code(result.error().code);
        std::string line = "send refused";
        if (auto word = field(&code, DiagChars::word, 64)) line += " " + *word;
        return line;
    }
    const J& answer = *result;
    if (!answer.is_object()) return "send ended";

    // Tested before the outcome: a send that waits for approval is logged as waiting, whatever
    // else the answer holds.
    if (is_true(answer, "approval_required")) {
        std::string line = "send waits on the tap";
        if (auto id = field(member(answer, "approval_id"), DiagChars::id, 128)) line += " approval " + *id;
        return line;
    }

    std::string line;
    if (auto outcome = field(member(answer, "outcome"), DiagChars::word, 16))
        line = "send " + *outcome;
    else
        line = "send ended";
    struct Part {
        std::string_view label;
        std::string_view key;
        DiagChars chars;
        std::size_t max_bytes;
    };
    // The order here is the order in the line. Each label brings its own blanks, so a skipped part
    // leaves no gap.
    static constexpr Part parts[] = {
        {" secret ", "secret_item_id", DiagChars::id, 64}, {" server ", "server_item_id", DiagChars::id, 64},
        {" var ", "var", DiagChars::variable, 128},        {" path ", "path", DiagChars::path, 512},
        {" sha ", "sha256_prefix", DiagChars::hex, 64},    {" reason ", "reason", DiagChars::word, 64},
    };
    for (const Part& part : parts) {
        auto value = field(member(answer, part.key), part.chars, part.max_bytes);
        if (!value) continue;
        // The path character set allows dots and slashes, so ".." pieces have to be caught
        // separately.
        if (part.key == "path" && !plain_absolute_path(*value)) continue;
        line += part.label;
        line += *value;
    }
    if (is_true(answer, "verified")) line += " verified";
    return line;
}

}  // namespace

// Characters are dropped, not replaced, so a line break between "a" and "b" leaves "ab". The limit
// applies before trimming: ten leading blanks leave room for only 150 further characters.
std::string clean_diag_text(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if (kept.size() == kDiagNoteChars) break;
        if (in_set(c, DiagChars::note)) kept += c;
    }
    const auto first = kept.find_first_not_of(' ');
    // Covers both an empty text and one of blanks only; without it substr would throw on npos.
    if (first == std::string::npos) return {};
    const auto last = kept.find_last_not_of(' ');
    return kept.substr(first, last - first + 1);
}

std::optional<std::filesystem::path> diag_log_dir() {
    // Checked first because platform::log_dir can also find a folder without HOME, which these
    // notes must not use.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    // With HOME set, the logs folder is derived from it alone.
    auto dir = platform::log_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

CommandResult<void> append_diag_line(const std::filesystem::path& dir, std::string_view text) {
    if (auto made = platform::make_private_folder(dir); !made)
        return std::unexpected(CommandError(made.error()));
    const std::filesystem::path log = dir / kDiagLogName;
    // The size of the log itself: a link in its place is not followed, and is not moved aside.
    struct stat st {};
    // Rotation comes before the open, so the new line starts a fresh log. A log of exactly 262144
    // bytes is not yet moved.
    if (::lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > kDiagLogRotateBytes)
        (void)sys::rename(log, dir / kDiagLogPreviousName);

    // One write of the whole line on a descriptor opened for appending: lines of several threads
    // or processes never mix.
    std::string line = std::to_string(unix_now());
    line += ' ';
    line += text;
    line += '\n';
    // A pipe in the log's place would hold every writer up; only a regular file is appended to.
    auto fd = open_regular_file_for_append(log, 0666);
    if (!fd) {
        // The refusal gets a sentence naming the file; other failures pass on the underlying I/O
        // error.
        if (fd.error().why == ReadRefusal::not_regular)
            return std::unexpected(text_error(file_failure_text(log, fd.error())));
        return std::unexpected(CommandError(fd.error().error));
    }
    if (auto written = sys::write_all(fd->get(), line); !written)
        return std::unexpected(CommandError(written.error()));
    // Closed explicitly because some file systems report a failed write only at this point.
    if (auto closed = fd->close(); !closed) return std::unexpected(CommandError(closed.error()));
    return {};
}

void write_diag_line(std::string_view text) {
    const std::string note = clean_diag_text(text);
    if (note.empty()) return;
    if (auto dir = diag_log_dir()) (void)append_diag_line(*dir, note);
}

// Unlike write_diag_line, this reports a missing folder or a failed append to its caller.
CommandResult<void> diag_log(std::string line) {
    const std::string note = clean_diag_text(line);
    if (note.empty()) return {};
    // The application's logs folder; unlike the notes of other code, the page's lines still find
    // it through the user database when HOME is unset.
    auto dir = platform::log_dir();
    if (!dir) return std::unexpected(CommandError(CommandError::Shell{ShellError{dir.error().message}}));
    return append_diag_line(*dir, note);
}

std::optional<std::string> diag_field(const Json* value, DiagChars chars, std::size_t max_bytes) {
    return field(value, chars, max_bytes);
}

std::optional<std::string> diag_field(const OrderedJson* value, DiagChars chars, std::size_t max_bytes) {
    return field(value, chars, max_bytes);
}

// The template stays private to this file, so each JSON type gets its own plain overload.
std::string secret_send_line(const Result<Json>& result) {
    return send_line(result);
}

std::string secret_send_line(const Result<OrderedJson>& result) {
    return send_line(result);
}

}  // namespace tavlin::app_base
