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

#include "platform/program_module.hpp"
#include "platform/shell.hpp"
#include "platform/speech/late_speech.hpp"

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

// WebKit links the flite speech synthesizer and its voices; the speech folder's libraries, opened
// first, keep the system's out of the application until the page speaks.
inline constexpr ProgramModule desktop_module{"desktop module", "tavlin-desktop.so", desktop_entry,
                                              speech::folder, speech::libraries};

// Where the module of the program at `program` (its real path) may lie, in the order searched.
std::vector<std::filesystem::path> desktop_module_paths(const std::filesystem::path& program);

// Loads the module of the running program (found from /proc/self/exe) and answers its table, or
// a text naming the file and what went wrong. A module once loaded stays for the process.
std::expected<const DesktopFace*, std::string> load_desktop_face();

}  // namespace tavlin::platform
