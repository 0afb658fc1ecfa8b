#include "bridge/lend.hpp"

namespace tavlin::bridge {

void serve_door(platform::App) {}

}  // namespace tavlin::bridge
