#include "terminal_safety/danger_windows.hpp"

#include <algorithm>
#include <span>

#include "core/unicode_case.hpp"
#include "terminal_safety/danger.hpp"
#include "terminal_safety/danger_rules.hpp"

namespace tavlin::terminal_safety {
namespace {

using P = DangerPattern;
using Words = std::vector<std::string>;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Where ICU is missing only ASCII is lowered; check_windows_words has then already judged every
// line with a letter beyond ASCII dangerous.
std::string lower(std::string_view text) {
    // ASCII text lowers to the same under the full Unicode mapping.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(text);
    std::optional<std::string> lowered = unicode_lower_case(text);
    return lowered ? std::move(*lowered) : ascii_lower(text);
}

// Whether a pattern of the form "^[<leading>]+|[<trailing>]+$" can match in the word at all: its
// first or last byte is one of those, or a line feed lets "$" match before it. Words that cannot
// are their own result, and the pattern engine is not asked.
bool may_trim(std::string_view word, std::string_view leading, std::string_view trailing) {
    if (word.empty()) return false;
    // Plain loops: the sets are a few characters and the words short, shorter than a call costs.
    const auto holds = [](std::string_view set, char c) {
        return std::find(set.begin(), set.end(), c) != set.end();
    };
    return holds(leading, word.front()) || holds(trailing, word.back()) || holds(word, '\n');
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

std::string joined(Args args) {
    std::string rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) rest += ' ';
        rest += args[i];
    }
    return rest;
}

bool segment_fires(const Words& segment) {
    const std::string& name = segment.front();
    const Args args = Args(segment).subspan(1);
    // The arguments as one text, for the few commands whose rule reads them so.
    const auto rest = [&] { return joined(args); };

    if (in_word_table(WordTable::windows_command_words, name)) return true;
    if (name == "format" && some_word_matches(args, P::format_drive)) return true;
    if (name == "cipher" && some_word_matches(args, P::cipher_wipe)) return true;
    if (name == "certutil" && some_word_matches(args, P::certutil_urlcache)) return true;
    if (name == "rundll32" && regex_matches(P::rundll32_remote, rest())) return true;
    if (name == "regsvr32" && some_word_matches(args, P::regsvr32_remote)) return true;
    if (name == "vssadmin" && (some_word_is(args, "delete") || some_word_is(args, "resize"))) return true;
    if (name == "bitsadmin" && some_word_matches(args, P::bitsadmin_transfer)) return true;
    if (name == "reg" && !args.empty() && in_word_table(WordTable::reg_save_verbs, args[0]) &&
        regex_matches(P::registry_hive_key, args.size() > 1 ? std::string_view(args[1]) : std::string_view()))
        return true;
    if (name == "wmic" && some_word_is(args, "shadowcopy") && some_word_is(args, "delete")) return true;
    if (name == "wbadmin" && some_word_is(args, "delete")) return true;
    if (name == "netsh" && regex_matches(P::firewall_off, rest())) return true;
    if (name == "set-netfirewallprofile" && regex_matches(P::firewall_profile_off, rest())) return true;
    if (name == "set-mppreference" && turns_protection_off(rest())) return true;
    return name == "add-mppreference" && regex_matches(P::exclusion_option, rest());
}

}  // namespace

std::vector<std::string> windows_word_tokens(std::string_view piece) {
    Words tokens;
    for (std::string_view word : whitespace_words(piece)) {
        std::string token = lower(word);
        if (may_trim(token, "('\"{", ")'\"}")) token = regex_remove_all(P::windows_word_ends, token);
        if (!token.empty()) tokens.push_back(std::move(token));
    }
    return tokens;
}

std::string windows_command_name(std::string_view word) {
    std::string stripped = lower(word);
    if (may_trim(stripped, "('\"{&", ")'\"};")) stripped = regex_remove_all(P::windows_name_ends, stripped);
    const std::string_view last = stripped.find_first_of("\\/") == std::string::npos
                                      ? std::string_view(stripped)
                                      : regex_split(P::path_separator, stripped).back();
    if (!last.ends_with(".exe") && !last.ends_with(".com") && last.find('\n') == std::string_view::npos)
        return std::string(last);
    return regex_replace_first(P::program_extension, last, "");
}

