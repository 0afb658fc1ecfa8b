/*
 * Keeps the agent sign-in of each server origin behind one interface with three stores.
 * WholeItemStore turns each change into a read of the full record, a comparison with what the
 * caller expected and a write of the full record, using KeychainStore for the single items
 * underneath. MemoryStore follows the same compare-and-replace rule in maps behind one mutex.
 * Calls that name a "client:" or "refresh:" item are led to the matching field of the record, so
 * both ways in see the same data. WholeItemStore takes no lock of its own, so its writers must be
 * serialised by the caller.
 */
#include "credentials/token_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace tavlin::credentials {

namespace {

constexpr std::string_view client_prefix = "client:";
constexpr std::string_view refresh_prefix = "refresh:";

Failure unavailable(std::string_view message) {
    return failure(texts::keychain_unavailable, message);
}

// The template is checked only when this runs, so it has to stay a valid format with no more than
// one placeholder; otherwise fmt throws while an error is being reported.
Failure store_refused(const platform::KeyStoreError& error) {
    return failure_with_message(texts::keychain_unavailable,
                                fmt::format(fmt::runtime(texts::store_refused), error.text));
}

// ---- the record, each member named once ---------------------------------------------------------

// Every member may be missing or null, and is written only when it holds something.

constexpr auto ending_fields =
    record_fields<Ending>("ending", RecordRules{.array_form = true}, field("client", &Ending::client),
                          field("refresh", &Ending::refresh));

// A null list of endings is none.
Result<std::vector<Ending>> read_endings(const Json& value, std::string_view name) {
    if (value.is_null()) return std::vector<Ending>();
    return records_codec<ending_fields>.read(value, name);
}

// These names are the stored form. Unknown keys are ignored on reading, so renaming one here would
// make the value in an existing item silently vanish.
constexpr auto kept_fields = record_fields<KeptSignIn>(
    "sign-in", field("client", &KeptSignIn::client, Presence::when_set),
    field("refresh", &KeptSignIn::refresh, Presence::when_set),
    field("sign_in", &KeptSignIn::sign_in, Presence::when_set),
    field("agent_tools_mark", &KeptSignIn::agent_tools_mark, Presence::when_set),
    field("was", &KeptSignIn::was, Presence::when_set), field("sent", &KeptSignIn::sent, Presence::when_set));

// The six sign-in members lie flat beside "ending", which makes seven. In the array form the
// position alone gives the meaning, so a member put in the middle would shift the later ones.
constexpr auto held_fields = record_fields<Held>(
    "agent sign-in", RecordRules{.array_form = true, .optional_at_end = 7}, inlined(&Held::kept, kept_fields),
    field("ending", &Held::ending, {&read_endings, records_codec<ending_fields>.write}, Presence::when_set));

// The field a "client:" or "refresh:" item name stands for, and the origin after the prefix.
struct FieldItem {
    bool refresh = false;
    // Points into the item name it was cut from, which must outlive it.
    std::string_view origin;
};

// "client:X" gives the client field of origin X and "refresh:X" its refresh token. Other names,
// "agent:X" among them, give none and are treated as plain items.
std::optional<FieldItem> field_item(std::string_view item) {
    if (item.starts_with(client_prefix)) return FieldItem{false, item.substr(client_prefix.size())};
    if (item.starts_with(refresh_prefix)) return FieldItem{true, item.substr(refresh_prefix.size())};
    return std::nullopt;
}

// Sets (or, with none, removes) the field in `kept`; false when it already was so. A replaced
// refresh token belongs to another sign-in, so the sign-in's identifiers and marker go with it.
bool change_field(KeptSignIn& kept, const FieldItem& field, std::optional<std::string> value) {
    auto& slot = field.refresh ? kept.refresh : kept.client;
    // The comparison comes first so that storing the same refresh token again leaves the sign-in's
    // identifiers in place.
    if (slot == value) return false;
    slot = std::move(value);
    if (field.refresh) {
        kept.sign_in.reset();
        kept.agent_tools_mark.reset();
        kept.was.reset();
        kept.sent.reset();
    }
    return true;
}

void add_ending(std::vector<Ending>& list, const Ending& ending) {
    if (std::ranges::find(list, ending) == list.end()) list.push_back(ending);
}

}  // namespace

// Unlike has_sign_in, this looks at all six fields: a record with only `sent` is not empty, yet it
// is no sign-in either.
bool KeptSignIn::empty() const {
    return !client && !refresh && !sign_in && !agent_tools_mark && !was && !sent;
}

