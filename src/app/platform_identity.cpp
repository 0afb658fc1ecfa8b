#include "app/platform_identity.hpp"

#include <glib.h>

#include <algorithm>
#include <vector>

#include "platform/computer_name.hpp"
#include "app/update.hpp"

namespace tavlin::app {
namespace {

bool is_control(gunichar c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::optional<std::string> clean_computer_name(std::string_view text) {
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
    if (chars <= max_computer_name_chars) return name;
    const gchar* cut = g_utf8_offset_to_pointer(name.data(), static_cast<glong>(max_computer_name_chars - 1));
    name.resize(static_cast<std::size_t>(cut - name.data()));
    return name + "\u2026";
}

std::string choose_computer_name(const std::optional<std::string>& given_name, std::string_view host_name) {
    if (given_name) {
        if (auto name = clean_computer_name(*given_name)) return std::move(*name);
    }
    // A host name may carry its domain; the label before the first dot names the computer.
    if (auto name = clean_computer_name(host_name.substr(0, host_name.find('.')))) return std::move(*name);
    return std::string(fallback_computer_name);
}

CommandResult<OrderedJson> platform_target() {
    OrderedJson answer;
    answer["target"] = update_target;
    answer["name"] = choose_computer_name(platform::pretty_hostname(), platform::host_name());
    answer["version"] = TAVLIN_VERSION;
    return answer;
}

}  // namespace tavlin::app
