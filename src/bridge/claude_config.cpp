/*
 * Both commands fail at once with the not_available_yet error built from their own name;
 * claude_connect ignores its argument.
 */
#include "bridge/claude_config.hpp"

#include "not_available.hpp"

namespace tavlin::bridge {

CommandResult<OrderedJson> claude_apps() {
    return std::unexpected(not_available_yet("claude_apps"));
}

CommandResult<OrderedJson> claude_connect(std::string) {
    return std::unexpected(not_available_yet("claude_connect"));
}

}  // namespace tavlin::bridge
