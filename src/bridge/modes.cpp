#include "bridge/modes.hpp"

namespace tavlin::bridge {

// No command mode is built yet, so every argument list starts the desktop application.
std::optional<int> run_helper_mode(const std::vector<std::string>&) {
    return std::nullopt;
}

}  // namespace tavlin::bridge
