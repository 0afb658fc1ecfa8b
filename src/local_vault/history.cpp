/*
 * Keeps one person's share history in a sealed file of the data directory, merges pages of events
 * into it and lists it back. A command loads and decrypts the whole store and works on that copy
 * in memory; applying a page or clearing seals the whole store again. A page is checked for its
 * shape first, then its events are rebuilt one at a time, so what is stored is never the incoming
 * object itself. The functions that take a data directory do no history locking: the page commands
 * at the end wrap them in the history lock, which has to cover the load, the change and the save
 * together.
 */
#include "local_vault/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "app_base/state.hpp"
#include "core/files.hpp"
#include "core/json_fields.hpp"
#include "core/text.hpp"
#include "local_vault/envelope.hpp"
#include "local_vault/store.hpp"

namespace tavlin::local_vault {
namespace fs = std::filesystem;

namespace {

// Far beyond what the merge bounds let the store grow to; a larger file is refused rather than
// read into memory.
constexpr std::uint64_t kMaxHistoryFileBytes = std::uint64_t{1} << 30;

// The limits on one event. Ids and times over their limit are refused by length in bytes, names
// and other texts are passed to clean_text with theirs, and conditions are measured as written
// JSON.
constexpr std::size_t kMaxAtBytes = 64;
constexpr std::size_t kMaxTextChars = 320;
constexpr std::size_t kMaxFields = 64;
constexpr std::size_t kMaxConditionsBytes = 4096;

// An event of another kind is skipped. The array's size has to match the list: a larger size would
// leave empty names at the end, and an event with an empty kind would then be accepted.
constexpr std::array<std::string_view, 13> kEventKinds = {
    "shared", "reshared", "accepted", "declined",     "changed",   "revoked", "removed",
    "ended",  "used",     "refused",  "item_changed", "suspended", "resumed",
};

// The unexpected value converts to a CommandResult of whatever type the caller returns, so one
// helper serves them all.
std::unexpected<CommandError> refuse(std::string_view text) {
    return std::unexpected(text_error(text));
}

// Counts bytes, not characters, and both bounds are inclusive: a two-byte letter such as "é" has
// size 2. The type is tested first because get_ref throws on a value that is not a string.
bool text_of_bytes(const Json& value, std::size_t min, std::size_t max) {
    if (!value.is_string()) return false;
    const std::size_t size = value.get_ref<const std::string&>().size();
    return size >= min && size <= max;
}

// ---- the file --------------------------------------------------------------------------------

// Each member named once. A cursor holds only the tokens it has; the store's owner is null until
// known.
constexpr auto cursor_fields = record_fields<HistoryCursor>(
    "cursor", field("after", &HistoryCursor::after, Presence::when_set),
    field("tombstones_after", &HistoryCursor::tombstones_after, Presence::when_set));

// One cursor that cannot be read fails the whole map, and with it the loading of the store.
Result<std::map<std::string, HistoryCursor>> read_cursors(const Json& value, std::string_view name) {
    TRY(require_object(value, name));
    std::map<std::string, HistoryCursor> cursors;
    for (const auto& [scope, cursor] : value.items())
        cursors.emplace(scope, TRY(read_record(cursor_fields, cursor)));
    return cursors;
}

// The map iterates in key order, so the scopes come out sorted. The same form goes into the file
// and into the answer of share_history_state.
OrderedJson cursors_json(const std::map<std::string, HistoryCursor>& cursors) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [scope, cursor] : cursors) out[scope] = write_record(cursor_fields, cursor);
    return out;
}

constexpr auto owner_field = field("owner_user_id", &HistoryStore::owner_user_id);
constexpr auto cursors_field =
    field("cursors", &HistoryStore::cursors, {&read_cursors, &cursors_json}, Presence::defaulted);
// Also supplies the member's name to history_store_json, so reading and writing cannot disagree on
// it.
constexpr auto events_field = field("events", &HistoryStore::events, Presence::defaulted);

