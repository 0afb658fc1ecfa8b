// The share history kept on this computer: a copy of the server's record of what happened to the
// person's shared items (shared, accepted, used, ended, ...). The page fetches the history page by
// page and hands each page over to be merged; the copy lets the window list it without asking the
// server again and lets the next fetch resume where the last one stopped.
//
// It lives in one sealed file, "share-history.vault", in the application data directory. Every
// command loads it afresh under share_history_lock() and the lock file "share-history.lock" beside
// it (so another process on the same home folder cannot interleave), changes it in memory and
// saves it; nothing is kept between commands. The data key is read under lock_vault_files(),
// which is only ever taken inside the share history's locks, never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/key_store.hpp"

namespace tavlin::local_vault {

namespace history_texts {
inline constexpr std::string_view key_missing =
    "this computer's key for its share history is missing, so it cannot be opened";
inline constexpr std::string_view not_opened = "this computer's share history could not be opened";
inline constexpr std::string_view no_key = "no key to keep this computer's share history";
inline constexpr std::string_view no_person = "No person to keep this share history for.";
inline constexpr std::string_view unknown_scope =
    "The share history named a scope this computer does not read.";
inline constexpr std::string_view not_their_scope = "That scope is not one of this person's.";
inline constexpr std::string_view page_too_large =
    "The share history's page is larger than this computer reads.";
}  // namespace history_texts

// Bounds of a page and of the store.
inline constexpr std::size_t kHistoryMaxScopes = 500;
inline constexpr std::size_t kHistoryMaxPageEvents = 1000;
inline constexpr std::size_t kHistoryMaxPageTombstones = 10000;
inline constexpr std::size_t kHistoryMaxEvents = 50000;
inline constexpr std::size_t kHistoryMaxTokenBytes = 2048;
inline constexpr std::size_t kHistoryMaxIdBytes = 200;
inline constexpr std::size_t kHistoryListDefaultLimit = 200;
inline constexpr std::size_t kHistoryListMaxLimit = 500;

// Where the next fetch of one scope resumes: the server's opaque position tokens, stored and
// handed back, never read.
struct HistoryCursor {
    std::optional<std::string> after;
    std::optional<std::string> tombstones_after;
    friend bool operator==(const HistoryCursor&, const HistoryCursor&) = default;
};

struct HistoryStore {
    std::optional<std::string> owner_user_id;
    std::map<std::string, HistoryCursor> cursors;  // by scope, in byte order
    // Normally event records (make_history_event), kept in event order. Values read back from the
    // file are not checked again.
    std::vector<Json> events;
};

struct LoadedHistory {
    HistoryStore store;
    std::optional<SecretBytes> key;  // the data key, so a save needs no second key-store read
};

// The lock file in the data directory that goes with share_history_lock().
inline constexpr std::string_view kShareHistoryLockName = "share-history.lock";

// Held by every share-history command from before its load until its answer is built, together
// with the lock file (lock_store).
std::mutex& share_history_lock();

// Reads share-history.vault in `data_dir`. A missing file is an empty store. With `create_key`,
// a data key is made when there is none, no history file and no device-only store; with a
// device-only store but no key, the load fails instead (a new key would hide the lost one).
CommandResult<LoadedHistory> load_share_history(platform::KeyStore& keys,
                                                const std::filesystem::path& data_dir, bool create_key);
// Seals the store under the data key and replaces share-history.vault atomically.
CommandResult<void> save_share_history(const std::filesystem::path& data_dir, ByteView key,
                                       const HistoryStore& store);
// The store's compact JSON: owner, cursors (only the tokens that are set), events.
Result<std::string> history_store_json(const HistoryStore& store);

// "personal", or "org:" and 1 to 196 ASCII letters, digits, '.', '_' or '-'.
bool is_history_scope(std::string_view text);

// The event record rebuilt from an incoming event of the page of `scope`, or none when it is not
// accepted (not an object; no `id` of 1 to 200 bytes; no known `event`; no `at` of 1 to 64
// bytes; another `scope`). Only the known members, in their accepted forms, are kept.
std::optional<Json> make_history_event(const Json& incoming, std::string_view scope);

// The event order: by `at`, then by `id`, as byte strings; a missing or non-text member counts
// as the empty text.
bool history_event_before(const Json& a, const Json& b);

// The commands over a given key store and data directory, without the share history's locks.
CommandResult<OrderedJson> share_history_state(platform::KeyStore& keys,
                                               const std::filesystem::path& data_dir);
CommandResult<OrderedJson> share_history_apply(platform::KeyStore& keys,
                                               const std::filesystem::path& data_dir,
                                               std::string_view owner_user_id,
                                               const std::vector<std::string>& scopes, std::string_view scope,
                                               const Json& page);
CommandResult<OrderedJson> share_history_list(platform::KeyStore& keys, const std::filesystem::path& data_dir,
                                              std::string_view owner_user_id, const Json& query);
CommandResult<void> share_history_clear(platform::KeyStore& keys, const std::filesystem::path& data_dir);

// Page commands: the above under the share history's locks in the application data directory.
// Merges one page of events from the server; answers `added`, `updated`, `removed`, `skipped`,
// `reset`, `total` and `changed`.
CommandResult<OrderedJson> share_history_apply(std::string owner_user_id, std::vector<std::string> scopes,
                                               std::string scope, Json page);
CommandResult<void> share_history_clear();
// Answers `events` (newest first), `total` and `more`.
CommandResult<OrderedJson> share_history_list(std::string owner_user_id, Json query);
// Answers `owner_user_id`, `cursors` and `count`.
CommandResult<OrderedJson> share_history_state();

}  // namespace tavlin::local_vault
