/*
 * Joins names into fixed sentences as they come, quoting keys and states with backticked while the
 * command name stays bare.
 */
#include "app_base/argument_texts.hpp"

namespace tavlin::app_base {

std::string backticked(std::string_view text) {
    return "`" + std::string(text) + "`";
}

// Only the frame of the sentence is made here; the reason is appended unchanged.
std::string argument_failure_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid argument " + backticked(key) + " of command " + std::string(command) + ": " +
           std::string(reason);
}

// For command save and key id this gives: command save is missing the required key `id`.
std::string missing_argument_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " is missing the required key " + backticked(key);
}

std::string bytes_argument_reason(std::string_view key) {
    return "expected a value for the key " + backticked(key) + ", but the call carried bytes";
}

std::string missing_state_text(std::string_view command, std::string_view state) {
    return "state " + backticked(state) + " of command " + std::string(command) + " is not managed";
}

}  // namespace tavlin::app_base
