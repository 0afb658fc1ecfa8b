// This computer's agent-tools sign-in as the Agents page shows it, and ending it.
#pragma once

#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::bridge {

// Page command: `signed_in`, `waiting`, `apart` and the rest of the sign-in's status.
CommandResult<OrderedJson> agent_connection(platform::App& app);

// Page command: ends the agent-tools sign-in; `shown` is the sign-in the person saw. Answers an
// object with `newer_kept`.
CommandResult<OrderedJson> agent_disconnect(platform::App& app, std::optional<std::string> shown);

}  // namespace tavlin::bridge
