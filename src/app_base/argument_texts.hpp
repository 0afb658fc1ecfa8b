// The texts of a command argument that cannot be read. The command registry answers them for the
// arguments it reads itself; a command that reads a record's members on its own answers the same
// words for them.
#pragma once

#include <string>
#include <string_view>

namespace tavlin::app_base {

// A name between backticks, as the texts below quote keys and states.
std::string backticked(std::string_view text);

// The failure of an argument that cannot be read: the key and the command, ": ", and the reason.
std::string argument_failure_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_argument_reason(std::string_view command, std::string_view key);
std::string bytes_argument_reason(std::string_view key);
// The failure of a state that is not managed (start-up manages all of them, so a built
// application never answers this).
std::string missing_state_text(std::string_view command, std::string_view state);

}  // namespace tavlin::app_base
