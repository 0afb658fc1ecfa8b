// The device-only store: items the person keeps on this computer only, the records of their
// attached files and the records of cached vault attachments, all in one sealed file,
// "device-only.vault", in the application data directory. The bytes of the files themselves live
// in device files (device_file.hpp), named by the records here.
//
// Every load-change-save runs under vault_files_lock() and, for other processes on the same home
// folder, the lock file beside the store (lock_vault_files): resolve the directory, take the
// locks, load, change a copy, save, delete the device files the change left unnamed, release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/text.hpp"  // the text rules of items and picked files: trim_space, collapse_space
#include "local_vault/envelope.hpp"
#include "platform/key_store.hpp"

namespace tavlin::local_vault {

inline constexpr std::string_view kDeviceFilesDir = "device-only-files";

// Limits of the store.
inline constexpr std::size_t kMaxItems = 2000;
inline constexpr std::size_t kMaxItemJsonBytes = 524'288;
inline constexpr std::size_t kMaxFilesPerItem = 20;
inline constexpr std::uint64_t kMaxFileBytes = 52'428'800;
inline constexpr std::size_t kMaxTitleChars = 200;

namespace store_texts {
inline constexpr std::string_view no_key_for_items = "no key to keep this device's items";
inline constexpr std::string_view key_missing =
    "this device's key for its own items is missing, so they cannot be opened";
inline constexpr std::string_view not_opened = "this device's own items could not be opened";
inline constexpr std::string_view no_such_item = "No such item.";
inline constexpr std::string_view file_not_opened = "this device's file could not be opened";
}  // namespace store_texts

// The records hold secrets (an item's secrets, the keys of device files) in types that wipe them
// when they are dropped, so a store, or a copy of an item, leaves none behind in freed memory.
struct LocalFile {
    std::string id{};
    std::string name{};
    std::uint64_t size = 0;
    std::string blob{};  // the device file's name: 32 lowercase hex digits
    SecretText key{};    // the device file's own key, standard base64
    std::uint64_t added_at = 0;
    friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

struct LocalItem {
    std::string id{};
    std::string item_type{};
    std::string title{};
    Json fields = Json::object();  // sorted by name, as they are written
    SecretJson secrets = SecretJson::object();
    std::vector<LocalFile> files{};
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
};

struct CachedFile {
    std::string item_id{};
    std::string attachment_id{};
    std::string name{};
    std::uint64_t size = 0;
    std::string blob{};
    SecretText key{};
    std::uint64_t cached_at = 0;
    friend bool operator==(const CachedFile&, const CachedFile&) = default;
};

struct Store {
    std::vector<LocalItem> items{};  // in creation order
    std::vector<CachedFile> cache{};
};

// ---- JSON text --------------------------------------------------------------------------------

// The store's plain text: compact, records in member order, "cache" only when it has entries,
// the members of `fields` and `secrets` (and of every object in them) in ascending byte order.
// An empty store is {"items":[]}. Fails only for text that is not UTF-8.
Result<std::string> device_store_json(const Store& store);

// The stored text of one item, exactly as it stands inside device_store_json; its length is what the
// 512 KiB limit is measured on.
CommandResult<std::string> stored_item_json(const LocalItem& item);

// Reads a store's plain text. Records come as objects (any member order, unknown members skipped,
// a known member twice refused) or as arrays of their members in order; inside `fields` and
// `secrets` a repeated name keeps its last value.
Result<Store> parse_device_store(std::string_view text);

// The deepest nesting of containers a stored value in `fields` or `secrets` may have: the reader
// must take back whatever the writer wrote, so nothing deeper is ever saved.
inline constexpr std::size_t kMaxValueDepth = 500;
// J is Json or SecretJson, here and in object_member and holds_value.
template <class J>
std::size_t json_depth(const J& value);

// A member that may be left out (then it is the empty object) but, when given, must be an object:
// `fields` and `secrets` of a stored item or of an item the page saves.
template <class J>
Result<J> object_member(const J& record, std::string_view key);

// An argument of a page command that the command reads itself (a record whose members must be of
// their own kinds), refused in the words the registry uses for an argument it cannot read.
CommandError unreadable_argument(std::string_view command, std::string_view argument, const Failure& why);

// ---- what the page sees ------------------------------------------------------------------------

// True for true, false, numbers, and texts, lists and objects that are not empty.
template <class J>
bool holds_value(const J& value);

// {id, name, size, added_at}: never the blob or the key.
OrderedJson file_listing(const LocalFile& file);
// {id, item_type, title, fields, secret_fields_set, files, created_at, updated_at}.
OrderedJson item_listing(const LocalItem& item);
// The whole item, secrets in full: {id, item_type, title, fields, secrets, files, created_at,
// updated_at}.
OrderedJson opened_item(const LocalItem& item);

// ---- lookups ------------------------------------------------------------------------------------

// The first item whose id is byte for byte `id`; Text "No such item." otherwise.
CommandResult<LocalItem*> find_local_item(std::vector<LocalItem>& items, std::string_view id);

// True for exactly 32 characters of 0-9 and a-f.
bool is_blob_name(std::string_view blob);
// The device file of `blob` in "device-only-files" of the data directory; Text "this device's
// file could not be opened" for any other name. Touches nothing on disk.
CommandResult<std::filesystem::path> device_file_path(const std::filesystem::path& data_dir,
                                                      std::string_view blob);
// Deletes the device file of `blob`; a refused name, a missing file and every failure are ignored.
void remove_device_file(const std::filesystem::path& data_dir, std::string_view blob);

// ---- loading and saving -------------------------------------------------------------------------

struct LoadedStore {
    Store store;
    std::optional<SecretBytes> key;  // the data key, or none when this computer has none
};

// Reads device-only.vault in `data_dir`. A missing file is an empty store. With `create`, a
// computer with neither the file nor a data key gets a new key (the file is written by the first
// save). A file without a key is never given a new one. The caller holds lock_vault_files().
CommandResult<LoadedStore> load_device_store(platform::KeyStore& keys, const std::filesystem::path& data_dir,
                                             bool create);

// Seals the store under the data key and replaces device-only.vault. The caller holds
// lock_vault_files() and passes the key load_device_store gave.
CommandResult<void> save_device_store(const std::filesystem::path& data_dir, ByteView key,
                                      const Store& store);

// The store as a command works on it: lock_vault_files() held for as long as this lives, the
// application data directory, and what load_device_store answered.
struct OpenedStore {
    StoreLock lock;
    std::filesystem::path dir;
    Store store;
    std::optional<SecretBytes> key;

