// The application's side of the door socket "agent-bridge.sock", through which bridge processes
// ask the running application.
#pragma once

#include "platform/shell.hpp"

namespace tavlin::bridge {

// Managed state of the lending side; starts empty.
struct Lent {};

// Serves the door socket for the life of the process. Returns at once while the door is not
// built, so nothing listens.
void serve_door(platform::App app);

}  // namespace tavlin::bridge
