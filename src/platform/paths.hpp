// Where the application keeps its files on this computer.
//
// Every folder is derived from the home directory alone. The XDG_* variables are deliberately
// not honoured: the desktop app, and the command modes that agent apps, editors and SSH sessions
// start with environments of their own, must all find the very same sealed stores, settings and
// port files. HOME is the one variable all of those launchers pass on alike; an XDG_DATA_HOME set
// in one of them but not in another would silently split the data in two.
#pragma once

#include <filesystem>
#include <optional>

#include "core/failure.hpp"

namespace tavlin::platform {

// HOME when it is set and not empty (it must then be an absolute path), else the home directory
// of the effective user's passwd entry.
Result<std::filesystem::path> home_dir();

// ~/.local/share/ai.tavlin.vault: the sealed stores, device files and settings.
Result<std::filesystem::path> data_dir();

// ~/.cache/ai.tavlin.vault: files that may be thrown away, such as opened copies.
Result<std::filesystem::path> cache_dir();

// ~/.local/state/ai.tavlin.vault: the diagnostic log.
Result<std::filesystem::path> log_dir();

// None of these create the folder; the caller does when it writes there.

// This program's path as /proc/self/exe gives it now: none when unreadable. The text ends
// " (deleted)" once the file was removed or replaced (an update, say).
std::optional<std::filesystem::path> running_program_link();

// This program's path for handing to another program (an askpass, a shim): none when unreadable
// or when the file behind it is gone.
std::optional<std::filesystem::path> own_program_path();

}  // namespace tavlin::platform
