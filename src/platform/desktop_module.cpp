/*
 * Opens the desktop module, calls its entry for the face, and passes that on only if it can make a
 * shell and its version is accepted.
 */
#include "platform/desktop_module.hpp"

namespace tavlin::platform {

std::vector<std::filesystem::path> desktop_module_paths(const std::filesystem::path& program) {
    return program_module_paths(program, desktop_module.file);
}

std::expected<const DesktopFace*, std::string> load_desktop_face() {
    // Never closed: GTK registers its types for the process.
    const auto opened = open_program_module(desktop_module);
    if (!opened) return std::unexpected(opened.error());
    const DesktopFace* face = reinterpret_cast<DesktopEntry>(opened->entry)();
    const char* version = face ? face->version : nullptr;
    // The null test comes first, so face->make_shell is not read through a null pointer.
    if (!face || !face->make_shell || !is_program_version(version))
        return std::unexpected(module_refused(desktop_module, *opened, version));
    return face;
}

}  // namespace tavlin::platform
