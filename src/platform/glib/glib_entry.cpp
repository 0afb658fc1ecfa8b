// The GLib module's one entry: the program loads the module the first time it needs it and asks
// it here for what it does (see platform/glib_module.hpp).
#include "platform/glib/glib_parts.hpp"
#include "platform/glib_module.hpp"

extern "C" __attribute__((visibility("default"))) const tavlin::platform::GlibFace* tavlin_glib_face() {
    namespace glib = tavlin::platform::glib;
    static const tavlin::platform::GlibFace face{
        .version = TAVLIN_VERSION,
        .key_read = glib::key_read,
        .key_store = glib::key_store,
        .key_remove = glib::key_remove,
        .key_prepare = glib::key_prepare,
        .make_screen_lock = glib::make_screen_lock,
        .owner_check_available = glib::owner_check_available,
        .owner_check_verify = glib::owner_check_verify,
        .unicode_lower = glib::unicode_lower,
        .clean_computer_name = glib::clean_computer_name,
    };
    return &face;
}