// Used for reading; head_fields below is used for writing. A new field of the store has to go into
// both, or it would be read but never saved, or saved but not read back.
constexpr auto store_fields = record_fields<HistoryStore>("share history", RecordRules{.array_form = true},
                                                          owner_field, cursors_field, events_field);
// What comes before the events, which are written one by one.
constexpr auto head_fields = record_fields<HistoryStore>("share history", owner_field, cursors_field);

// Text that is not JSON and JSON of the wrong shape both give nullopt, without saying which it
// was.
std::optional<HistoryStore> parse_store(std::string_view text) {
    auto json = parse_json<Json>(text);
    if (!json) return std::nullopt;
    auto store = read_record(store_fields, *json);
    if (!store) return std::nullopt;
    return std::move(*store);
}

// True for whatever stat reaches through links, a folder included. Any failure of stat counts as
// absent.
bool file_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// ---- the page --------------------------------------------------------------------------------

struct Page {
    // Held as received: the entries are checked one by one when the page is applied, so a bad
    // entry does not refuse the page.
    std::vector<Json> events;
    std::optional<std::string> next;
    // Ids of events to drop from the store.
    std::vector<Json> tombstones;
    std::optional<std::string> tombstones_next;
    // When true, the scope's events and cursors are dropped and the page's own events, tombstones
    // and tokens are not used.
    bool reset = false;
};

constexpr std::array<std::string_view, 5> kPageMembers = {"events", "next", "tombstones", "tombstones_next",
                                                          "reset"};

// A member that may be left out but, when given, must be of its kind; null is no value of it.
template <class T>
Result<std::optional<T>> present_member(const Json& record, std::string_view key) {
    if (!member(record, key)) return std::nullopt;
    return TRY(read_member<T>(record, key));
}

// The inner lambda gives the TRYs a plain Result to return through; its error is then turned once
// into a command error that names the command and the argument. An empty object is a valid page:
// no events, no tombstones, no tokens and no reset.
CommandResult<Page> read_page(const Json& value) {
    auto page = [&]() -> Result<Page> {
        const Json members =
            TRY(record_members(value, "page", RecordShape{kPageMembers, UnknownMembers::ignore, 0}));
        // Member by member: a TRY inside a braced initializer would leak the members made before it.
        // Only the tokens may be null.
        Page read;
        read.events = TRY(present_member<Json::array_t>(members, "events")).value_or(Json::array_t{});
        read.next = TRY(read_member<std::optional<std::string>>(members, "next"));
        read.tombstones = TRY(present_member<Json::array_t>(members, "tombstones")).value_or(Json::array_t{});
        read.tombstones_next = TRY(read_member<std::optional<std::string>>(members, "tombstones_next"));
        read.reset = TRY(present_member<bool>(members, "reset")).value_or(false);
        return read;
    }();
    if (!page) return std::unexpected(unreadable_argument("share_history_apply", "page", page.error()));
    return std::move(*page);
}

// An unset filter matches all events. The offset counts matching events from the newest, not
// positions in the store.
struct ListQuery {
    std::optional<std::string> scope;
    std::optional<std::string> item_id;
    std::uint64_t offset = 0;
    std::uint64_t limit = kHistoryListDefaultLimit;
};

CommandResult<ListQuery> read_query(const Json& value) {
    auto query = [&]() -> Result<ListQuery> {
        if (!value.is_object())
            return std::unexpected(
                json_detail::wrong_kind("query", "an object", json_detail::kind_of(value)));
        // Every member may be left out or null.
        ListQuery read;
        read.scope = TRY(read_member<std::optional<std::string>>(value, "scope"));
        read.item_id = TRY(read_member<std::optional<std::string>>(value, "item_id"));
        read.offset = TRY(read_member<std::optional<std::uint64_t>>(value, "offset")).value_or(0);
        const auto limit = TRY(read_member<std::optional<std::uint64_t>>(value, "limit"));
        // An out-of-range limit is adjusted, not refused: 0 becomes 1, and a value above the
        // maximum becomes the maximum.
        read.limit =
            std::clamp<std::uint64_t>(limit.value_or(kHistoryListDefaultLimit), 1, kHistoryListMaxLimit);
        return read;
    }();
    if (!query) return std::unexpected(unreadable_argument("share_history_list", "query", query.error()));
    return std::move(*query);
}

