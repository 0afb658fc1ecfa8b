// What this computer keeps of its agent-tools sign-in with one server origin, and where.
//
// One record per server origin, `Held`: the registered client, the refresh token, the sign-in's
// identifiers, the marker of a refresh in flight, and the endings still to be revoked. Every
// agent session keeps it as one whole item of the key store ("agent:<origin>"); older versions
// kept the client and the refresh token as two items, which are still read. Every change is a
// compare-and-replace; writers in different processes are serialised by the refresh lock, not by
// the store. The store never decides whether a sign-in is valid.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/key_store.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view keychain_unavailable = "keychain_unavailable";
inline constexpr std::string_view held_not_readable = "the kept agent sign-in is not readable";
inline constexpr std::string_view held_not_kept = "the agent sign-in could not be kept";
inline constexpr std::string_view one_whole_item = "the keyring keeps one whole item";
inline constexpr std::string_view item_not_text = "a kept agent-tools item is not text";
inline constexpr std::string_view store_refused = "the Secret Service refused ({})";
// The key store's service of the agent-tools items.
inline constexpr std::string_view agent_tools_service = "ai.tavlin.vault.agent-tools";
}  // namespace texts

// The kept sign-in as it is read and replaced. Every field is optional.
struct KeptSignIn {
    std::optional<std::string> client;  // the registered client: JSON text {"client_id","redirect_uri"}
    std::optional<std::string> refresh;
    std::optional<std::string> sign_in;           // 32 lowercase hex digits
    std::optional<std::string> agent_tools_mark;  // the mark id the sign-in is pinned to
    std::optional<std::string> was;               // the sign-in id before the mark was first pinned
    std::optional<Json> sent;                     // present while a refresh may be on its way

    // Client and refresh token are both there.
    bool has_sign_in() const { return client.has_value() && refresh.has_value(); }
    // Nothing at all is kept.
    bool empty() const;

    // Field by field; `sent` as JSON values where kinds matter (1 is not 1.0).
    friend bool operator==(const KeptSignIn& a, const KeptSignIn& b);
};

// A sign-in being ended: its refresh token still has to be revoked at the server.
struct Ending {
    std::string client;
    std::string refresh;
    friend bool operator==(const Ending&, const Ending&) = default;
};

// The stored record.
struct Held {
    KeptSignIn kept;
    std::vector<Ending> ending;
};

// Strict: JSON text of an object (keys in any order, unknown ones ignored) or an array of the
// seven fields in order; a key given twice, a value of the wrong type, or no JSON fails.
Result<Held> read_held(std::string_view text);
// Compact JSON, keys in the record's order, absent fields and an empty ending list left out.
Result<std::string> write_held(const Held& held);

// Item names: "agent:<origin>" (the whole record), "client:<origin>" and "refresh:<origin>"
// (the older layout).
std::string agent_item(std::string_view origin);
std::string client_item(std::string_view origin);
std::string refresh_item(std::string_view origin);

class TokenStore {
public:
    virtual ~TokenStore() = default;

    // The kept sign-in; every field absent when nothing is kept.
    virtual Result<KeptSignIn> read(std::string_view origin) = 0;
    // Replaces the kept record by `next` when it equals `expected`; false (nothing written) when
    // it differs.
    virtual Result<bool> replace_if(std::string_view origin, const KeptSignIn& expected,
                                    const KeptSignIn& next) = 0;
    // As replace_if; on success the ending is also listed, unless an equal one is.
    virtual Result<bool> replace_if_and_end(std::string_view origin, const KeptSignIn& expected,
                                            const KeptSignIn& next, const Ending& ending) = 0;
    virtual Result<std::vector<Ending>> endings(std::string_view origin) = 0;
    // Removes every equal entry from the ending list.
    virtual Result<void> forget_ending(std::string_view origin, const Ending& ending) = 0;
    // The kept sign-in when client and refresh token are both there, else none.
    virtual Result<std::optional<KeptSignIn>> read_sign_in(std::string_view origin);
    virtual Result<std::optional<std::string>> get(std::string_view item) = 0;
    virtual Result<void> set(std::string_view item, std::string_view text) = 0;
    // Deleting a missing item succeeds.
    virtual Result<void> delete_item(std::string_view item) = 0;
    // True when the store can tell at once that none of these items is there (see
    // platform::KeyStore::none_stored); false when it cannot tell so.
    virtual bool none_kept(std::span<const std::string> /*items*/) { return false; }
    // "keychain" or "memory": where the sign-in really stays.
    virtual std::string_view name() const = 0;
};

