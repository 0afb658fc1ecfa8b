// The cryptographic primitives of the program, over OpenSSL 3. Nothing here throws: every failure
// of the library, of the random source or of the input is a Failure. Secret outputs (private keys,
// shared secrets, derived keys, opened plaintext) come as SecretBytes, which wipes its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/wiping_allocator.hpp"

struct evp_pkey_st;

namespace tavlin {

// Failure codes.
inline constexpr std::string_view kNoRandomness = "no_randomness";  // the OS gave no random bytes
inline constexpr std::string_view kCryptoFailed = "crypto_failed";  // the library failed
inline constexpr std::string_view kInvalidKey = "invalid_key";      // a key of the wrong kind, size or value
inline constexpr std::string_view kInvalidInput = "invalid_input";  // a nonce or digest of the wrong size
inline constexpr std::string_view kNotAuthentic = "not_authentic";  // AES-GCM refused the ciphertext

// Overwrites with zeros in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> buffer);
void wipe(std::string& text);

// Frees the calling thread's OpenSSL state now. A detached thread calls it before it tells anyone
// it is done: once it has, the process may end while the thread is still on its way out, and the
// state its exit would have freed is lost instead.
void release_crypto_thread_state();

// A secret byte buffer in wiping memory: wiped when it is dropped or overwritten. It cannot be
// copied, and it never grows.
class SecretBytes {
public:
    using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    // A copy of the bytes.
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    // Takes the bytes over: they are copied into wiping memory, and the given buffer is wiped
    // and emptied (it keeps its capacity, now zeros, for its owner to free).
    explicit SecretBytes(Bytes&& bytes);
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() = default;

