#include "platform/glib_module.hpp"

// Defined by the module's code: in the module itself, and in the programs that link that code in
// (the test programs); in the others this reference stays null and the module is loaded instead.
extern "C" const tavlin::platform::GlibFace* tavlin_glib_face() __attribute__((weak));

namespace tavlin::platform {
namespace {

bool complete(const GlibFace& face) {
    return face.key_read && face.key_store && face.key_remove && face.key_prepare && face.make_screen_lock &&
           face.owner_check_available && face.owner_check_verify && face.unicode_lower &&
           face.clean_computer_name;
}

std::expected<const GlibFace*, std::string> load_glib_face() {
    if (tavlin_glib_face != nullptr) return tavlin_glib_face();
    const auto opened = open_program_module(glib_module);
    if (!opened) return std::unexpected(opened.error());
    const GlibFace* face = reinterpret_cast<GlibEntry>(opened->entry)();
    const char* version = face ? face->version : nullptr;
    if (!face || !complete(*face) || !is_program_version(version))
        return std::unexpected(module_refused(glib_module, *opened, version));
    return face;
}

}  // namespace

const std::expected<const GlibFace*, std::string>& glib_face() {
    // Never destroyed: a worker may still ask during exit.
    static const auto* loaded = new std::expected<const GlibFace*, std::string>(load_glib_face());
    return *loaded;
}

}  // namespace tavlin::platform
