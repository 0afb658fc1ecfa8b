/*
 * Wraps libcrypto in small functions for hashes, HMAC, HKDF, AES-256-GCM, X25519, Ed25519 and
 * P-256 that take byte views. Library calls go through the table libcrypto() returns, and handles
 * sit in owning pointers whose deleters free them through the same table. Functions that return a
 * Result report their own errors through fail(), which also empties OpenSSL's error queue; the
 * verify functions answer a bool and clear the queue themselves. P-256 keys read from bytes must
 * pass is_valid_p256 before they are handed out. Derived, decrypted and exported secrets come back
 * in SecretBytes.
 */
#include "core/crypto.hpp"

#include <openssl/core_names.h>

#include <array>
#include <climits>
#include <cstring>

#include "core/libcrypto.hpp"
#include "core/sys.hpp"

namespace tavlin {
namespace {

// The free function is a template argument, a member pointer into the API table, so the deleter
// itself holds no data and the table is asked for when it runs. unique_ptr does not call it for a
// null pointer.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        (libcrypto().*Free)(p);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using PkeyCtx = Owned<EVP_PKEY_CTX, &LibcryptoApi::EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, &LibcryptoApi::EVP_MD_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, &LibcryptoApi::EVP_CIPHER_CTX_free>;
using KdfCtx = Owned<EVP_KDF_CTX, &LibcryptoApi::EVP_KDF_CTX_free>;
using Kdf = Owned<EVP_KDF, &LibcryptoApi::EVP_KDF_free>;
using Bignum = Owned<BIGNUM, &LibcryptoApi::BN_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, &LibcryptoApi::PKCS8_PRIV_KEY_INFO_free>;

// A failure leaves OpenSSL's per-thread error queue empty, so a later TLS call of this thread
// does not read our stale error as its own.
std::unexpected<Failure> fail(std::string_view code, std::string_view message) {
    libcrypto().ERR_clear_error();
    return std::unexpected(failure(code, message));
}

// OpenSSL wants a valid pointer even for zero bytes.
const unsigned char* ptr(ByteView v) {
    // Static, so the address stays valid after the return. Callers pass a size of 0 along with it,
    // so the byte is not read.
    static const unsigned char kNothing = 0;
    return v.empty() ? &kNothing : v.data();
}

// `name` is the failure message. The buffer starts at EVP_MAX_MD_SIZE, 64 bytes, and is cut to the
// size the digest reports: SHA-256 keeps 32 of them, SHA-1 keeps 20.
Result<Bytes> digest(const EVP_MD* md, ByteView data, std::string_view name) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (libcrypto().EVP_Digest(ptr(data), data.size(), out.data(), &size, md, nullptr) != 1)
        return fail(kCryptoFailed, name);
    out.resize(size);
    return out;
}

// Runs AES-256-GCM over `in` into `out` (same length). Sealing writes the tag; opening checks it.
bool aes_256_gcm(bool seal, ByteView key, ByteView nonce, ByteView aad, ByteView in, unsigned char* out,
                 unsigned char* tag) {
    // The callers have checked the sizes: a 32-byte key, a 12-byte nonce, and lengths that fit the
    // int casts below. The order is fixed: key and nonce, then additional data, then the text,
    // then the final call.
    CipherCtx ctx(libcrypto().EVP_CIPHER_CTX_new());
    int len = 0;
    // 12 bytes is GCM's default nonce length, and the only one callers may pass.
    if (!ctx || libcrypto().EVP_CipherInit_ex(ctx.get(), libcrypto().EVP_aes_256_gcm(), nullptr, key.data(),
                                              nonce.data(), seal) != 1)
        return false;
    // A null output tells EVP_CipherUpdate that these bytes are additional data, which the tag
    // covers but which are not encrypted. Empty parts are skipped, so their pointers are not
    // passed on.
    if (!aad.empty() &&
        libcrypto().EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    if (!in.empty() &&
        libcrypto().EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size())) != 1)
        return false;
    // On opening, the expected tag must be in place before the final call, which compares it.
    if (!seal && libcrypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) != 1)
        return false;
    // When opening, success here is the proof of authenticity; until then the bytes already in
    // `out` are unverified. GCM has no padding, so the final call adds no bytes after the text.
    if (libcrypto().EVP_CipherFinal_ex(ctx.get(), out + in.size(), &len) != 1) return false;
    // The tag exists only once the final call is done, so sealing reads it last.
    return !seal ||
           libcrypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, tag) == 1;
}

