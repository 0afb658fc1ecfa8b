/*
 * Makes, finds, exports, removes and signs with P-256 keys, either as items of a key store or in a
 * map in memory. Both kinds share the helpers that make a key, derive its public point and sign,
 * so they differ only in where the private key comes from. The first reads and parses the item
 * anew for each question; the second does its work under one mutex. When exporting or signing, a
 * missing key is an empty optional, and an error means that something failed.
 */
#include "platform/device_keys.hpp"

#include <algorithm>
#include <utility>

namespace tavlin::platform {
namespace {

namespace texts {
constexpr std::string_view no_such_place = "the device key store has no place called ";
constexpr std::string_view not_a_key = "the device key kept under this tag is not a P-256 key";
}  // namespace texts

// Only the message crosses over, so callers cannot tell failures apart by anything else.
KeyStoreError error_of(const Failure& f) {
    return KeyStoreError{f.message};
}

KeyStoreResult<Bytes> point_of(const P256PrivateKey& key) {
    auto public_key = p256_public_key(key);
    if (!public_key) return std::unexpected(error_of(public_key.error()));
    auto point = p256_public_point(*public_key);
    if (!point) return std::unexpected(error_of(point.error()));
    return std::move(*point);
}

// Hashes here because p256_sign_digest takes a digest. Callers pass the message itself; passing
// its hash would sign a hash of the hash.
KeyStoreResult<Bytes> sign_message(const P256PrivateKey& key, ByteView message) {
    auto digest = sha256(message);
    if (!digest) return std::unexpected(error_of(digest.error()));
    auto signature = p256_sign_digest(key, *digest);
    if (!signature) return std::unexpected(error_of(signature.error()));
    return std::move(*signature);
}

KeyStoreResult<P256PrivateKey> new_key() {
    auto key = p256_generate();
    if (!key) return std::unexpected(error_of(key.error()));
    return std::move(*key);
}

}  // namespace

// ---- KeyStoreDeviceKeys -------------------------------------------------------------------------

std::vector<KeyPlace> KeyStoreDeviceKeys::places() const {
    return {KeyPlace{std::string(key_storage), std::string(key_storage)}};
}

KeyStoreResult<void> KeyStoreDeviceKeys::create(const KeyPlace& place, std::string_view tag) {
    // Checked before a key is made, so a wrong place leaves nothing behind. Only the name is
    // compared here, not the place's key_storage.
    if (place.name != key_storage)
        return std::unexpected(KeyStoreError{std::string(texts::no_such_place) + place.name});
    const P256PrivateKey key = TRY(new_key());
    auto pkcs8 = p256_private_to_pkcs8(key);
    if (!pkcs8) return std::unexpected(error_of(pkcs8.error()));
    return store_->store(service, tag, pkcs8->view());
}

// Has three outcomes: an error, an empty optional when the store has no item, or the key. Bytes
// that do not parse are an error, so a damaged item is not mistaken for a missing one.
KeyStoreResult<std::optional<P256PrivateKey>> KeyStoreDeviceKeys::load(std::string_view tag) {
    auto read = TRY(store_->read(service, tag));
    if (!read) return std::optional<P256PrivateKey>{};
    // The item's bytes are the private key: hold them only in memory that is wiped.
    const SecretBytes pkcs8(std::move(*read));
    auto key = p256_private_from_pkcs8(pkcs8.view());
    if (!key) return std::unexpected(KeyStoreError{std::string(texts::not_a_key)});
    return std::optional<P256PrivateKey>{std::move(*key)};
}

KeyStoreResult<std::optional<Bytes>> KeyStoreDeviceKeys::public_point(std::string_view tag) {
    const auto key = TRY(load(tag));
    if (!key) return std::optional<Bytes>{};
    return std::optional<Bytes>{TRY(point_of(*key))};
}

// Loads and parses the whole key, so an item that is not a P-256 key gives an error here, not true
// or false.
KeyStoreResult<bool> KeyStoreDeviceKeys::find(std::string_view tag) {
    const auto key = TRY(load(tag));
    return key.has_value();
}

KeyStoreResult<void> KeyStoreDeviceKeys::remove(std::string_view tag) {
    return store_->remove(service, tag);
}

// The key is read again for each signature, so once its item is gone from the store the next call
// answers none.
KeyStoreResult<std::optional<Bytes>> KeyStoreDeviceKeys::sign(std::string_view tag, ByteView message) {
    const auto key = TRY(load(tag));
    if (!key) return std::optional<Bytes>{};
    return std::optional<Bytes>{TRY(sign_message(*key, message))};
}

// ---- MemoryDeviceKeys ---------------------------------------------------------------------------

MemoryDeviceKeys::MemoryDeviceKeys(std::vector<KeyPlace> places) : places_(std::move(places)) {}

std::vector<KeyPlace> MemoryDeviceKeys::places() const {
    std::lock_guard lock(mutex_);
    return places_;
}

KeyStoreResult<void> MemoryDeviceKeys::create(const KeyPlace& place, std::string_view tag) {
    std::lock_guard lock(mutex_);
    // A refusal is looked up by name before the list of places, so a refused name gives its own
    // error even if it is not offered.
    if (const auto refused = refused_.find(place.name); refused != refused_.end())
        return std::unexpected(refused->second);
    // Compares the whole KeyPlace: a known name with another key_storage counts as no such place.
    if (std::ranges::find(places_, place) == places_.end())
        return std::unexpected(KeyStoreError{std::string(texts::no_such_place) + place.name});
    // A key already under the tag is replaced. The new one is made before the map is touched, so a
    // failure leaves the old key there.
    keys_.insert_or_assign(std::string(tag), Kept{place.name, TRY(new_key())});
    return {};
}

KeyStoreResult<std::optional<Bytes>> MemoryDeviceKeys::public_point(std::string_view tag) {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(tag);
    if (it == keys_.end()) return std::optional<Bytes>{};
    // Comes after the lookup, so a missing tag still answers none while a substitute point is set.
    if (export_instead_) return export_instead_;
    return std::optional<Bytes>{TRY(point_of(it->second.key))};
}

KeyStoreResult<bool> MemoryDeviceKeys::find(std::string_view tag) {
    std::lock_guard lock(mutex_);
    return keys_.contains(tag);
}

KeyStoreResult<void> MemoryDeviceKeys::remove(std::string_view tag) {
    std::lock_guard lock(mutex_);
    // The set failure comes first, even for an unknown tag; without it, removing an unknown tag
    // succeeds.
    if (remove_failure_) return std::unexpected(KeyStoreError{*remove_failure_});
    if (const auto it = keys_.find(tag); it != keys_.end()) keys_.erase(it);
    return {};
}

KeyStoreResult<std::optional<Bytes>> MemoryDeviceKeys::sign(std::string_view tag, ByteView message) {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(tag);
    if (it == keys_.end()) return std::optional<Bytes>{};
    return std::optional<Bytes>{TRY(sign_message(it->second.key, message))};
}

void MemoryDeviceKeys::refuse_place(std::string_view place, std::string text) {
    // Takes no lock itself: the other overload locks mutex_, which is not recursive, and locking
    // it twice would deadlock.
    refuse_place(place, KeyStoreError{std::move(text)});
}

void MemoryDeviceKeys::refuse_place(std::string_view place, KeyStoreError error) {
    std::lock_guard lock(mutex_);
    refused_.insert_or_assign(std::string(place), std::move(error));
}

void MemoryDeviceKeys::export_instead(std::optional<Bytes> point) {
    std::lock_guard lock(mutex_);
    export_instead_ = std::move(point);
}

void MemoryDeviceKeys::fail_removes(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    remove_failure_ = std::move(text);
}

std::map<std::string, std::string> MemoryDeviceKeys::kept() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> out;
    for (const auto& [tag, kept] : keys_) out.emplace(tag, kept.place);
    return out;
}

// Derives from the kept key and ignores export_instead_, so signatures can be checked even while
// public_point answers other bytes. A failed derivation looks the same as a missing tag.
std::optional<P256PublicKey> MemoryDeviceKeys::public_key(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(tag);
    if (it == keys_.end()) return std::nullopt;
    auto key = p256_public_key(it->second.key);
    if (!key) return std::nullopt;
    return std::move(*key);
}

std::shared_ptr<DeviceKeys> make_default_device_keys() {
    return std::make_shared<KeyStoreDeviceKeys>(make_default_key_store());
}

}  // namespace tavlin::platform