bool operator==(const KeptSignIn& a, const KeptSignIn& b) {
    if (a.client != b.client || a.refresh != b.refresh || a.sign_in != b.sign_in ||
        a.agent_tools_mark != b.agent_tools_mark || a.was != b.was)
        return false;
    // Both or neither must be there before the values are compared, as the last step dereferences
    // both. Since replacements rest on this operator, a changed `sent` alone is enough to make one
    // return false.
    if (a.sent.has_value() != b.sent.has_value()) return false;
    return !a.sent || json_equal(*a.sent, *b.sent);
}

Result<Held> read_held(std::string_view text) {
    auto value = parse_json<Json>(text);
    if (!value) return std::unexpected(value.error());
    return read_record(held_fields, *value);
}

Result<std::string> write_held(const Held& held) {
    return write_json(write_record(held_fields, held));
}

std::string agent_item(std::string_view origin) {
    return "agent:" + std::string(origin);
}
std::string client_item(std::string_view origin) {
    return std::string(client_prefix) + std::string(origin);
}
std::string refresh_item(std::string_view origin) {
    return std::string(refresh_prefix) + std::string(origin);
}

Result<std::optional<KeptSignIn>> TokenStore::read_sign_in(std::string_view origin) {
    KeptSignIn kept = TRY(read(origin));
    // Half a record, such as a registered client without a refresh token, counts as no sign-in.
    if (!kept.has_sign_in()) return std::optional<KeptSignIn>();
    return std::optional<KeptSignIn>(std::move(kept));
}

// ---- single items of the key store -------------------------------------------------------------

std::string_view KeychainStore::name() const {
    return dynamic_cast<const platform::MemoryKeyStore*>(keys_.get()) != nullptr ? "memory" : "keychain";
}

Result<std::optional<std::string>> KeychainStore::get(std::string_view item) {
    auto read = keys_->read(texts::agent_tools_service, item);
    if (!read) return std::unexpected(store_refused(read.error()));
    // The read worked and found no such item, which callers must be able to tell from a store that
    // could not look.
    if (!*read) return std::optional<std::string>();
    std::string text(reinterpret_cast<const char*>((*read)->data()), (*read)->size());
    // Bytes that are not UTF-8 are a failure and not a missing item, so they are not mistaken for
    // an empty place.
    if (!utf8_valid(text)) return std::unexpected(unavailable(texts::item_not_text));
    return std::optional<std::string>(std::move(text));
}

Result<void> KeychainStore::set(std::string_view item, std::string_view text) {
    auto stored = keys_->store(texts::agent_tools_service, item, to_bytes(text));
    if (!stored) return std::unexpected(store_refused(stored.error()));
    return {};
}

Result<void> KeychainStore::delete_item(std::string_view item) {
    auto removed = keys_->remove(texts::agent_tools_service, item);
    if (!removed) return std::unexpected(store_refused(removed.error()));
    return {};
}

bool KeychainStore::none_kept(std::span<const std::string> items) {
    return keys_->none_stored(texts::agent_tools_service, items);
}

Result<KeptSignIn> KeychainStore::read(std::string_view origin) {
    KeptSignIn kept;
    kept.client = TRY(get(client_item(origin)));
    kept.refresh = TRY(get(refresh_item(origin)));
    return kept;
}

// Client and refresh token are separate items here and cannot be compared and replaced as one, so
// the call fails before anything is written. WholeItemStore provides the operation.
Result<bool> KeychainStore::replace_if(std::string_view, const KeptSignIn&, const KeptSignIn&) {
    return std::unexpected(unavailable(texts::one_whole_item));
}

Result<bool> KeychainStore::replace_if_and_end(std::string_view, const KeptSignIn&, const KeptSignIn&,
                                               const Ending&) {
    return std::unexpected(unavailable(texts::one_whole_item));
}

// ---- the whole record in one item ---------------------------------------------------------------

Result<WholeItemStore::Whole> WholeItemStore::read_whole(std::string_view origin) {
    // Where nothing was ever kept, the three items are looked for at once rather than one after
    // the other.
    if (const std::string items[] = {agent_item(origin), client_item(origin), refresh_item(origin)};
        inner_->none_kept(items))
        return Whole{};
    // The whole item takes precedence: the older two are read only when it is absent, so leftovers
    // beside it have no effect.
    const auto item = TRY(inner_->get(agent_item(origin)));
    if (item) {
        auto held = read_held(*item);
        // An item that does not read is refused, never taken for "nothing kept" (a write would
        // then replace what could not be read).
        if (!held) return std::unexpected(unavailable(texts::held_not_readable));
        return Whole{std::move(*held), false};
    }
    Whole whole;
    whole.held.kept.client = TRY(inner_->get(client_item(origin)));
    whole.held.kept.refresh = TRY(inner_->get(refresh_item(origin)));
    // Tells write_whole to remove the older items once the record has moved into the whole item.
    whole.older_items = whole.held.kept.client.has_value() || whole.held.kept.refresh.has_value();
    return whole;
}