constexpr std::size_t kCurve25519KeySize = 32;

// Serves both X25519 and Ed25519, whose raw private keys are 32 bytes long; for Ed25519 these
// bytes are the seed. `type` picks the algorithm.
Result<PkeyPtr> raw_private_key(int type, ByteView bytes) {
    if (bytes.size() != kCurve25519KeySize) return fail(kInvalidKey, "a private key must be 32 bytes");
    PkeyPtr key(libcrypto().EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size()));
    if (!key) return fail(kInvalidKey, "not a usable private key");
    return key;
}

Result<PkeyPtr> raw_public_key(int type, ByteView bytes) {
    if (bytes.size() != kCurve25519KeySize) return fail(kInvalidKey, "a public key must be 32 bytes");
    PkeyPtr key(libcrypto().EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size()));
    if (!key) return fail(kInvalidKey, "not a usable public key");
    return key;
}

Result<Bytes> raw_public_of(const PkeyPtr& key) {
    Bytes out(kCurve25519KeySize);
    std::size_t size = out.size();
    // `size` goes in as the room in the buffer and comes back as the bytes written; a length other
    // than 32 is a failure.
    if (libcrypto().EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != out.size())
        return fail(kCryptoFailed, "the public key could not be read");
    return out;
}

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (no unused bits) { point } }
constexpr std::array<std::uint8_t, 26> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr std::size_t kP256DigestSize = 32;
constexpr std::size_t kP256CoordinateSize = 32;

bool is_p256(const evp_pkey_st* key) {
    char group[32] = {};
    std::size_t size = 0;
    // The checks stop at the first miss, so a key that is not EC is not asked for its group.
    // `size` is the name's length without the terminating null, which makes the comparison exact.
    return libcrypto().EVP_PKEY_is_a(key, "EC") &&
           libcrypto().EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                                      &size) == 1 &&
           std::string_view(group, size) == "prime256v1";
}

// Refuses keys of another kind or curve, points off the curve, and private keys whose stored
// public half does not belong to them.
bool is_valid_p256(const PkeyPtr& key, bool with_private) {
    // A null key is refused too, so p256_private_from_pkcs8 can pass the result of a failed
    // conversion straight in.
    if (!key || !is_p256(key.get())) return false;
    PkeyCtx ctx(libcrypto().EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx) return false;
    return with_private ? libcrypto().EVP_PKEY_pairwise_check(ctx.get()) == 1
                        : libcrypto().EVP_PKEY_public_check(ctx.get()) == 1;
}

// Builds the uncompressed form: the byte 0x04, then X, then Y, each coordinate big-endian in 32
// bytes, 65 bytes together.
Result<Bytes> p256_point_of(const evp_pkey_st* key) {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    bool got = libcrypto().EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1;
    // `got` stands last so that Y is asked for even when X failed; both numbers then get their
    // owner on the next line, before any return.
    got = libcrypto().EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 && got;
    Bignum owned_x(x), owned_y(y);
    Bytes point(kP256PointSize);
    point[0] = 0x04;
    // Padding keeps the layout fixed when a coordinate has leading zero bytes: X fills bytes 1 to
    // 32 and Y bytes 33 to 64. A plain conversion would drop those zeros and shift the rest. A
    // negative result means the number does not fit.
    if (!got || libcrypto().BN_bn2binpad(x, point.data() + 1, kP256CoordinateSize) < 0 ||
        libcrypto().BN_bn2binpad(y, point.data() + 1 + kP256CoordinateSize, kP256CoordinateSize) < 0)
        return fail(kCryptoFailed, "the P-256 public point could not be read");
    return point;
}

}  // namespace

