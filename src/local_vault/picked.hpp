// Files the person picked in the open panel or dropped on the window. The page never learns a path
// on this computer: each file's path is kept here under a random token, and the page gets the
// token, a cleaned name and the size. A later command names the file by its token, which serves
// once and for 600 seconds from the choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::local_vault {

inline constexpr std::uint64_t kPickedLifetimeSeconds = 600;
inline constexpr std::size_t kMaxFileNameChars = 255;
inline constexpr std::string_view kFilesDroppedEvent = "local-files-dropped";

namespace picked_texts {
inline constexpr std::string_view no_name = "That file has no name.";
inline constexpr std::string_view no_randomness = "no randomness";
}  // namespace picked_texts

struct PickedEntry {
    std::string path;  // as the system gave it: bytes, not necessarily text
    std::uint64_t expires_at = 0;
};

// Managed state: the picked files by token; starts with none. Locking the vault leaves it alone.
struct Picked {
    std::mutex mutex;
    std::unordered_map<std::string, PickedEntry> files;
};

// What the page gets for one file: {token, name, size}.
struct PickedFile {
    std::string token;
    std::string name;
    std::uint64_t size = 0;
    friend bool operator==(const PickedFile&, const PickedFile&) = default;
};
OrderedJson picked_file_json(const PickedFile& file);

// Keeps a path that names a regular file (links followed) under a fresh token expiring 600
// seconds after `now`; none when the path is no regular file, has no usable name, or no random
// token can be had. Sweeps out expired entries on the way.
std::optional<PickedFile> register_picked_file(Picked& picked, std::string_view path, std::uint64_t now);

// Removes every entry whose expiry is not later than `now`. The caller holds picked.mutex.
void sweep_picked(std::unordered_map<std::string, PickedEntry>& files, std::uint64_t now);

// Removes the token's entry whatever its state, so a token serves once, and gives its path unless
// the entry expired before `now` (a take in the very second of expiry still succeeds).
std::optional<std::string> take_picked(Picked& picked, std::string_view token, std::uint64_t now);

// The name shown for a file: the part after the last '/' or '\', without control characters
// (U+0000-U+001F, U+007F-U+009F) and surrounding white space, at most 255 characters, invalid
// UTF-8 replaced by U+FFFD. "That file has no name." for an empty result, "." or "..".
CommandResult<std::string> clean_file_name(std::string_view text);

// `count` random bytes as 2 * count lowercase hex digits; Text "no randomness" on failure.
CommandResult<std::string> random_hex(std::size_t count);

// Asks the person for one file (files only, one choice): its path, or none when nothing was
// chosen. A failure means the shell could not show the chooser.
using FileChooser = std::function<platform::ShellValue<std::optional<std::string>>()>;

// Page command: the picked file, or null when nothing was recorded. Fails only when the shell
// cannot show the chooser. The shell's file chooser asks the person.
CommandResult<OrderedJson> local_file_pick(platform::App& app);
// The same with the chooser and the Unix clock given. The clock is read once the person has
// chosen, so the token's 600 seconds start at the choice, however long the chooser stayed open.
CommandResult<OrderedJson> local_file_pick(Picked& picked, const FileChooser& choose,
                                           const std::function<std::uint64_t()>& now);

// The window's drop handler: registers each dropped path in order and, when at least one
// qualified, emits "local-files-dropped" with their PickedFiles. Nothing else changes.
void on_files_dropped(platform::App& app, const std::vector<std::string>& paths);

}  // namespace tavlin::local_vault
