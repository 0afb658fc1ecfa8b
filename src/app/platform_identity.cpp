/*
 * Gathers what the page is told about this build and computer. platform_target joins build
 * constants with a name and a desktop list; both come from system text that the helpers above it
 * filter first. Nothing is kept here between calls.
 */
#include "app/platform_identity.hpp"

#include <cstdlib>

#include "app/update.hpp"
#include "platform/computer_name.hpp"
#include "platform/glib_module.hpp"

namespace tavlin::app {

std::optional<std::string> clean_computer_name(std::string_view text) {
    // The character data is the GLib module's; without it no name is clean.
    const auto& face = platform::glib_face();
    if (!face) return std::nullopt;
    return (*face)->clean_computer_name(text, max_computer_name_chars);
}

std::string choose_computer_name(const std::optional<std::string>& given_name, std::string_view host_name) {
    if (given_name) {
        if (auto name = clean_computer_name(*given_name)) return std::move(*name);
    }
    // A host name may carry its domain; the label before the first dot names the computer.
    if (auto name = clean_computer_name(host_name.substr(0, host_name.find('.')))) return std::move(*name);
    // Reached for a host name such as ".lan", whose first label is empty, and whenever the GLib
    // module is not loaded, since both attempts need it.
    return std::string(fallback_computer_name);
}

std::vector<std::string> desktop_names(std::string_view current_desktop) {
    constexpr std::size_t most = 8;
    std::vector<std::string> names;
    // The cap counts kept names, so rejected words do not use it up.
    while (names.size() < most && !current_desktop.empty()) {
        const auto colon = current_desktop.find(':');
        std::string_view word = current_desktop.substr(0, colon);
        // npos + 1 wraps to 0, so without this case the last word would be read again.
        current_desktop =
            colon == std::string_view::npos ? std::string_view{} : current_desktop.substr(colon + 1);
        std::string name;
        // One bad character drops the whole word: "a b:KDE" gives only "kde".
        bool plain = !word.empty();
        for (const char c : word) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') plain = false;
            name += letter && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (plain) names.push_back(std::move(name));
    }
    return names;
}

CommandResult<OrderedJson> platform_target() {
    OrderedJson answer;
    answer["target"] = update_target;
    answer["name"] = choose_computer_name(platform::pretty_hostname(), platform::host_name());
    answer["version"] = TAVLIN_VERSION;
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // getenv gives null for an unset variable, which a string_view must not be built from.
    answer["desktop"] = desktop_names(desktop == nullptr ? std::string_view{} : std::string_view(desktop));
    return answer;
}

}  // namespace tavlin::app