// explicit_bzero is kept even where the buffer is not read again, while a plain memset there may
// be optimized away. A null or empty buffer is left alone.
void wipe_memory(void* data, std::size_t size) noexcept {
    // libc's own: a wipe must not load libcrypto into a command mode that uses no key.
    if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

void wipe(std::span<std::uint8_t> buffer) {
    wipe_memory(buffer.data(), buffer.size());
}

// Frees the state of the calling thread only, so each thread has to call it for itself, after its
// last use of the library.
void release_crypto_thread_state() {
    // A process that never loaded the library has no state of it to free.
    if (libcrypto_loaded()) libcrypto().OPENSSL_thread_stop();
}

// Overwrites the characters but keeps the length: a text of 8 characters is afterwards 8 null
// characters, not empty.
void wipe(std::string& text) {
    wipe_memory(text.data(), text.size());
}

// The bytes are copied, not moved, so the source still holds the secret. It must be wiped before
// clear(), which only sets the length to zero and leaves the memory as it was.
SecretBytes::SecretBytes(Bytes&& bytes) : bytes_(bytes.begin(), bytes.end()) {
    wipe(bytes);
    bytes.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // The old secret is wiped before its buffer is given up, and the source is left empty. Without
    // the self-assignment check, the wipe would destroy the very value to be kept.
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::exchange(other.bytes_, {});
    }
    return *this;
}

void SecretBytes::truncate(std::size_t size) {
    // Only shrinks: a size at or above the present one changes nothing. Going from 40 bytes to 32
    // first zeroes bytes 32 to 39, since after the resize they can no longer be reached through
    // the vector.
    if (size >= bytes_.size()) return;
    wipe(std::span(bytes_).subspan(size));
    // Shrinking a vector keeps its buffer.
    bytes_.resize(size);
}

// Only the contents are compared in constant time; a difference in length shows at once. That
// check must come first, because CRYPTO_memcmp reads the same count from both sides. Two empty
// views are equal.
bool constant_time_equal(ByteView a, ByteView b) {
    return a.size() == b.size() && libcrypto().CRYPTO_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

Result<void> random_fill(std::span<std::uint8_t> out) {
    if (!sys::random_bytes(out)) return fail(kNoRandomness, "no randomness");
    return {};
}

Result<Bytes> random_bytes(std::size_t count) {
    Bytes out(count);
    TRY(random_fill(out));
    return out;
}

Result<std::uint64_t> random_u64() {
    std::array<std::uint8_t, sizeof(std::uint64_t)> raw{};
    TRY(random_fill(raw));
    std::uint64_t value = 0;
    // The bytes are taken in the machine's own order, which makes no difference for a random
    // number.
    std::memcpy(&value, raw.data(), raw.size());
    return value;
}

Result<Bytes> sha1(ByteView data) {
    return digest(libcrypto().EVP_sha1(), data, "SHA-1 failed");
}
Result<Bytes> sha256(ByteView data) {
    return digest(libcrypto().EVP_sha256(), data, "SHA-256 failed");
}
Result<Bytes> sha384(ByteView data) {
    return digest(libcrypto().EVP_sha384(), data, "SHA-384 failed");
}
Result<Bytes> sha512(ByteView data) {
    return digest(libcrypto().EVP_sha512(), data, "SHA-512 failed");
}
Result<Bytes> blake2b512(ByteView data) {
    return digest(libcrypto().EVP_blake2b512(), data, "BLAKE2b-512 failed");
}

Result<Bytes> hmac_sha256(ByteView key, ByteView data) {
    Bytes out(32);
    std::size_t size = 0;
    // EVP_Q_mac reports failure as a null pointer, and the size check also refuses a result that
    // is not exactly 32 bytes. ptr() allows an empty key or empty data.
    if (!libcrypto().EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ptr(key), key.size(), ptr(data),
                               data.size(), out.data(), out.size(), &size) ||
        size != out.size())
        return fail(kCryptoFailed, "HMAC-SHA256 failed");
    return out;
}

// Works like hmac_sha256, with SHA-1 and its 20-byte result.
Result<Bytes> hmac_sha1(ByteView key, ByteView data) {
    Bytes out(20);
    std::size_t size = 0;
    if (!libcrypto().EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, ptr(key), key.size(), ptr(data),
                               data.size(), out.data(), out.size(), &size) ||
        size != out.size())
        return fail(kCryptoFailed, "HMAC-SHA1 failed");
    return out;
}

