#include "platform/gtk/start_env.hpp"

#include <glib.h>

#include "core/library_table.hpp"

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

namespace {

constexpr const char* driver_files = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr const char* driver_folders = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr int egl_extensions = 0x3055;  // EGL_EXTENSIONS

struct Egl {
    const char* (*eglQueryString)(void* display, int name) = nullptr;
};

}  // namespace

bool settle_egl_on_no_driver() {
    if (g_getenv(driver_files) || g_getenv(driver_folders)) return false;
    // Kept loaded: loaded anew, it would read its list of drivers anew.
    auto egl = load_library_table<Egl>("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL, [](Egl& api, auto need) {
        need(api.eglQueryString, "eglQueryString");
    });
    if (!egl) return false;
    const StartOnlyEnvironment::Value no_files[] = {{driver_files, ""}};
    const StartOnlyEnvironment no_driver(no_files);
    // The client extensions of every driver on the list: the first question, which reads it.
    egl->eglQueryString(nullptr, egl_extensions);
    return true;
}

}  // namespace tavlin::platform::gtk
