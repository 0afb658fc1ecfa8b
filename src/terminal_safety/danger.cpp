#include "terminal_safety/danger.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/text.hpp"
#include "ssh_run/env_run.hpp"
#include "terminal_safety/danger_rules.hpp"
#include "terminal_safety/danger_unix.hpp"
#include "terminal_safety/danger_windows.hpp"

namespace tavlin::terminal_safety {
namespace {

using P = DangerPattern;

bool any_of(std::span<const std::string_view> words, auto&& test) {
    return std::any_of(words.begin(), words.end(), test);
}

// The longest line whose pieces are kept for all passes: longer than any command an AI may ask
// to run (1,000 characters), short enough that its list of pieces stays small.
constexpr std::size_t kReadOnceBytes = 4096;

bool segment_fires(std::span<const std::string_view> segment) {
    const std::string_view name = command_basename(segment.front());
    const auto args = segment.subspan(1);
    auto some_arg_is = [&](std::string_view word) {
        return any_of(args, [&](std::string_view a) { return a == word; });
    };
    if (name == "rm" && has_recursive_flag(args)) return true;
    if (name == "dd") return true;
    if (name.starts_with("mkfs")) return true;
    if (in_word_table(WordTable::power_commands, name)) return true;
    if (name == "iptables" && (some_arg_is("-F") || some_arg_is("--flush"))) return true;
    if ((name == "chmod" || name == "chown") && has_recursive_flag(args) && some_arg_is("/")) return true;
    if (name == "tee" && any_of(args, [](std::string_view a) { return a.starts_with("/etc/"); })) return true;
    if (name == "security" && !args.empty() &&
        (regex_matches(P::keychain_password_read, args.front()) || args.front() == "dump-keychain"))
        return true;
    return name == "osascript";
}

// Every occurrence of `from`, left to right and without overlap, replaced by `to`; the text is
// rebuilt only where it holds one.
void replace_text(std::string& text, std::string_view from, std::string_view to) {
    std::size_t found = text.find(from);
    if (found == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (; found != std::string::npos; at = found + from.size(), found = text.find(from, at)) {
        out.append(text, at, found - at);
        out.append(to);
    }
    out.append(text, at);
    text = std::move(out);
}

// Whether normalize_unix_line changes the text: every text it replaces or deletes is replaced by
// another or deleted wherever it stands.
bool changed_by_normalizing(std::string_view text) {
    const auto held = [&](const std::string& replaced) {
        return text.find(replaced) != std::string_view::npos;
    };
    return std::any_of(unix_spaced_texts().begin(), unix_spaced_texts().end(), held) ||
           std::any_of(unix_deleted_texts().begin(), unix_deleted_texts().end(), held);
}

}  // namespace

std::vector<std::string_view> whitespace_words(std::string_view text) {
    return unicode_words(text);
}

bool is_assignment(std::string_view word) {
    // Most words hold no "=", told by a byte loop without a call: the pattern is not run for them.
    for (const char c : word)
        if (c == '=') return regex_matches(P::assignment, word);
    return false;
}

bool has_recursive_flag(std::span<const std::string_view> args) {
    return any_of(args, [](std::string_view arg) {
        if (arg == "--recursive") return true;
        return arg.starts_with('-') && regex_matches(P::short_option_cluster, arg) &&
               arg.find_first_of("rR") != std::string_view::npos;
    });
}

std::vector<std::string_view> PieceWords::of(std::string_view piece) {
    std::vector<std::string_view> words;
    of(piece, words);
    return words;
}

void PieceWords::of(std::string_view piece, std::vector<std::string_view>& words) {
    words.clear();
    add(piece, words);
}

void PieceWords::add(std::string_view piece, std::vector<std::string_view>& words) {
    const auto offset = [&](std::string_view word) {
        return static_cast<std::size_t>(word.data() - text_.data());
    };
    const std::size_t begin = offset(piece);
    const std::size_t end = begin + piece.size();
    while (next_ < words_.size() && offset(words_[next_]) + words_[next_].size() <= begin) ++next_;
    std::size_t last = next_;
    while (last < words_.size() && offset(words_[last]) < end) ++last;
    for (std::size_t i = next_; i < last; ++i) {
        const std::size_t from = std::max(offset(words_[i]), begin);
        const std::size_t to = std::min(offset(words_[i]) + words_[i].size(), end);
        if (to > from) words.push_back(text_.substr(from, to - from));
    }
}

namespace {

// The white space of ASCII, the only white space an ASCII text can hold.
bool is_ascii_space(char c) {
    return (c >= '\t' && c <= '\r') || c == ' ';
}

// The words of an ASCII piece, added after what `words` holds: its runs of bytes that are not
// white space, read in the one walk over the piece.
void add_ascii_words(std::string_view piece, std::vector<std::string_view>& words) {
    for (std::size_t at = 0; at < piece.size();) {
        while (at < piece.size() && is_ascii_space(piece[at])) ++at;
        const std::size_t start = at;
        while (at < piece.size() && !is_ascii_space(piece[at])) ++at;
        if (at > start) words.push_back(piece.substr(start, at - start));
    }
}

}  // namespace

LinePieces::LinePieces(std::string_view line) : line_(line) {
    // An ASCII line's pieces are cut into words where they are read; any other's words come from
    // one split of the whole line, which decodes its characters once.
    std::optional<PieceWords> line_words;
    if (!is_ascii(line)) line_words.emplace(line);
    // As many as the line can hold: a piece with words holds a byte that is no separator, and the
    // next one begins after a separator; a word of a piece is a byte at least, and the next one
    // begins after white space or a separator. Reserved once, not grown piece by piece.
    const std::size_t most = line.size() / 2 + 1;
    words_.reserve(most);
    pieces_.reserve(most);
    Pieces pieces(DangerPattern::windows_segment_separators, line);
    while (const std::optional<std::string_view> piece = pieces.next()) {
        // A piece with nothing in it has no words (a line of separators is mostly such pieces).
        if (piece->empty()) continue;
        const std::size_t first = words_.size();
        if (line_words)
            line_words->add(*piece, words_);
        else
            add_ascii_words(*piece, words_);
        // A piece without words has no segment and no simple command: no pass looks at it.
        if (words_.size() > first)
            pieces_.push_back({.text = *piece, .first_word = first, .end_word = words_.size()});
    }
}

std::optional<std::vector<std::string_view>> segment_command_words(std::string_view piece) {
    return segment_command_words(whitespace_words(piece));
}

std::size_t segment_start(std::span<const std::string_view> words) {
    std::size_t first = 0;
    while (first < words.size() &&
           (words[first] == "sudo" || words[first] == "env" || is_assignment(words[first])))
        ++first;
    return first;
}

std::optional<std::vector<std::string_view>> segment_command_words(std::vector<std::string_view> words) {
    const std::size_t first = segment_start(words);
    if (first == words.size()) return std::nullopt;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
    return words;
}

std::string normalize_unix_line(std::string_view line) {
    std::string text(line);
    for (const std::string& spaced : unix_spaced_texts()) replace_text(text, spaced, " ");
    for (const std::string& deleted : unix_deleted_texts()) replace_text(text, deleted, "");
    return text;
}

namespace {

bool classify(std::string_view line) {
    if (regex_matches(P::fork_bomb, line)) return true;
    if (regex_matches(P::pipe_to_shell, line)) return true;
    if (regex_matches(P::download_substitution, line) && regex_matches(P::shell_command_string, line))
        return true;
    if (regex_matches(P::download_process_substitution, line)) return true;

    // The key-material and segment rules need of the segments only whether one's command is a copy
    // tool and whether one's rules fire, read in one pass over the pieces' words: every rule is a
    // plain test of the line, so reading ahead changes no answer.
    bool copies = false;
    bool fires = false;
    const auto read_segment = [&](std::span<const std::string_view> words) {
        const std::size_t first = segment_start(words);
        if (first == words.size()) return;
        const auto segment = words.subspan(first);
        copies = copies || in_word_table(WordTable::copy_tools, command_basename(segment.front()));
        fires = fires || segment_fires(segment);
    };
    // A line of a command's length is split and its pieces' words read once for the passes that
    // split it alike; a longer one is read by each pass as it goes, without a list of its pieces
    // (a line of separators is mostly pieces, many times the line's own size as a list).
    std::optional<LinePieces> reading;
    if (line.size() <= kReadOnceBytes) reading.emplace(line);
    std::optional<PieceWords> line_words;
    if (reading && splits_alike(P::segment_separators, P::windows_segment_separators, line)) {
        for (const LinePieces::Piece& piece : reading->pieces()) read_segment(reading->words(piece));
    } else {
        line_words.emplace(line);
        std::vector<std::string_view> words;
        Pieces pieces(P::segment_separators, line);
        while (const std::optional<std::string_view> piece = pieces.next()) {
            // Nothing between two separators: no words, no segment (a line of them is mostly such).
            if (piece->empty()) continue;
            line_words->of(*piece, words);
            read_segment(words);
        }
    }

    if (copies && regex_matches(P::key_material, line)) return true;
    if (regex_matches(P::etc_redirect, line) || regex_matches(P::disk_redirect, line)) return true;
    if (fires) return true;
    // The normalized line is the line itself but where it holds quotes, backslashes or $IFS: it is
    // made only then, and otherwise read with the line's own words and pieces.
    if (changed_by_normalizing(line)) {
        if (check_unix_words(normalize_unix_line(line))) return true;
    } else if (reading) {
        const bool unix_alike =
            splits_alike(P::simple_command_separators, P::windows_segment_separators, line);
        if (unix_alike ? check_unix_words(line, *reading) : check_unix_words(line)) return true;
    } else {
        line_words->rewind();
        if (check_unix_words(line, *line_words)) return true;
    }
    if (reading) return check_windows_words(line, *reading);
    line_words->rewind();
    return check_windows_words(line, *line_words);
}

}  // namespace

bool is_dangerous_command(std::string_view line) {
    // A rule that could not be run to its answer cannot vouch for the line.
    const std::uint64_t errors = danger_match_errors();
    return classify(line) || danger_match_errors() != errors;
}

bool is_reserved_variable(std::string_view name) {
    return ssh_run::is_reserved_variable(name);
}

}  // namespace tavlin::terminal_safety