Result<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    // HKDF expands in blocks of one hash length and allows at most 255 of them: 255 * 32 = 8160
    // bytes. Asking for nothing is refused as well.
    if (length == 0 || length > 255 * 32) return fail(kInvalidInput, "HKDF-SHA256 gives 1 to 8160 bytes");
    Kdf kdf(libcrypto().EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    // A failed fetch leaves the context null, so the one check below covers both steps.
    KdfCtx ctx(kdf ? libcrypto().EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx) return fail(kCryptoFailed, "HKDF-SHA256 is not available");
    // The parameter constructor takes a pointer to non-const char, hence an array and not a
    // literal. The size 0 passed with it makes OpenSSL measure the string itself.
    char digest_name[] = "SHA256";
    // An empty salt stands for HashLen zero bytes (RFC 5869 2.2), which OpenSSL uses when none is given.
    OSSL_PARAM params[] = {
        libcrypto().OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        libcrypto().OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                      const_cast<unsigned char*>(ptr(ikm)), ikm.size()),
        libcrypto().OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                      const_cast<unsigned char*>(ptr(info)), info.size()),
        libcrypto().OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                      const_cast<unsigned char*>(ptr(salt)), salt.size()),
        libcrypto().OSSL_PARAM_construct_end(),
    };
    // The salt stands last of the real parameters so that it can be left out by ending the list at
    // index 3. Adding a parameter before it means changing this index.
    if (salt.empty()) params[3] = libcrypto().OSSL_PARAM_construct_end();
    SecretBytes out(length);
    if (libcrypto().EVP_KDF_derive(ctx.get(), out.span().data(), length, params) != 1)
        return fail(kCryptoFailed, "HKDF-SHA256 failed");
    return out;
}

// The result is the ciphertext followed by the 16-byte tag, so 100 bytes of plaintext give 116.
// The caller must not use a nonce twice with the same key: that breaks GCM, and nothing here can
// notice it.
Result<Bytes> aes_256_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    if (key.size() != kAesGcmKeySize) return fail(kInvalidKey, "an AES-256 key must be 32 bytes");
    if (nonce.size() != kAesGcmNonceSize) return fail(kInvalidInput, "an AES-GCM nonce must be 12 bytes");
    // Subtracting the tag size from the limit, not adding it to the length, cannot overflow. It
    // also keeps the sealed result within INT_MAX, the most that aes_256_gcm_open accepts.
    if (plaintext.size() > INT_MAX - kAesGcmTagSize || aad.size() > INT_MAX)
        return fail(kInvalidInput, "too much data for one AES-GCM call");
    Bytes out(plaintext.size() + kAesGcmTagSize);
    if (!aes_256_gcm(true, key, nonce, aad, plaintext, out.data(), out.data() + plaintext.size()))
        return fail(kCryptoFailed, "AES-256-GCM sealing failed");
    return out;
}

Result<SecretBytes> aes_256_gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
    if (key.size() != kAesGcmKeySize) return fail(kInvalidKey, "an AES-256 key must be 32 bytes");
    if (nonce.size() != kAesGcmNonceSize) return fail(kInvalidInput, "an AES-GCM nonce must be 12 bytes");
    // Data of an impossible length gets the same failure as data with a wrong tag. The lower bound
    // also keeps the subtraction below from wrapping; exactly 16 bytes are a tag over an empty
    // text.
    if (sealed.size() < kAesGcmTagSize || sealed.size() > INT_MAX || aad.size() > INT_MAX)
        return fail(kNotAuthentic, "the sealed data is not authentic");
    std::size_t size = sealed.size() - kAesGcmTagSize;
    // The tag is copied because the shared helper takes a writable pointer, while `sealed` is
    // read-only.
    std::array<unsigned char, kAesGcmTagSize> tag{};
    std::memcpy(tag.data(), sealed.data() + size, tag.size());
    // Decrypted into the secret buffer, which is wiped when an unauthentic result is dropped.
    SecretBytes out(size);
    if (!aes_256_gcm(false, key, nonce, aad, sealed.first(size), out.span().data(), tag.data()))
        return fail(kNotAuthentic, "the sealed data is not authentic");
    return out;
}

