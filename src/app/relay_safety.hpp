// The relay's assistant window, suggestions and AI runs, joined to the terminal's safety layer.
#pragma once

#include <memory>

#include "terminal/relay_safety_calls.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::app {

// The window's own code over the shared table: the redacted assistant window, run_suggestion, and
// run_ai_command with the relay's origin ("panel_web") and no variables.
terminal::RelaySafetyCalls relay_safety_calls(std::shared_ptr<terminal::SessionTable> table);

}  // namespace tavlin::app