// A token set by a page: 1 to 2048 bytes, else the old one stays.
std::optional<std::string> next_token(const std::optional<std::string>& given,
                                      const std::optional<std::string>& old) {
    // Keeping the old token means a page without one does not lose the position reached: with
    // "abc" stored, both null and "" leave "abc". A page therefore cannot clear a token this way;
    // a reset does.
    if (given && !given->empty() && given->size() <= kHistoryMaxTokenBytes) return given;
    return old;
}

OrderedJson apply_answer(std::size_t added, std::size_t updated, std::size_t removed, std::size_t skipped,
                         bool reset, std::size_t total, bool changed) {
    OrderedJson out = OrderedJson::object();
    out["added"] = added;
    out["updated"] = updated;
    out["removed"] = removed;
    out["skipped"] = skipped;
    out["reset"] = reset;
    // Events held after the change over all scopes, not only the page's own.
    out["total"] = total;
    out["changed"] = changed;
    return out;
}

template <class F>
auto under_history_lock(F&& body) {
    // The lock is a local, so it is held until the body has returned its result. R is taken from
    // the body's return type without calling it, which lets both early errors have the same type
    // as a normal answer.
    auto dir = app_base::app_dir();
    using R = decltype(body(*dir));
    if (!dir) return R(std::unexpected(std::move(dir.error())));
    auto lock = lock_store(share_history_lock(), *dir / kShareHistoryLockName);
    if (!lock) return R(std::unexpected(std::move(lock.error())));
    return body(*dir);
}

}  // namespace

// One mutex for the process, made on first use. It is not recursive: code running under it must
// call the functions that take a data directory, not the page commands, which would lock it again.
std::mutex& share_history_lock() {
    static std::mutex lock;
    return lock;
}

// ---- loading and saving ------------------------------------------------------------------------

CommandResult<LoadedHistory> load_share_history(platform::KeyStore& keys, const fs::path& data_dir,
                                                bool create_key) {
    // An absent file is an empty optional and means an empty history; a failed read leaves with
    // its error.
    const std::optional<Bytes> file =
        TRY(read_if_present(data_dir / kShareHistoryVault.name, kMaxHistoryFileBytes));
    const bool missing = !file;

    std::optional<SecretBytes> key;
    {
        // Another process may make the key between our read and our create; the lock keeps it out.
        const StoreLock lock = TRY(lock_vault_files(data_dir));
        key = TRY(read_data_key(keys));
        // A key is made only when the caller asks for it, none exists and there is no history
        // file. If the file is there without its key, a new key could not open it, so that case
        // falls through to the refusal below.
        if (!key && create_key && missing) {
            // The device-only store without its key: a new key would only hide that it is lost.
            if (file_exists(data_dir / kDeviceOnlyVault.name)) return refuse(store_texts::key_missing);
            key = TRY(create_data_key(keys));
        }
    }

    // The key may be empty here when create_key is false, so a caller that goes on to save has to
    // check it.
    if (missing) return LoadedHistory{HistoryStore{}, std::move(key)};
    if (!key) return refuse(history_texts::key_missing);
    // A file that does not decrypt and one whose text cannot be parsed give the same refusal.
    // Loading never writes, so the file stays as it was.
    const auto plain = open_envelope(key->view(), kShareHistoryVault.context, *file);
    if (!plain) return refuse(history_texts::not_opened);
    auto store = parse_store(text_view(plain->view()));
    if (!store) return refuse(history_texts::not_opened);
    return LoadedHistory{std::move(*store), std::move(key)};
}

