// This computer's agent-tools sign-in as the Agents page shows it, and ending it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/session.hpp"
#include "platform/shell.hpp"

namespace tavlin::bridge {

// The application's shared agent session for the server origin saved in state.json; none when
// no allowed origin is saved (or no session could be made). One session per origin.
std::shared_ptr<credentials::AgentSession> application_session(platform::App& app);

// Page command: `signed_in`, `waiting`, `apart` and `shown`.
CommandResult<OrderedJson> agent_connection(platform::App& app);
// The same over a given session (none: no saved origin) and agent-tools switch.
OrderedJson agent_connection_of(const std::shared_ptr<credentials::AgentSession>& session, bool live);

// Page command: ends the agent-tools sign-in; `shown` is the sign-in the person saw (End it), or
// none (Disconnect). Answers an object with `newer_kept`.
CommandResult<OrderedJson> agent_disconnect(platform::App& app, std::optional<std::string> shown);
// The work of the command over a given session; a failure carries its code.
Result<bool> run_agent_disconnect(platform::App& app,
                                  const std::shared_ptr<credentials::AgentSession>& session,
                                  const std::optional<std::string>& shown);

}  // namespace tavlin::bridge