// Replaces `data` by ciphertext of the same length and writes the tag to its own span. When
// sealing fails, `data` may already be changed, so the caller must not count on the plaintext
// still being there.
Result<void> aes_256_gcm_seal_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                       std::span<std::uint8_t> tag, ByteView aad) {
    if (key.size() != kAesGcmKeySize) return fail(kInvalidKey, "an AES-256 key must be 32 bytes");
    if (nonce.size() != kAesGcmNonceSize) return fail(kInvalidInput, "an AES-GCM nonce must be 12 bytes");
    if (tag.size() != kAesGcmTagSize) return fail(kInvalidInput, "an AES-GCM tag must be 16 bytes");
    if (data.size() > INT_MAX || aad.size() > INT_MAX)
        return fail(kInvalidInput, "too much data for one AES-GCM call");
    // OpenSSL encrypts in place when the input and the output are the same bytes.
    static unsigned char nothing = 0;
    // An empty span may carry a null pointer; a real address gives the final call a valid output
    // to point at.
    unsigned char* at = data.empty() ? &nothing : data.data();
    if (!aes_256_gcm(true, key, nonce, aad, data, at, tag.data()))
        return fail(kCryptoFailed, "AES-256-GCM sealing failed");
    return {};
}

Result<void> aes_256_gcm_open_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                       ByteView tag, ByteView aad) {
    if (key.size() != kAesGcmKeySize) return fail(kInvalidKey, "an AES-256 key must be 32 bytes");
    if (nonce.size() != kAesGcmNonceSize) return fail(kInvalidInput, "an AES-GCM nonce must be 12 bytes");
    // A tag of the wrong length counts as unauthentic input here, while sealing treats it as a
    // caller's mistake. These early refusals leave `data` as it was; a failed decryption wipes it.
    if (tag.size() != kAesGcmTagSize || data.size() > INT_MAX || aad.size() > INT_MAX)
        return fail(kNotAuthentic, "the sealed data is not authentic");
    std::array<unsigned char, kAesGcmTagSize> expected{};
    std::memcpy(expected.data(), tag.data(), expected.size());
    static unsigned char nothing = 0;
    unsigned char* at = data.empty() ? &nothing : data.data();
    if (!aes_256_gcm(false, key, nonce, aad, data, at, expected.data())) {
        // Decrypted already, but not verified: nobody may read it.
        wipe(data);
        return fail(kNotAuthentic, "the sealed data is not authentic");
    }
    return {};
}

Result<Bytes> x25519_public_key(ByteView private_key) {
    PkeyPtr key = TRY(raw_private_key(EVP_PKEY_X25519, private_key));
    return raw_public_of(key);
}

// An X25519 private key is simply 32 random bytes: the fixed bits are set when the key is used, so
// no masking is needed before storing it.
Result<X25519KeyPair> x25519_generate() {
    SecretBytes private_key(kCurve25519KeySize);
    TRY(random_fill(private_key.span()));
    Bytes public_key = TRY(x25519_public_key(private_key.view()));
    return X25519KeyPair{std::move(private_key), std::move(public_key)};
}

