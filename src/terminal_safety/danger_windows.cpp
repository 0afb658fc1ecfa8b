#include "terminal_safety/danger_windows.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "core/words.hpp"
#include "terminal_safety/danger.hpp"
#include "terminal_safety/danger_rules.hpp"

namespace tavlin::terminal_safety {
namespace {

using P = DangerPattern;
using Words = std::vector<std::string>;

// Where ICU is missing only ASCII is lowered; check_windows_words has then already judged every
// line with a letter beyond ASCII dangerous.
std::string lower(std::string_view text) {
    // ASCII text lowers to the same under the full Unicode mapping.
    if (is_ascii(text)) return ascii_lowercase(text);
    std::optional<std::string> lowered = unicode_lower_case(text);
    return lowered ? std::move(*lowered) : ascii_lowercase(text);
}

// The characters a pattern of the form "^[<leading>]+|[<trailing>]+$" strips from a word's ends,
// as tables of bytes: a line's every word is looked up in one.
struct EndSets {
    std::array<bool, 256> leading{};
    std::array<bool, 256> trailing{};
};

constexpr EndSets end_sets(std::string_view leading, std::string_view trailing) {
    EndSets sets;
    for (const char c : leading) sets.leading[static_cast<unsigned char>(c)] = true;
    for (const char c : trailing) sets.trailing[static_cast<unsigned char>(c)] = true;
    return sets;
}

// Those of windows_word_ends, windows_name_ends and path_quotes.
constexpr EndSets kTokenEnds = end_sets("('\"{", ")'\"}");
constexpr EndSets kNameEnds = end_sets("('\"{&", ")'\"};");
constexpr EndSets kPathQuotes = end_sets("'\"(", "'\")");

// Whether the word's first or last byte is one the pattern strips.
bool ends_in(std::string_view word, const EndSets& sets) {
    return !word.empty() && (sets.leading[static_cast<unsigned char>(word.front())] ||
                             sets.trailing[static_cast<unsigned char>(word.back())]);
}

// Whether such a pattern can match in the word at all: at its ends, or where a line feed lets "$"
// match before it. Words that cannot are their own result, and the pattern engine is not asked.
bool may_trim(std::string_view word, const EndSets& sets) {
    if (ends_in(word, sets)) return true;
    // A plain loop: the words are short, shorter than a call to search them costs.
    for (const char c : word)
        if (c == '\n') return true;
    return false;
}

using Args = std::span<const std::string>;

bool some_word(Args words, auto&& test) {
    return std::any_of(words.begin(), words.end(), test);
}

bool some_word_is(Args words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool some_word_matches(Args words, P pattern) {
    return some_word(words, [&](const std::string& w) { return regex_matches(pattern, w); });
}

// The line's patterns but the protected paths' (every rule is a plain test of the line, so their
// order changes no answer: the cheaper tests of a pair come first).
bool line_pattern_fires(std::string_view line) {
    if (regex_matches(P::pipe_to_invoke_expression, line)) return true;
    if (regex_matches(P::pipe_to_windows_shell, line)) return true;
    if (regex_matches(P::windows_download, line) &&
        (regex_matches(P::downloaded_code_run, line) || regex_matches(P::downloaded_program_started, line) ||
         regex_matches(P::execution_policy_off, line)))
        return true;
    if (regex_matches(P::encoded_command, line)) return true;
    if ((regex_matches(P::key_material, line) || regex_matches(P::get_credential, line)) &&
        regex_matches(P::sent_away, line))
        return true;
    if (regex_matches(P::secure_string_read, line)) return true;
    if (regex_matches(P::registry_hive_files, line)) return true;
    return regex_matches(P::shadow_copy, line) && regex_matches(P::wmi_delete, line);
}

}  // namespace

namespace {

// One word lower-cased and stripped of the brackets and quotes at its ends (perhaps empty).
std::string word_token(std::string_view word) {
    std::string token = lower(word);
    if (may_trim(token, kTokenEnds)) token = regex_remove_all(P::windows_word_ends, token);
    return token;
}

}  // namespace

std::vector<std::string> windows_word_tokens(std::string_view piece) {
    Words tokens;
    for (std::string_view word : whitespace_words(piece))
        if (std::string token = word_token(word); !token.empty()) tokens.push_back(std::move(token));
    return tokens;
}

namespace {

// The Windows command name of a word lowered already.
std::string lowered_command_name(std::string_view lowered) {
    std::string trimmed;
    std::string_view stripped = lowered;
    if (may_trim(stripped, kNameEnds)) {
        trimmed = regex_remove_all(P::windows_name_ends, stripped);
        stripped = trimmed;
    }
    // The last piece of the name split at its path separators.
    const std::string_view last = stripped.find_first_of("\\/") != std::string::npos
                                      ? last_piece(P::path_separator, stripped)
                                      : stripped;
    if (!last.ends_with(".exe") && !last.ends_with(".com") && last.find('\n') == std::string_view::npos)
        return std::string(last);
    return regex_replace_first(P::program_extension, last, "");
}

// The text without the leading run of `leading`'s characters and then the trailing run of
// `trailing`'s in what is left: what a pattern "^[<leading>]+|[<trailing>]+$" removes from a text
// without a line feed.
std::string_view strip_ends(std::string_view text, std::string_view leading, std::string_view trailing) {
    const auto in = [](std::string_view set, char c) {
        for (const char member : set)
            if (member == c) return true;
        return false;
    };
    std::size_t start = 0;
    while (start < text.size() && in(leading, text[start])) ++start;
    std::size_t end = text.size();
    while (end > start && in(trailing, text[end - 1])) --end;
    return text.substr(start, end - start);
}

// The Windows command name of a token: an ASCII token, lowered already, lowers to itself again.
std::string token_command_name(std::string_view token) {
    return is_ascii(token) ? lowered_command_name(token) : windows_command_name(token);
}

}  // namespace

std::string windows_command_name(std::string_view word) {
    return lowered_command_name(lower(word));
}

namespace {

// A token of a piece: its text, and the words read when it was made, its own the last.
struct WindowsToken {
    std::string text;
    std::size_t words_read;
};

// The tokens of a piece's words, made only as far as they are asked for: a segment's command is
// found within its first few words, and the rest of them are read only for the few commands whose
// rules look at their arguments. The words and the tokens are lists of the caller's, reused for
// every piece of a line.
class LazyTokens {
public:
    LazyTokens(std::string_view piece, std::span<const std::string_view> words,
               std::vector<WindowsToken>& tokens)
        : piece_(piece), words_(words), tokens_(tokens) {
        tokens_.clear();
    }

