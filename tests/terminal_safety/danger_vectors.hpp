// The rows of tests/fixtures/danger_vectors.tsv: lines with the classifier's answer, and variable
// names with whether they are reserved.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tavlin::terminal_safety::testing {

struct DangerVector {
    std::string kind;  // "command" or "reserved"
    bool expected = false;
    std::string text;
};

// "\u{HEX}" in a row's text stands for that code point.
inline std::string unescape_vector_text(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t close = text.find('}', i);
        if (text.compare(i, 3, "\\u{") == 0 && close != std::string::npos) {
            append_utf8(out,
                        static_cast<char32_t>(std::stoul(text.substr(i + 3, close - i - 3), nullptr, 16)));
            i = close;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline std::vector<DangerVector> danger_vectors() {
    std::ifstream in(TAVLIN_SOURCE_DIR "/tests/fixtures/danger_vectors.tsv");
    std::vector<DangerVector> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.starts_with("#")) continue;
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        rows.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1) == "1",
                        unescape_vector_text(line.substr(second + 1))});
    }
    return rows;
}

}  // namespace tavlin::terminal_safety::testing
