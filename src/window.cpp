/*
 * Refuses the window_show command, using neither argument, with a failure naming it.
 */
#include "window.hpp"

#include "not_available.hpp"

namespace tavlin {

CommandResult<void> window_show(platform::App&, std::optional<std::string>) {
    return std::unexpected(not_available_yet("window_show"));
}

}  // namespace tavlin
