#include "agent_channel/store.hpp"

#include <utility>

#include "agent_channel/texts.hpp"
#include "app_base/state.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "local_vault/envelope.hpp"

namespace tavlin::agent_channel {
namespace {

namespace fs = std::filesystem;
using local_vault::kAgentAccessVault;

// Far beyond what the bounds let the store grow to; it only keeps a damaged file from being read
// without end.
constexpr std::uint64_t kMaxStoreFileBytes = std::uint64_t{1} << 30;

// ---- writing ----------------------------------------------------------------------------------

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson texts_json(const std::vector<std::string>& texts) {
    OrderedJson out = OrderedJson::array();
    for (const std::string& text : texts) out.push_back(text);
    return out;
}

template <class T, class F>
OrderedJson list_json(const std::vector<T>& records, F write) {
    OrderedJson out = OrderedJson::array();
    for (const T& record : records) out.push_back(write(record));
    return out;
}

// ---- reading ----------------------------------------------------------------------------------

template <class T, class Read>
Result<std::vector<T>> records(const Json& list, std::string_view name, Read read) {
    if (!list.is_array())
        return std::unexpected(json_detail::wrong_kind(name, "an array", json_detail::kind_of(list)));
    std::vector<T> out;
    out.reserve(list.size());
    for (const Json& element : list) out.push_back(TRY(read(element)));
    return out;
}

template <class T, class Read>
Result<std::vector<T>> required_records(const Json& object, std::string_view key, Read read) {
    const auto it = object.find(key);
    if (it == object.end()) return std::unexpected(json_detail::missing_member(key));
    return records<T>(*it, key, read);
}

template <class T, class Read>
Result<std::vector<T>> default_records(const Json& object, std::string_view key, Read read) {
    const auto it = object.find(key);
    if (it == object.end()) return std::vector<T>{};
    return records<T>(*it, key, read);
}

Result<Pairing> read_pairing(const Json& value) {
    TRY(require_object(value, "pairing"));
    // Member by member: a TRY inside a braced initializer would leak the members made before it.
    Pairing p;
    p.id = TRY(read_member<std::string>(value, "id"));
    p.client_id = TRY(read_member<std::string>(value, "client_id"));
    p.name = TRY(read_member<std::string>(value, "name"));
    p.secret = TRY(read_member<std::string>(value, "secret"));
    p.created_at = TRY(read_member<std::uint64_t>(value, "created_at"));
    p.last_used_at = TRY(read_member<std::optional<std::uint64_t>>(value, "last_used_at"));
    return p;
}

Result<GrantItem> read_grant_item(const Json& value) {
    TRY(require_object(value, "grant item"));
    GrantItem g;
    g.item_id = TRY(read_member<std::string>(value, "item_id"));
    g.title = TRY(read_member<std::string>(value, "title"));
    g.item_type = TRY(read_member<std::string>(value, "item_type"));
    g.permissions = TRY(read_member<std::vector<std::string>>(value, "permissions"));
    g.channels = TRY(read_member<std::vector<std::string>>(value, "channels"));
    g.hosts = TRY(read_member<std::vector<std::string>>(value, "hosts"));
    return g;
}

Result<Networks> read_networks(const Json& value) {
    TRY(require_object(value, "networks"));
    Networks n;
    n.mode = TRY(read_member<std::string>(value, "mode"));
    n.cidrs = TRY(default_member<std::vector<std::string>>(value, "cidrs", {}));
    n.local = TRY(default_member<std::vector<std::string>>(value, "local", {}));
    return n;
}

Result<Conditions> read_conditions(const Json& value) {
    TRY(require_object(value, "conditions"));
    Conditions c;
    const auto networks = value.find("networks");
    if (networks == value.end()) return std::unexpected(json_detail::missing_member("networks"));
    c.networks = TRY(read_networks(*networks));
    c.countries = TRY(default_member<std::vector<std::string>>(value, "countries", {}));
    c.devices = TRY(read_member<std::string>(value, "devices"));
    c.approve_every_use = TRY(read_member<bool>(value, "approve_every_use"));
    return c;
}

Result<LocalGrant> read_grant(const Json& value) {
    TRY(require_object(value, "grant"));
    LocalGrant g;
    g.id = TRY(read_member<std::string>(value, "id"));
    g.request_id = TRY(read_member<std::string>(value, "request_id"));
    g.client_id = TRY(read_member<std::string>(value, "client_id"));
    g.agent = TRY(read_member<std::string>(value, "agent"));
    g.created_at = TRY(read_member<std::uint64_t>(value, "created_at"));
    g.expires_at = TRY(read_member<std::optional<std::uint64_t>>(value, "expires_at"));
    g.items = TRY(required_records<GrantItem>(value, "items", read_grant_item));
    const auto conditions = value.find("conditions");
    if (conditions == value.end()) return std::unexpected(json_detail::missing_member("conditions"));
    g.conditions = TRY(read_conditions(*conditions));
    g.phone = TRY(read_member<std::string>(value, "phone"));
    g.legacy = TRY(default_member<bool>(value, "legacy", false));
    // Written as null for every grant never used, so it reads as an optional member: a default
    // member would refuse the store's own file after its first save.
    g.last_used_at = TRY(read_member<std::optional<std::uint64_t>>(value, "last_used_at"));
    return g;
}

Result<Activity> read_activity(const Json& value) {
    TRY(require_object(value, "activity entry"));
    Activity a;
    a.at = TRY(read_member<std::uint64_t>(value, "at"));
    a.outcome = TRY(read_member<std::string>(value, "outcome"));
    a.agent = TRY(read_member<std::string>(value, "agent"));
    a.client_id = TRY(read_member<std::optional<std::string>>(value, "client_id"));
    a.grant_id = TRY(read_member<std::optional<std::string>>(value, "grant_id"));
    a.item_id = TRY(read_member<std::optional<std::string>>(value, "item_id"));
    a.title = TRY(read_member<std::optional<std::string>>(value, "title"));
    a.operation = TRY(read_member<std::optional<std::string>>(value, "operation"));
    a.host = TRY(read_member<std::optional<std::string>>(value, "host"));
    a.reason = TRY(read_member<std::optional<std::string>>(value, "reason"));
    return a;
}

CommandError refused(std::string_view text) { return text_error(text); }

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
    OrderedJson o = OrderedJson::object();
    o["id"] = p.id;
    o["client_id"] = p.client_id;
    o["name"] = p.name;
    o["secret"] = p.secret;
    o["created_at"] = p.created_at;
    o["last_used_at"] = or_null(p.last_used_at);
    return o;
}

OrderedJson grant_item_json(const GrantItem& g) {
    OrderedJson o = OrderedJson::object();
    o["item_id"] = g.item_id;
    o["title"] = g.title;
    o["item_type"] = g.item_type;
    o["permissions"] = texts_json(g.permissions);
    o["channels"] = texts_json(g.channels);
    o["hosts"] = texts_json(g.hosts);
    return o;
}

OrderedJson networks_json(const Networks& n) {
    OrderedJson o = OrderedJson::object();
    o["mode"] = n.mode;
    o["cidrs"] = texts_json(n.cidrs);
    o["local"] = texts_json(n.local);
    return o;
}

OrderedJson conditions_json(const Conditions& c) {
    OrderedJson o = OrderedJson::object();
    o["networks"] = networks_json(c.networks);
    o["countries"] = texts_json(c.countries);
    o["devices"] = c.devices;
    o["approve_every_use"] = c.approve_every_use;
    return o;
}

OrderedJson local_grant_json(const LocalGrant& g) {
    OrderedJson o = OrderedJson::object();
    o["id"] = g.id;
    o["request_id"] = g.request_id;
    o["client_id"] = g.client_id;
    o["agent"] = g.agent;
    o["created_at"] = g.created_at;
    o["expires_at"] = or_null(g.expires_at);
    o["items"] = list_json(g.items, grant_item_json);
    o["conditions"] = conditions_json(g.conditions);
    o["phone"] = g.phone;
    o["legacy"] = g.legacy;
    o["last_used_at"] = or_null(g.last_used_at);
    return o;
}

OrderedJson activity_json(const Activity& a) {
    OrderedJson o = OrderedJson::object();
    o["at"] = a.at;
    o["outcome"] = a.outcome;
    o["agent"] = a.agent;
    o["client_id"] = or_null(a.client_id);
    o["grant_id"] = or_null(a.grant_id);
    o["item_id"] = or_null(a.item_id);
    o["title"] = or_null(a.title);
    o["operation"] = or_null(a.operation);
    o["host"] = or_null(a.host);
    o["reason"] = or_null(a.reason);
    return o;
}

OrderedJson agent_store_object(const AgentStore& store) {
    OrderedJson o = OrderedJson::object();
    o["grants"] = list_json(store.grants, local_grant_json);
    o["pairings"] = list_json(store.pairings, pairing_json);
    o["activity"] = list_json(store.activity, activity_json);
    o["migrated"] = store.migrated;
    return o;
}

Result<std::string> agent_store_json(const AgentStore& store) {
    return write_json(agent_store_object(store));
}

Result<AgentStore> parse_agent_store(std::string_view text) {
    // The strict reader refuses a member given twice in any object, and anything but white space
    // around the value.
    const Json value = TRY(parse_json<Json>(text));
    TRY(require_object(value, "store"));
    AgentStore store;
    store.grants = TRY(default_records<LocalGrant>(value, "grants", read_grant));
    store.pairings = TRY(default_records<Pairing>(value, "pairings", read_pairing));
    store.activity = TRY(default_records<Activity>(value, "activity", read_activity));
    store.migrated = TRY(default_member<bool>(value, "migrated", false));
    return store;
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
