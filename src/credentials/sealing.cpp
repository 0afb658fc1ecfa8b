/*
 * Makes one-time X25519 key pairs and opens the sealed answers meant for them. Both ways of
 * opening end in open_sealed_answer_with: open_sealed_answer consumes a OneTimeKey, while a caller
 * holding a bare pair lends it and may use it again. The version, algorithm and associated data
 * are compared before any decoding or key work, and a refusal at whatever step gives the same
 * seal_invalid, so the caller cannot tell which step failed.
 */
#include "credentials/sealing.hpp"

#include "core/encoding.hpp"

namespace tavlin::credentials {
namespace {

Failure seal_invalid() {
    return failure(texts::seal_invalid, texts::seal_invalid_message);
}

// False for a missing or non-string member; the type check must come first because get_ref throws
// on another type.
bool text_is(const Json& object, std::string_view key, std::string_view want) {
    const Json* v = member(object, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

}  // namespace

std::string OneTimeKey::public_key_text() const {
    return base64url_encode(pair_.public_key);
}

Result<X25519KeyPair> kept_one_time_key() {
    auto pair = x25519_generate();
    if (!pair || pair->public_key.size() != 32)
        return std::unexpected(failure(texts::key_unavailable, texts::key_unavailable_message));
    return std::move(*pair);
}

Result<OneTimeKey> one_time_key() {
    return OneTimeKey(TRY(kept_one_time_key()));
}

Result<Bytes> open_sealed_bytes(const Json& sealed, std::string_view name) {
    const Json* v = member(sealed, name);
    if (!v || !v->is_string()) return std::unexpected(seal_invalid());
    std::string_view text = v->get_ref<const std::string&>();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto bytes = base64url_decode(text);
    if (!bytes) return std::unexpected(seal_invalid());
    return std::move(*bytes);
}

Result<SecretBytes> open_sealed_answer(OneTimeKey key, const Json& sealed, std::string_view aad) {
    // The key is consumed here whatever happens: it dies with this frame, wiped.
    const OneTimeKey consumed = std::move(key);
    return open_sealed_answer_with(consumed.pair_, sealed, aad);
}

Result<SecretBytes> open_sealed_answer_with(const X25519KeyPair& pair, const Json& sealed,
                                            std::string_view aad) {
    // "v" must be the integer 1: not 1.0, not "1", not true.
    const Json* v = member(sealed, "v");
    if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::unexpected(seal_invalid());
    if (!text_is(sealed, "alg", texts::seal_algorithm)) return std::unexpected(seal_invalid());
    if (!text_is(sealed, "aad", aad)) return std::unexpected(seal_invalid());

    const Bytes epk = TRY(open_sealed_bytes(sealed, "epk"));
    const Bytes nonce = TRY(open_sealed_bytes(sealed, "nonce"));
    const Bytes ct = TRY(open_sealed_bytes(sealed, "ct"));

    auto shared = x25519_shared_secret(pair.private_key.view(), epk);
    if (!shared) return std::unexpected(seal_invalid());
    // The salt is the answer's epk followed by our own public key. The order is part of the key
    // derivation: swapped, it gives another seal key and the opening fails.
    Bytes salt = epk;
    salt.insert(salt.end(), pair.public_key.begin(), pair.public_key.end());
    auto seal_key = hkdf_sha256(salt, shared->view(), byte_view(texts::seal_info), kAesGcmKeySize);
    if (!seal_key) return std::unexpected(seal_invalid());
    // The ciphertext carries its tag, so one of exactly kAesGcmTagSize bytes passes and stands for
    // an empty plaintext.
    if (nonce.size() != kAesGcmNonceSize || ct.size() < kAesGcmTagSize)
        return std::unexpected(seal_invalid());

    auto opened = aes_256_gcm_open(seal_key->view(), nonce, ct, byte_view(aad));
    if (!opened) return std::unexpected(seal_invalid());
    return std::move(*opened);
}

}  // namespace tavlin::credentials