// The refresh token goes first. If the second removal fails, what remains is a client without a
// token, which is no sign-in.
Result<void> WholeItemStore::remove_older_items(std::string_view origin) {
    TRY(inner_->delete_item(refresh_item(origin)));
    TRY(inner_->delete_item(client_item(origin)));
    return {};
}

Result<void> WholeItemStore::write_whole(std::string_view origin, const Held& held, bool older_items) {
    // The other fields do not count: identifiers without a client or a refresh token are not worth
    // an item.
    const bool no_sign_in = !held.kept.client && !held.kept.refresh;
    if (no_sign_in && held.ending.empty()) {
        // The older items must go before the whole one. The other way round, a failure in between
        // would leave them as the only copy, and the next read would bring the ended sign-in back.
        TRY(remove_older_items(origin));
        return inner_->delete_item(agent_item(origin));
    }
    const auto text = write_held(held);
    if (!text) return std::unexpected(unavailable(texts::held_not_kept));
    // The new item is written before the older ones are removed, so a failure here leaves the
    // older copy readable.
    TRY(inner_->set(agent_item(origin), *text));
    // The result may be ignored because the whole item now hides the older ones. With no sign-in
    // left, removal is tried even if the read saw no older items, as an earlier attempt may have
    // left some behind.
    if (older_items || no_sign_in) (void)remove_older_items(origin);
    return {};
}

// Reads, compares and writes in separate steps, so another writer in between would be overwritten;
// callers hold the refresh lock across it.
Result<bool> WholeItemStore::replace(std::string_view origin, const KeptSignIn& expected,
                                     const KeptSignIn& next, const Ending* ending) {
    Whole whole = TRY(read_whole(origin));
    if (!(whole.held.kept == expected)) return false;
    // Only the sign-in is replaced, and the endings already listed stay. A new ending is written
    // in the same item, so the sign-in cannot be dropped without its token being listed for
    // revocation.
    whole.held.kept = next;
    if (ending) add_ending(whole.held.ending, *ending);
    TRY(write_whole(origin, whole.held, whole.older_items));
    return true;
}

Result<KeptSignIn> WholeItemStore::read(std::string_view origin) {
    return TRY(read_whole(origin)).held.kept;
}

Result<bool> WholeItemStore::replace_if(std::string_view origin, const KeptSignIn& expected,
                                        const KeptSignIn& next) {
    return replace(origin, expected, next, nullptr);
}

Result<bool> WholeItemStore::replace_if_and_end(std::string_view origin, const KeptSignIn& expected,
                                                const KeptSignIn& next, const Ending& ending) {
    return replace(origin, expected, next, &ending);
}

Result<std::vector<Ending>> WholeItemStore::endings(std::string_view origin) {
    return TRY(read_whole(origin)).held.ending;
}

Result<void> WholeItemStore::forget_ending(std::string_view origin, const Ending& ending) {
    Whole whole = TRY(read_whole(origin));
    // An ending that is not listed costs no write.
    if (std::ranges::find(whole.held.ending, ending) == whole.held.ending.end()) return {};
    std::erase(whole.held.ending, ending);
    // When the last ending goes and no sign-in is kept, this deletes the item altogether.
    return write_whole(origin, whole.held, whole.older_items);
}

Result<std::optional<std::string>> WholeItemStore::get(std::string_view item) {
    const auto field = field_item(item);
    if (!field) return inner_->get(item);
    const KeptSignIn kept = TRY(read(field->origin));
    return field->refresh ? kept.refresh : kept.client;
}

Result<void> WholeItemStore::set(std::string_view item, std::string_view text) {
    const auto field = field_item(item);
    if (!field) return inner_->set(item, text);
    const KeptSignIn kept = TRY(read(field->origin));
    // `kept` stays as it was read and serves as the expected value, while the change is made on a
    // copy.
    KeptSignIn changed = kept;
    if (!change_field(changed, *field, std::string(text))) return {};
    TRY(replace_if(field->origin, kept, changed));
    return {};
}