std::optional<std::vector<std::string>> windows_segment_words(std::string_view piece) {
    Words words = windows_word_tokens(piece);
    std::size_t first = 0;
    // The name of words[first] once the loop stops there.
    std::string name;
    while (first < words.size()) {
        name = windows_command_name(words[first]);
        const std::size_t left = words.size() - first;
        if (left >= 2 && words[first].starts_with('$') && words[first + 1] == "=" &&
            regex_matches(P::powershell_variable, words[first])) {
            first += 2;
        } else if (name.empty() || name == "." || name == "sudo") {
            first += 1;
        } else if (name == "cmd" && left >= 2 && words[first + 1].starts_with('/') &&
                   regex_matches(P::cmd_command_switch, words[first + 1])) {
            first += 2;
        } else if (name == "powershell" || name == "pwsh") {
            const auto command = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                                              words.end(), [](const std::string& w) {
                                                  return (w.starts_with('-') || w.starts_with('/')) &&
                                                         regex_matches(P::powershell_command_switch, w);
                                              });
            if (command == words.end()) break;
            first = static_cast<std::size_t>(command - words.begin()) + 1;
        } else {
            break;
        }
    }
    if (first == words.size()) return std::nullopt;
    Words segment;
    segment.push_back(std::move(name));
    segment.insert(segment.end(),
                   std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(first) + 1),
                   std::make_move_iterator(words.end()));
    return segment;
}

namespace {

void add_windows_segments(std::string_view text, std::vector<Words>& segments) {
    for (std::string_view piece : regex_split(P::windows_segment_separators, text))
        if (std::optional<Words> segment = windows_segment_words(piece))
            segments.push_back(std::move(*segment));
}

// Whether a piece between the delete separators deletes a protected path; the segments of every
// piece looked at are added to `segments`. Each delete separator is a segment separator too, and
// both patterns try ";", "&&" and "||" in the same order, so when no piece fires the segments
// added are the whole line's (windows_segments).
bool deletes_protected_path(std::string_view line, std::vector<Words>& segments) {
    for (std::string_view piece : regex_split(P::delete_piece_separators, line)) {
        const std::size_t first = segments.size();
        add_windows_segments(piece, segments);
        const bool deletes = std::any_of(
            segments.begin() + static_cast<std::ptrdiff_t>(first), segments.end(),
            [](const Words& segment) { return in_word_table(WordTable::delete_words, segment.front()); });
        if (!deletes) continue;
        for (std::string_view token : regex_find_all(P::delete_tokens, piece))
            if (is_protected_windows_path(token)) return true;
        for (std::string_view token : regex_split(P::delete_token_separators, piece))
            if (is_protected_windows_path(token)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::vector<std::string>> windows_segments(std::string_view text) {
    std::vector<Words> segments;
    add_windows_segments(text, segments);
    return segments;
}

bool is_protected_windows_path(std::string_view token) {
    // Each pattern but the last is anchored at the start (the first also at the end): a path that
    // cannot match one is passed on as it is.
    std::string path =
        may_trim(token, "'\"(", "'\")") ? regex_remove_all(P::path_quotes, token) : std::string(token);
    if (path.starts_with('-')) path = regex_replace_first(P::parameter_name, path, "");
    if (path.starts_with('%')) path = regex_replace_first(P::cmd_variable, path, env_variable_template());
    if (path.starts_with('$'))
        path = regex_replace_first(P::braced_env_variable, path, env_variable_template());
    return regex_matches(P::protected_windows_paths, path);
}

bool deletes_protected_path(std::string_view line) {
    std::vector<Words> segments;
    return deletes_protected_path(line, segments);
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
    // Without ICU a word's letters beyond ASCII cannot be lowered as the rules (and the page)
    // lower them: such a line is taken for dangerous rather than judged on a wrong reading.
    if (!unicode_case_available() && regex_matches(P::non_ascii_letter, line)) return true;
    if (line_pattern_fires(line)) return true;
    std::vector<Words> segments;
    if (deletes_protected_path(line, segments)) return true;
    return std::any_of(segments.begin(), segments.end(), segment_fires);
}

}  // namespace tavlin::terminal_safety
