// The open-files directory: decrypted copies written for the person to look at in the program of
// their choice. Each copy lies in a directory of its own (0700) under "open-files" in the cache
// folder, as a 0600 file under its cleaned name (shortened, extension kept, when it would not fit
// the system's name limit). Nothing deletes a single copy: all of them go together at start, at
// every lock, at exit and on request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "platform/shell.hpp"

namespace tavlin::local_vault {

inline constexpr std::string_view kOpenFilesDir = "open-files";

namespace open_files_texts {
inline constexpr std::string_view unlock_first = "Unlock your vault to open this file.";
}  // namespace open_files_texts

// Whether the vault's unlocked time has not ended, as the application reads its unlock window.
using UnlockedNow = std::function<bool()>;

// Succeeds while `unlocked` says the vault is unlocked; Text "Unlock your vault to open this
// file." otherwise, and also when there is no `unlocked` to ask.
CommandResult<void> require_unlocked(const UnlockedNow& unlocked);

// "open-files" in the cache folder; not created here.
CommandResult<std::filesystem::path> open_files_dir();

// Writes the bytes as a copy under the cleaned name in a new directory of its own inside
// `open_dir` (created 0700 with every missing parent); the copy's path. A name longer than 234
// bytes is cut at a character boundary, keeping its extension where it fits.
CommandResult<std::filesystem::path> write_decrypted_copy(const std::filesystem::path& open_dir,
                                                          std::string_view name, ByteView bytes);

// Writes a copy into the open-files directory and hands it to the system opener. The copy stays
// until clear_open_files, also when the opener fails.
CommandResult<void> open_decrypted_copy(const platform::App& app, std::string_view name, ByteView bytes);

// Deletes the open-files directory with everything in it. Never fails.
void clear_open_files();

// "vault-lock" listener: whatever the reason, the decrypted copies go.
void open_files_on_lock(platform::App& app, const std::string& payload_json);

// A byte count for messages: "0 bytes", "1 KB", "9.5 MB", "50 MB".
std::string size_text(std::uint64_t bytes);

}  // namespace tavlin::local_vault
