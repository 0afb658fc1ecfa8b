#include "bridge/connection.hpp"

#include "app/not_available.hpp"

namespace tavlin::bridge {

CommandResult<OrderedJson> agent_connection(platform::App&) {
    return std::unexpected(app::not_available_yet("agent_connection"));
}

CommandResult<OrderedJson> agent_disconnect(platform::App&, std::optional<std::string>) {
    return std::unexpected(app::not_available_yet("agent_disconnect"));
}

}  // namespace tavlin::bridge
