// Where the application keeps its files on this computer.
//
// Every folder is derived from the home directory alone. The XDG_* variables are deliberately
// not honoured: the desktop app, and the command modes that agent apps, editors and SSH sessions
// start with environments of their own, must all find the very same sealed stores, settings and
// port files. HOME is the one variable all of those launchers pass on alike; an XDG_DATA_HOME set
// in one of them but not in another would silently split the data in two.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/failure.hpp"
#include "core/sys.hpp"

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

// None of these create the folder; the caller does when it writes there, with make_private_folder.

// Makes `folder` with its missing parents, each new one 0700 (what the base directory rules ask
// of a folder made for a user's data), and narrows `folder` itself to 0700 when it is this user's
// and open to others. Older versions made these folders 0755: another user could then list them
// and lock the files in them.
sys::IoResult<void> make_private_folder(const std::filesystem::path& folder);

// The longest path a Unix socket address holds (sun_path without its closing NUL).
inline constexpr std::size_t max_socket_path = 107;

// Where the socket `name` of the data folder `data_dir` lies: in that folder when the whole path
// fits a Unix socket address. A home deep enough to pass that puts it in the user's runtime
// folder (XDG_RUNTIME_DIR when it is set, else /run/user/<uid>), which must be a folder of this
// user's closed to others, under a name made from the data folder: every process of the same
// home, with or without XDG_RUNTIME_DIR on a desktop where it names /run/user/<uid>, finds the
// same socket there. A failure says why neither place would do.
Result<std::filesystem::path> socket_path_for(const std::filesystem::path& data_dir, std::string_view name);

// This program's path as /proc/self/exe gives it now: none when unreadable. The text ends
// " (deleted)" once the file was removed or replaced (an update, say).
std::optional<std::filesystem::path> running_program_link();

// This program's path for handing to another program (an askpass, a shim): none when unreadable
// or when the file behind it is gone.
std::optional<std::filesystem::path> own_program_path();

}  // namespace tavlin::platform
