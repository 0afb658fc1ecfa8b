/*
 * Checks device keys that live as items of a key store, with a memory store held by both the test
 * and the keys object. Sharing the store lets a test read, plant or block items directly and then
 * check what the keys object answers. One test follows a key from absent, through creating and
 * signing, to removed; the other spoils the store and compares error texts.
 */
#include "platform/device_keys.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/crypto.hpp"

namespace tavlin::platform {
namespace {

const std::string tag = "ai.tavlin.vault.device.00112233445566778899aabb";

// The key store keeps the PKCS#8 private half as one item under the tag, and nothing else; the
// public point and signatures come from that item.
TEST(KeyStoreDeviceKeys, KeepsOneItemPerKeyAndWorksFromIt) {
    auto store = std::make_shared<MemoryKeyStore>();
    KeyStoreDeviceKeys keys(store);
    ASSERT_EQ(keys.places(), (std::vector<KeyPlace>{{"secret_service", "secret_service"}}));
    // An absent key is an answer and not an error: false here, an empty optional from the two
    // calls below.
    EXPECT_EQ(keys.find(tag).value(), false);
    EXPECT_EQ(keys.public_point(tag).value(), std::nullopt);
    EXPECT_EQ(keys.sign(tag, byte_view("m")).value(), std::nullopt);

    ASSERT_TRUE(keys.create(keys.places().front(), tag));
    const auto item = store->read("ai.tavlin.vault.device-key", tag).value();
    ASSERT_TRUE(item);
    const auto private_key = p256_private_from_pkcs8(*item);
    ASSERT_TRUE(private_key) << "the item is the PKCS#8 of a P-256 key";
    // Derived from the stored item alone, so the comparison below shows that public_point agrees
    // with the private half in the store.
    const Bytes point = p256_public_point(p256_public_key(*private_key).value()).value();

    EXPECT_EQ(keys.find(tag).value(), true);
    EXPECT_EQ(keys.public_point(tag).value(), point);
    const auto signature = keys.sign(tag, byte_view("message")).value();
    ASSERT_TRUE(signature);
    // sign was given the message itself while the verifier takes a digest, so sign has to apply
    // SHA-256 exactly once.
    EXPECT_TRUE(p256_verify_digest(p256_public_from_point(point).value(),
                                   sha256(byte_view("message")).value(), *signature));

    ASSERT_TRUE(keys.remove(tag));
    EXPECT_FALSE(store->read("ai.tavlin.vault.device-key", tag).value());
    EXPECT_EQ(keys.find(tag).value(), false);
}

TEST(KeyStoreDeviceKeys, ReportsWhatTheStoreCannotGive) {
    auto store = std::make_shared<MemoryKeyStore>();
    KeyStoreDeviceKeys keys(store);

    auto elsewhere = keys.create(KeyPlace{"secure_enclave", "secure_enclave"}, tag);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().text, "the device key store has no place called secure_enclave");

    // Planted under the service and tag that create uses, so all three calls find an item and fail
    // on parsing it.
    ASSERT_TRUE(store->store("ai.tavlin.vault.device-key", tag, byte_view("not a key")));
    for (auto failure : {keys.find(tag).error(), keys.public_point(tag).error(), keys.sign(tag, {}).error()})
        EXPECT_EQ(failure.text, "the device key kept under this tag is not a P-256 key");

    store->fail_reads("the keyring is locked");
    EXPECT_EQ(keys.find(tag).error().text, "the keyring is locked")
        << "a locked keyring is never a missing key";
    store->fail_writes("the keyring is locked");
    EXPECT_EQ(keys.create(keys.places().front(), tag).error().text, "the keyring is locked");
}

}  // namespace
}  // namespace tavlin::platform
