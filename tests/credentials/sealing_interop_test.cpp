// Corvane seals with its own implementation (Python's cryptography); what it seals must open with
// ours, and only under the associated data it was sealed with. A second, independent
// implementation of the other side catches a wrong salt, info text or key order that a round trip
// through our own code would share.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "credentials/corvane_control.hpp"

namespace tavlin::credentials {
namespace {

using testing::CorvaneControl;

// Opens one sealed answer {"epk","nonce","ct"} for our key pair under `aad`.
Result<SecretBytes> open_with_ours(const X25519KeyPair& ours, const Json& sealed, std::string_view aad) {
    auto epk = TRY(base64url_decode(sealed.at("epk").get<std::string>()));
    auto nonce = TRY(base64url_decode(sealed.at("nonce").get<std::string>()));
    auto ct = TRY(base64url_decode(sealed.at("ct").get<std::string>()));
    auto shared = TRY(x25519_shared_secret(ours.private_key.view(), epk));
    Bytes salt = epk;
    salt.insert(salt.end(), ours.public_key.begin(), ours.public_key.end());
    const std::string info = "tavlin-rotation-seal/v1";
    auto key = TRY(hkdf_sha256(salt, shared.view(), byte_view(info), kAesGcmKeySize));
    return aes_256_gcm_open(key.view(), nonce, ct, byte_view(aad));
}

TEST(SealingCorvane, WhatCorvaneSealsOpensWithOursAndOnlyUnderItsAad) {
    std::optional<CorvaneControl> control;
    TAVLIN_NEEDS_CORVANE(control);

    auto ours = x25519_generate();
    ASSERT_TRUE(ours.has_value());
    const std::string aad = "v1|ssh_password|item-7|deploy@127.0.0.1";
    const std::string plaintext = "correct horse battery staple";
    const Json answer = control->post(
        "/seal",
        Json{{"public_key", base64url_encode(ours->public_key)}, {"aad", aad}, {"plaintext", plaintext}});
    const Json& sealed = answer.at("sealed");
    EXPECT_EQ(sealed.at("v"), 1);
    EXPECT_EQ(sealed.at("alg"), "X25519-HKDF-SHA256-A256GCM");
    EXPECT_EQ(sealed.at("aad"), aad);

    auto opened = open_with_ours(*ours, sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(to_string(opened->view()), plaintext);

    // One character of the associated data changed, at the start, the middle and the end.
    for (std::size_t at : {std::size_t{0}, aad.size() / 2, aad.size() - 1}) {
        std::string other = aad;
        other[at] = other[at] == 'x' ? 'y' : 'x';
        EXPECT_FALSE(open_with_ours(*ours, sealed, other).has_value()) << other;
    }
    // Another key pair cannot open it either.
    auto stranger = x25519_generate();
    ASSERT_TRUE(stranger.has_value());
    EXPECT_FALSE(open_with_ours(*stranger, sealed, aad).has_value());
}

}  // namespace
}  // namespace tavlin::credentials
