// The application configuration the shell is built from: product, identifier and version, the
// main window, and which commands the window's page may call.
#pragma once

#include "core/failure.hpp"
#include "platform/shell.hpp"

namespace tavlin::app {

inline constexpr const char* product_name = "Tavlin Zuzid";

// Builds the configuration once, on the 8 MiB thread of start-up. Every command of the registry
// is granted to the window "main".
Result<platform::ShellConfig> build_app_configuration();

}  // namespace tavlin::app
