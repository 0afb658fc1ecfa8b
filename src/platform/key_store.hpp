// Small secrets kept by the system's key store, each named by a service and an account (the data
// key of the sealed stores, the device keys). On Linux the store is the Secret Service.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.hpp"

namespace tavlin::platform {

// Followed by the reason: the bus's or the service's, or why the code reaching it could not be
// loaded.
inline constexpr std::string_view secret_service_unavailable = "the Secret Service is not available: ";
// The reason where no session bus can be found at all.
inline constexpr std::string_view no_session_bus_reason =
    "no session bus: DBUS_SESSION_BUS_ADDRESS is not set, the runtime folder has no bus and there is "
    "no X display to start one on";

// What stopped the key store, so that a caller can tell the person what to do about it.
enum class KeyStoreTrouble {
    refused,      // the store answered, but not as asked
    unreachable,  // no store answered at all: none runs, or it could not be started
    locked,       // the keyring is locked and was not unlocked
    no_answer,    // the store stopped answering, or went away, while it was being asked
};

// Why the key store could not answer: the store's own account of it (for logs and for callers
// that pass it on) and what kind of trouble it was.
struct KeyStoreError {
    std::string text;
    KeyStoreTrouble trouble = KeyStoreTrouble::refused;
    friend bool operator==(const KeyStoreError&, const KeyStoreError&) = default;
};

template <class T>
using KeyStoreResult = std::expected<T, KeyStoreError>;

// What a read finds: the item's bytes; no such item (std::nullopt); or an error. "Not found" is
// only ever answered when the store could look and the item is not there: a store that cannot
// look (locked, unreachable) answers an error, because callers create fresh keys on "not found".
using KeyRead = KeyStoreResult<std::optional<Bytes>>;

class KeyStore {
public:
    virtual ~KeyStore() = default;

    virtual KeyRead read(std::string_view service, std::string_view account) = 0;
    // Adds the item, or replaces the bytes of the one already there.
    virtual KeyStoreResult<void> store(std::string_view service, std::string_view account,
                                       ByteView bytes) = 0;
    // Removing an item that is not there succeeds.
    virtual KeyStoreResult<void> remove(std::string_view service, std::string_view account) = 0;
    // True when the store can tell at once, without asking any more than that, that none of the
    // items of `service` under `accounts` is there; false when some may be there, and whenever
    // it cannot tell so: the caller then reads them one by one. Reads no item's bytes.
    virtual bool none_stored(std::string_view /*service*/, std::span<const std::string> /*accounts*/) {
        return false;
    }
    // Starts getting ready what the store's first call needs (its code, its link to the store), so
    // that call does not wait for it, and does not wait for it itself; reads no item and changes
    // nothing. A store that needs nothing made ready does nothing.
    virtual void prepare() {}
};

// Keeps the items in this process only. Safe to share between threads.
class MemoryKeyStore final : public KeyStore {
public:
    KeyRead read(std::string_view service, std::string_view account) override;
    KeyStoreResult<void> store(std::string_view service, std::string_view account, ByteView bytes) override;
    KeyStoreResult<void> remove(std::string_view service, std::string_view account) override;

    // From now on every read fails with this text; std::nullopt ends it.
    void fail_reads(std::optional<std::string> text);
    // From now on every store and remove fails with this text and changes nothing.
    void fail_writes(std::optional<std::string> text);

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Bytes> items_;
    std::optional<std::string> read_failure_;
    std::optional<std::string> write_failure_;
};

// The Secret Service (GNOME Keyring, KWallet) through libsecret. Items carry the attributes
// "service" and "account" and hold the bytes as "application/octet-stream"; new items go into the
// default collection. An operation that finds the collection it needs locked asks the service to
// unlock it, which shows the desktop's own unlock prompt, waits for the person's answer and, once
// the collection is unlocked, is made once more; a declined prompt leaves it failing with "the
// keyring ... is locked" (never "not found"). The service may also prompt to create a missing
// default keyring. The work is done by the GLib module (platform/glib_module.hpp), loaded on the
// first call that needs it; without it every such call fails as an unreachable service does,
// naming what could not be loaded. The connection and session to the service are made once and
// shared by the calls that follow, in every instance, while the same service owns its bus name.
// A read first searches over the bare bus (platform/secret_service_search.hpp), and answers "not
// found" from that alone where the search is sure of it; everything else is the module's.
class SecretServiceKeyStore final : public KeyStore {
public:
    KeyRead read(std::string_view service, std::string_view account) override;
    KeyStoreResult<void> store(std::string_view service, std::string_view account, ByteView bytes) override;
    KeyStoreResult<void> remove(std::string_view service, std::string_view account) override;
    // Searches for all of them over the bare bus in one round.
    bool none_stored(std::string_view service, std::span<const std::string> accounts) override;
    // Connects to the bus for the bare search, loads the GLib module, and starts opening the link
    // and session with the service on a thread of its own.
    void prepare() override;
};

// The service name the Secret Service store files the items of `service` under: `service` itself.
// In builds with test hooks TAVLIN_TEST_KEY_SERVICE_SUFFIX, when set, follows it, so that tests
// never reach the items the program keeps in a person's keyring.
std::string secret_service_name(std::string_view service);

// The Secret Service store. In builds with test hooks, TAVLIN_KEY_STORE=memory gives instead one
// memory store shared by the whole process.
std::shared_ptr<KeyStore> make_default_key_store();

}  // namespace tavlin::platform
