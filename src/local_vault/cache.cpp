/*
 * Keeps the store's list of cached attachments in step with the sealed files they name. Each
 * change saves the list before deleting files it no longer names, so a failed save leaves the
 * earlier records with their files. Opening a copy goes the other way: the record gives the blob,
 * key and binding to unseal it, and the plaintext is handed to an opener once the store is
 * released.
 */
#include "local_vault/cache.hpp"

#include <algorithm>
#include <utility>

#include "core/files.hpp"
#include "local_vault/device_file.hpp"
#include "local_vault/files.hpp"
#include "local_vault/open_files.hpp"
#include "local_vault/picked.hpp"

namespace tavlin::local_vault {
namespace {

namespace texts = cache_texts;

// The two identifiers are joined by zero bytes in the device file's associated data, so neither
// may be empty or hold one.
bool usable_id(std::string_view id) {
    // With a zero byte allowed, the pairs "a\0b" + "c" and "a" + "b\0c" would join to the same
    // bytes, and one copy's data could pass for the other's.
    return !id.empty() && id.find('\0') == std::string_view::npos;
}

bool same_copy(const CachedFile& entry, std::string_view item_id, std::string_view attachment_id) {
    return entry.item_id == item_id && entry.attachment_id == attachment_id;
}

// Must name the same kind and ids that local_cache_put sealed with; the binding is authenticated,
// so a file under another entry's ids doesn't open.
DeviceFileBinding cached_binding(const CachedFile& entry) {
    return DeviceFileBinding{DeviceFileKind::cached, entry.item_id, entry.attachment_id};
}

}  // namespace

OrderedJson cached_file_listing(const CachedFile& entry) {
    OrderedJson o = OrderedJson::object();
    o["item_id"] = entry.item_id;
    o["attachment_id"] = entry.attachment_id;
    o["name"] = entry.name;
    o["size"] = entry.size;
    o["cached_at"] = entry.cached_at;
    return o;
}

// The replaced entry goes back to the caller because it holds the only name of the old blob, which
// has to be deleted after the save.
std::optional<CachedFile> put_cache_entry(std::vector<CachedFile>& cache, CachedFile entry) {
    const auto it = std::ranges::find_if(
        cache, [&](const CachedFile& c) { return same_copy(c, entry.item_id, entry.attachment_id); });
    if (it == cache.end()) {
        cache.push_back(std::move(entry));
        return std::nullopt;
    }
    return std::exchange(*it, std::move(entry));
}

OrderedJson item_cache_listing(const std::vector<CachedFile>& cache, std::string_view item_id) {
    OrderedJson list = OrderedJson::array();
    for (const CachedFile& entry : cache)
        if (entry.item_id == item_id) list.push_back(cached_file_listing(entry));
    return list;
}

CommandResult<OrderedJson> local_cache_list() {
    const OpenedStore opened = TRY(open_device_store(false));
    OrderedJson list = OrderedJson::array();
    for (const CachedFile& entry : opened.store.cache) list.push_back(cached_file_listing(entry));
    return list;
}

CommandResult<OrderedJson> local_cache_put(std::string item_id, std::string attachment_id, std::string name,
                                           std::string content) {
    if (!usable_id(item_id) || !usable_id(attachment_id))
        return std::unexpected(text_error(texts::no_such_file));
    DeviceFileBytes file = TRY(decode_content(content));
    std::string clean = TRY(clean_file_name(name));

    // True lets the store create its data key; the other commands here pass false.
    OpenedStore opened = TRY(open_device_store(true));
    if (!opened.key) return std::unexpected(text_error(texts::no_key_for_files));
    // Read before the bytes are moved into the sealing call.
    const std::uint64_t size = file.plaintext_size();
    const SealedDeviceFile sealed = TRY(seal_device_file(
        opened.dir, DeviceFileBinding{DeviceFileKind::cached, item_id, attachment_id}, std::move(file)));
    CachedFile entry{
        std::move(item_id), std::move(attachment_id), std::move(clean), size, sealed.blob, sealed.key,
        unix_now()};
    // Built while the entry is still whole, as the next line moves it away.
    OrderedJson listing = cached_file_listing(entry);
    const auto replaced = put_cache_entry(opened.store.cache, std::move(entry));
    // Nothing saved names the new file, so it is removed again; a replaced entry's file is left
    // alone, since the stored list still points to it.
    if (auto saved = opened.save(); !saved) {
        remove_device_file(opened.dir, sealed.blob);
        return std::unexpected(std::move(saved.error()));
    }
    if (replaced) remove_device_file(opened.dir, replaced->blob);
    return listing;
}

CommandResult<void> local_cache_open(platform::App& app, std::string item_id, std::string attachment_id,
                                     const UnlockedNow& unlocked) {
    TRY(require_unlocked(unlocked));
    std::string name;
    // The lambda bounds the life of the opened store. Name and plaintext are taken out of it,
    // because the entry found is gone once it returns.
    const SecretBytes plain = TRY([&]() -> CommandResult<SecretBytes> {
        OpenedStore opened = TRY(open_device_store(false));
        const auto& cache = opened.store.cache;
        const auto it = std::ranges::find_if(
            cache, [&](const CachedFile& c) { return same_copy(c, item_id, attachment_id); });
        if (it == cache.end()) return std::unexpected(text_error(texts::no_copy));
        name = it->name;
        return open_device_file(opened.dir, it->blob, it->key.view(), cached_binding(*it));
    }());
    // The store's lock is released before the copy is written and the opener starts.
    return open_decrypted_copy(app, name, plain.view());
}

// With copies a, b and c of an item and `keep` holding b and x, a and c are dropped, b is listed
// and x is ignored. An empty `keep` drops all of the item's copies.
CommandResult<OrderedJson> local_cache_evict(std::string item_id, std::vector<std::string> keep) {
    OpenedStore opened = TRY(open_device_store(false));
    auto& cache = opened.store.cache;
    const auto goes = [&](const CachedFile& entry) {
        return entry.item_id == item_id && std::ranges::find(keep, entry.attachment_id) == keep.end();
    };
    // Blob names are gathered first, since erasing the entries loses them and the files may only
    // go after the save.
    std::vector<std::string> going;
    for (const CachedFile& entry : cache)
        if (goes(entry)) going.push_back(entry.blob);
    // Nothing to drop: nothing is written.
    if (going.empty()) return item_cache_listing(cache, item_id);
    if (!opened.key) return std::unexpected(text_error(texts::no_such_file));
    std::erase_if(cache, goes);
    // A failed save returns here, before any file is deleted.
    TRY(opened.save());
    for (const std::string& blob : going) remove_device_file(opened.dir, blob);
    return item_cache_listing(cache, item_id);
}

CommandResult<void> local_cache_clear() {
    {
        // The block ends the opened store's life before the open-files directory is cleared.
        OpenedStore opened = TRY(open_device_store(false));
        if (!opened.store.cache.empty()) {
            if (!opened.key) return std::unexpected(text_error(texts::no_such_file));
            // Empties the list to be saved while keeping the old entries, whose blobs are still
            // needed for the deletion.
            const std::vector<CachedFile> former = std::exchange(opened.store.cache, {});
            TRY(opened.save());
            for (const CachedFile& entry : former) remove_device_file(opened.dir, entry.blob);
        }
    }
    clear_open_files();
    return {};
}

}  // namespace tavlin::local_vault