// The owner and cursors are written as a complete object, its closing brace is cut off, and the
// events and a new brace are appended: {"owner_user_id":"u1"} would become
// {"owner_user_id":"u1","events":[...]}. This needs the written text to end exactly at the brace,
// and at least one member before the comma.
Result<std::string> history_store_json(const HistoryStore& store) {
    std::string text = TRY(write_json(write_record(head_fields, store)));
    text.pop_back();
    // Events are written one by one as they are held (objects with their members in byte order
    // of the names), without a copy of the whole list.
    text += ",";
    text += TRY(json_string_literal(events_field.name));
    text += ":[";
    for (std::size_t i = 0; i < store.events.size(); ++i) {
        if (i > 0) text += ',';
        text += TRY(write_json(store.events[i]));
    }
    text += "]}";
    return text;
}

// The text is built and sealed in memory before write_sealed_file is called, so a failure in
// either step leaves the existing file untouched.
CommandResult<void> save_share_history(const fs::path& data_dir, ByteView key, const HistoryStore& store) {
    auto text = history_store_json(store);
    if (!text) return refuse(text.error().message);
    auto sealed = seal_envelope(key, kShareHistoryVault.context, byte_view(*text));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return write_sealed_file(data_dir, kShareHistoryVault, *sealed);
}

// ---- events --------------------------------------------------------------------------------------

bool is_history_scope(std::string_view text) {
    if (text == "personal") return true;
    if (!text.starts_with("org:")) return false;
    // The name starts after the 4 bytes of the prefix, so a whole scope is at most 200 bytes.
    // "org:" alone leaves an empty name and is no scope.
    const std::string_view name = text.substr(4);
    // check_plain_name answers true for a name that is not plain.
    return !name.empty() && name.size() <= 196 && !check_plain_name(name);
}

// Builds a new object from known members, so unknown ones never reach the store. A bad id, kind,
// time or scope refuses the event; a bad optional member is only left out.
std::optional<Json> make_history_event(const Json& incoming, std::string_view scope) {
    if (!incoming.is_object()) return std::nullopt;
    const Json* id = member(incoming, "id");
    if (!id || !text_of_bytes(*id, 1, kHistoryMaxIdBytes)) return std::nullopt;
    const Json* kind = member(incoming, "event");
    if (!kind || !kind->is_string() ||
        std::ranges::find(kEventKinds, kind->get_ref<const std::string&>()) == kEventKinds.end())
        return std::nullopt;
    const Json* at = member(incoming, "at");
    if (!at || !text_of_bytes(*at, 1, kMaxAtBytes)) return std::nullopt;
    // An event may omit its scope or give null, but may not name another one: the page's scope is
    // what gets stored below.
    if (const Json* own = member(incoming, "scope");
        own && !own->is_null() && !(own->is_string() && *own == scope))
        return std::nullopt;

    Json event = Json::object();
    event["id"] = *id;
    event["scope"] = scope;
    event["event"] = *kind;
    event["at"] = clean_text(at->get_ref<const std::string&>(), kMaxAtBytes);
    // Null is kept as null, which stays distinct from a member that was not sent.
    for (std::string_view key : {"item_id", "share_id", "parent_share_id"}) {
        const Json* value = member(incoming, key);
        if (value && (value->is_null() || text_of_bytes(*value, 1, kHistoryMaxIdBytes)))
            event[std::string(key)] = *value;
    }
    for (std::string_view key : {"actor", "recipient"}) {
        const Json* value = member(incoming, key);
        if (!value) continue;
        if (value->is_null()) {
            event[std::string(key)] = nullptr;
        } else if (value->is_object()) {
            // Only these three parts are copied, and only when they are strings; an object with
            // none of them is stored as an empty object.
            Json person = Json::object();
            for (std::string_view part : {"user_id", "display_name", "email"})
                if (const Json* text = member(*value, part); text && text->is_string())
                    person[std::string(part)] =
                        clean_text(text->get_ref<const std::string&>(), kMaxTextChars);
            event[std::string(key)] = std::move(person);
        }
    }
    if (const Json* conditions = member(incoming, "conditions")) {
        if (conditions->is_null()) {
            event["conditions"] = nullptr;
        } else if (conditions->is_object()) {
            // Kept whole or not at all, since cutting JSON short would break it or change its
            // meaning. Exactly 4096 bytes still fits.
            auto text = write_json(*conditions);
            if (text && text->size() <= kMaxConditionsBytes) event["conditions"] = *conditions;
        }
    }
    if (const Json* fields = member(incoming, "fields"); fields && fields->is_array()) {
        Json kept = Json::array();
        for (const Json& field : *fields) {
            // The cap counts kept strings, so entries of other types do not use it up: 10 numbers
            // followed by 70 strings keep the first 64 strings.
            if (kept.size() == kMaxFields) break;
            if (field.is_string())
                kept.push_back(clean_text(field.get_ref<const std::string&>(), kMaxTextChars));
        }
        event["fields"] = std::move(kept);
    }
    // Unlike the members above, null is dropped here.
    for (std::string_view key : {"channel", "reason", "by", "device_kind"})
        if (const Json* value = member(incoming, key); value && value->is_string())
            event[std::string(key)] = clean_text(value->get_ref<const std::string&>(), kMaxTextChars);
    if (const auto count = number_member<std::uint64_t>(incoming, "grants_ended"))
        event["grants_ended"] = *count;
    return event;
}

