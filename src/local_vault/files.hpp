// Files attached to device-only items, each sealed in a device file of its own, and the commands
// that take a file's content out or open it for viewing through a decrypted copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "local_vault/device_file.hpp"
#include "local_vault/open_files.hpp"
#include "local_vault/picked.hpp"
#include "local_vault/store.hpp"
#include "platform/shell.hpp"

namespace tavlin::local_vault {

// The base64 length of 50 MiB: a longer text is refused before it is decoded.
inline constexpr std::size_t kMaxContentChars = 69'905'068;

namespace file_texts {
inline constexpr std::string_view choose_again = "Choose the file again.";
inline constexpr std::string_view no_such_file = "No such file.";
inline constexpr std::string_view not_read = "That file could not be read.";
inline constexpr std::string_view not_a_folder = "Choose a file, not a folder.";
inline constexpr std::string_view at_most_50_mb = "A file is at most 50 MB.";
inline constexpr std::string_view at_most = "A file is at most ";  // then size_text of the cap and "."
inline constexpr std::string_view larger_than_taken =
    " is larger than File Manager takes (";  // after the name
inline constexpr std::string_view too_many_files = "An item holds at most 20 files.";
}  // namespace file_texts

// Page commands.
CommandResult<OrderedJson> local_file_add(platform::App& app, std::string item_id, std::string token,
                                          Picked& picked);
// `content` (the file in base64) is decoded once, straight into the device file's buffer, and wiped.
CommandResult<OrderedJson> local_file_add_bytes(platform::App& app, std::string item_id, std::string name,
                                                std::string content);
CommandResult<OrderedJson> local_file_remove(platform::App& app, std::string item_id, std::string file_id);
// The three commands that show a file's content need the vault unlocked (`unlocked`).
CommandResult<void> local_file_open(platform::App& app, std::string item_id, std::string file_id,
                                    const UnlockedNow& unlocked);
// {name, size, content}: the file's bytes in base64, when they fit in the smaller of `max_bytes`
// and 50 MiB; answered as JSON text written once.
CommandResult<JsonText> local_file_export(std::string item_id, std::string file_id, std::uint64_t max_bytes,
                                          const UnlockedNow& unlocked);
CommandResult<JsonText> local_file_take(platform::App& app, std::string token, std::uint64_t max_bytes,
                                        Picked& picked);
CommandResult<void> local_open_bytes(platform::App& app, std::string name, std::string content,
                                     const UnlockedNow& unlocked);
CommandResult<void> local_files_close(platform::App& app);

// Appends the file to the item (at most 20 files, at most 512 KiB of stored JSON) with
// `updated_at` set to `now`, in the store in memory; the item's listing. Nothing is saved.
CommandResult<OrderedJson> add_file_to_item(Store& store, std::string_view item_id, LocalFile file,
                                            std::uint64_t now);

// The bytes of a file the person chose: a regular file (links followed) of at most `cap` bytes,
// read once. Refusals: "That file could not be read.", "Choose a file, not a folder.", and
// `too_large` for a file over the cap.
CommandResult<Bytes> read_chosen_file(std::string_view path, std::uint64_t cap, std::string_view too_large);

// The bytes of a base64 content argument, decoded once, straight into the buffer of the device file
// they may become: "A file is at most 50 MB." for a text past the base64 length of 50 MiB (told by
// its length alone, before decoding) and for more than 50 MiB of bytes, "That file could not be
// read." for a text that is not standard base64. The text is the file's content too: it is wiped
// once it has been read.
CommandResult<DeviceFileBytes> decode_content(std::string& content);

}  // namespace tavlin::local_vault
