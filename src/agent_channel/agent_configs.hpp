// The MCP configuration files of agent applications and the vault's entry in them.
#pragma once

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::agent_channel {

// Page commands: the agent configurations found (`label`, `path`, `project`, ...), and switching
// one agent's "tavlin-vault" entry; `ask` holds `agent`, `project` and `name`.
CommandResult<OrderedJson> agent_configs();
CommandResult<OrderedJson> agent_config_switch(Json ask);

}  // namespace tavlin::agent_channel