// Times are compared as text, so they follow real time only when written in one fixed-width form:
// "10:00" sorts before "9:00". Equal times are ordered by id, which makes the order independent of
// arrival.
bool history_event_before(const Json& a, const Json& b) {
    const auto at_a = text_or(a, "at"), at_b = text_or(b, "at");
    if (at_a != at_b) return at_a < at_b;
    return text_or(a, "id") < text_or(b, "id");
}

// ---- commands --------------------------------------------------------------------------------

CommandResult<OrderedJson> share_history_state(platform::KeyStore& keys, const fs::path& data_dir) {
    // Never creates a key. Without a file the answer is a null owner, no cursors and a count of 0.
    const LoadedHistory loaded = TRY(load_share_history(keys, data_dir, false));
    OrderedJson out = OrderedJson::object();
    out["owner_user_id"] =
        loaded.store.owner_user_id ? OrderedJson(*loaded.store.owner_user_id) : OrderedJson(nullptr);
    out["cursors"] = cursors_json(loaded.store.cursors);
    out["count"] = loaded.store.events.size();
    return out;
}

// Works in memory in a fixed order: owner, listed scopes, reset, tombstones, events, size cap,
// cursor, then one save. An error before the save leaves the stored history as it was.
CommandResult<OrderedJson> share_history_apply(platform::KeyStore& keys, const fs::path& data_dir,
                                               std::string_view owner_user_id,
                                               const std::vector<std::string>& scopes, std::string_view scope,
                                               const Json& page_value) {
    // An unreadable page is refused before anything else, as any unreadable argument is.
    const Page page = TRY(read_page(page_value));
    LoadedHistory loaded = TRY(load_share_history(keys, data_dir, true));
    if (!loaded.key) return refuse(history_texts::no_key);
    if (owner_user_id.empty() || owner_user_id.size() > kHistoryMaxIdBytes)
        return refuse(history_texts::no_person);
    if (scopes.size() > kHistoryMaxScopes || !std::ranges::all_of(scopes, is_history_scope) ||
        !is_history_scope(scope))
        return refuse(history_texts::unknown_scope);
    // Pruning runs before the merge, so events of an unlisted scope would be stored now only to be
    // thrown away by the next call.
    if (std::ranges::find(scopes, scope) == scopes.end()) return refuse(history_texts::not_their_scope);
    // Refused rather than cut short: a shortened page would still move the cursor past events that
    // were not stored.
    if (page.events.size() > kHistoryMaxPageEvents || page.tombstones.size() > kHistoryMaxPageTombstones)
        return refuse(history_texts::page_too_large);

    HistoryStore& store = loaded.store;
    std::size_t added = 0, updated = 0, removed = 0, skipped = 0;
    bool changed = false;

    // Another person's history is never mixed with this one's.
    if (store.owner_user_id != owner_user_id) {
        // A new store has no owner, which differs from any id, so the first page also comes
        // through here, with 0 removed.
        removed += store.events.size();
        store = HistoryStore{};
        store.owner_user_id = std::string(owner_user_id);
        changed = true;
    }

    // Only the scopes the server lists for the person are kept.
    const std::set<std::string_view> listed(scopes.begin(), scopes.end());
    // The scope's cursor goes together with its events. If the scope is listed again later, it
    // starts without a token instead of after events that are no longer held.
    const std::size_t pruned =
        std::erase_if(store.events, [&](const Json& e) { return !listed.contains(text_or(e, "scope")); });
    const std::size_t cursors_pruned =
        std::erase_if(store.cursors, [&](const auto& c) { return !listed.contains(c.first); });
    removed += pruned;
    if (pruned > 0 || cursors_pruned > 0) changed = true;

    if (page.reset) {
        // With its cursor gone too, the scope can be fetched again from the start. The count adds
        // to what the owner change and pruning removed, and the store is saved even if nothing was
        // dropped.
        removed += std::erase_if(store.events, [&](const Json& e) { return text_or(e, "scope") == scope; });
        store.cursors.erase(std::string(scope));
        TRY(save_share_history(data_dir, loaded.key->view(), store));
        return apply_answer(0, 0, removed, 0, true, store.events.size(), true);
    }

    std::set<std::string, std::less<>> tombstones;
    for (const Json& t : page.tombstones)
        if (text_of_bytes(t, 1, kHistoryMaxIdBytes)) tombstones.insert(t.get<std::string>());
    // Matched by id alone, so an event of another scope with that id goes too.
    if (!tombstones.empty())
        removed +=
            std::erase_if(store.events, [&](const Json& e) { return tombstones.contains(text_or(e, "id")); });

    // Built after all erasing, because the positions would otherwise be stale. Appending keeps
    // them valid, and sorting waits until the index is no longer used.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < store.events.size(); ++i)
        index[std::string(text_or(store.events[i], "id"))] = i;

    for (const Json& incoming : page.events) {
        auto record = make_history_event(incoming, scope);
        if (!record) {
            ++skipped;
            continue;
        }
        std::string id(text_or(*record, "id"));
        // A tombstone wins over an event in the same page. Such an event counts as neither added
        // nor skipped.
        if (tombstones.contains(id)) continue;
        if (const auto found = index.find(id); found != index.end()) {
            Json& stored = store.events[found->second];
            // An event sent again unchanged causes no write. The index also covers events added
            // from this page: two differing events with id "e1" give 1 added and 1 updated, and
            // the later one stays.
            if (!json_equal(stored, *record)) {
                stored = std::move(*record);
                ++updated;
            }
            continue;
        }
        store.events.push_back(std::move(*record));
        index[std::move(id)] = store.events.size() - 1;
        ++added;
    }

    // The cap below cuts from the front and listing reads from the back, so both need this order.
    // Removals alone do not disturb it.
    if (added + updated > 0) std::ranges::stable_sort(store.events, history_event_before);
    if (store.events.size() > kHistoryMaxEvents) {
        // The oldest events go first. One that was just added can be among them, and then counts
        // in both added and removed.
        const std::size_t excess = store.events.size() - kHistoryMaxEvents;
        store.events.erase(store.events.begin(), store.events.begin() + static_cast<std::ptrdiff_t>(excess));
        removed += excess;
    }

    const std::string scope_key(scope);
    const auto old = store.cursors.find(scope_key);
    const HistoryCursor old_cursor = old == store.cursors.end() ? HistoryCursor{} : old->second;
    const HistoryCursor new_cursor{next_token(page.next, old_cursor.after),
                                   next_token(page.tombstones_next, old_cursor.tombstones_after)};
    // A scope's first page stores a cursor even when it brings no token. Cursor and events are
    // saved in the same file, so after a failed save the old cursor still matches the old events.
    if (old == store.cursors.end() || new_cursor != old_cursor) {
        store.cursors[scope_key] = new_cursor;
        changed = true;
    }
    if (added + updated > 0 || removed > 0) changed = true;

    if (changed) TRY(save_share_history(data_dir, loaded.key->view(), store));
    return apply_answer(added, updated, removed, skipped, false, store.events.size(), changed);
}