// Gives the raw X25519 output, which is a curve coordinate and not uniformly random. Keys are to
// be derived from it, for example with hkdf_sha256.
Result<SecretBytes> x25519_shared_secret(ByteView private_key, ByteView peer_public_key) {
    PkeyPtr own = TRY(raw_private_key(EVP_PKEY_X25519, private_key));
    PkeyPtr peer = TRY(raw_public_key(EVP_PKEY_X25519, peer_public_key));
    PkeyCtx ctx(libcrypto().EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    // The context belongs to our own private key; it must be initialized for derivation before the
    // peer's key can be set.
    if (!ctx || libcrypto().EVP_PKEY_derive_init(ctx.get()) != 1 ||
        libcrypto().EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return fail(kCryptoFailed, "X25519 failed");
    SecretBytes secret(kCurve25519KeySize);
    std::size_t size = secret.size();
    // OpenSSL already refuses the all-zero result; the check below keeps that promise here.
    if (libcrypto().EVP_PKEY_derive(ctx.get(), secret.span().data(), &size) != 1 || size != secret.size())
        return fail(kInvalidKey, "the peer's key gives no shared secret");
    static const std::array<std::uint8_t, kCurve25519KeySize> kZero{};
    if (constant_time_equal(secret.view(), kZero))
        return fail(kInvalidKey, "the peer's key gives no shared secret");
    return secret;
}

Result<Bytes> ed25519_public_key(ByteView seed) {
    PkeyPtr key = TRY(raw_private_key(EVP_PKEY_ED25519, seed));
    return raw_public_of(key);
}

Result<Bytes> ed25519_sign(ByteView seed, ByteView message) {
    PkeyPtr key = TRY(raw_private_key(EVP_PKEY_ED25519, seed));
    MdCtx ctx(libcrypto().EVP_MD_CTX_new());
    Bytes signature(64);
    std::size_t size = signature.size();
    // Ed25519 hashes the message itself, so no digest is named and the whole message goes in with
    // one call. The same seed and message give the same signature each time.
    if (!ctx || libcrypto().EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        libcrypto().EVP_DigestSign(ctx.get(), signature.data(), &size, ptr(message), message.size()) != 1 ||
        size != signature.size())
        return fail(kCryptoFailed, "Ed25519 signing failed");
    return signature;
}

// A malformed key, a signature that is not 64 bytes and a wrong signature all answer false, so the
// caller cannot tell them apart.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    auto key = raw_public_key(EVP_PKEY_ED25519, public_key);
    MdCtx ctx(libcrypto().EVP_MD_CTX_new());
    // `key` is a Result, so it has to be tested before key->get() further along the chain.
    bool valid = key && ctx && signature.size() == 64 &&
                 libcrypto().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) == 1 &&
                 libcrypto().EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message),
                                              message.size()) == 1;
    // A refused signature can leave errors in the queue, and this path does not go through fail(),
    // so they are cleared here.
    libcrypto().ERR_clear_error();
    return valid;
}

void PkeyFree::operator()(evp_pkey_st* key) const {
    libcrypto().EVP_PKEY_free(key);
}

Result<P256PrivateKey> p256_generate() {
    PkeyPtr key(libcrypto().EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail(kCryptoFailed, "a P-256 key could not be made");
    return P256PrivateKey{std::move(key)};
}

// Goes through the encoded point and back, so the result is a separate key that holds only the
// public half and does not share the private handle.
Result<P256PublicKey> p256_public_key(const P256PrivateKey& key) {
    if (!key.key) return fail(kInvalidKey, "no P-256 key");
    Bytes point = TRY(p256_point_of(key.key.get()));
    return p256_public_from_point(point);
}

// Signs the digest as given, without hashing again; the caller must pass the SHA-256 of the
// message, not the message.
Result<Bytes> p256_sign_digest(const P256PrivateKey& key, ByteView digest) {
    if (!key.key) return fail(kInvalidKey, "no P-256 key");
    if (digest.size() != kP256DigestSize) return fail(kInvalidInput, "a SHA-256 digest must be 32 bytes");
    PkeyCtx ctx(libcrypto().EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr));
    std::size_t size = 0;
    // With a null output the first call only tells the largest possible size; nothing is signed
    // yet.
    if (!ctx || libcrypto().EVP_PKEY_sign_init(ctx.get()) != 1 ||
        libcrypto().EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) != 1)
        return fail(kCryptoFailed, "P-256 signing failed");
    Bytes signature(size);
    if (libcrypto().EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest.data(), digest.size()) != 1)
        return fail(kCryptoFailed, "P-256 signing failed");
    // A DER signature varies in length, for P-256 up to 72 bytes, so the buffer is cut to what was
    // written. Bytes left at the end would make it invalid.
    signature.resize(size);
    return signature;
}

