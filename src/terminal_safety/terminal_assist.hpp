// The terminal assistant and commands run in a terminal tab on an AI's behalf.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::terminal_safety {

// `request` holds `mode`, `model`, `question` and `window` (`seq`, `text`, `hidden`).
CommandResult<OrderedJson> terminal_assist_ask(platform::App& app, std::string session, Json request);
CommandResult<OrderedJson> terminal_assist_models(platform::App& app, std::string session);
// The session's redacted window: `seq`, `text`, `hidden`.
CommandResult<OrderedJson> terminal_assist_window(platform::App& app, std::string session_id);
// `env` is a list of {`var`, `item`}: a variable and the vault item whose value it holds.
CommandResult<OrderedJson> terminal_ai_run(platform::App& app, std::string session, std::string session_id,
                                           std::string command, std::optional<std::string> approval_id,
                                           std::optional<std::vector<Json>> env,
                                           std::optional<bool> confirmed);
// `tap` is "every_time" or "off".
CommandResult<OrderedJson> terminal_ai_runs_tap(platform::App& app, std::string session, std::string tap,
                                                std::optional<std::string> approval_id);

}  // namespace tavlin::terminal_safety
