// Copies of vault attachments kept on this computer, so they open again without a fetch: a
// CachedFile record in the device-only store and a device file sealed with the binding kind
// `cached`. The page fetches the attachment itself and hands its bytes here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "local_vault/open_files.hpp"
#include "local_vault/store.hpp"
#include "platform/shell.hpp"

namespace tavlin::local_vault {

namespace cache_texts {
inline constexpr std::string_view no_such_file = "No such file.";
inline constexpr std::string_view no_key_for_files = "no key to keep this device's files";
inline constexpr std::string_view no_copy = "No copy of this file on this device.";
}  // namespace cache_texts

// Page commands. Only local_cache_put creates the data key, on a computer that has none.
CommandResult<OrderedJson> local_cache_list();
CommandResult<OrderedJson> local_cache_put(std::string item_id, std::string attachment_id, std::string name,
                                           std::string content);
// Needs the vault unlocked (`unlocked`).
CommandResult<void> local_cache_open(platform::App& app, std::string item_id, std::string attachment_id,
                                     const UnlockedNow& unlocked);
// Drops the copies of `item_id` whose attachment is not in `keep`; the item's remaining copies.
CommandResult<OrderedJson> local_cache_evict(std::string item_id, std::vector<std::string> keep);
// Drops every copy, then clears the open-files directory (also when there was no copy).
CommandResult<void> local_cache_clear();

// {item_id, attachment_id, name, size, cached_at}: never the blob or the key.
OrderedJson cached_file_listing(const CachedFile& entry);

// Replaces in place the first entry of the same item and attachment and gives the replaced one,
// or appends the entry and gives none.
std::optional<CachedFile> put_cache_entry(std::vector<CachedFile>& cache, CachedFile entry);

// The listing of every entry of `item_id`, in list order.
OrderedJson item_cache_listing(const std::vector<CachedFile>& cache, std::string_view item_id);

}  // namespace tavlin::local_vault
