// Modules of the program: libraries of our own that the program loads only when code that needs
// them first runs, so that the command modes, which agents and ssh start many times a minute,
// never make the loader bind the libraries those modules link.
//
// Each module has one entry, a function answering a table of what it offers; the table begins
// with the program version the module was built for, and a module of another version is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::platform {

struct ProgramModule {
    // What the module is, for messages: "desktop module".
    std::string_view what;
    // Its file name: "tavlin-desktop.so".
    std::string_view file;
    // The name of its entry function.
    std::string_view entry;
    // Libraries the module's own libraries link, to be loaded in their stead: the files of this
    // folder among the modules (by name: "speech"), opened before the module so that the loader
    // finds their names already loaded. Where the module does not load with them (a library of
    // the system needs something of its own that they lack), it is loaded without them.
    std::string_view first_folder = {};
    std::span<const std::string_view> opened_first = {};
};

namespace texts::program_module {
inline constexpr std::string_view not_found = "the {} {} was not found (looked for {})";
inline constexpr std::string_view not_loaded = "the {} {} could not be loaded: {}";
inline constexpr std::string_view no_entry = "the {} {} has no entry {}: {}";
inline constexpr std::string_view other_version = "the {} {} is of version {}, the program of version {}";
inline constexpr std::string_view no_program = "the running program's path could not be read: {}";
}  // namespace texts::program_module

// Where the module file `file` of the program at `program` (its real path) may lie, in the order
// searched: beside it (a build folder), then in the library folder an installation puts it in.
// Both follow from the program's own place only, so no setting or current folder can make it
// load another.
std::vector<std::filesystem::path> program_module_paths(const std::filesystem::path& program,
                                                        std::string_view file);

// An opened module: its file and the address of its entry.
struct OpenedModule {
    std::filesystem::path file;
    void* entry = nullptr;
};

// Opens the module of the program at `program`, binding every symbol of it now, and finds its
// entry; or a text naming the file and what went wrong. A module once opened stays for the
// process (libraries it links register types for the whole process).
std::expected<OpenedModule, std::string> open_program_module(const ProgramModule& module,
                                                             const std::filesystem::path& program);

// As above, for the running program (found from /proc/self/exe).
std::expected<OpenedModule, std::string> open_program_module(const ProgramModule& module);

// Whether a module's table says it was built for this program's version (false for none).
bool is_program_version(const char* version);

// The refusal of the opened module whose table gave `version` (null when it gave none) or lacks
// an entry of its table.
std::string module_refused(const ProgramModule& module, const OpenedModule& opened, const char* version);

}  // namespace tavlin::platform
