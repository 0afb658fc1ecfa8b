/*
 * Tells from the text of a command line whether it would start a program that switches to root;
 * nothing is run. The line is cut into pieces at shell separators, and in each piece the first
 * word that is not an assignment, a prefix word or an option is taken as the program. One matching
 * piece settles the answer.
 */
#include "ssh/command_elevates.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tavlin::ssh {
namespace {

constexpr std::array<std::string_view, 5> root_programs = {"sudo", "sudoedit", "su", "doas", "pkexec"};
// Words that run the command after them, so the search goes on past them: "nohup sudo id" is
// judged by "sudo".
constexpr std::array<std::string_view, 7> prefix_words = {"env",   "exec", "command", "builtin",
                                                          "nohup", "nice", "time"};

// Single characters suffice for "&&" and "||": the empty piece between the two has no words and
// does not elevate.
bool is_separator(char c) {
    return c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// NAME=anything, NAME an ASCII letter or "_" followed by letters, digits or "_".
bool is_assignment(std::string_view word) {
    // "A=1" and "_x=" pass; "=1" and "2A=1" do not.
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (!is_ascii_letter(word[0]) && word[0] != '_') return false;
    for (char c : word.substr(1, eq - 1))
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
    return true;
}

// The words of a piece, split at any Unicode white space (invalid UTF-8 bytes count as text).
std::vector<std::string> words_of(std::string_view piece) {
    std::vector<std::string> words;
    std::string word;
    const std::string text = utf8_lossy(piece);
    const auto points = utf8_code_points(text);
    if (!points) return words;
    for (char32_t cp : *points) {
        if (is_unicode_space(cp)) {
            // A moved-from string has no promised content, so it is cleared before the next word.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            append_utf8(word, cp);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Quotes go first, then the folders, so "'/usr/bin/sudo'" becomes "sudo". The match is exact:
// "sudoku" is no root program.
bool names_root_program(std::string_view word) {
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
    if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    for (std::string_view program : root_programs)
        if (word == program) return true;
    return false;
}

bool piece_elevates(std::string_view piece) {
    const std::vector<std::string> words = words_of(piece);
    if (words.empty()) return false;
    // "command -v sudo" only looks the name up. This must precede the loop, which would skip
    // "command" and "-v" and then find "sudo".
    if (words.size() >= 2 && words[0] == "command" && (words[1] == "-v" || words[1] == "-V")) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (is_assignment(word)) continue;
        bool prefix = false;
        for (std::string_view p : prefix_words) prefix = prefix || word == p;
        if (prefix) continue;
        if (word.starts_with('-') && i + 1 < words.size()) continue;
        // The first remaining word decides, so "echo sudo" is a no, while "A=1 env -i sudo id"
        // skips three words and is a yes.
        return names_root_program(word);
    }
    return false;
}

}  // namespace

bool command_elevates(std::string_view command_line) {
    std::string text;
    text.reserve(command_line.size());
    for (std::size_t i = 0; i < command_line.size(); ++i) {
        // "$(" becomes one line break, so the inner command starts its own piece: "echo $(sudo
        // id)" yields "echo " and "sudo id".
        if (command_line[i] == '$' && i + 1 < command_line.size() && command_line[i + 1] == '(') {
            text.push_back('\n');
            ++i;
        } else {
            text.push_back(command_line[i]);
        }
    }
    std::size_t start = 0;
    // The index runs one past the end so that the last piece is tested without a separator after
    // it: in "ls; sudo id" the second piece is cut at 11, the length.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_separator(text[i])) continue;
        if (piece_elevates(std::string_view(text).substr(start, i - start))) return true;
        start = i + 1;
    }
    return false;
}

}  // namespace tavlin::ssh
