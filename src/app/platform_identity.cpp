#include "app/platform_identity.hpp"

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
