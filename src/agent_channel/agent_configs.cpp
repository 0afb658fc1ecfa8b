#include "agent_channel/agent_configs.hpp"

#include "app/not_available.hpp"

namespace tavlin::agent_channel {

CommandResult<OrderedJson> agent_configs() {
    return std::unexpected(app::not_available_yet("agent_configs"));
}

CommandResult<OrderedJson> agent_config_switch(Json) {
    return std::unexpected(app::not_available_yet("agent_config_switch"));
}

}  // namespace tavlin::agent_channel
