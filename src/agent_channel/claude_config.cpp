#include "agent_channel/claude_config.hpp"

#include "app/not_available.hpp"

namespace tavlin::agent_channel {

CommandResult<OrderedJson> claude_apps() {
    return std::unexpected(app::not_available_yet("claude_apps"));
}

CommandResult<OrderedJson> claude_connect(std::string) {
    return std::unexpected(app::not_available_yet("claude_connect"));
}

}  // namespace tavlin::agent_channel
