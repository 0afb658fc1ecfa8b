// Whether a shell command line switches to another user by itself (sudo and its kin). A plain
// reading of the text, not a shell parser: the line is cut into simple commands at the shell's
// separators, the words that commonly stand before a command name are passed over, and the
// command name is compared with a fixed list of root programs.
#pragma once

#include <string_view>

namespace tavlin::ssh {

// True when any simple command of the line runs sudo, sudoedit, su, doas or pkexec. Never fails.
bool command_elevates(std::string_view command_line);

}  // namespace tavlin::ssh
