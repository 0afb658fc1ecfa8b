#include "terminal/ssh_terminal.hpp"

#include <cstdio>

#include "app/not_available.hpp"

namespace tavlin::terminal {

// Nothing can turn the setting on yet (ssh_terminal_set is not built), so it is off.
Remembered load_remembered_servers() {
    return {};
}

void start_server_sockets(platform::App&, const std::vector<Server>& servers) {
    for (const auto& server : servers)
        std::fprintf(stderr, "tavlin: the ssh socket for %s could not start: not available yet\n",
                     server.item_id.c_str());
}

CommandResult<OrderedJson> ssh_host_trust(platform::App&, std::string, std::string, std::string,
                                          std::optional<std::string>, std::optional<bool>) {
    return std::unexpected(app::not_available_yet("ssh_host_trust"));
}

CommandResult<OrderedJson> ssh_host_trust_cancel(platform::App&) {
    return std::unexpected(app::not_available_yet("ssh_host_trust_cancel"));
}

CommandResult<OrderedJson> ssh_servers(platform::App&, std::string) {
    return std::unexpected(app::not_available_yet("ssh_servers"));
}

CommandResult<void> ssh_terminal_session(platform::App&, std::optional<std::string>, std::uint64_t) {
    return std::unexpected(app::not_available_yet("ssh_terminal_session"));
}

CommandResult<OrderedJson> ssh_terminal_set(platform::App&, bool, std::string) {
    return std::unexpected(app::not_available_yet("ssh_terminal_set"));
}

CommandResult<OrderedJson> ssh_terminal_status(platform::App&) {
    return std::unexpected(app::not_available_yet("ssh_terminal_status"));
}

}  // namespace tavlin::terminal
