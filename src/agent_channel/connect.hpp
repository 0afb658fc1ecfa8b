// Agent applications connecting to the vault: delivering a connect's result or an authorize
// redirect to the agent's loopback address, and installing the vault's MCP entry.
#pragma once

#include <string>

#include "core/failure.hpp"
#include "platform/shell.hpp"

namespace tavlin::agent_channel {

CommandResult<void> agent_connect_deliver(platform::App& app, std::string id, std::string redirect_to);
CommandResult<void> agent_redirect_deliver(platform::App& app, std::string redirect_to);
// Whether a TCP connection to the loopback `host_port` could be made.
CommandResult<bool> agent_loopback_listening(std::string host_port);
CommandResult<void> agent_app_install(platform::App& app, std::string href);

}  // namespace tavlin::agent_channel