    // Whether there are more than `i` tokens.
    bool has(std::size_t i) {
        while (tokens_.size() <= i && next_word_ < words_.size())
            if (std::string token = word_token(words_[next_word_++]); !token.empty())
                tokens_.push_back({std::move(token), next_word_});
        return i < tokens_.size();
    }
    // Token `i`, once has(i) said there is one.
    const std::string& operator[](std::size_t i) const { return tokens_[i].text; }
    // What follows the word of token `i`: the words of the tokens after it.
    std::string_view after(std::size_t i) const {
        const std::string_view word = words_[tokens_[i].words_read - 1];
        return piece_.substr(static_cast<std::size_t>(word.data() + word.size() - piece_.data()));
    }

private:
    std::string_view piece_;
    std::span<const std::string_view> words_;
    std::size_t next_word_ = 0;
    std::vector<WindowsToken>& tokens_;
};

// A segment's Windows command name and the text whose tokens are its arguments. The name is a
// view of the line where the line holds it as it is, else of the reader's name (SegmentReader):
// it is read before the next segment is.
struct WindowsSegment {
    std::string_view name;
    std::string_view rest;
};

// The lists and the name every piece of a line reuses: the piece's words and tokens, and the
// lowered name of the last segment read where the line does not hold it lowered.
struct SegmentReader {
    std::vector<std::string_view> words;
    std::vector<WindowsToken> tokens;
    std::string name;
};

bool has_capital(std::string_view text) {
    for (const char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

std::optional<WindowsSegment> windows_segment_head(std::string_view piece,
                                                   std::span<const std::string_view> piece_words,
                                                   SegmentReader& reader) {
    // A line of separators is mostly pieces without a word: they are passed over at once.
    if (piece_words.empty()) return std::nullopt;
    // ASCII words are read as views of the line, without a token made for each (lowering changes
    // only their letters, and no letter is stripped from their ends): most pieces' commands are
    // such words. At any other word, or a word the segment's command is looked for past (a
    // variable, cmd, PowerShell), or a name with a program extension, the reading below starts
    // again from the piece's start.
    bool read_here = true;
    for (const std::string_view word : piece_words) {
        if (std::any_of(word.begin(), word.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80 || c == '\n'; })) {
            read_here = false;
            break;
        }
        // Most words have nothing at their ends to strip, for their token nor for their name (the
        // name's sets hold the token's, and the word holds no line feed).
        std::string_view token = word;
        std::string_view stripped = word;
        if (ends_in(word, kNameEnds)) {
            token = strip_ends(word, "('\"{", ")'\"}");
            // A word without a token is passed over.
            if (token.empty()) continue;
            stripped = strip_ends(token, "('\"{&", ")'\"};");
        }
        // The last piece of the name split at its path separators.
        std::size_t last = stripped.size();
        while (last > 0 && stripped[last - 1] != '\\' && stripped[last - 1] != '/') --last;
        std::string_view name = stripped.substr(last);
        if (has_capital(name)) {
            reader.name.assign(name);
            for (char& c : reader.name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            name = reader.name;
        }
        if (token.starts_with('$') || name.ends_with(".exe") || name.ends_with(".com") || name == "cmd" ||
            name == "powershell" || name == "pwsh") {
            read_here = false;
            break;
        }
        if (name.empty() || name == "." || name == "sudo") continue;
        return WindowsSegment{
            .name = name,
            .rest = piece.substr(static_cast<std::size_t>(word.data() + word.size() - piece.data()))};
    }
    if (read_here) return std::nullopt;
    LazyTokens words(piece, piece_words, reader.tokens);
    std::size_t first = 0;
    // The name of words[first] once the loop stops there.
    std::string name;
    while (words.has(first)) {
        name = token_command_name(words[first]);
        const std::string_view named = name;
        // The next word is read only where a rule looks at it.
        if (words[first].starts_with('$') && words.has(first + 1) && words[first + 1] == "=" &&
            regex_matches(P::powershell_variable, words[first])) {
            first += 2;
        } else if (named.empty() || named == "." || named == "sudo") {
            first += 1;
        } else if (named == "cmd" && words.has(first + 1) && words[first + 1].starts_with('/') &&
                   regex_matches(P::cmd_command_switch, words[first + 1])) {
            first += 2;
        } else if (named == "powershell" || named == "pwsh") {
            std::size_t command = first + 1;
            while (words.has(command) &&
                   !((words[command].starts_with('-') || words[command].starts_with('/')) &&
                     regex_matches(P::powershell_command_switch, words[command])))
                ++command;
            if (!words.has(command)) break;
            first = command + 1;
        } else {
            break;
        }
    }
    if (!words.has(first)) return std::nullopt;
    reader.name = std::move(name);
    return WindowsSegment{.name = reader.name, .rest = words.after(first)};
}

}  // namespace

std::optional<std::vector<std::string>> windows_segment_words(std::string_view piece) {
    SegmentReader reader;
    const std::optional<WindowsSegment> head = windows_segment_head(piece, whitespace_words(piece), reader);
    if (!head) return std::nullopt;
    Words segment = windows_word_tokens(head->rest);
    segment.insert(segment.begin(), std::string(head->name));
    return segment;
}

namespace {

// The tokens of the text (windows_word_tokens) joined by blanks, without a list of them: the arguments of a
// long line are many small tokens, each an object.
std::string joined_tokens(std::string_view text) {
    std::string rest;
    for (const std::string_view word : whitespace_words(text)) {
        const std::string token = word_token(word);
        if (token.empty()) continue;
        if (!rest.empty()) rest += ' ';
        rest += token;
    }
    return rest;
}

bool segment_fires(const WindowsSegment& segment) {
    // Compared as a view: its length first, not a call to compare the bytes for each rule.
    const std::string_view name = segment.name;
    if (in_word_table(WordTable::windows_command_words, name)) return true;
    // The arguments' tokens, made only for the commands whose rules read them.
    std::optional<Words> arg_tokens;
    const auto args = [&]() -> Args {
        if (!arg_tokens) arg_tokens = windows_word_tokens(segment.rest);
        return *arg_tokens;
    };
    // The arguments as one text, for the few commands whose rule reads them so.
    const auto rest = [&] { return joined_tokens(segment.rest); };

    if (name == "format" && some_word_matches(args(), P::format_drive)) return true;
    if (name == "cipher" && some_word_matches(args(), P::cipher_wipe)) return true;
    if (name == "certutil" && some_word_matches(args(), P::certutil_urlcache)) return true;
    if (name == "rundll32" && regex_matches(P::rundll32_remote, rest())) return true;
    if (name == "regsvr32" && some_word_matches(args(), P::regsvr32_remote)) return true;
    if (name == "vssadmin" && (some_word_is(args(), "delete") || some_word_is(args(), "resize"))) return true;
    if (name == "bitsadmin" && some_word_matches(args(), P::bitsadmin_transfer)) return true;
    if (name == "reg" && !args().empty() && in_word_table(WordTable::reg_save_verbs, args()[0]) &&
        regex_matches(P::registry_hive_key,
                      args().size() > 1 ? std::string_view(args()[1]) : std::string_view()))
        return true;
    if (name == "wmic" && some_word_is(args(), "shadowcopy") && some_word_is(args(), "delete")) return true;
    if (name == "wbadmin" && some_word_is(args(), "delete")) return true;
    if (name == "netsh" && regex_matches(P::firewall_off, rest())) return true;
    if (name == "set-netfirewallprofile" && regex_matches(P::firewall_profile_off, rest())) return true;
    if (name == "set-mppreference" && turns_protection_off(rest())) return true;
    return name == "add-mppreference" && regex_matches(P::exclusion_option, rest());
}

// Whether a piece between the delete separators holds a protected path among its tokens.
bool names_protected_path(std::string_view piece) {
    for (std::string_view token : regex_find_all(P::delete_tokens, piece))
        if (is_protected_windows_path(token)) return true;
    Pieces tokens(P::delete_token_separators, piece);
    while (const std::optional<std::string_view> token = tokens.next())
        if (is_protected_windows_path(*token)) return true;
    return false;
}

// Which rules a reading of a line's segments applies: every segment's own rules and the delete
// rule, or the delete rule alone.
enum class SegmentRules { all, deletes_only };

// Whether a piece between the delete separators deletes a protected path: some segment of it has
// a delete word for its command and the piece names such a path; with all rules, also whether some
// segment's own rules fire. Each delete separator is a segment separator too, and both patterns
// try ";", "&&" and "||" in the same order, so the segments read are the whole line's
// (windows_segments). Every rule is a plain test of the line, so judging each segment as it is
// read changes no answer, and no segment is kept past its own piece.
bool segments_fire(std::string_view line, PieceWords& line_words, SegmentRules rules) {
    SegmentReader reader;
    Pieces pieces(P::delete_piece_separators, line);
    while (const std::optional<std::string_view> piece = pieces.next()) {
        if (piece->empty()) continue;
        bool deletes = false;
        Pieces segments(P::windows_segment_separators, *piece);
        while (const std::optional<std::string_view> text = segments.next()) {
            // Nothing between two separators: no words, no segment (a line of them is mostly such).
            if (text->empty()) continue;
            line_words.of(*text, reader.words);
            const std::optional<WindowsSegment> segment = windows_segment_head(*text, reader.words, reader);
            if (!segment) continue;
            if (rules == SegmentRules::all && segment_fires(*segment)) return true;
            deletes = deletes || in_word_table(WordTable::delete_words, segment->name);
        }
        if (deletes && names_protected_path(*piece)) return true;
    }
    return false;
}

// The same from the line's pieces, read once. A delete piece's segments are those of the line's
// pieces within it, each of which ends where its segment's rest ends; where no segment's command
// is a delete word, the line is not split at the delete separators at all.
bool segments_fire(std::string_view line, const LinePieces& reading) {
    SegmentReader reader;
    const auto end_of = [](std::string_view text) { return text.data() + text.size(); };
    // Where the segments whose command is a delete word end, in the line's order.
    std::vector<const char*> delete_ends;
    for (const LinePieces::Piece& piece : reading.pieces()) {
        const std::optional<WindowsSegment> segment =
            windows_segment_head(piece.text, reading.words(piece), reader);
        if (!segment) continue;
        if (segment_fires(*segment)) return true;
        if (in_word_table(WordTable::delete_words, segment->name))
            delete_ends.push_back(end_of(segment->rest));
    }
    if (delete_ends.empty()) return false;
    std::size_t next = 0;
    Pieces pieces(P::delete_piece_separators, line);
    while (const std::optional<std::string_view> piece = pieces.next()) {
        const std::size_t first = next;
        while (next < delete_ends.size() && delete_ends[next] <= end_of(*piece)) ++next;
        if (next > first && names_protected_path(*piece)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::vector<std::string>> windows_segments(std::string_view text) {
    std::vector<Words> segments;
    Pieces pieces(P::windows_segment_separators, text);
    while (const std::optional<std::string_view> piece = pieces.next())
        if (std::optional<Words> segment = windows_segment_words(*piece))
            segments.push_back(std::move(*segment));
    return segments;
}

bool is_protected_windows_path(std::string_view token) {
    // Each pattern but the last is anchored at the start (the first also at the end): a path that
    // cannot match one is passed on as it is.
    std::string path =
        may_trim(token, kPathQuotes) ? regex_remove_all(P::path_quotes, token) : std::string(token);
    if (path.starts_with('-')) path = regex_replace_first(P::parameter_name, path, "");
    if (path.starts_with('%')) path = regex_replace_first(P::cmd_variable, path, env_variable_template());
    if (path.starts_with('$'))
        path = regex_replace_first(P::braced_env_variable, path, env_variable_template());
    return regex_matches(P::protected_windows_paths, path);
}

bool deletes_protected_path(std::string_view line) {
    PieceWords line_words(line);
    return segments_fire(line, line_words, SegmentRules::deletes_only);
}

bool turns_protection_off(std::string_view rest) {
    for (std::size_t from = 0; from <= rest.size();) {
        const std::optional<RegexMatch> option = regex_find(P::disable_option, rest, from);
        if (!option) break;
        if (!regex_matches(P::false_value, rest.substr(option->end))) return true;
        from = option->end > option->begin ? option->end : option->end + 1;
    }
    return false;
}

bool check_windows_words(std::string_view line) {
    PieceWords line_words(line);
    return check_windows_words(line, line_words);
}

namespace {

// Without ICU a word's letters beyond ASCII cannot be lowered as the rules (and the page) lower
// them: such a line is taken for dangerous rather than judged on a wrong reading.
bool line_fires(std::string_view line) {
    return (!unicode_case_available() && regex_matches(P::non_ascii_letter, line)) ||
           line_pattern_fires(line);
}

}  // namespace

bool check_windows_words(std::string_view line, PieceWords& line_words) {
    return line_fires(line) || segments_fire(line, line_words, SegmentRules::all);
}

bool check_windows_words(std::string_view line, const LinePieces& reading) {
    return line_fires(line) || segments_fire(line, reading);
}

}  // namespace tavlin::terminal_safety