Result<void> WholeItemStore::delete_item(std::string_view item) {
    const auto field = field_item(item);
    if (!field) return inner_->delete_item(item);
    const KeptSignIn kept = TRY(read(field->origin));
    KeptSignIn changed = kept;
    // A field that is already absent succeeds without a write. Removing the refresh token also
    // clears the identifiers, and removing the last of client and refresh token empties the
    // record.
    if (!change_field(changed, *field, std::nullopt)) return {};
    TRY(replace_if(field->origin, kept, changed));
    return {};
}

// ---- process memory ---------------------------------------------------------------------------

bool MemoryStore::replace_locked(const std::string& origin, const KeptSignIn& expected,
                                 const KeptSignIn& next) {
    // The caller must hold mutex_. An unknown origin compares as an empty record, so expecting an
    // empty one is how the first sign-in is stored.
    const auto it = kept_.find(origin);
    const KeptSignIn current = it == kept_.end() ? KeptSignIn{} : it->second;
    if (!(current == expected)) return false;
    // Same rule as write_whole: without a client and a refresh token the entry goes, whatever
    // other fields are set.
    if (!next.client && !next.refresh)
        kept_.erase(origin);
    else
        kept_[origin] = next;
    return true;
}

Result<KeptSignIn> MemoryStore::read(std::string_view origin) {
    std::lock_guard lock(mutex_);
    const auto it = kept_.find(origin);
    return it == kept_.end() ? KeptSignIn{} : it->second;
}

Result<bool> MemoryStore::replace_if(std::string_view origin, const KeptSignIn& expected,
                                     const KeptSignIn& next) {
    std::lock_guard lock(mutex_);
    return replace_locked(std::string(origin), expected, next);
}

Result<bool> MemoryStore::replace_if_and_end(std::string_view origin, const KeptSignIn& expected,
                                             const KeptSignIn& next, const Ending& ending) {
    // One lock spans both steps, so no thread can see the sign-in replaced while its ending is not
    // yet listed. A failed comparison lists nothing.
    std::lock_guard lock(mutex_);
    if (!replace_locked(std::string(origin), expected, next)) return false;
    add_ending(endings_[std::string(origin)], ending);
    return true;
}

Result<std::vector<Ending>> MemoryStore::endings(std::string_view origin) {
    std::lock_guard lock(mutex_);
    const auto it = endings_.find(origin);
    return it == endings_.end() ? std::vector<Ending>{} : it->second;
}

Result<void> MemoryStore::forget_ending(std::string_view origin, const Ending& ending) {
    std::lock_guard lock(mutex_);
    if (const auto it = endings_.find(origin); it != endings_.end()) std::erase(it->second, ending);
    return {};
}

Result<std::optional<std::string>> MemoryStore::get(std::string_view item) {
    const auto field = field_item(item);
    std::lock_guard lock(mutex_);
    // A whole record stored under "agent:X" lands here as plain text and does not touch the
    // sign-in in kept_.
    if (!field) {
        const auto it = items_.find(item);
        return it == items_.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    }
    const auto it = kept_.find(field->origin);
    if (it == kept_.end()) return std::optional<std::string>();
    return field->refresh ? it->second.refresh : it->second.client;
}

Result<void> MemoryStore::set(std::string_view item, std::string_view text) {
    const auto field = field_item(item);
    std::lock_guard lock(mutex_);
    if (!field) {
        items_[std::string(item)] = std::string(text);
        return {};
    }
    const std::string origin(field->origin);
    const auto it = kept_.find(origin);
    const KeptSignIn kept = it == kept_.end() ? KeptSignIn{} : it->second;
    KeptSignIn changed = kept;
    // The lock has been held since the read, so the comparison cannot fail and its result is not
    // needed. replace_if would lock the mutex a second time, which std::mutex does not allow.
    if (change_field(changed, *field, std::string(text))) replace_locked(origin, kept, changed);
    return {};
}

Result<void> MemoryStore::delete_item(std::string_view item) {
    const auto field = field_item(item);
    std::lock_guard lock(mutex_);
    if (!field) {
        if (const auto it = items_.find(item); it != items_.end()) items_.erase(it);
        return {};
    }
    const std::string origin(field->origin);
    const auto it = kept_.find(origin);
    const KeptSignIn kept = it == kept_.end() ? KeptSignIn{} : it->second;
    KeptSignIn changed = kept;
    if (change_field(changed, *field, std::nullopt)) replace_locked(origin, kept, changed);
    return {};
}

// Sessions need the outer store, since KeychainStore alone refuses every compare-and-replace and
// keeps no endings.
std::shared_ptr<TokenStore> make_token_store() {
    return std::make_shared<WholeItemStore>(
        std::make_shared<KeychainStore>(platform::make_default_key_store()));
}

}  // namespace tavlin::credentials