    CommandResult<void> save() const;
};

// Resolves the application data directory, takes lock_vault_files() there and loads the store.
// On a failure the locks are released before this returns.
CommandResult<OpenedStore> open_device_store(platform::KeyStore& keys, bool create);
// The same over the system's key store: what the page commands use.
CommandResult<OpenedStore> open_device_store(bool create);

// The start-up sweep. First the temporary files that writers killed half-way left in the data
// folder and in "device-only-files" (clear_leftover_temporaries), whatever the store holds. Then
// (clear_unnamed_device_files), under lock_vault_files(), every file of "device-only-files" whose
// name is a blob that no item file and no cache entry names; none of those when the store cannot
// be loaded or this computer has no data key. Only the second step reads the keyring, so only it
// may wait on the keyring's dialog; its first form uses the system's key store.
void clear_stale_device_files(platform::KeyStore& keys);
void clear_leftover_temporaries();
void clear_unnamed_device_files();
void clear_unnamed_device_files(platform::KeyStore& keys);

// The blob of every item file and every cache entry.
std::vector<std::string> kept_blobs(const Store& store);

// ---- reading a sealed file ----------------------------------------------------------------------

// A sealed file of ours read with read_regular_file (a final link refused), or none when it does
// not exist. Something that is no regular file in its place fails with the sentence of
// file_failure_text, naming the file and what stands there; every other failure is the error of
// the read.
CommandResult<std::optional<Bytes>> read_if_present(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace tavlin::local_vault
