#include "terminal_safety/danger_unix.hpp"

#include <algorithm>

#include "terminal_safety/danger.hpp"
#include "terminal_safety/danger_rules.hpp"

namespace tavlin::terminal_safety {
namespace {

using P = DangerPattern;
using Words = std::span<const std::string_view>;

bool some_word(std::span<const std::string_view> words, auto&& test) {
    return std::any_of(words.begin(), words.end(), test);
}

bool some_word_is(std::span<const std::string_view> words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool line_pattern_fires(std::string_view normalized) {
    for (P pattern : {P::command_substitution_start, P::shell_here_document, P::pipe_to_interpreter,
                      P::ssh_dir_redirect, P::rc_file_redirect, P::loader_assignment})
        if (regex_matches(pattern, normalized)) return true;
    return false;
}

// env with a split string (-S or --split-string after it) runs a command line of its own. A split
// string after any env comes after the first one too: the words after the first env are all that
// is read, once.
bool splits_env_string(Words words) {
    const auto env = std::find_if(words.begin(), words.end(),
                                  [](std::string_view word) { return command_basename(word) == "env"; });
    return env != words.end() && std::any_of(env + 1, words.end(), [](std::string_view word) {
               return regex_matches(P::env_split_string, word);
           });
}

// A disk written over or wiped whole, as dd does: shred, blkdiscard or tee on a block device,
// wipefs erasing signatures on one (not its listing or dry run), cp from a source onto one.
bool writes_block_device(std::string_view name, std::span<const std::string_view> args) {
    const auto device = [](std::string_view a) { return regex_matches(P::block_device, a); };
    if (name == "shred" || name == "blkdiscard" || name == "tee") return some_word(args, device);
    if (name == "cp")
        return !args.empty() && device(args.back()) &&
               some_word(args.first(args.size() - 1), [](std::string_view a) { return !a.starts_with('-'); });
    const auto some_arg_matches = [&](P pattern) {
        return some_word(args, [&](std::string_view a) { return regex_matches(pattern, a); });
    };
    return name == "wipefs" && some_word(args, device) && some_arg_matches(P::wipefs_erase_option) &&
           !some_arg_matches(P::wipefs_dry_run);
}

bool simple_command_fires(Words words) {
    const std::string_view cmd = words.front();
    const std::string_view name = command_basename(cmd);
    const auto args = words.subspan(1);
    auto some_arg_matches = [&](P pattern) {
        return some_word(args, [&](std::string_view a) { return regex_matches(pattern, a); });
    };

    if (!in_word_table(WordTable::test_words, cmd) && !regex_matches(P::plain_command_word, cmd)) return true;
    if (name == "script" && some_arg_matches(P::command_string_option)) return true;
    // An interpreter given no argument runs no code of the line: its name is not looked at.
    if (!args.empty() && regex_matches(P::interpreter_name, name) && some_arg_matches(P::inline_code_option))
        return true;
    if (name == "git") {
        const std::size_t first_three = std::min<std::size_t>(args.size(), 3);
        if (std::find(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first_three), "push") !=
            args.begin() + static_cast<std::ptrdiff_t>(first_three))
            return true;
        if (!args.empty() && args.front() == "clean" &&
            std::any_of(args.begin() + 1, args.end(),
                        [](std::string_view a) { return regex_matches(P::git_clean_force, a); }))
            return true;
    }
    if (name == "rsync" && some_word(args, [](std::string_view a) {
            return a.starts_with("-e") || a.starts_with("--rsh") || regex_matches(P::rsync_remote, a);
        }))
        return true;
    if (name == "crontab" && (!some_word_is(args, "-l") || some_word_is(args, "-r") ||
                              some_word_is(args, "-e") || some_word_is(args, "-i")))
        return true;
    if (in_word_table(WordTable::unix_command_words, name)) return true;
    if (name.starts_with("mkfs")) return true;
    if (name == "rm" && has_recursive_flag(args)) return true;
    if (in_word_table(WordTable::shell_names, name) && some_arg_matches(P::command_string_option))
        return true;
    if (name == "set" && (some_word_is(args, "-o") || some_word_is(args, "+o"))) return true;
    if (in_word_table(WordTable::container_tools, name) && some_word_is(args, "exec")) return true;
    if (name == "find") {
        if (some_word_is(args, "-delete")) return true;
        if (some_word(args,
                      [](std::string_view a) { return in_word_table(WordTable::find_exec_actions, a); }) &&
            some_word(args, [](std::string_view a) { return command_basename(a) == "rm"; }))
            return true;
    }
    if (in_word_table(WordTable::ownership_commands, name) && has_recursive_flag(args) &&
        some_word(args, [](std::string_view a) { return in_word_table(WordTable::home_targets, a); }))
        return true;
    if ((name == "tee" || name == "truncate") && some_word(args, [](std::string_view a) {
            return a.find(".ssh/") != std::string_view::npos || regex_matches(P::rc_file, a);
        }))
        return true;
    return writes_block_device(name, args);
}

// Where the real command word is: past assignments, shell keywords and prefix commands with their
// options (the count of the words when there is none).
std::size_t command_start(Words words) {
    std::size_t first = 0;
    while (true) {
        while (first < words.size() &&
               (is_assignment(words[first]) || in_word_table(WordTable::shell_keywords, words[first])))
            ++first;
        if (first == words.size()) break;
        const std::string_view prefix = command_basename(words[first]);
        if (!in_word_table(WordTable::prefix_commands, prefix)) break;
        ++first;
        const std::vector<std::string>& value_options = prefix_value_options(prefix);
        while (first < words.size() && words[first].starts_with("-")) {
            const bool takes_value =
                std::find(value_options.begin(), value_options.end(), words[first]) != value_options.end();
            ++first;
            if (takes_value && first < words.size()) ++first;
        }
        if (prefix == "timeout" && first < words.size()) ++first;
    }
    return first;
}

}  // namespace

std::vector<std::string_view> strip_command_prefixes(std::vector<std::string_view> words) {
    const std::size_t first = command_start(words);
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
    return words;
}

namespace {

// The first simple command that fires ends the reading.
bool simple_command_words_fire(Words words) {
    if (splits_env_string(words)) return true;
    const std::size_t first = command_start(words);
    return first < words.size() && simple_command_fires(words.subspan(first));
}

}  // namespace

bool check_unix_words(std::string_view normalized) {
    PieceWords words(normalized);
    return check_unix_words(normalized, words);
}

bool check_unix_words(std::string_view normalized, const LinePieces& pieces) {
    if (line_pattern_fires(normalized)) return true;
    for (const LinePieces::Piece& piece : pieces.pieces())
        if (simple_command_words_fire(pieces.words(piece))) return true;
    return false;
}

bool check_unix_words(std::string_view normalized, PieceWords& line_words) {
    if (line_pattern_fires(normalized)) return true;
    // Split piece by piece: the words of every piece come from one split of the line, into one
    // list reused for every piece.
    std::vector<std::string_view> words;
    Pieces split(P::simple_command_separators, normalized);
    while (const std::optional<std::string_view> piece = split.next()) {
        if (piece->empty()) continue;
        line_words.of(*piece, words);
        if (simple_command_words_fire(words)) return true;
    }
    return false;
}

}  // namespace tavlin::terminal_safety
