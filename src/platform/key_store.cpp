#include "platform/key_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/glib_module.hpp"
#include "platform/secret_service_search.hpp"

namespace tavlin::platform {

KeyRead MemoryKeyStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (read_failure_) return std::unexpected(KeyStoreError{*read_failure_});
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>{it->second};
}

KeyStoreResult<void> MemoryKeyStore::store(std::string_view service, std::string_view account,
                                           ByteView bytes) {
    std::lock_guard lock(mutex_);
    if (write_failure_) return std::unexpected(KeyStoreError{*write_failure_});
    items_[{std::string(service), std::string(account)}] = Bytes(bytes.begin(), bytes.end());
    return {};
}

KeyStoreResult<void> MemoryKeyStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (write_failure_) return std::unexpected(KeyStoreError{*write_failure_});
    items_.erase({std::string(service), std::string(account)});
    return {};
}

void MemoryKeyStore::fail_reads(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    read_failure_ = std::move(text);
}

void MemoryKeyStore::fail_writes(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(text);
}

namespace {

// How long a search over the bare bus may take before the full store is asked instead; a local
// keyring answers within a millisecond or two.
constexpr std::chrono::milliseconds bare_search_limit{500};

KeyStoreError unavailable(const std::string& reason) {
    return KeyStoreError{std::string(secret_service_unavailable) + reason, KeyStoreTrouble::unreachable};
}

// Why the Secret Service cannot be asked because no session bus can be found, or nothing when one
// may be there. GLib looks for the session bus at the address in DBUS_SESSION_BUS_ADDRESS, else at
// the socket "bus" in the user's runtime folder, else it has dbus-launch start one, which needs an
// X display. Where none of these is there, loading GLib and libsecret only to hear so would cost a
// command started outside a desktop session (over ssh, from a service) several milliseconds on
// its first key-store call; the answer is the same without them. Anything this does not rule out
// is left to GLib.
std::optional<std::string> no_session_bus() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr || std::getenv("DISPLAY") != nullptr)
        return std::nullopt;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Without the variable GLib takes another folder for the runtime one: left to GLib.
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    struct stat st {};
    const std::string bus = std::string(runtime) + "/bus";
    if (::lstat(bus.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    return std::string(no_session_bus_reason);
}

}  // namespace

std::string secret_service_name(std::string_view service) {
#ifdef TAVLIN_TEST_HOOKS
    if (const char* suffix = std::getenv("TAVLIN_TEST_KEY_SERVICE_SUFFIX"); suffix != nullptr)
        return std::string(service) + suffix;
#endif
    return std::string(service);
}

KeyRead SecretServiceKeyStore::read(std::string_view service, std::string_view account) {
    if (auto why = no_session_bus()) return std::unexpected(unavailable(*why));
    const std::string name = secret_service_name(service);
    if (bare_secret_search(name, account, bare_search_limit) == BareSearch::not_found)
        return std::optional<Bytes>{};
    const auto& face = glib_face();
    if (!face) return std::unexpected(unavailable(face.error()));
    return (*face)->key_read(name, account);
}

bool SecretServiceKeyStore::none_stored(std::string_view service, std::span<const std::string> accounts) {
    if (no_session_bus()) return false;
    return bare_secret_search(secret_service_name(service), accounts, bare_search_limit) ==
           BareSearch::not_found;
}

KeyStoreResult<void> SecretServiceKeyStore::store(std::string_view service, std::string_view account,
                                                  ByteView bytes) {
    if (auto why = no_session_bus()) return std::unexpected(unavailable(*why));
    const auto& face = glib_face();
    if (!face) return std::unexpected(unavailable(face.error()));
    return (*face)->key_store(secret_service_name(service), account, bytes);
}

KeyStoreResult<void> SecretServiceKeyStore::remove(std::string_view service, std::string_view account) {
    if (auto why = no_session_bus()) return std::unexpected(unavailable(*why));
    const auto& face = glib_face();
    if (!face) return std::unexpected(unavailable(face.error()));
    return (*face)->key_remove(secret_service_name(service), account);
}

void SecretServiceKeyStore::prepare() {
    if (no_session_bus()) return;
    open_bare_search(bare_search_limit);
    const auto& face = glib_face();
    if (face) (*face)->key_prepare();
}

std::shared_ptr<KeyStore> make_default_key_store() {
#ifdef TAVLIN_TEST_HOOKS
    if (const char* kind = std::getenv("TAVLIN_KEY_STORE");
        kind != nullptr && std::string_view(kind) == "memory") {
        // Never destroyed, so a worker still asking for it during exit gets a live store.
        static const auto* shared = new std::shared_ptr<MemoryKeyStore>(std::make_shared<MemoryKeyStore>());
        return *shared;
    }
#endif
    return std::make_shared<SecretServiceKeyStore>();
}

}  // namespace tavlin::platform