    ByteView view() const { return bytes_; }
    std::span<std::uint8_t> span() { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Keeps the first `size` bytes (at most all of them). The bytes cut off are wiped first, and
    // nothing is reallocated, so no copy of the ones kept is left behind either.
    void truncate(std::size_t size);

private:
    Storage bytes_;
};

// A secret text (a password, a key in base64) in wiping memory: neither dropping it nor growing
// it leaves a copy of its characters behind. It turns into no other type by itself: view() lends
// it out, and a copy into a type that does not wipe is spelt out where it is made. The allocator
// is a parameter for the tests, which watch its blocks being given back; the program uses
// SecretText.
template <class Allocator>
class BasicSecretText {
public:
    BasicSecretText() = default;
    explicit BasicSecretText(std::string_view text) : chars_(text.begin(), text.end()) {}
    explicit BasicSecretText(const char* text) : BasicSecretText(std::string_view(text)) {}
    // Takes a plain string's text over: it is copied into wiping memory and the string is wiped.
    explicit BasicSecretText(std::string&& text) : BasicSecretText(std::string_view(text)) { wipe(text); }
    BasicSecretText(const BasicSecretText&) = default;
    BasicSecretText(BasicSecretText&& other) noexcept : chars_(std::exchange(other.chars_, {})) {}
    BasicSecretText& operator=(const BasicSecretText& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    BasicSecretText& operator=(BasicSecretText&& other) noexcept {
        if (this != &other) {
            clear();
            chars_ = std::exchange(other.chars_, {});
        }
        return *this;
    }
    ~BasicSecretText() = default;

    std::string_view view() const { return {chars_.data(), chars_.size()}; }
    const char* data() const { return chars_.data(); }
    std::size_t size() const { return chars_.size(); }
    bool empty() const { return chars_.empty(); }

    BasicSecretText& append(std::string_view text) {
        chars_.insert(chars_.end(), text.begin(), text.end());
        return *this;
    }
    BasicSecretText& operator+=(std::string_view text) { return append(text); }
    BasicSecretText& operator+=(char c) {
        push_back(c);
        return *this;
    }
    void push_back(char c) { chars_.push_back(c); }
    void reserve(std::size_t size) { chars_.reserve(size); }

    // Wipes the characters, keeping the buffer.
    void clear() noexcept {
        wipe_memory(chars_.data(), chars_.size());
        chars_.clear();
    }
    void assign(std::string_view text) {
        clear();
        append(text);
    }

    friend bool operator==(const BasicSecretText& a, const BasicSecretText& b) {
        return a.view() == b.view();
    }

private:
    std::vector<char, Allocator> chars_;
};

using SecretText = BasicSecretText<WipingAllocator<char>>;

// Equality of two buffers in time that depends only on their lengths.
bool constant_time_equal(ByteView a, ByteView b);

// Random bytes from the OS (getrandom). Failure: kNoRandomness, message "no randomness".
Result<void> random_fill(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);
Result<std::uint64_t> random_u64();

// For the WebSocket handshake's accept value (RFC 6455) only, which is defined over it.
Result<Bytes> sha1(ByteView data);
Result<Bytes> sha256(ByteView data);
Result<Bytes> sha384(ByteView data);
Result<Bytes> sha512(ByteView data);
Result<Bytes> blake2b512(ByteView data);

Result<Bytes> hmac_sha256(ByteView key, ByteView data);
// For one-time codes (RFC 4226/6238) only, which are defined over it.
Result<Bytes> hmac_sha1(ByteView key, ByteView data);

// RFC 5869 extract-then-expand. At most 255 * 32 bytes of output.
Result<SecretBytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// AES-256-GCM with a 32-byte key and a 12-byte nonce; the 16-byte tag follows the ciphertext.
// Opening either gives the whole plaintext or kNotAuthentic, never part of it.
inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
Result<Bytes> aes_256_gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Result<SecretBytes> aes_256_gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);
// The same over a caller's buffer, for large values: `data` is encrypted or decrypted where it
// lies and the 16-byte tag is written to or read from `tag`. When opening fails, `data` is wiped,
// so no unauthentic plaintext is left in it.
Result<void> aes_256_gcm_seal_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                       std::span<std::uint8_t> tag, ByteView aad);
Result<void> aes_256_gcm_open_in_place(ByteView key, ByteView nonce, std::span<std::uint8_t> data,
                                       ByteView tag, ByteView aad);

// X25519 (RFC 7748) over raw 32-byte keys.
struct X25519KeyPair {
    SecretBytes private_key;
    Bytes public_key;
};
Result<X25519KeyPair> x25519_generate();
Result<Bytes> x25519_public_key(ByteView private_key);
// Refuses a peer key that yields the all-zero secret (a small-order point), as RFC 7748 allows.
Result<SecretBytes> x25519_shared_secret(ByteView private_key, ByteView peer_public_key);

// Ed25519 (RFC 8032) over a 32-byte seed and a 32-byte public key; signatures are 64 bytes.
Result<Bytes> ed25519_public_key(ByteView seed);
Result<Bytes> ed25519_sign(ByteView seed, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// P-256 ECDSA keys. Both kinds own an OpenSSL key and move like unique_ptr.
struct PkeyFree {
    void operator()(evp_pkey_st* key) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;

struct P256PrivateKey {
    PkeyPtr key;
};
struct P256PublicKey {
    PkeyPtr key;
};

inline constexpr std::size_t kP256PointSize = 65;  // 0x04 ‖ X ‖ Y
inline constexpr std::size_t kP256SpkiSize = 91;

Result<P256PrivateKey> p256_generate();
Result<P256PublicKey> p256_public_key(const P256PrivateKey& key);

// The signature of a 32-byte SHA-256 digest, as an X9.62 DER SEQUENCE of r and s.
Result<Bytes> p256_sign_digest(const P256PrivateKey& key, ByteView digest);
// True only for a DER signature of exactly this digest by this key.
bool p256_verify_digest(const P256PublicKey& key, ByteView digest, ByteView der_signature);

// The X9.63 uncompressed point (65 bytes) and the SubjectPublicKeyInfo DER (91 bytes).
Result<Bytes> p256_public_point(const P256PublicKey& key);
Result<Bytes> p256_public_spki(const P256PublicKey& key);
Result<P256PublicKey> p256_public_from_point(ByteView point);
Result<P256PublicKey> p256_public_from_spki(ByteView der);

// PKCS#8 PrivateKeyInfo DER.
Result<SecretBytes> p256_private_to_pkcs8(const P256PrivateKey& key);
Result<P256PrivateKey> p256_private_from_pkcs8(ByteView der);

}  // namespace tavlin
