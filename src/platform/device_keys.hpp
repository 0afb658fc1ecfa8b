// Where this computer's P-256 device keys live, behind one interface of five operations: make a
// key under a tag in a given place, export its public point, find it, delete it, and sign with it.
// Keys are named by their tag only; each call asks the store afresh and keeps nothing.
//
// A store offers an ordered list of places, best first; the device key is made in the first
// place that accepts it. The word a place reports (`key_storage`) is what the page and the server
// are told about where the key lives.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "platform/key_store.hpp"

namespace tavlin::platform {

struct KeyPlace {
    std::string name;
    std::string key_storage;
    friend bool operator==(const KeyPlace&, const KeyPlace&) = default;
};

class DeviceKeys {
public:
    virtual ~DeviceKeys() = default;

    // Where keys can be made, best first; never empty.
    virtual std::vector<KeyPlace> places() const = 0;
    // Makes a new P-256 key pair under `tag` in `place` and keeps it there.
    virtual KeyStoreResult<void> create(const KeyPlace& place, std::string_view tag) = 0;
    // The key's public point as the store exports it; none when there is no such key. The
    // caller checks its form: a store may hand out anything.
    virtual KeyStoreResult<std::optional<Bytes>> public_point(std::string_view tag) = 0;
    // Whether a private key is kept under `tag`.
    virtual KeyStoreResult<bool> find(std::string_view tag) = 0;
    // Removes the private key under `tag` and every public half that carries the tag.
    virtual KeyStoreResult<void> remove(std::string_view tag) = 0;
    // ECDSA over SHA-256 of `message`, as an X9.62 DER SEQUENCE of r and s; none when there is
    // no such key.
    virtual KeyStoreResult<std::optional<Bytes>> sign(std::string_view tag, ByteView message) = 0;
};

// Software keys whose PKCS#8 private half is an item of a KeyStore (the Secret Service on Linux):
// service "ai.tavlin.vault.device-key", the tag as the account. The public half is derived from
// the private one, so there is one item per key and no copy of it in any file.
class KeyStoreDeviceKeys final : public DeviceKeys {
public:
    static constexpr std::string_view service = "ai.tavlin.vault.device-key";
    static constexpr std::string_view key_storage = "secret_service";

    explicit KeyStoreDeviceKeys(std::shared_ptr<KeyStore> store) : store_(std::move(store)) {}

    std::vector<KeyPlace> places() const override;
    KeyStoreResult<void> create(const KeyPlace& place, std::string_view tag) override;
    KeyStoreResult<std::optional<Bytes>> public_point(std::string_view tag) override;
    KeyStoreResult<bool> find(std::string_view tag) override;
    KeyStoreResult<void> remove(std::string_view tag) override;
    KeyStoreResult<std::optional<Bytes>> sign(std::string_view tag, ByteView message) override;

private:
    KeyStoreResult<std::optional<P256PrivateKey>> load(std::string_view tag);
    std::shared_ptr<KeyStore> store_;
};

// Keys kept in this process, with places that can be told to refuse and answers that can be
// spoiled, for the tests of the logic above the store. Safe to share between threads.
class MemoryDeviceKeys final : public DeviceKeys {
public:
    // The places offered, best first.
    explicit MemoryDeviceKeys(std::vector<KeyPlace> places);

    std::vector<KeyPlace> places() const override;
    KeyStoreResult<void> create(const KeyPlace& place, std::string_view tag) override;
    KeyStoreResult<std::optional<Bytes>> public_point(std::string_view tag) override;
    KeyStoreResult<bool> find(std::string_view tag) override;
    KeyStoreResult<void> remove(std::string_view tag) override;
    KeyStoreResult<std::optional<Bytes>> sign(std::string_view tag, ByteView message) override;

    // From now on `create` in the place of this name fails with `text`, or with `error`.
    void refuse_place(std::string_view place, std::string text);
    void refuse_place(std::string_view place, KeyStoreError error);
    // From now on public_point answers these bytes for every key; std::nullopt ends it.
    void export_instead(std::optional<Bytes> point);
    // From now on every remove fails with this text and removes nothing; std::nullopt ends it.
    void fail_removes(std::optional<std::string> text);

    // The tags kept, in order, and the name of the place each was made in.
    std::map<std::string, std::string> kept() const;
    // The public key of a kept key, to check signatures with.
    std::optional<P256PublicKey> public_key(std::string_view tag) const;

private:
    struct Kept {
        std::string place;
        P256PrivateKey key;
    };
    mutable std::mutex mutex_;
    std::vector<KeyPlace> places_;
    std::map<std::string, KeyStoreError, std::less<>> refused_;
    std::optional<Bytes> export_instead_;
    std::optional<std::string> remove_failure_;
    std::map<std::string, Kept, std::less<>> keys_;
};

// The store of this platform over make_default_key_store() (the Secret Service, or the memory
// store in test-hook builds that ask for it).
std::shared_ptr<DeviceKeys> make_default_device_keys();

}  // namespace tavlin::platform
