/*
 * Checks that a sealed answer opens only with the one-time key it was made for, in the expected
 * form and under the expected associated data. seal_for plays the sealing side, tests change one
 * thing in its result, and open_sealed_answer must then refuse it. That call takes the key by
 * move, so every attempt makes a new key, and the answer is sealed before the key is given away.
 * The last test has the answers sealed through CorvaneControl instead.
 */
#include "credentials/sealing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "credentials/corvane_control.hpp"

namespace tavlin::credentials {
namespace {

// Seals as Corvane does, for `recipient` (its base64url public key), with a given nonce length.
Json seal_for(const Bytes& recipient, std::string_view aad, std::string_view plaintext,
              std::size_t nonce_size = 12) {
    auto eph = x25519_generate();
    auto shared = x25519_shared_secret(eph->private_key.view(), recipient);
    // The sender's one-time public key comes first, then the recipient's, 64 bytes in all. The
    // opening side has to join them in the same order, or it derives another AES key.
    Bytes salt = eph->public_key;
    salt.insert(salt.end(), recipient.begin(), recipient.end());
    auto key = hkdf_sha256(salt, shared->view(), byte_view("tavlin-rotation-seal/v1"), 32);
    Bytes nonce = *random_bytes(nonce_size);
    Bytes ct;
    if (nonce_size == 12) {
        ct = *aes_256_gcm_seal(key->view(), nonce, byte_view(plaintext), byte_view(aad));
    } else {
        ct = *random_bytes(plaintext.size() +
                           16);  // a 16-byte nonce cannot be sealed with; it must be refused first
    }
    return {{"v", 1},
            {"alg", "X25519-HKDF-SHA256-A256GCM"},
            {"aad", std::string(aad)},
            {"epk", base64url_encode(eph->public_key)},
            {"nonce", base64url_encode(nonce)},
            {"ct", base64url_encode(ct)}};
}

// A 32-byte key is 43 characters of base64url and gets one "="; a 12-byte nonce is 16 characters
// and gets none.
std::string padded(std::string text) {
    while (text.size() % 4) text.push_back('=');
    return text;
}

TEST(Sealing, OpensOnlyTheAnswerMadeForItsKeyAndAad) {
    const std::string aad = "v1|env|item-1";
    auto key = one_time_key();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->public_key().size(), 32u);
    EXPECT_EQ(key->public_key_text(), base64url_encode(key->public_key()));
    const Json sealed = seal_for(key->public_key(), aad, "s3cret");

    auto opened = open_sealed_answer(std::move(*key), sealed, aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_string(opened->view()), "s3cret");

    struct Case {
        const char* what;
        Json change;
    };
    // Each change is laid over an otherwise valid answer. The version must be the integer 1: 1.0
    // and true are refused too, so comparing by numeric value is not enough. "+" and "/" belong to
    // the plain base64 alphabet, not to base64url.
    const std::vector<Case> refused = {
        {"v 2", {{"v", 2}}},
        {"v text", {{"v", "1"}}},
        {"v float", {{"v", 1.0}}},
        {"v true", {{"v", true}}},
        {"alg", {{"alg", "X25519-HKDF-SHA256-A128GCM"}}},
        {"aad", {{"aad", "v1|env|item-2"}}},
        {"epk text", {{"epk", 5}}},
        {"nonce not base64url", {{"nonce", "a+b/"}}},
        {"ct missing", {{"ct", nullptr}}},
    };
    for (const auto& c : refused) {
        auto k = one_time_key();
        Json s = seal_for(k->public_key(), aad, "x");
        s.update(c.change);
        // The null only marks the case; erasing the member makes it really missing.
        if (c.change.contains("ct")) s.erase("ct");
        auto got = open_sealed_answer(std::move(*k), s, aad);
        ASSERT_FALSE(got.has_value()) << c.what;
        // Every broken rule gives the same code and text, so the error does not tell which one it
        // was.
        EXPECT_EQ(got.error(),
                  failure("seal_invalid",
                          "Corvane's sealed answer does not open with this computer's one-time key"))
            << c.what;
    }

