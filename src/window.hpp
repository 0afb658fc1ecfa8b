// The page's command for bringing the main window forward.
#pragma once

#include <optional>
#include <string>

#include "core/failure.hpp"
#include "platform/shell.hpp"

namespace tavlin {

// Page command: shows and focuses the main window; `key` names the reason the page asks.
CommandResult<void> window_show(platform::App& app, std::optional<std::string> key);

}  // namespace tavlin
