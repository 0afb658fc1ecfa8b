// Text work that needs Unicode's character data, which the program takes from GLib's tables.
#include <glib.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "platform/glib/glib_parts.hpp"

namespace tavlin::platform::glib {
namespace {

void append_utf8(std::string& out, gunichar c) {
    gchar bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

// ---- lower case --------------------------------------------------------------------------------

bool is_cased(gunichar c) {
    return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c);
}

// Marks, format characters, modifiers and the in-word punctuation that casing looks through.
bool is_case_ignorable(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_FORMAT:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_MODIFIER_SYMBOL:
            return true;
        default:
            break;
    }
    static constexpr gunichar in_word[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x5F4,  0x2018, 0x2019,
                                           0x2024, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
    return std::ranges::find(in_word, c) != std::end(in_word);
}

// Capital sigma ends a word when a cased letter comes before it and none after it (looking
// through case-ignorable characters both ways).
bool is_final_sigma(std::u32string_view text, std::size_t at) {
    bool cased_before = false;
    for (std::size_t i = at; i-- > 0;) {
        if (is_case_ignorable(text[i])) continue;
        cased_before = is_cased(text[i]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (is_case_ignorable(text[i])) continue;
        return !is_cased(text[i]);
    }
    return true;
}

// ---- names ---------------------------------------------------------------------------------------

bool is_control(gunichar c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// The same text in every process whatever its locale (a Turkish locale would otherwise turn "I"
// into a dotless i in one process and not in another).
std::string unicode_lower(std::u32string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == 0x130) {  // capital I with dot above: i and a combining dot
            append_utf8(out, 0x69);
            append_utf8(out, 0x307);
        } else if (c == 0x3A3) {
            append_utf8(out, is_final_sigma(text, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, g_unichar_tolower(c));
        }
    }
    return out;
}

std::optional<std::string> clean_computer_name(std::string_view text, std::size_t max_chars) {
    // A zero byte is always the control character U+0000, which counts as a blank anyway; turning
    // it into one first lets the walk below end at the string's terminating zero. Ill-formed bytes
    // become U+FFFD, so the walk sees characters only.
    std::string bytes(text);
    std::replace(bytes.begin(), bytes.end(), '\0', ' ');
    gchar* valid = g_utf8_make_valid(bytes.c_str(), static_cast<gssize>(bytes.size()));
    std::vector<std::string> words;
    std::string word;
    for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        // Once control characters count as blanks, GLib's spaces are exactly Unicode's
        // White_Space characters.
        if (is_control(c) || g_unichar_isspace(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    g_free(valid);
    if (words.empty()) return std::nullopt;

    std::string name;
    std::size_t chars = 0;
    for (const auto& w : words) {
        if (!name.empty()) {
            name += ' ';
            ++chars;
        }
        name += w;
        chars += static_cast<std::size_t>(g_utf8_strlen(w.data(), static_cast<gssize>(w.size())));
    }
    if (chars <= max_chars) return name;
    const gchar* cut = g_utf8_offset_to_pointer(name.data(), static_cast<glong>(max_chars - 1));
    name.resize(static_cast<std::size_t>(cut - name.data()));
    return name + "\u2026";
}

}  // namespace tavlin::platform::glib
