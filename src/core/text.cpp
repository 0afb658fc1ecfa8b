#include "core/text.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>

namespace tavlin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct Decoded {
    char32_t cp;      // kReplacement for an ill-formed subsequence
    std::size_t len;  // bytes consumed, at least 1
    bool valid;
};

// Decodes the code point at the front of `s` (which is not empty). On an ill-formed sequence it
// consumes the maximal subpart: the longest prefix that could still have begun a well-formed
// sequence, or one byte when even the lead byte is impossible.
Decoded decode_front(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    char32_t cp;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return {kReplacement, 1, false};
    }

    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return {kReplacement, i, false};
        std::uint8_t b = byte(i);
        std::uint8_t min = i == 1 ? lo : 0x80;
        std::uint8_t max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {kReplacement, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_control(char32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

// Eight bytes at a time, then the rest: a long line is read whole for it.
bool is_ascii(std::string_view text) {
    std::uint64_t bits = 0;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, text.data() + at, 8);
        bits |= eight;
    }
    for (; at < text.size(); ++at) bits |= static_cast<unsigned char>(text[at]);
    return (bits & 0x8080808080808080) == 0;
}

bool utf8_valid(std::string_view bytes) {
    while (!bytes.empty()) {
        Decoded d = decode_front(bytes);
        if (!d.valid) return false;
        bytes.remove_prefix(d.len);
    }
    return true;
}

std::size_t utf8_length(std::string_view bytes) {
    std::size_t count = 0;
    while (!bytes.empty()) {
        bytes.remove_prefix(decode_front(bytes).len);
        ++count;
    }
    return count;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode_front(bytes);
        if (d.valid)
            out.append(bytes.substr(0, d.len));
        else
            out.append(kReplacementUtf8);
        bytes.remove_prefix(d.len);
    }
    return out;
}

std::optional<std::u32string> utf8_code_points(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        Decoded d = decode_front(bytes);
        if (!d.valid) return std::nullopt;
        out += d.cp;
        bytes.remove_prefix(d.len);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    assert(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// An ill-formed subsequence decodes as U+FFFD, which is no space, so its bytes stay with the
// text around them.
std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // just past the last character that is no space
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_front(text.substr(i));
        if (!is_unicode_space(d.cp)) {
            if (end == 0) begin = i;
            end = i + d.len;
        }
        i += d.len;
    }
    return end == 0 ? std::string_view() : text.substr(begin, end - begin);
}

std::vector<std::string_view> unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        // Command lines are split word by word in the classifier's hot path: ASCII, nearly every
        // byte, is told apart without decoding.
        if (byte < 0x80) {
            if ((byte >= 0x09 && byte <= 0x0D) || byte == 0x20) {
                if (in_word) words.push_back(text.substr(start, i - start));
                in_word = false;
            } else if (!in_word) {
                start = i;
                in_word = true;
            }
            ++i;
            continue;
        }
        const Decoded d = decode_front(text.substr(i));
        if (is_unicode_space(d.cp)) {
            if (in_word) words.push_back(text.substr(start, i - start));
            in_word = false;
        } else if (!in_word) {
            start = i;
            in_word = true;
        }
        i += d.len;
    }
    if (in_word) words.push_back(text.substr(start));
    return words;
}

std::string collapse_space(std::string_view text) {
    std::string out;
    bool gap = false;
    while (!text.empty()) {
        const Decoded d = decode_front(text);
        if (is_unicode_space(d.cp)) {
            gap = true;
        } else {
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            out.append(text.substr(0, d.len));
        }
        text.remove_prefix(d.len);
    }
    return out;
}

std::string clean_text(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t kept = 0;
    while (!text.empty() && kept < n) {
        Decoded d = decode_front(text);
        if (!is_control(d.cp)) {
            out.append(d.valid ? text.substr(0, d.len) : kReplacementUtf8);
            ++kept;
        }
        text.remove_prefix(d.len);
    }
    return out;
}

}  // namespace tavlin
