// Connecting the desktop and command-line chat applications to the vault's MCP server.
#pragma once

#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::agent_channel {

// Page commands: the applications whose configuration files were found, and writing the vault's
// entry into one of them (`kind` "desktop" or the command-line application).
CommandResult<OrderedJson> claude_apps();
CommandResult<OrderedJson> claude_connect(std::string kind);

}  // namespace tavlin::agent_channel
