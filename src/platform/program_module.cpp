#include "platform/program_module.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstring>
#include <system_error>

#include "core/failure.hpp"
#include "platform/installer.hpp"

// The modules' folder relative to the program's installed folder, from the install rules.
#ifndef TAVLIN_MODULE_DIR_FROM_PROGRAM
#error "TAVLIN_MODULE_DIR_FROM_PROGRAM names the modules' installed folder relative to the program's"
#endif

namespace tavlin::platform {
namespace {

namespace k = texts::program_module;

std::string loader_error() {
    const char* error = dlerror();
    return error ? error : "no reason given";
}

// The first of `candidates` that is a file (or a folder, for `folder`), or nothing.
std::filesystem::path first_existing(const std::vector<std::filesystem::path>& candidates, bool folder) {
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (folder ? std::filesystem::is_directory(candidate, error)
                   : std::filesystem::is_regular_file(candidate, error))
            return candidate;
    }
    return {};
}

// The libraries `module` opens before itself, from the first of its folders that exists; none at
// all when one of them does not open (the module then loads the system's).
std::vector<void*> open_first(const ProgramModule& module, const std::filesystem::path& program) {
    std::vector<void*> opened;
    if (module.opened_first.empty()) return opened;
    const auto folder = first_existing(program_module_paths(program, module.first_folder), true);
    if (folder.empty()) return opened;
    for (const auto name : module.opened_first) {
        void* handle = dlopen((folder / name).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            for (auto it = opened.rbegin(); it != opened.rend(); ++it) dlclose(*it);
            return {};
        }
        opened.push_back(handle);
    }
    return opened;
}

}  // namespace

std::vector<std::filesystem::path> program_module_paths(const std::filesystem::path& program,
                                                        std::string_view file) {
    const auto folder = program.parent_path();
    return {folder / file, (folder / TAVLIN_MODULE_DIR_FROM_PROGRAM / file).lexically_normal()};
}

std::expected<OpenedModule, std::string> open_program_module(const ProgramModule& module,
                                                             const std::filesystem::path& program) {
    const auto candidates = program_module_paths(program, module.file);
    std::filesystem::path file = first_existing(candidates, false);
    if (file.empty()) {
        std::string looked;
        for (const auto& candidate : candidates) looked += (looked.empty() ? "" : ", ") + candidate.string();
        return std::unexpected(fmt::format(fmt::runtime(k::not_found), module.what, module.file, looked));
    }
    // Every symbol bound now, so a module that does not fit the program fails here, by name,
    // rather than at some later call. Never closed.
    auto first = open_first(module, program);
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && !first.empty()) {
        // A library of the system (an update of it) wants what the libraries opened first lack:
        // the module loads as it would without them, with the system's own.
        for (auto it = first.rbegin(); it != first.rend(); ++it) dlclose(*it);
        handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle)
        return std::unexpected(
            fmt::format(fmt::runtime(k::not_loaded), module.what, file.string(), loader_error()));
    const std::string entry_name(module.entry);
    void* entry = dlsym(handle, entry_name.c_str());
    if (!entry)
        return std::unexpected(
            fmt::format(fmt::runtime(k::no_entry), module.what, file.string(), entry_name, loader_error()));
    return OpenedModule{std::move(file), entry};
}

std::expected<OpenedModule, std::string> open_program_module(const ProgramModule& module) {
    const auto program = running_executable();
    if (!program)
        return std::unexpected(fmt::format(fmt::runtime(k::no_program), failure_text(program.error())));
    return open_program_module(module, *program);
}

bool is_program_version(const char* version) {
    return version != nullptr && std::strcmp(version, TAVLIN_VERSION) == 0;
}

std::string module_refused(const ProgramModule& module, const OpenedModule& opened, const char* version) {
    return fmt::format(fmt::runtime(k::other_version), module.what, opened.file.string(),
                       version ? version : "unknown", TAVLIN_VERSION);
}

}  // namespace tavlin::platform
