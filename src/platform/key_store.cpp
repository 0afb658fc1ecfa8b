#include "platform/key_store.hpp"

#include <cstdlib>
#include <string>

#include "platform/glib_module.hpp"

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

KeyStoreError unavailable(const std::string& reason) {
    return KeyStoreError{std::string(secret_service_unavailable) + reason, KeyStoreTrouble::unreachable};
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
    const auto& face = glib_face();
    if (!face) return std::unexpected(unavailable(face.error()));
    return (*face)->key_read(secret_service_name(service), account);
}

KeyStoreResult<void> SecretServiceKeyStore::store(std::string_view service, std::string_view account,
                                                  ByteView bytes) {
    const auto& face = glib_face();
    if (!face) return std::unexpected(unavailable(face.error()));
    return (*face)->key_store(secret_service_name(service), account, bytes);
}

KeyStoreResult<void> SecretServiceKeyStore::remove(std::string_view service, std::string_view account) {
    const auto& face = glib_face();
    if (!face) return std::unexpected(unavailable(face.error()));
    return (*face)->key_remove(secret_service_name(service), account);
}

void SecretServiceKeyStore::prepare() {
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
