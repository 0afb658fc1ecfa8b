#include "agent_channel/connect.hpp"

#include "app/not_available.hpp"

namespace tavlin::agent_channel {

CommandResult<void> agent_connect_deliver(platform::App&, std::string, std::string) {
    return std::unexpected(app::not_available_yet("agent_connect_deliver"));
}

CommandResult<void> agent_redirect_deliver(platform::App&, std::string) {
    return std::unexpected(app::not_available_yet("agent_redirect_deliver"));
}

CommandResult<bool> agent_loopback_listening(std::string) {
    return std::unexpected(app::not_available_yet("agent_loopback_listening"));
}

CommandResult<void> agent_app_install(platform::App&, std::string) {
    return std::unexpected(app::not_available_yet("agent_app_install"));
}

}  // namespace tavlin::agent_channel
