// The dangerous-command classifier: whether a command line an AI asked to run could destroy
// data or disks, take the machine down, change how shells start, read secrets out of the
// keychain, send keys away or run code fetched from the network. A pure function of the line: a
// fixed sequence of whole-line patterns and word rules (danger_rules.json) in which the first rule
// that fires decides. Its answer is yes or no, nothing else. The page carries a twin of it
// (web/src/terminal/danger.ts) that must give the same answer for every line.
#pragma once

#include <string.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::terminal_safety {

// True when the line must be confirmed on the screen before it runs. Any text has an answer; an
// empty or blank line is not dangerous.
bool is_dangerous_command(std::string_view line);

// True when the name may not be a variable of a run: the check of agents' SSH runs, the same
// reserved names, prefixes and suffix.
bool is_reserved_variable(std::string_view name);

// ---- pieces shared by the Unix and the Windows rules -------------------------------------------

// The maximal runs of characters that are not Unicode white space, in order.
std::vector<std::string_view> whitespace_words(std::string_view text);

// The words of pieces of a text, read from one split of the whole text: for pieces of it (views
// into it, asked for in order, none overlapping the one before), the words whitespace_words would
// give each. White space is the same character wherever a text is cut at a character's start, so
// each piece's words are the text's words cut to its bounds; one split costs less than one each.
class PieceWords {
public:
    explicit PieceWords(std::string_view text) : text_(text), words_(whitespace_words(text)) {}
    std::vector<std::string_view> of(std::string_view piece);
    // The same into `words` (its earlier content replaced): one list reused for every piece of a
    // line costs no allocation per piece.
    void of(std::string_view piece, std::vector<std::string_view>& words);
    // The same added after what `words` holds.
    void add(std::string_view piece, std::vector<std::string_view>& words);
    // From the text's start again.
    void rewind() { next_ = 0; }
    // How many words the text has.
    std::size_t size() const { return words_.size(); }

private:
    std::string_view text_;
    std::vector<std::string_view> words_;
    std::size_t next_ = 0;  // the first word that does not end before the last piece asked for
};

// A line's pieces between the Windows segment separators (";", "&&", "||", "|", "&" and line
// feed) that hold words, each with its words, read once for every pass over the line whose own
// separators split it the same way: the Windows rules always, the segment rules and the Unix
// rules where the line holds none of the separators only one of them has (see splits_alike). A
// piece without words is left out: no pass finds a segment or a command in it.
class LinePieces {
public:
    struct Piece {
        std::string_view text;
        std::size_t first_word = 0;  // its words are words()[first_word, end_word)
        std::size_t end_word = 0;
    };

    explicit LinePieces(std::string_view line);
    std::string_view line() const { return line_; }
    std::span<const Piece> pieces() const { return pieces_; }
    std::span<const std::string_view> words(const Piece& piece) const {
        return std::span(words_).subspan(piece.first_word, piece.end_word - piece.first_word);
    }

private:
    std::string_view line_;
    std::vector<std::string_view> words_;
    std::vector<Piece> pieces_;
};

// The text after the last "/" (empty for a word that ends in "/"), or the whole word. Inlined, a
// walk from the end for a short word: the rules ask it of nearly every word, and most are shorter
// than a call to search them costs; a long one is searched by the library, many bytes a step.
inline std::string_view command_basename(std::string_view word) {
    if (word.size() > 32) {
        const void* slash = ::memrchr(word.data(), '/', word.size());
        return slash == nullptr ? word : word.substr(static_cast<const char*>(slash) - word.data() + 1);
    }
    std::size_t start = word.size();
    while (start > 0 && word[start - 1] != '/') --start;
    return word.substr(start);
}

// Whether the word assigns a variable (NAME=...), as the segment and the Unix rules drop them.
bool is_assignment(std::string_view word);

// Some argument is "--recursive", or a cluster of short options holding r or R.
bool has_recursive_flag(std::span<const std::string_view> args);
inline bool has_recursive_flag(const std::vector<std::string_view>& args) {
    return has_recursive_flag(std::span(args));
}

// Where the words of a piece of the line begin once the leading "sudo", "env" and variable
// assignments are dropped (the count of the words when none remains).
std::size_t segment_start(std::span<const std::string_view> words);

// The words of a piece of the line without the leading "sudo", "env" and variable assignments;
// none when no word remains.
std::optional<std::vector<std::string_view>> segment_command_words(std::string_view piece);
// The same, from a piece's words.
std::optional<std::vector<std::string_view>> segment_command_words(std::vector<std::string_view> words);

// The line as the Unix rules read it: "${IFS}", then "$IFS", replaced by one space, then every
// double quote, single quote and backslash deleted.
std::string normalize_unix_line(std::string_view line);

}  // namespace tavlin::terminal_safety
