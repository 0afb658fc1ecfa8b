/*
 * Cuts text into words at separator runs and lowercases ASCII without consulting the locale; the
 * words are views into the caller's buffer, which must outlive them.
 */
#include "core/words.hpp"

namespace tavlin {

std::vector<std::string_view> split_words(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> words;
    for (std::size_t start = text.find_first_not_of(separators); start != std::string_view::npos;) {
        const std::size_t end = text.find_first_of(separators, start);
        // For a last word that runs to the end, `end` is npos; the length is then far too large
        // and substr cuts it to what is left.
        words.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = text.find_first_not_of(separators, end);
    }
    return words;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tavlin