bool p256_verify_digest(const P256PublicKey& key, ByteView digest, ByteView der_signature) {
    // The signature pointer is passed on without ptr(), so an empty one is refused here.
    if (!key.key || digest.size() != kP256DigestSize || der_signature.empty()) return false;
    PkeyCtx ctx(libcrypto().EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr));
    // OpenSSL re-encodes the parsed signature and refuses any that is not exactly DER.
    bool valid = ctx && libcrypto().EVP_PKEY_verify_init(ctx.get()) == 1 &&
                 libcrypto().EVP_PKEY_verify(ctx.get(), der_signature.data(), der_signature.size(),
                                             digest.data(), digest.size()) == 1;
    libcrypto().ERR_clear_error();
    return valid;
}

Result<Bytes> p256_public_point(const P256PublicKey& key) {
    if (!key.key) return fail(kInvalidKey, "no P-256 key");
    return p256_point_of(key.key.get());
}

// For one curve and one point form, the encodings differ only in the point, so a fixed prefix is
// enough: 26 + 65 = 91 bytes.
Result<Bytes> p256_public_spki(const P256PublicKey& key) {
    Bytes point = TRY(p256_public_point(key));
    Bytes der(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end());
    der.insert(der.end(), point.begin(), point.end());
    return der;
}

Result<P256PublicKey> p256_public_from_point(ByteView point) {
    // Compressed points, which start with 0x02 or 0x03, are refused. The size is tested first, so
    // point[0] is not read from an empty view.
    if (point.size() != kP256PointSize || point[0] != 0x04)
        return fail(kInvalidKey, "not an uncompressed P-256 point");
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        libcrypto().OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        libcrypto().OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                      const_cast<std::uint8_t*>(point.data()), point.size()),
        libcrypto().OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(libcrypto().EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || libcrypto().EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        libcrypto().EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return fail(kInvalidKey, "not a P-256 public key");
    // Owned at once, so the key is freed when the check below refuses it.
    PkeyPtr key(raw);
    if (!is_valid_p256(key, false)) return fail(kInvalidKey, "not a P-256 public key");
    return P256PublicKey{std::move(key)};
}

// Reads the form that p256_public_spki writes, but lets OpenSSL parse it instead of comparing the
// prefix.
Result<P256PublicKey> p256_public_from_spki(ByteView der) {
    const unsigned char* p = der.data();
    PkeyPtr key(der.empty() ? nullptr : libcrypto().d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    // d2i_PUBKEY moves `p` past the bytes it read, so `p` must now stand at the end: a valid
    // 91-byte key followed by one more byte is refused.
    if (!key || p != der.data() + der.size() || !is_valid_p256(key, false))
        return fail(kInvalidKey, "not a P-256 public key");
    return P256PublicKey{std::move(key)};
}

Result<SecretBytes> p256_private_to_pkcs8(const P256PrivateKey& key) {
    if (!key.key) return fail(kInvalidKey, "no P-256 key");
    Pkcs8 info(libcrypto().EVP_PKEY2PKCS8(key.key.get()));
    // Without an output buffer the encoder only reports the length. A failed conversion becomes
    // -1, so one check covers both steps.
    int size = info ? libcrypto().i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
    if (size <= 0) return fail(kCryptoFailed, "the P-256 key could not be exported");
    // Sized exactly before writing, so the buffer does not grow and leave a copy of the private
    // key behind.
    SecretBytes der(static_cast<std::size_t>(size));
    // The encoder advances the pointer it is given, so it gets a separate one, and `der` keeps its
    // start.
    unsigned char* w = der.span().data();
    if (libcrypto().i2d_PKCS8_PRIV_KEY_INFO(info.get(), &w) != size)
        return fail(kCryptoFailed, "the P-256 key could not be exported");
    return der;
}

Result<P256PrivateKey> p256_private_from_pkcs8(ByteView der) {
    const unsigned char* p = der.data();
    Pkcs8 info(der.empty() ? nullptr
                           : libcrypto().d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    // As with public keys, bytes left after the structure are refused.
    if (!info || p != der.data() + der.size()) return fail(kInvalidKey, "not a PKCS#8 private key");
    PkeyPtr key(libcrypto().EVP_PKCS82PKEY(info.get()));
    // Asks for the check of both halves, so a file whose public key belongs to another private key
    // does not get through.
    if (!is_valid_p256(key, true)) return fail(kInvalidKey, "not a P-256 private key");
    return P256PrivateKey{std::move(key)};
}

}  // namespace tavlin