// Answers newest first by walking the sorted store backwards. An empty owner, or one other than
// the store's, gets an empty list and a total of 0, not an error.
CommandResult<OrderedJson> share_history_list(platform::KeyStore& keys, const fs::path& data_dir,
                                              std::string_view owner_user_id, const Json& query_value) {
    const ListQuery query = TRY(read_query(query_value));
    const LoadedHistory loaded = TRY(load_share_history(keys, data_dir, false));
    OrderedJson out = OrderedJson::object();
    OrderedJson events = OrderedJson::array();
    std::uint64_t total = 0;
    if (!owner_user_id.empty() && loaded.store.owner_user_id == owner_user_id) {
        for (auto it = loaded.store.events.rbegin(); it != loaded.store.events.rend(); ++it) {
            if (query.scope && text_or(*it, "scope") != *query.scope) continue;
            if (query.item_id && text_or(*it, "item_id") != *query.item_id) continue;
            // Counting goes on past the window so that the total covers all matches. With 5
            // matches, offset 2 and limit 2, the third and fourth are answered, the total is 5,
            // and more is true because 4 < 5.
            if (total >= query.offset && events.size() < query.limit) events.push_back(OrderedJson(*it));
            ++total;
        }
    }
    // Taken before the list is moved into the answer. The sum below stops at the largest 64-bit
    // value, as wrapping round to a small one would make more true; an offset past the end gives
    // false.
    const std::uint64_t answered = events.size();
    const std::uint64_t shown_to = query.offset > std::numeric_limits<std::uint64_t>::max() - answered
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : query.offset + answered;
    out["events"] = std::move(events);
    out["total"] = total;
    out["more"] = shown_to < total;
    return out;
}

