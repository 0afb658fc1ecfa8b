// What this computer knows about local agent access, in the sealed file "agent-access.vault": the
// credential bridges paired with the agent channel, the grants the person gave agents over this
// computer's own items, and the history of what agents did or were refused.
//
// Every change is one load-change-save under lock_agent_access(): find the data directory, take
// the locks, load (which opens the device-only store under lock_vault_files() to reach the data
// key, and releases that lock at once), change the store, save with the key of the load, release.
// The agent access locks are always taken before the sealed files' locks, never inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "local_vault/envelope.hpp"
#include "local_vault/store.hpp"
#include "platform/key_store.hpp"

namespace tavlin::agent_channel {

// Bounds every writer keeps.
inline constexpr std::size_t kMaxActivity = 500;
inline constexpr std::size_t kMaxPairings = 20;
inline constexpr std::size_t kMaxGrants = 200;

// ---- records -----------------------------------------------------------------------------------

struct Pairing {
    std::string id{};         // "pr-" and 32 lowercase hex digits
    std::string client_id{};  // as the bridge gave it
    std::string name{};       // as the bridge gave it
    std::string secret{};     // 64 lowercase hex digits: the HMAC key of the bridge's requests
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> last_used_at{};
    friend bool operator==(const Pairing&, const Pairing&) = default;
};

struct GrantItem {
    std::string item_id{};
    std::string title{};
    std::string item_type{};
    std::vector<std::string> permissions{};
    std::vector<std::string> channels{};
    std::vector<std::string> hosts{};  // host texts (net.hpp)
    friend bool operator==(const GrantItem&, const GrantItem&) = default;
};

struct Networks {
    std::string mode{};                // "any", "this" or "chosen"
    std::vector<std::string> cidrs{};  // with "chosen"
    std::vector<std::string> local{};  // with "this": the networks this computer was on
    friend bool operator==(const Networks&, const Networks&) = default;
};

struct Conditions {
    Networks networks{};
    std::vector<std::string> countries{};
    std::string devices{};  // "this_computer" or "any"
    bool approve_every_use = false;
    friend bool operator==(const Conditions&, const Conditions&) = default;
};

struct LocalGrant {
    std::string id{};  // "lg-" and 32 lowercase hex digits
    std::string request_id{};
    std::string client_id{};
    std::string agent{};
    std::uint64_t created_at = 0;
    std::optional<std::uint64_t> expires_at{};  // none: until the person stops it
    std::vector<GrantItem> items{};
    Conditions conditions{};
    std::string phone{};  // "number" or "yes_no"
    bool legacy = false;
    std::optional<std::uint64_t> last_used_at{};
    friend bool operator==(const LocalGrant&, const LocalGrant&) = default;
};

struct Activity {
    std::uint64_t at = 0;
    std::string outcome{};
    std::string agent{};
    std::optional<std::string> client_id{};
    std::optional<std::string> grant_id{};
    std::optional<std::string> item_id{};
    std::optional<std::string> title{};
    std::optional<std::string> operation{};
    std::optional<std::string> host{};
    std::optional<std::string> reason{};
    friend bool operator==(const Activity&, const Activity&) = default;
};

struct AgentStore {
    std::vector<LocalGrant> grants{};
    std::vector<Pairing> pairings{};   // newest first
    std::vector<Activity> activity{};  // newest first
    bool migrated = false;
    friend bool operator==(const AgentStore&, const AgentStore&) = default;
};

// ---- JSON --------------------------------------------------------------------------------------

// Each record as the store writes it: every member, in declaration order, null for none.
OrderedJson pairing_json(const Pairing& pairing);
OrderedJson local_grant_json(const LocalGrant& grant);
OrderedJson activity_json(const Activity& entry);
OrderedJson agent_store_object(const AgentStore& store);

// The compact text of the store. An empty store is the 58 bytes
// {"grants":[],"pairings":[],"activity":[],"migrated":false}.
Result<std::string> agent_store_json(const AgentStore& store);

// Reads the store's text strictly: a member twice anywhere, a value of the wrong kind, a time that
// is not a whole number from 0 to 2^64-1, a missing required member or a null where a member has
// a default refuses the whole text. Unknown members are dropped at every level; a member that is
// optional may be null or absent.
Result<AgentStore> parse_agent_store(std::string_view text);

// ---- the sealed file ---------------------------------------------------------------------------

struct LoadedAgentStore {
    AgentStore store;
    local_vault::Store device;       // this computer's own items, opened to reach the key
    std::optional<SecretBytes> key;  // none only while agent-access.vault does not exist
};

// The lock file beside agent-access.vault that keeps a second application on the same home folder
// (another session of the same person) out while this one changes the store.
inline constexpr std::string_view kAgentAccessLockName = "agent-access.lock";

// The process-wide lock of agent-access.vault, held from before a load until after its save.
std::mutex& agent_access_lock();

// agent_access_lock() and then the exclusive lock on "agent-access.lock" in `dir`, held together
// for as long as the result lives; both are taken before the load and released after the save.
// A lock file that cannot be used fails and leaves neither taken.
CommandResult<local_vault::StoreLock> lock_agent_access(const std::filesystem::path& dir);

// Reads agent-access.vault in `dir`; the caller holds lock_agent_access(). The device-only store
// is opened under lock_vault_files() to reach the data key, and that lock released at once. An
// absent file is an empty store; `create` lets the device-only store make a missing data key, and
// only while agent-access.vault is absent. A file without a key, one that does not open and one
// that does not parse are refused with their sentences; other read failures pass through.
CommandResult<LoadedAgentStore> load_agent_store(platform::KeyStore& keys, const std::filesystem::path& dir,
                                                 bool create);

// Seals the store under the 32-byte key and replaces agent-access.vault; the earlier file stays
// whole on a failure.
CommandResult<void> save_agent_store(const std::filesystem::path& dir, ByteView key, const AgentStore& store);

// The store as a command changes it: the lock held for as long as this lives, the data directory
// and the load. save() seals under the load's key (the caller has checked there is one).
struct OpenedAgentStore {
    local_vault::StoreLock lock;
    std::filesystem::path dir;
    LoadedAgentStore loaded;

    CommandResult<void> save() const;
};

// Finds the application data directory, takes lock_agent_access() there and loads. On a failure
// the locks are released before this returns.
CommandResult<OpenedAgentStore> open_agent_store(platform::KeyStore& keys, bool create);

// Puts the entry first and keeps the first 500.
void push_activity_capped(AgentStore& store, Activity entry);

// Adds one entry on its own (lock, load with create, add, save). True when the entry was NOT
// recorded; the caller treats that as its own failure. Nothing is logged.
bool record_agent_use(platform::KeyStore& keys, const std::filesystem::path& dir, Activity entry);
// The same in the application data directory over the system's key store.
bool record_agent_use(Activity entry);

// A new id: the prefix and 32 lowercase hex digits of 16 bytes from the system's random source.
CommandResult<std::string> new_agent_id(std::string_view prefix);

}  // namespace tavlin::agent_channel