// Single items of the system's key store, service "ai.tavlin.vault.agent-tools". A store that
// cannot look (a locked keyring) fails; "no such item" is only ever what the store answered.
class KeychainStore final : public TokenStore {
public:
    explicit KeychainStore(std::shared_ptr<platform::KeyStore> keys) : keys_(std::move(keys)) {}

    Result<KeptSignIn> read(std::string_view origin) override;
    Result<bool> replace_if(std::string_view, const KeptSignIn&, const KeptSignIn&) override;
    Result<bool> replace_if_and_end(std::string_view, const KeptSignIn&, const KeptSignIn&,
                                    const Ending&) override;
    Result<std::vector<Ending>> endings(std::string_view) override { return std::vector<Ending>{}; }
    Result<void> forget_ending(std::string_view, const Ending&) override { return {}; }
    Result<std::optional<std::string>> get(std::string_view item) override;
    Result<void> set(std::string_view item, std::string_view text) override;
    Result<void> delete_item(std::string_view item) override;
    bool none_kept(std::span<const std::string> items) override;
    // "keychain"; "memory" over a key store that keeps its items in this process only (the test
    // builds' stand-in for the keyring), since a sign-in kept there ends with the process.
    std::string_view name() const override;

private:
    std::shared_ptr<platform::KeyStore> keys_;
};

// The whole record as one item of another store, reading the older two-item layout too.
class WholeItemStore final : public TokenStore {
public:
    explicit WholeItemStore(std::shared_ptr<TokenStore> inner) : inner_(std::move(inner)) {}

    Result<KeptSignIn> read(std::string_view origin) override;
    Result<bool> replace_if(std::string_view origin, const KeptSignIn& expected,
                            const KeptSignIn& next) override;
    Result<bool> replace_if_and_end(std::string_view origin, const KeptSignIn& expected,
                                    const KeptSignIn& next, const Ending& ending) override;
    Result<std::vector<Ending>> endings(std::string_view origin) override;
    Result<void> forget_ending(std::string_view origin, const Ending& ending) override;
    Result<std::optional<std::string>> get(std::string_view item) override;
    Result<void> set(std::string_view item, std::string_view text) override;
    Result<void> delete_item(std::string_view item) override;
    std::string_view name() const override { return inner_->name(); }

private:
    struct Whole {
        Held held;
        bool older_items = false;  // read from "client:" / "refresh:" items
    };
    Result<Whole> read_whole(std::string_view origin);
    Result<void> write_whole(std::string_view origin, const Held& held, bool older_items);
    Result<void> remove_older_items(std::string_view origin);
    Result<bool> replace(std::string_view origin, const KeptSignIn& expected, const KeptSignIn& next,
                         const Ending* ending);

    std::shared_ptr<TokenStore> inner_;
};

// Process memory, behind one lock: for the short-lived sessions that revoke in the background.
class MemoryStore final : public TokenStore {
public:
    Result<KeptSignIn> read(std::string_view origin) override;
    Result<bool> replace_if(std::string_view origin, const KeptSignIn& expected,
                            const KeptSignIn& next) override;
    Result<bool> replace_if_and_end(std::string_view origin, const KeptSignIn& expected,
                                    const KeptSignIn& next, const Ending& ending) override;
    Result<std::vector<Ending>> endings(std::string_view origin) override;
    Result<void> forget_ending(std::string_view origin, const Ending& ending) override;
    Result<std::optional<std::string>> get(std::string_view item) override;
    Result<void> set(std::string_view item, std::string_view text) override;
    Result<void> delete_item(std::string_view item) override;
    std::string_view name() const override { return "memory"; }

private:
    bool replace_locked(const std::string& origin, const KeptSignIn& expected, const KeptSignIn& next);

    std::mutex mutex_;
    std::map<std::string, KeptSignIn, std::less<>> kept_;
    std::map<std::string, std::vector<Ending>, std::less<>> endings_;
    std::map<std::string, std::string, std::less<>> items_;
};

// What every agent session keeps its sign-in in: a WholeItemStore over single items of the
// default key store (platform::make_default_key_store, which test builds may point at memory).
std::shared_ptr<TokenStore> make_token_store();

}  // namespace tavlin::credentials