CommandResult<void> share_history_clear(platform::KeyStore& keys, const fs::path& data_dir) {
    // Clearing writes an empty store over the old one, dropping owner, cursors and events but
    // keeping the file and the key. With no file there is nothing to write.
    const LoadedHistory loaded = TRY(load_share_history(keys, data_dir, false));
    if (loaded.key && file_exists(data_dir / kShareHistoryVault.name))
        TRY(save_share_history(data_dir, loaded.key->view(), HistoryStore{}));
    return {};
}

// ---- page commands -------------------------------------------------------------------------------

CommandResult<OrderedJson> share_history_apply(std::string owner_user_id, std::vector<std::string> scopes,
                                               std::string scope, Json page) {
    // The lambda may capture the arguments by reference because the body runs before this function
    // returns. The key store is a temporary that lives until the inner call has finished.
    return under_history_lock([&](const fs::path& dir) {
        return share_history_apply(*platform::make_default_key_store(), dir, owner_user_id, scopes, scope,
                                   page);
    });
}

CommandResult<void> share_history_clear() {
    return under_history_lock(
        [&](const fs::path& dir) { return share_history_clear(*platform::make_default_key_store(), dir); });
}

CommandResult<OrderedJson> share_history_list(std::string owner_user_id, Json query) {
    // Reading takes the lock too, so it cannot fall between another command's load and save.
    return under_history_lock([&](const fs::path& dir) {
        return share_history_list(*platform::make_default_key_store(), dir, owner_user_id, query);
    });
}

CommandResult<OrderedJson> share_history_state() {
    return under_history_lock(
        [&](const fs::path& dir) { return share_history_state(*platform::make_default_key_store(), dir); });
}

}  // namespace tavlin::local_vault
