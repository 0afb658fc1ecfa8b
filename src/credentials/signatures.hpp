// Signing with keys kept in the vault. The key never leaves Corvane: this computer sends a digest
// and gets a signature back, after the person's approval when Corvane asks for one. Here: the
// signing algorithms and their digest lengths, hashing by algorithm, the signing call with its
// approval handling, and the DER-to-(r, s) conversion an SSH ECDSA signature needs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view algorithm_not_allowed = "algorithm_not_allowed";
inline constexpr std::string_view algorithm_is_one_of = "the algorithm is one of {}";
inline constexpr std::string_view digest_invalid = "digest_invalid";
inline constexpr std::string_view signs_a_digest = "{} signs a {}-byte digest";
inline constexpr std::string_view sign_would_ask = "sign_would_ask";
inline constexpr std::string_view sign_would_ask_message =
    "this key asked the person to approve the signature, and an agent's run never waits for them mid-run, so "
    "the ask was withdrawn";
inline constexpr std::string_view asked_again = "Corvane asked for approval again";
inline constexpr std::string_view other_digests = "Corvane's sign answer is for other digests";
inline constexpr std::string_view no_signature = "Corvane's sign answer carries no signature";
inline constexpr std::string_view sign_notice = "{} ({} · digest {})";
inline constexpr std::string_view withdraw_failed_note = "an approval's withdraw ({}) did not go through: {}";

inline constexpr std::string_view not_der_ecdsa = "not a DER ECDSA signature";
inline constexpr std::string_view der_length_too_long = "a DER length this long is not an ECDSA signature";
inline constexpr std::string_view der_trailing = "a DER ECDSA signature with trailing bytes";
inline constexpr std::string_view not_der_integer = "not a DER INTEGER";
inline constexpr std::string_view der_integer_bounds = "a DER INTEGER out of bounds";
inline constexpr std::string_view not_ecdsa = "not an ECDSA signature";
}  // namespace texts

// "ECDSA_SHA_256", "ECDSA_SHA_384", "RSASSA_PKCS1_V1_5_SHA_256", "RSASSA_PSS_SHA_256",
// "RSASSA_PKCS1_V1_5_SHA_512", "RSASSA_PSS_SHA_512".
const std::vector<std::string_view>& signing_algorithms();

struct DigestLen {
    bool known = false;
    // 32, 48 or 64 by the name's suffix "_SHA_256", "_SHA_384", "_SHA_512"; 64 otherwise.
    std::size_t length = 64;
};
DigestLen digest_len(std::string_view algorithm);

// An incremental SHA-256, -384 or -512, chosen by a known algorithm's digest length.
class Hasher {
public:
    ~Hasher();
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&&) = delete;
    Hasher(const Hasher&) = delete;

private:
    friend std::optional<Hasher> new_digest(std::string_view algorithm);
    friend void digest_update(Hasher& hasher, ByteView bytes);
    friend Result<Bytes> digest_finish(Hasher hasher);
    explicit Hasher(void* ctx) : ctx_(ctx) {}
    void* ctx_;
};
std::optional<Hasher> new_digest(std::string_view algorithm);
void digest_update(Hasher& hasher, ByteView bytes);
Result<Bytes> digest_finish(Hasher hasher);

// Where the events of vault signing are counted and noted; by default the diagnostic line
// "agent ssh: <name>". The SSH agent installs its own counter.
void set_agent_event_sink(std::function<void(std::string_view)> sink);
void note_signing_event(std::string_view name);

// Asks Corvane to sign one digest with the vault key `item_id`. When Corvane asks the person:
// with `never_wait` the ask is withdrawn ("cancelled") and the answer is "sign_would_ask";
// otherwise the person is told through `notify` and the signing waits for the approval while the
// client's current call runs. Gives the signature bytes (DER for ECDSA, raw for RSA).
Result<Bytes> sign_with_vault_key(CredentialClient& client, std::string_view item_id,
                                  std::string_view algorithm, ByteView digest, std::string_view label,
                                  const std::function<void(std::string_view)>& notify, bool never_wait);

// Best effort: tool "withdraw_approval" {approval_id, reason}; a failure is only noted.
void withdraw_approval_quietly(ToolCalls& client, std::string_view approval_id, std::string_view reason);

// The decoded "signature" of every entry, in order; "unexpected_answer" for the first entry
// without a text that decodes (standard base64) to at least one byte.
Result<std::vector<Bytes>> read_signatures(const Json& entries);

struct EcdsaSignature {
    Bytes r;
    Bytes s;
};
// The two integers of a DER ECDSA signature, big-endian without leading zero bytes; an error text
// for anything else.
std::expected<EcdsaSignature, std::string> der_ecdsa_to_ssh(ByteView der);

}  // namespace tavlin::credentials