    // Another key, a 16-byte nonce, a ciphertext shorter than its tag, the expected aad one
    // character off.
    auto mine = one_time_key();
    auto theirs = one_time_key();
    const Json for_theirs = seal_for(theirs->public_key(), aad, "x");
    EXPECT_FALSE(open_sealed_answer(std::move(*mine), for_theirs, aad).has_value());
    auto k16 = one_time_key();
    const Json nonce16 = seal_for(k16->public_key(), aad, "x", 16);
    EXPECT_FALSE(open_sealed_answer(std::move(*k16), nonce16, aad).has_value());
    auto kshort = one_time_key();
    Json short_ct = seal_for(kshort->public_key(), aad, "");
    // The GCM tag alone takes 16 bytes, so 15 cannot hold even an empty plaintext.
    short_ct["ct"] = base64url_encode(Bytes(15, 1));
    EXPECT_FALSE(open_sealed_answer(std::move(*kshort), short_ct, aad).has_value());
    auto kaad = one_time_key();
    const Json for_aad = seal_for(kaad->public_key(), aad, "x");
    // The answer is intact and names its own data correctly; only the caller expects one character
    // less. Checking the answer against itself would not catch this.
    EXPECT_FALSE(open_sealed_answer(std::move(*kaad), for_aad, "v1|env|item-").has_value());
}

TEST(Sealing, PaddedMembersOpenLikeUnpaddedOnes) {
    auto key = one_time_key();
    Json sealed = seal_for(key->public_key(), "a", "value");
    // Only `epk` really changes: the nonce has 16 characters, and the 5 bytes of "value" plus the
    // 16-byte tag make 28, both already multiples of 4.
    for (const char* m : {"epk", "nonce", "ct"}) sealed[m] = padded(sealed[m].get<std::string>());
    EXPECT_TRUE(sealed["epk"].get<std::string>().ends_with("="));
    auto opened = open_sealed_answer(std::move(*key), sealed, "a");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_string(opened->view()), "value");

    // "AQI" needs one "=", so a surplus one is accepted. Its three characters hold 18 bits, of
    // which the last two must be zero; in "AQJ" they are 01.
    EXPECT_EQ(open_sealed_bytes(Json{{"m", "AQI=="}}, "m"), Bytes({1, 2}));
    EXPECT_FALSE(open_sealed_bytes(Json{{"m", "AQJ"}}, "m").has_value());  // non-zero trailing bits
    // A missing member is an ordinary error, not an exception.
    EXPECT_FALSE(open_sealed_bytes(Json{{"n", "AQI"}}, "m").has_value());
}

// The stand-in seals with its own implementation: what it seals for our one-time key opens, and
// the same answer changed in one rule does not.
TEST(SealingCorvane, WhatCorvaneSealsForAOneTimeKeyOpens) {
    std::optional<testing::CorvaneControl> control;
    TAVLIN_NEEDS_CORVANE(control);
    const std::string aad = "v1|ssh_password|item-7|deploy@127.0.0.1";

    // Seals anew for the given key on each call, as each key opens just one answer here.
    const auto sealed_for = [&](const OneTimeKey& key) {
        return control
            ->post("/seal", Json{{"public_key", key.public_key_text()}, {"aad", aad}, {"plaintext", "pw"}})
            .at("sealed");
    };

    auto key = one_time_key();
    const Json sealed = sealed_for(*key);
    auto opened = open_sealed_answer(std::move(*key), sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(to_string(opened->view()), "pw");

    const std::vector<Json> changes = {
        {{"v", 1.0}}, {{"v", "1"}}, {{"aad", aad + "x"}}, {{"nonce", base64url_encode(Bytes(16, 7))}}};
    for (const Json& change : changes) {
        auto k = one_time_key();
        Json sealed = sealed_for(*k);
        // Replaces one member after sealing, so the ciphertext itself stays genuine and the
        // refusal comes from the changed member.
        sealed.update(change);
        auto got = open_sealed_answer(std::move(*k), sealed, aad);
        ASSERT_FALSE(got.has_value()) << change;
        EXPECT_EQ(got.error().code, "seal_invalid");
    }
    auto k = one_time_key();
    const Json good = sealed_for(*k);
    EXPECT_FALSE(open_sealed_answer(std::move(*k), good, aad + "x").has_value());
}

}  // namespace
}  // namespace tavlin::credentials
