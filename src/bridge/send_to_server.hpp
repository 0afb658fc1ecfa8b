// Writing one vault secret into an env file on one of the person's servers, from the window.
#pragma once

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::bridge {

// Page command: `ask` holds `secret`, `server`, `path`, `var`, `field`, `owner`, `session`,
// `allow_agent_days` and `login_id`.
CommandResult<OrderedJson> secret_send_to_server(platform::App& app, Json ask);

}  // namespace tavlin::bridge
