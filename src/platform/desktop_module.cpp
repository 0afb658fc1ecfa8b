#include "platform/desktop_module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/failure.hpp"
#include "platform/installer.hpp"

// The module's folder relative to the program's installed folder, from the install rules.
#ifndef TAVLIN_DESKTOP_MODULE_FROM_PROGRAM
#error "TAVLIN_DESKTOP_MODULE_FROM_PROGRAM names the module's installed folder relative to the program's"
#endif

namespace tavlin::platform {
namespace {

namespace k = texts::desktop_module;

std::string loader_error() {
    const char* error = dlerror();
    return error ? error : "no reason given";
}

}  // namespace

std::vector<std::filesystem::path> desktop_module_paths(const std::filesystem::path& program) {
    const auto folder = program.parent_path();
    return {folder / desktop_module_name,
            (folder / TAVLIN_DESKTOP_MODULE_FROM_PROGRAM / desktop_module_name).lexically_normal()};
}

std::expected<const DesktopFace*, std::string> load_desktop_face() {
    const auto program = running_executable();
    if (!program) return std::unexpected(fmt::format(fmt::runtime(k::no_program), failure_text(program.error())));
    const auto candidates = desktop_module_paths(*program);
    std::filesystem::path module;
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            module = candidate;
            break;
        }
    }
    if (module.empty()) {
        std::string looked;
        for (const auto& candidate : candidates) looked += (looked.empty() ? "" : ", ") + candidate.string();
        return std::unexpected(fmt::format(fmt::runtime(k::not_found), desktop_module_name, looked));
    }
    // Every symbol bound now, so a module that does not fit the program fails here, by name,
    // rather than at some later call. Never closed: GTK registers its types for the process.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(fmt::format(fmt::runtime(k::not_loaded), module.string(), loader_error()));
    const std::string entry_name(desktop_entry);
    auto entry = reinterpret_cast<DesktopEntry>(dlsym(handle, entry_name.c_str()));
    if (!entry) return std::unexpected(fmt::format(fmt::runtime(k::no_entry), module.string(), entry_name, loader_error()));
    const DesktopFace* face = entry();
    const char* version = face && face->version ? face->version : "unknown";
    if (!face || !face->make_shell || std::strcmp(version, TAVLIN_VERSION) != 0)
        return std::unexpected(fmt::format(fmt::runtime(k::other_version), module.string(), version, TAVLIN_VERSION));
    return face;
}

}  // namespace tavlin::platform
