#include "terminal/terminal_sessions.hpp"

#include "app_base/not_available.hpp"

namespace tavlin::terminal {

CommandResult<OrderedJson> terminal_open(platform::App&, std::string, std::string, std::string, std::uint16_t,
                                         std::uint16_t, platform::EventChannel) {
    return std::unexpected(app_base::not_available_yet("terminal_open"));
}

CommandResult<OrderedJson> terminal_open_local(platform::App&, std::string, std::uint16_t, std::uint16_t,
                                               platform::EventChannel) {
    return std::unexpected(app_base::not_available_yet("terminal_open_local"));
}

CommandResult<OrderedJson> terminal_attach(platform::App&, std::string, platform::EventChannel) {
    return std::unexpected(app_base::not_available_yet("terminal_attach"));
}

CommandResult<OrderedJson> terminal_detach(platform::App&, std::string) {
    return std::unexpected(app_base::not_available_yet("terminal_detach"));
}

CommandResult<OrderedJson> terminal_write(platform::App&, std::string, std::string) {
    return std::unexpected(app_base::not_available_yet("terminal_write"));
}

CommandResult<OrderedJson> terminal_resize(platform::App&, std::string, std::uint16_t, std::uint16_t) {
    return std::unexpected(app_base::not_available_yet("terminal_resize"));
}

CommandResult<OrderedJson> terminal_end(platform::App&, std::string) {
    return std::unexpected(app_base::not_available_yet("terminal_end"));
}

CommandResult<OrderedJson> terminal_list(platform::App&) {
    return std::unexpected(app_base::not_available_yet("terminal_list"));
}

CommandResult<OrderedJson> terminal_status(platform::App&) {
    return std::unexpected(app_base::not_available_yet("terminal_status"));
}

CommandResult<OrderedJson> terminal_suggestion_run(platform::App&, std::string, std::string, std::string) {
    return std::unexpected(app_base::not_available_yet("terminal_suggestion_run"));
}

CommandResult<OrderedJson> terminal_palavine_local(platform::App&) {
    return std::unexpected(app_base::not_available_yet("terminal_palavine_local"));
}

CommandResult<OrderedJson> terminal_palavine_local_end(platform::App&) {
    return std::unexpected(app_base::not_available_yet("terminal_palavine_local_end"));
}

CommandResult<OrderedJson> terminal_palavine_local_set(platform::App&, std::string, bool) {
    return std::unexpected(app_base::not_available_yet("terminal_palavine_local_set"));
}

}  // namespace tavlin::terminal
