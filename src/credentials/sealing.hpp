// Values Corvane releases to this computer come sealed: the caller makes a one-time X25519 key
// pair, sends the public half with its request, and Corvane answers with a sealed object that
// only the private half opens (X25519, then HKDF-SHA256 with the info "tavlin-rotation-seal/v1",
// then AES-256-GCM under the associated data the caller expects). The private half opens exactly
// one answer and is then gone.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view key_unavailable = "key_unavailable";
inline constexpr std::string_view key_unavailable_message = "a one-time key could not be made";
inline constexpr std::string_view seal_invalid = "seal_invalid";
inline constexpr std::string_view seal_invalid_message =
    "Corvane's sealed answer does not open with this computer's one-time key";
inline constexpr std::string_view seal_algorithm = "X25519-HKDF-SHA256-A256GCM";
inline constexpr std::string_view seal_info = "tavlin-rotation-seal/v1";
}  // namespace texts

// An ephemeral X25519 key pair. It moves but never copies, and open_sealed_answer consumes it.
class OneTimeKey {
public:
    OneTimeKey(OneTimeKey&&) noexcept = default;
    OneTimeKey& operator=(OneTimeKey&&) noexcept = default;
    OneTimeKey(const OneTimeKey&) = delete;
    OneTimeKey& operator=(const OneTimeKey&) = delete;

    // The 32 public bytes, and their base64url form without padding as requests carry it.
    const Bytes& public_key() const { return pair_.public_key; }
    std::string public_key_text() const;

private:
    friend Result<OneTimeKey> one_time_key();
    friend Result<SecretBytes> open_sealed_answer(OneTimeKey key, const Json& sealed, std::string_view aad);
    explicit OneTimeKey(X25519KeyPair pair) : pair_(std::move(pair)) {}
    X25519KeyPair pair_;
};

// A fresh key from the system's random source, or "key_unavailable".
Result<OneTimeKey> one_time_key();

// The plaintext of `sealed` ({"v": 1, "alg", "aad", "epk", "nonce", "ct"}) when its "aad" is
// exactly `aad` and it opens with `key`; "seal_invalid" for anything else.
Result<SecretBytes> open_sealed_answer(OneTimeKey key, const Json& sealed, std::string_view aad);

// A one-time key that its caller keeps across the requests of one approval (a login key's release
// may be answered on a later call, which opens it with the same key): the bare pair, or
// "key_unavailable"; and the opening that leaves the pair to its holder, who wipes it on drop.
Result<X25519KeyPair> kept_one_time_key();
Result<SecretBytes> open_sealed_answer_with(const X25519KeyPair& pair, const Json& sealed,
                                            std::string_view aad);

// The bytes of the base64url text member `name` (trailing '=' allowed), or "seal_invalid".
Result<Bytes> open_sealed_bytes(const Json& sealed, std::string_view name);

}  // namespace tavlin::credentials
