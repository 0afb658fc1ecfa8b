/*
 * Answers both agent-config commands with a not-available failure built from the command's name;
 * the switch ignores its argument.
 */
#include "bridge/agent_configs.hpp"

#include "not_available.hpp"

namespace tavlin::bridge {

CommandResult<OrderedJson> agent_configs() {
    return std::unexpected(not_available_yet("agent_configs"));
}

CommandResult<OrderedJson> agent_config_switch(Json) {
    return std::unexpected(not_available_yet("agent_config_switch"));
}

}  // namespace tavlin::bridge
