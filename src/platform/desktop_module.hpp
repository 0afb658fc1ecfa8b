// The desktop face (the GTK window with its WebKit view, the tray, the clipboard and the file
// chooser) is built as a module of its own that the program loads only when the application
// starts. The command modes, which agents and ssh start many times a minute, then never load the
// toolkit's libraries, whose symbols alone take the loader tens of milliseconds to bind.
//
// The module has one entry, `tavlin_desktop_face`, answering the table below; everything else it
// needs of the program it finds among the program's own exported symbols.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace tavlin::platform {

struct DesktopFace {
    // The program version the module was built for; the program refuses a module of another.
    const char* version = nullptr;
    // The shell a person sees, for the process's arguments (the program first). Made on the
    // thread that is to run it.
    std::shared_ptr<Shell> (*make_shell)(std::vector<std::string> args) = nullptr;
};

using DesktopEntry = const DesktopFace* (*)();
inline constexpr std::string_view desktop_entry = "tavlin_desktop_face";

// The module's file name.
inline constexpr std::string_view desktop_module_name = "tavlin-desktop.so";

namespace texts::desktop_module {
inline constexpr std::string_view not_found = "the desktop module {} was not found (looked for {})";
inline constexpr std::string_view not_loaded = "the desktop module {} could not be loaded: {}";
inline constexpr std::string_view no_entry = "the desktop module {} has no entry {}: {}";
inline constexpr std::string_view other_version =
    "the desktop module {} is of version {}, the program of version {}";
inline constexpr std::string_view no_program = "the running program's path could not be read: {}";
}  // namespace texts::desktop_module

// Where the module of the program at `program` (its real path) may lie, in the order searched:
// beside it (a build folder), then in the library folder an installation puts it in. Both follow
// from the program's own place only, so no setting or current folder can make it load another.
std::vector<std::filesystem::path> desktop_module_paths(const std::filesystem::path& program);

// Loads the module of the running program (found from /proc/self/exe) and answers its table, or
// a text naming the file and what went wrong. A module once loaded stays for the process.
std::expected<const DesktopFace*, std::string> load_desktop_face();

}  // namespace tavlin::platform
