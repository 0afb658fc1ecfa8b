/*
 * Checks the crypto functions from the outside: hashes, MACs, key derivation, ciphers, key
 * agreement and signatures against published vectors, then their refusals by error code. Most
 * tests walk a table of cases through one loop, with hex text as the common form, so that a
 * mismatch prints readable values and a failed call prints its error. The last tests turn to
 * memory: they keep raw pointers or a recording allocator to see whether buffers that held secrets
 * contain zeros afterwards. The constants at namespace scope are built from one another and from
 * the helpers at the top, so their order matters.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/encoding.hpp"
#include "support/recording_allocator.hpp"

namespace tavlin {
namespace {

// Bad hex marks the test as failed but does not stop it: the caller goes on with an empty Bytes,
// so a typo in a vector shows up here first and then as a mismatch further on.
Bytes h(std::string_view hex) {
    auto bytes = hex_decode(hex);
    EXPECT_TRUE(bytes.has_value()) << hex;
    return bytes.value_or(Bytes{});
}

Bytes repeat(std::uint8_t byte, std::size_t n) {
    return Bytes(n, byte);
}

// Both ends are included: counting(0x00, 0x4f) gives 80 bytes. The counter is an int because a
// std::uint8_t would wrap from 0xff to 0 and the loop for counting(0xf0, 0xff) would never end.
Bytes counting(std::uint8_t from, std::uint8_t to) {
    Bytes out;
    for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Flips the lowest bit of the byte at index, in a copy, so the caller's vector stays good for the
// next case. An index past the end throws from at() instead of writing outside the buffer.
Bytes flip_bit(Bytes b, std::size_t index) {
    b.at(index) ^= 0x01;
    return b;
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both. The error form
// contains a colon and a space, which no hex string does, so a failed call cannot match an
// expected value.
std::string hex_of(const Result<Bytes>& r) {
    return r ? hex_encode(*r) : "error: " + failure_text(r.error());
}
std::string hex_of(const Result<SecretBytes>& r) {
    return r ? hex_encode(r->view()) : "error: " + failure_text(r.error());
}

// FIPS 180-2 appendix examples, RFC 7693 appendix A.
TEST(Crypto, DigestsMatchPublishedValues) {
    using Fn = std::function<Result<Bytes>(ByteView)>;
    struct Case {
        const char* name;
        Fn fn;
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {"sha256 abc", sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256 empty", sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256 two blocks", sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha384 abc", sha384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {"sha512 abc", sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"blake2b512 abc", blake2b512, "abc",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
         "18d38aa8dbf1925ab92386edd4009923"},
    };
    // Each input goes in as the bytes of its text, without a terminating zero. The name is printed
    // on a mismatch because several rows share the same function or the same input.
    for (const auto& c : cases) EXPECT_EQ(hex_of(c.fn(byte_view(c.input))), c.digest) << c.name;
}

// RFC 4231 test cases 1-7 (case 5 compares the 128-bit truncation it publishes).
TEST(Crypto, HmacSha256Rfc4231) {
    struct Case {
        Bytes key;
        Bytes data;
        std::string mac;
    };
    const Case cases[] = {
        {repeat(0x0b, 20), to_bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting(0x01, 0x19), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0x0c, 20), to_bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {repeat(0xaa, 131), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131),
         to_bytes(
             "This is a test using a larger than block-size key and a larger than block-size data. The key "
             "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ++n;
        // The result is cut to the length of the expected MAC. For a full value of 64 hex digits
        // that changes nothing; for case 5 it keeps 32 digits, which are the 16 bytes published.
        EXPECT_EQ(hex_of(hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac) << "case " << n;
    }
}

// RFC 5869 test cases 1-3 (case 3: empty salt and info).
TEST(Crypto, HkdfSha256Rfc5869) {
    struct Case {
        // The order here is the one the RFC prints, but hkdf_sha256 takes the salt before the key
        // material. All three are Bytes, so the compiler would not notice if they were swapped in
        // the call below.
        Bytes ikm, salt, info;
        std::size_t length;
        std::string okm;
    };
    const Case cases[] = {
        {repeat(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {repeat(0x0b, 22),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    int n = 0;
    for (const auto& c : cases) EXPECT_EQ(hex_of(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm) << ++n;

    Bytes ikm = repeat(0x0b, 22);
    // HKDF numbers its output blocks with a single byte starting at 1, so SHA-256 can give at most
    // 255 blocks of 32 bytes, 8160 in all. That length must still work; 8161 must be refused, and
    // so must a request for nothing.
    EXPECT_EQ(hkdf_sha256({}, ikm, {}, 255 * 32)->size(), 255u * 32);
    for (std::size_t length : {std::size_t{0}, std::size_t{255 * 32 + 1}})
        EXPECT_EQ(hkdf_sha256({}, ikm, {}, length).error().code, "invalid_input") << length;
}

// The published AES-256 GCM test cases 13-16 (McGrew and Viega).
struct GcmCase {
    Bytes key, nonce, plaintext, aad;
    // Hex of the ciphertext with the 16-byte tag appended, the layout that aes_256_gcm_seal
    // returns. With an empty plaintext only the 32 digits of the tag are left.
    std::string sealed;
};

// Constants in one source file are initialised in the order they are written. kGcmCases copies
// from these, so they have to stay above it, and h() above them all.
const Bytes kGcmKey = h("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const Bytes kGcmNonce = h("cafebabefacedbaddecaf888");
const std::string kGcmPlain64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
// Shared by two cases. GCM encrypts in counter mode, so a plaintext cut to its first 60 bytes
// gives the first 60 bytes of the same ciphertext, which is what substr(0, 120) takes. Additional
// data and length change only the tag.
const std::string kGcmCipher64 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
    "c5f61e6393ba7a0abcc9f662898015ad";

const GcmCase kGcmCases[] = {
    {repeat(0, 32), repeat(0, 12), {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
    {repeat(0, 32),
     repeat(0, 12),
     repeat(0, 16),
     {},
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {kGcmKey, kGcmNonce, h(kGcmPlain64), {}, kGcmCipher64 + "b094dac5d93471bdec1a502270e3cc6c"},
    {kGcmKey, kGcmNonce, h(kGcmPlain64.substr(0, 120)), h("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
     kGcmCipher64.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Crypto, AesGcmKnownAnswers) {
    // Starts at 12 and is raised before use, so that a failure names the case by its published
    // number, 13 to 16.
    int n = 12;
    for (const auto& c : kGcmCases) {
        ++n;
        EXPECT_EQ(hex_of(aes_256_gcm_seal(c.key, c.nonce, c.plaintext, c.aad)), c.sealed) << "case " << n;
        auto opened = aes_256_gcm_open(c.key, c.nonce, h(c.sealed), c.aad);
        ASSERT_TRUE(opened.has_value()) << "case " << n;
        EXPECT_EQ(hex_encode(opened->view()), hex_encode(c.plaintext)) << "case " << n;
    }
}

TEST(Crypto, AesGcmRefusesAnyChange) {
    // Only this case has both a plaintext and additional data, so every input can be altered in
    // turn. Its sealed form is 60 bytes of ciphertext and 16 of tag.
    const GcmCase& c = kGcmCases[3];
    const Bytes sealed = h(c.sealed);
    struct Change {
        const char* what;
        Bytes key, nonce, sealed, aad;
    };
    // Each row differs from the valid call in one argument. "tag only" is long enough to hold a
    // tag, so it has to fail the check itself, while 15 bytes cannot even hold one. Both must give
    // the same error code, so callers see one kind of refusal for all damaged data.
    const Change changes[] = {
        {"ciphertext bit", c.key, c.nonce, flip_bit(sealed, 0), c.aad},
        {"tag bit", c.key, c.nonce, flip_bit(sealed, sealed.size() - 1), c.aad},
        {"aad bit", c.key, c.nonce, sealed, flip_bit(c.aad, 5)},
        {"aad dropped", c.key, c.nonce, sealed, {}},
        {"nonce bit", c.key, flip_bit(c.nonce, 11), sealed, c.aad},
        {"key bit", flip_bit(c.key, 31), c.nonce, sealed, c.aad},
        {"last byte cut", c.key, c.nonce, Bytes(sealed.begin(), sealed.end() - 1), c.aad},
        {"tag only", c.key, c.nonce, Bytes(sealed.end() - 16, sealed.end()), c.aad},
        {"shorter than a tag", c.key, c.nonce, Bytes(15), c.aad},
        {"nothing", c.key, c.nonce, {}, c.aad},
    };
    for (const auto& ch : changes) {
        auto opened = aes_256_gcm_open(ch.key, ch.nonce, ch.sealed, ch.aad);
        ASSERT_FALSE(opened.has_value()) << ch.what;
        EXPECT_EQ(opened.error().code, "not_authentic") << ch.what;
    }

    // Wrong sizes are errors of the caller and have codes of their own, distinct from
    // not_authentic. A 16-byte key would suit AES-128, but these functions take 32 bytes only; the
    // nonce has to be 12 bytes.
    EXPECT_EQ(aes_256_gcm_seal(repeat(0, 16), c.nonce, c.plaintext, {}).error().code, "invalid_key");
    EXPECT_EQ(aes_256_gcm_open(repeat(0, 31), c.nonce, sealed, c.aad).error().code, "invalid_key");
    EXPECT_EQ(aes_256_gcm_seal(c.key, repeat(0, 16), c.plaintext, {}).error().code, "invalid_input");
    EXPECT_EQ(aes_256_gcm_open(c.key, repeat(0, 8), sealed, c.aad).error().code, "invalid_input");
}

// RFC 7748 section 5.2 (scalar multiplication, including the iterated form) and 6.1 (key agreement).
TEST(Crypto, X25519Rfc7748) {
    EXPECT_EQ(
        hex_of(x25519_shared_secret(h("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"),
                                    h("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
        "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    // The u-coordinate's top bit is set and must be ignored.
    EXPECT_EQ(
        hex_of(x25519_shared_secret(h("4b6df7f2b48fa0159d452f79d8d54fc34946dd521528959472f88922eced64ae"),
                                    h("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
        "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

    // The iterated test starts with scalar and u-coordinate both 9, in little-endian form, so the
    // first byte is the one that is set. Each round computes a new k from k and u, and the old k
    // becomes the next u.
    Bytes k = h("0900000000000000000000000000000000000000000000000000000000000000");
    Bytes u = k;
    for (int i = 1; i <= 1000; ++i) {
        auto next = x25519_shared_secret(k, u);
        ASSERT_TRUE(next.has_value()) << i;
        // Must come before k is overwritten, since u needs the value k had during this round.
        u = k;
        k.assign(next->view().begin(), next->view().end());
        // The value after one round is published too. If this one holds and the one after 1000
        // rounds does not, the fault lies with some rarer input and not with the basic
        // calculation.
        if (i == 1) {
            EXPECT_EQ(hex_encode(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hex_encode(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

    Bytes alice = h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = h("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Bytes alice_public = h("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Bytes bob_public = h("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(x25519_public_key(alice), alice_public);
    EXPECT_EQ(x25519_public_key(bob), bob_public);
    // Each side combines its own private key with the other's public key, and both must reach the
    // published secret. Checking each against the constant also catches an error that both sides
    // would share.
    EXPECT_EQ(hex_of(x25519_shared_secret(alice, bob_public)), shared);
    EXPECT_EQ(hex_of(x25519_shared_secret(bob, alice_public)), shared);
}

// Fresh keys have no published answer, so the test relies on relations between them: the public
// key can be derived again from the private one, two pairs differ, and both directions of the
// agreement give the same secret.
TEST(Crypto, X25519GeneratedPairsAgreeAndBadPeersAreRefused) {
    auto a = x25519_generate();
    auto b = x25519_generate();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->public_key.size(), 32u);
    EXPECT_EQ(x25519_public_key(a->private_key.view()), a->public_key);
    EXPECT_NE(a->public_key, b->public_key);
    EXPECT_EQ(hex_of(x25519_shared_secret(a->private_key.view(), b->public_key)),
              hex_of(x25519_shared_secret(b->private_key.view(), a->public_key)));

    // Points of small order give the all-zero secret whatever the private key.
    const Bytes refused[] = {
        repeat(0, 32),
        h("0100000000000000000000000000000000000000000000000000000000000000"),
        h("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
        h("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p - 1
        repeat(0, 31),
        repeat(9, 33),
    };
    // The list mixes four points of small order with two keys of the wrong length, 31 and 33
    // bytes. All must come back as invalid_key, so a caller never receives a secret that the peer
    // could have fixed in advance.
    for (const auto& peer : refused)
        EXPECT_EQ(x25519_shared_secret(a->private_key.view(), peer).error().code, "invalid_key")
            << hex_encode(peer);
    EXPECT_EQ(x25519_shared_secret(repeat(1, 31), b->public_key).error().code, "invalid_key");
}

// RFC 8032 section 7.1, tests 1-3.
TEST(Crypto, Ed25519Rfc8032) {
    struct Case {
        std::string seed, public_key, message, signature;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
         "d25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
         "387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
         "4a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.public_key);
        Bytes seed = h(c.seed), pub = h(c.public_key), message = h(c.message), signature = h(c.signature);
        EXPECT_EQ(hex_of(ed25519_public_key(seed)), c.public_key);
        EXPECT_EQ(hex_of(ed25519_sign(seed, message)), c.signature);
        EXPECT_TRUE(ed25519_verify(pub, message, signature));

        // Appending a zero byte works for the empty message of the first case as well, so every
        // case has at least one changed message.
        EXPECT_FALSE(ed25519_verify(pub, concat(message, {0x00}), signature));
        // flip_bit on an empty message would throw from at(), so the first case skips this check.
        if (!message.empty()) {
            EXPECT_FALSE(ed25519_verify(pub, flip_bit(message, 0), signature));
        }
        // An Ed25519 signature is two halves of 32 bytes, R and then S. Byte 0 lies in R and byte
        // 63 in S, so damage to either half is covered.
        EXPECT_FALSE(ed25519_verify(pub, message, flip_bit(signature, 0)));
        EXPECT_FALSE(ed25519_verify(pub, message, flip_bit(signature, 63)));
        // The altered key may or may not decode to a point on the curve. Verification has to
        // answer false in both situations, as it does for a signature or key that is one byte
        // short.
        EXPECT_FALSE(ed25519_verify(flip_bit(pub, 0), message, signature));
        EXPECT_FALSE(ed25519_verify(pub, message, Bytes(signature.begin(), signature.end() - 1)));
        EXPECT_FALSE(ed25519_verify(Bytes(pub.begin(), pub.end() - 1), message, signature));
    }
    EXPECT_EQ(ed25519_sign(repeat(1, 31), {}).error().code, "invalid_key");
}

// RFC 6979 appendix A.2.5: the P-256 key and its deterministic SHA-256 signatures.
const std::string kRfcPrivate = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const std::string kRfcPoint =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// 26 bytes of DER that go directly before a 65-byte uncompressed point, 91 bytes together. The
// lengths inside already count the point, so the prefix fits no other size of key.
const std::string kSpkiPrefix = "3059301306072a8648ce3d020106082a8648ce3d030107034200";
// The PKCS#8 form is put together as this prefix, the 32-byte private key, kPkcs8PointPrefix and
// the point. Its lengths include the optional public half, so a key without that half needs a
// different prefix and not just a shorter tail.
const std::string kPkcs8Prefix = "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420";
const std::string kPkcs8PointPrefix = "a144034200";
// The base point G: a valid point that is not the public half of kRfcPrivate.
const std::string kP256Generator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

Bytes sha256_of(std::string_view text) {
    return sha256(byte_view(text)).value();
}

TEST(Crypto, P256Rfc6979) {
    struct Case {
        std::string message, der;
    };
    const Case cases[] = {
        {"sample",
         "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
         "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test",
         "3045022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
         "0220019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    auto pub = p256_public_from_point(h(kRfcPoint));
    ASSERT_TRUE(pub.has_value()) << failure_text(pub.error());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(p256_verify_digest(*pub, sha256_of(c.message), h(c.der)));
        EXPECT_FALSE(p256_verify_digest(*pub, sha256_of(c.message + "."), h(c.der)));
        // Byte 10 falls inside r, after the DER headers. The signature therefore still parses, and
        // it is the calculation that has to refuse it.
        EXPECT_FALSE(p256_verify_digest(*pub, sha256_of(c.message), flip_bit(h(c.der), 10)));
        // Not DER any more, though r and s still parse.
        EXPECT_FALSE(p256_verify_digest(*pub, sha256_of(c.message), concat(h(c.der), {0x00})));
    }
    // Both halves of this pair are valid by themselves: the digest of one message and the
    // signature of the other. Only their combination is wrong.
    EXPECT_FALSE(p256_verify_digest(*pub, sha256_of("sample"), h(cases[1].der)));

    // The private key in PKCS#8, with and without its public half, gives the published point.
    const std::string with_point = kPkcs8Prefix + kRfcPrivate + kPkcs8PointPrefix + kRfcPoint;
    const std::string without_point =
        "3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420" + kRfcPrivate;
    for (const auto& der : {with_point, without_point}) {
        auto key = p256_private_from_pkcs8(h(der));
        ASSERT_TRUE(key.has_value()) << failure_text(key.error());
        auto own_pub = p256_public_key(*key);
        ASSERT_TRUE(own_pub.has_value());
        EXPECT_EQ(hex_of(p256_public_point(*own_pub)), kRfcPoint);
        // The new signature is verified with the published key instead of being compared with the
        // RFC's bytes, so the check holds whether or not signing is deterministic. It also shows
        // that the imported private key belongs to that public key.
        EXPECT_TRUE(p256_verify_digest(*pub, sha256_of("m"), p256_sign_digest(*key, sha256_of("m")).value()));
    }

    EXPECT_EQ(hex_of(p256_public_spki(*pub)), kSpkiPrefix + kRfcPoint);
    auto from_spki = p256_public_from_spki(h(kSpkiPrefix + kRfcPoint));
    ASSERT_TRUE(from_spki.has_value());
    EXPECT_EQ(hex_of(p256_public_point(*from_spki)), kRfcPoint);
}

// Takes one random key through signing, export and import. Exports are compared byte for byte, but
// private keys only through what they do: the point they yield and signatures that the original
// public key accepts.
TEST(Crypto, P256GeneratedKeysSignExportAndImport) {
    auto key = p256_generate();
    ASSERT_TRUE(key.has_value());
    auto pub = p256_public_key(*key);
    ASSERT_TRUE(pub.has_value());
    Bytes point = p256_public_point(*pub).value();
    Bytes spki = p256_public_spki(*pub).value();
    ASSERT_EQ(point.size(), kP256PointSize);
    ASSERT_EQ(spki.size(), kP256SpkiSize);
    EXPECT_EQ(hex_encode(spki), kSpkiPrefix + hex_encode(point));

    Bytes digest = sha256_of("message");
    Bytes signature = p256_sign_digest(*key, digest).value();
    // 0x30 opens a DER SEQUENCE, so the signature comes out in DER and not as r and s simply
    // joined.
    EXPECT_EQ(signature.at(0), 0x30);
    EXPECT_TRUE(p256_verify_digest(*pub, digest, signature));
    EXPECT_FALSE(p256_verify_digest(*pub, sha256_of("messagf"), signature));
    EXPECT_FALSE(p256_verify_digest(*pub, flip_bit(digest, 31), signature));
    EXPECT_FALSE(p256_verify_digest(*pub, digest, {}));
    EXPECT_FALSE(p256_verify_digest(*pub, Bytes(digest.begin(), digest.end() - 1), signature));
    EXPECT_FALSE(p256_verify_digest(p256_public_from_point(h(kRfcPoint)).value(), digest, signature));
    // Signing takes a digest of exactly 32 bytes. A 64-byte one, the size of a SHA-512 digest, is
    // refused and not cut down to fit.
    EXPECT_EQ(p256_sign_digest(*key, Bytes(31)).error().code, "invalid_input");
    EXPECT_EQ(p256_sign_digest(*key, Bytes(64)).error().code, "invalid_input");

    // PKCS#8 round trip: the re-imported key is the same key.
    auto pkcs8 = p256_private_to_pkcs8(*key);
    ASSERT_TRUE(pkcs8.has_value());
    auto again = p256_private_from_pkcs8(pkcs8->view());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(p256_public_point(p256_public_key(*again).value()), point);
    // Signed by the re-imported key and verified with the public key of the original, which fails
    // if the round trip changed the private value.
    EXPECT_TRUE(p256_verify_digest(*pub, digest, p256_sign_digest(*again, digest).value()));

    EXPECT_EQ(p256_public_point(p256_public_from_spki(spki).value()), point);
    EXPECT_EQ(p256_public_point(p256_public_from_point(point).value()), point);
}

// Every refusal must carry invalid_key, whether the encoding is damaged, the point is not on the
// curve or the key belongs to another algorithm. Each table starts from data that the P256Rfc6979
// test shows to be accepted, so a row fails because of its own change.
TEST(Crypto, P256RefusesForeignOrBrokenKeys) {
    const Bytes point = h(kRfcPoint);
    // The x-coordinate is that of a real point, so these 33 bytes do name a point on the curve.
    // They are refused for their form: only the uncompressed encoding is taken.
    const Bytes compressed = concat({0x02}, Bytes(point.begin() + 1, point.begin() + 33));
    const Bytes ed25519_spki = h("302a300506032b6570032100" + std::string(64, 'a'));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Flipping byte 64 changes the last bit of y, which leaves the length and prefix right and the
    // point off the curve. "the point at infinity" has the right length and prefix too, but x = y
    // = 0 does not satisfy the curve equation.
    const Case points[] = {
        {"compressed", compressed},
        {"no prefix byte", Bytes(point.begin() + 1, point.end())},
        {"wrong prefix byte", concat({0x05}, Bytes(point.begin() + 1, point.end()))},
        {"off the curve", flip_bit(point, 64)},
        {"the point at infinity", concat({0x04}, Bytes(64))},
        {"one byte more", concat(point, {0x00})},
        {"nothing", {}},
    };
    for (const auto& c : points)
        EXPECT_EQ(p256_public_from_point(c.bytes).error().code, "invalid_key") << c.what;

    const Case spkis[] = {
        {"trailing byte", concat(h(kSpkiPrefix + kRfcPoint), {0x00})},
        {"point off the curve", h(kSpkiPrefix + hex_encode(flip_bit(point, 64)))},
        {"Ed25519 key", ed25519_spki},
        {"cut short", h(kSpkiPrefix)},
        {"nothing", {}},
    };
    for (const auto& c : spkis)
        EXPECT_EQ(p256_public_from_spki(c.bytes).error().code, "invalid_key") << c.what;

    const Bytes good = h(kPkcs8Prefix + kRfcPrivate + kPkcs8PointPrefix + kRfcPoint);
    // In the first row the DER, the private value and the point are each valid, so only comparing
    // the stored point with the one derived from the private value can refuse it. The trailing
    // byte must fail because the parser has to use up its whole input.
    const Case pkcs8s[] = {
        {"public half of another key", h(kPkcs8Prefix + kRfcPrivate + kPkcs8PointPrefix + kP256Generator)},
        {"trailing byte", concat(good, {0x00})},
        {"cut short", Bytes(good.begin(), good.end() - 1)},
        {"Ed25519 key", h("302e020100300506032b657004220420" + kRfcPrivate)},
        {"a public key", h(kSpkiPrefix + kRfcPoint)},
        {"nothing", {}},
    };
    for (const auto& c : pkcs8s)
        EXPECT_EQ(p256_private_from_pkcs8(c.bytes).error().code, "invalid_key") << c.what;
}

TEST(Crypto, RandomSourceFillsEveryByte) {
    EXPECT_TRUE(random_bytes(0)->empty());
    // One getrandom call gives at most 32 MiB - 1 bytes; the tail past that must be filled too.
    const std::size_t big = (std::size_t{32} << 20) + 64;
    // The request is 33554496 bytes and one call gives at most 33554431, so at least 65 bytes are
    // left for a further call. Without it the last 64 would still be zero; for random data to look
    // like that by chance is out of the question.
    Bytes bytes = random_bytes(big).value();
    ASSERT_EQ(bytes.size(), big);
    EXPECT_NE(Bytes(bytes.end() - 64, bytes.end()), Bytes(64));
    EXPECT_NE(random_bytes(32).value(), random_bytes(32).value());
    EXPECT_NE(random_u64().value(), random_u64().value());
}

// Covers a difference in the last byte, in the first byte and in length, so neither end may be
// skipped. Only the answers are checked here; the time taken is not measured.
TEST(Crypto, ConstantTimeEqual) {
    struct Case {
        Bytes a, b;
        bool equal;
    };
    const Case cases[] = {
        {{}, {}, true},
        {{1, 2, 3}, {1, 2, 3}, true},
        {{1, 2, 3}, {1, 2, 4}, false},
        {{1, 2, 3}, {0, 2, 3}, false},
        {{1, 2, 3}, {1, 2}, false},
        {{}, {0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << hex_encode(c.a) << " " << hex_encode(c.b);
}

// Raw pointers are taken before each hand-over, because afterwards they are the only way to tell
// whether the bytes were moved or copied and what the old buffer holds.
TEST(Crypto, SecretBytesKeepsOneCopyAndWipes) {
    Bytes plain = to_bytes("secret");
    const std::uint8_t* given = plain.data();
    SecretBytes secret(std::move(plain));
    // Taken over into wiping memory: the given buffer is emptied and holds zeros only.
    EXPECT_TRUE(plain.empty());
    // The next line reads through the old pointer, which is valid only while plain still owns that
    // buffer. Hence an ASSERT: if the storage had been released, the test must stop here.
    ASSERT_EQ(plain.data(), given);
    EXPECT_EQ(Bytes(given, given + 6), Bytes(6));
    EXPECT_EQ(to_string(secret.view()), "secret");
    const std::uint8_t* buffer = secret.view().data();

    SecretBytes moved(std::move(secret));
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.view().data(), buffer);
    // Starts with a buffer of its own, so the move assignment has something to replace. The
    // address checked below shows that it took over the other buffer and did not copy into its
    // own.
    SecretBytes assigned(4);
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(assigned.view().data(), buffer);
    EXPECT_EQ(to_string(assigned.view()), "secret");

    Bytes bytes = to_bytes("key");
    std::string text = "password";
    // wipe zeroes the contents and leaves the length alone: 3 zero bytes and 8 zero characters
    // remain, not empty containers.
    wipe(bytes);
    wipe(text);
    EXPECT_EQ(bytes, Bytes(3));
    EXPECT_EQ(text, std::string(8, '\0'));
}

TEST(Crypto, AesGcmInPlaceIsTheSameCipher) {
    const Bytes key(kAesGcmKeySize, 0x11);
    const Bytes nonce(kAesGcmNonceSize, 0x22);
    const Bytes aad = to_bytes("context");
    // The sizes sit around the 16-byte AES block: nothing, a partial block, one byte less, exactly
    // one, one byte more, and 1000 bytes, which is 62 blocks and 8 bytes over.
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(n);
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
        const Bytes sealed = aes_256_gcm_seal(key, nonce, plain, aad).value();

        Bytes data = plain;
        Bytes tag(kAesGcmTagSize);
        ASSERT_TRUE(aes_256_gcm_seal_in_place(key, nonce, data, tag, aad));
        // The in-place form returns the tag separately. Appending it gives the layout of
        // aes_256_gcm_seal, so the two can be compared whole; the resize below cuts it off again
        // before opening.
        data.insert(data.end(), tag.begin(), tag.end());
        EXPECT_EQ(data, sealed);

        data.resize(n);
        ASSERT_TRUE(aes_256_gcm_open_in_place(key, nonce, data, tag, aad));
        EXPECT_EQ(data, plain);
    }
}

TEST(Crypto, AesGcmOpenedInPlaceButNotAuthenticIsWiped) {
    const Bytes key(kAesGcmKeySize, 0x11);
    const Bytes nonce(kAesGcmNonceSize, 0x22);
    const Bytes plain = to_bytes("a plaintext of some length");
    Bytes data = plain;
    Bytes tag(kAesGcmTagSize);
    ASSERT_TRUE(aes_256_gcm_seal_in_place(key, nonce, data, tag, {}));
    // Only the tag is changed. The key, nonce and ciphertext are right, so decryption itself would
    // produce the true plaintext, and zeros in data at the end mean that it was removed.
    tag[0] ^= 1;
    const auto opened = aes_256_gcm_open_in_place(key, nonce, data, tag, {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, kNotAuthentic);
    // Decryption ran before the tag was checked; none of what it gave is left to read.
    EXPECT_EQ(data, Bytes(plain.size()));
}

TEST(Crypto, SecretBytesTruncateWipesWhatItCutsOff) {
    SecretBytes secret(Bytes{1, 2, 3, 4, 5, 6});
    const std::uint8_t* storage = secret.view().data();
    secret.truncate(2);
    EXPECT_EQ(Bytes(secret.view().begin(), secret.view().end()), (Bytes{1, 2}));
    // Shrinking keeps the buffer, so what was cut off can still be looked at: zeros.
    ASSERT_EQ(secret.view().data(), storage);
    EXPECT_EQ(Bytes(storage + 2, storage + 6), Bytes(4));
    // A length beyond the current size leaves the secret as it is: truncate only shortens, so the
    // size stays 2.
    secret.truncate(9);
    EXPECT_EQ(secret.size(), 2u);
}

// A secret that grows hands back each buffer it outgrew, and at its end its last one. In wiping
// memory every one of them holds zeros only; the same growth in plain memory hands the secret
// back as it was, which shows the recorder would see it.
TEST(SecretText, EveryBufferAGrownSecretGivesBackIsZeroed) {
    using test_support::given_back;
    const std::string secret = "correct horse battery staple, and a few more words after it";

    given_back().clear();
    {
        // The recorder is the allocator underneath the wiping one, so it sees each block in the
        // state in which the wiping layer hands it back.
        BasicSecretText<WipingAllocator<char, test_support::RecordingAllocator<char>>> text;
        // One character at a time, so that the buffer has to grow again and again. Reserving or
        // assigning the whole text would leave hardly any outgrown buffers to look at.
        for (const char c : secret) text.push_back(c);
        text += " and more";
        EXPECT_EQ(text.view(), secret + " and more");
        // Checked while the text is still alive, so its last buffer is not yet among those
        // counted.
        EXPECT_GE(given_back().size(), 5u) << "the buffers it outgrew";
    }
    // The loop below would pass without checking anything if the record were empty.
    ASSERT_FALSE(given_back().empty());
    for (const test_support::GivenBack& block : given_back())
        EXPECT_TRUE(block.zeroed) << block.size << " bytes";

    // The record is shared by everything that uses the allocator. It is emptied again so that the
    // blocks of the wiped text do not mix with those of the plain vector.
    given_back().clear();
    {
        std::vector<char, test_support::RecordingAllocator<char>> plain;
        for (const char c : secret) plain.push_back(c);
    }
    EXPECT_TRUE(
        std::ranges::any_of(given_back(), [](const test_support::GivenBack& b) { return !b.zeroed; }));
}

// The static assertions concern implicit conversions only: a secret cannot slip into a plain
// string, nor a plain string into a secret, without the code saying so. Explicit construction, as
// used further down, remains possible.
TEST(SecretText, IsLentOutAsAViewAndCopiedOnlyOnPurpose) {
    static_assert(!std::is_convertible_v<SecretText, std::string>);
    static_assert(!std::is_convertible_v<SecretText, std::string_view>);
    static_assert(!std::is_convertible_v<std::string, SecretText>);

    SecretText key("a key in base64");
    SecretText copy = key;
    // Replacing the copy must leave key untouched, which shows that the two do not share a buffer.
    copy = SecretText("another");
    EXPECT_EQ(key.view(), "a key in base64");
    EXPECT_EQ(copy.view(), "another");
    key = std::move(copy);
    EXPECT_EQ(key.view(), "another");
    EXPECT_TRUE(copy.empty());

    // A plain string handed over is wiped.
    std::string plain = "handed over";
    const SecretText taken(std::move(plain));
    EXPECT_EQ(taken.view(), "handed over");
    // The source keeps its length of 11 and holds zeros, unlike the Bytes given to SecretBytes,
    // which ends up empty.
    EXPECT_EQ(plain, std::string(11, '\0'));

    // Shortening wipes what it drops: clear() and assign() keep the buffer, now zeros past the end.
    SecretText text("abcdef");
    const char* buffer = text.data();
    text.assign("ab");
    // As long as the buffer is the same one, the old pointer may be used to look past the new end.
    // A reallocation would make the reads below meaningless, so the test stops if the address
    // changed.
    ASSERT_EQ(text.data(), buffer);
    // The length is given explicitly because a view made from the literal alone would end at its
    // first zero. "ab" replaced "abcdef", so the four positions after it must be zero.
    EXPECT_EQ(std::string_view(buffer, 6), std::string_view("ab\0\0\0\0", 6));
    text.clear();
    EXPECT_EQ(std::string_view(buffer, 6), std::string(6, '\0'));
}

}  // namespace
}  // namespace tavlin
