// The multi-call dispatcher: which command mode, if any, the process arguments name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlin::bridge {

// `args` are the process arguments as the system gave them, program path first, as bytes that
// need not be text. Answers the exit code of the command mode that ran, or none when the
// arguments name no command mode (the desktop application starts).
std::optional<int> run_helper_mode(const std::vector<std::string>& args);

}  // namespace tavlin::bridge
