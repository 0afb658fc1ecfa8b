#include "platform/gtk/start_env.hpp"

#include <glib.h>

namespace tavlin::platform::gtk {

StartOnlyEnvironment::StartOnlyEnvironment(std::span<const Value> values) {
    for (const auto& [name, value] : values) {
        if (g_getenv(name) || !g_setenv(name, value, TRUE)) continue;
        set_.emplace_back(name);
    }
}

StartOnlyEnvironment::~StartOnlyEnvironment() {
    for (const auto& name : set_) g_unsetenv(name.c_str());
}

}  // namespace tavlin::platform::gtk
