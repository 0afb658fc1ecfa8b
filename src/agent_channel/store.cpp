#include "agent_channel/store.hpp"

#include <utility>

#include "agent_channel/texts.hpp"
#include "app_base/state.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json_fields.hpp"
#include "local_vault/envelope.hpp"

namespace tavlin::agent_channel {
namespace {

namespace fs = std::filesystem;
using local_vault::kAgentAccessVault;

// Far beyond what the bounds let the store grow to; it only keeps a damaged file from being read
// without end.
constexpr std::uint64_t kMaxStoreFileBytes = std::uint64_t{1} << 30;

// ---- the records, each member named once ---------------------------------------------------------

// Every member is written, null for none. A member with a default may be missing when read, but
// never null.

constexpr auto pairing_fields = record_fields<Pairing>(
    "pairing", field("id", &Pairing::id), field("client_id", &Pairing::client_id),
    field("name", &Pairing::name), field("secret", &Pairing::secret),
    field("created_at", &Pairing::created_at), field("last_used_at", &Pairing::last_used_at));

constexpr auto grant_item_fields = record_fields<GrantItem>(
    "grant item", field("item_id", &GrantItem::item_id), field("title", &GrantItem::title),
    field("item_type", &GrantItem::item_type), field("permissions", &GrantItem::permissions),
    field("channels", &GrantItem::channels), field("hosts", &GrantItem::hosts));

constexpr auto networks_fields = record_fields<Networks>(
    "networks", field("mode", &Networks::mode), field("cidrs", &Networks::cidrs, Presence::defaulted),
    field("local", &Networks::local, Presence::defaulted));

constexpr auto conditions_fields = record_fields<Conditions>(
    "conditions", field("networks", &Conditions::networks, record_codec<networks_fields>),
    field("countries", &Conditions::countries, Presence::defaulted), field("devices", &Conditions::devices),
    field("approve_every_use", &Conditions::approve_every_use));

// `last_used_at` is written as null for every grant never used, so it reads as an optional
// member: a default member would refuse the store's own file after its first save.
constexpr auto grant_fields = record_fields<LocalGrant>(
    "grant", field("id", &LocalGrant::id), field("request_id", &LocalGrant::request_id),
    field("client_id", &LocalGrant::client_id), field("agent", &LocalGrant::agent),
    field("created_at", &LocalGrant::created_at), field("expires_at", &LocalGrant::expires_at),
    field("items", &LocalGrant::items, records_codec<grant_item_fields>),
    field("conditions", &LocalGrant::conditions, record_codec<conditions_fields>),
    field("phone", &LocalGrant::phone), field("legacy", &LocalGrant::legacy, Presence::defaulted),
    field("last_used_at", &LocalGrant::last_used_at));

constexpr auto activity_fields = record_fields<Activity>(
    "activity entry", field("at", &Activity::at), field("outcome", &Activity::outcome),
    field("agent", &Activity::agent), field("client_id", &Activity::client_id),
    field("grant_id", &Activity::grant_id), field("item_id", &Activity::item_id),
    field("title", &Activity::title), field("operation", &Activity::operation),
    field("host", &Activity::host), field("reason", &Activity::reason));

constexpr auto store_fields = record_fields<AgentStore>(
    "store", field("grants", &AgentStore::grants, records_codec<grant_fields>, Presence::defaulted),
    field("pairings", &AgentStore::pairings, records_codec<pairing_fields>, Presence::defaulted),
    field("activity", &AgentStore::activity, records_codec<activity_fields>, Presence::defaulted),
    field("migrated", &AgentStore::migrated, Presence::defaulted));

CommandError refused(std::string_view text) {
    return text_error(text);
}

// Giving up drops the entry and answers true; the caller holds lock_agent_access().
bool record_under_lock(platform::KeyStore& keys, const fs::path& dir, Activity entry) {
    auto loaded = load_agent_store(keys, dir, true);
    if (!loaded || !loaded->key) return true;
    push_activity_capped(loaded->store, std::move(entry));
    return !save_agent_store(dir, loaded->key->view(), loaded->store).has_value();
}

}  // namespace

// ---- JSON ---------------------------------------------------------------------------------------

OrderedJson pairing_json(const Pairing& p) {
    return write_record(pairing_fields, p);
}

OrderedJson local_grant_json(const LocalGrant& g) {
    return write_record(grant_fields, g);
}

OrderedJson activity_json(const Activity& a) {
    return write_record(activity_fields, a);
}

OrderedJson agent_store_object(const AgentStore& store) {
    return write_record(store_fields, store);
}

Result<std::string> agent_store_json(const AgentStore& store) {
    return write_json(agent_store_object(store));
}

Result<AgentStore> parse_agent_store(std::string_view text) {
    // The strict reader refuses a member given twice in any object, and anything but white space
    // around the value.
    const Json value = TRY(parse_json<Json>(text));
    return read_record(store_fields, value);
}

// ---- the sealed file ----------------------------------------------------------------------------

std::mutex& agent_access_lock() {
    static std::mutex lock;
    return lock;
}

CommandResult<local_vault::StoreLock> lock_agent_access(const fs::path& dir) {
    return local_vault::lock_store(agent_access_lock(), dir / kAgentAccessLockName);
}

CommandResult<LoadedAgentStore> load_agent_store(platform::KeyStore& keys, const fs::path& dir, bool create) {
    const std::optional<Bytes> file =
        TRY(local_vault::read_if_present(dir / kAgentAccessVault.name, kMaxStoreFileBytes));
    const bool absent = !file;

    // The device-only store holds the data key. Its locks are held around that load only, inside
    // the agent access locks, never the other way round. A new key may be made only for a caller
    // that asked, and only while this store has never been saved.
    auto device = [&]() -> CommandResult<local_vault::LoadedStore> {
        const local_vault::StoreLock lock = TRY(local_vault::lock_vault_files(dir));
        return local_vault::load_device_store(keys, dir, create && absent);
    }();
    if (!device) return std::unexpected(std::move(device.error()));

    if (absent) return LoadedAgentStore{AgentStore{}, std::move(device->store), std::move(device->key)};
    if (!device->key) return std::unexpected(refused(texts::store_key_missing));
    const auto plain = local_vault::open_envelope(device->key->view(), kAgentAccessVault.context, *file);
    if (!plain) return std::unexpected(refused(texts::store_not_opened));
    auto store = parse_agent_store(text_view(plain->view()));
    if (!store) return std::unexpected(refused(texts::store_not_opened));
    return LoadedAgentStore{std::move(*store), std::move(device->store), std::move(device->key)};
}

CommandResult<void> save_agent_store(const fs::path& dir, ByteView key, const AgentStore& store) {
    auto text = agent_store_json(store);
    if (!text) return std::unexpected(text_error(text.error().message));
    // The text holds the pairing secrets: nothing of it is left behind once sealed.
    auto sealed = local_vault::seal_envelope(key, kAgentAccessVault.context, byte_view(*text));
    wipe(*text);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return write_sealed_file(dir, kAgentAccessVault, *sealed);
}

CommandResult<void> OpenedAgentStore::save() const {
    // Commands check for the key before they change anything; this only keeps a slip from
    // sealing under no key.
    if (!loaded.key) return std::unexpected(refused(texts::no_items_yet));
    return save_agent_store(dir, loaded.key->view(), loaded.store);
}

CommandResult<OpenedAgentStore> open_agent_store(platform::KeyStore& keys, bool create) {
    fs::path dir = TRY(app_base::app_dir());
    local_vault::StoreLock lock = TRY(lock_agent_access(dir));
    LoadedAgentStore loaded = TRY(load_agent_store(keys, dir, create));
    return OpenedAgentStore{std::move(lock), std::move(dir), std::move(loaded)};
}

void push_activity_capped(AgentStore& store, Activity entry) {
    store.activity.insert(store.activity.begin(), std::move(entry));
    if (store.activity.size() > kMaxActivity) store.activity.resize(kMaxActivity);
}

bool record_agent_use(platform::KeyStore& keys, const fs::path& dir, Activity entry) {
    const auto lock = lock_agent_access(dir);
    if (!lock) return true;
    return record_under_lock(keys, dir, std::move(entry));
}

bool record_agent_use(Activity entry) {
    const auto dir = app_base::app_dir();
    if (!dir) return true;
    return record_agent_use(*platform::make_default_key_store(), *dir, std::move(entry));
}

CommandResult<std::string> new_agent_id(std::string_view prefix) {
    auto bytes = random_bytes(16);
    if (!bytes) return std::unexpected(text_error(local_vault::envelope_texts::no_randomness));
    return std::string(prefix) + hex_encode(*bytes);
}

}  // namespace tavlin::agent_channel
