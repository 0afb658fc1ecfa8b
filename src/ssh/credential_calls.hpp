// What the SSH pieces ask of Corvane, and nothing more: the operations of the credential client
// that the vault agent, the askpass server's release check and the login-key release call, under
// the client's own names. The credential client plugs into this through `credential_calls_for`;
// tests give fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/call_control.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::ssh {

// An ephemeral X25519 key pair whose public half goes with a release request and whose private
// half opens Corvane's sealed answer.
using OneTimeKey = X25519KeyPair;

// What a client's hook set tells the SSH pieces.
struct ClientHooks {
    // The client pins a sign-in mark, so the sign-in identity of its calls must be knowable.
    bool has_mark_source = false;
    // A login's key agent must sign with the login's key only.
    bool login_key_only = false;
};

class CredentialCalls {
public:
    virtual ~CredentialCalls() = default;

    // A tools/call of Corvane's credential service: the tool's structured content or a Failure.
    virtual Result<Json> call_tool(std::string_view name, const Json& arguments) = 0;

    // The confirmation made just before a signature or a released value leaves this computer.
    virtual Result<void> confirm_sign_in() = 0;
    // The same confirmation before a kept approval is used.
    virtual Result<void> confirm_use() = 0;

    // Posts a refused sign-in to the sign-in-refused door; its failure only matters for a note.
    virtual Result<Json> report_sign_in_refused(std::string_view server_item, std::string_view code,
                                                const std::optional<std::string>& key_item) = 0;

    // Signs digests with a vault signing key; one signature per digest (ECDSA in DER). Lines about
    // a pending approval go to `note`. With `may_ask` false an approval Corvane would ask for is
    // withdrawn at once and the failure is "sign_would_ask".
    virtual Result<std::vector<Bytes>> sign_with_vault_key(
        std::string_view key_item, std::string_view algorithm, const std::vector<Bytes>& digests,
        std::string_view label, const std::function<void(std::string_view)>& note, bool may_ask) = 0;

    virtual ClientHooks hooks() = 0;
    // Just before a request goes out: the sign-in is unchanged and the call may start.
    virtual Result<void> start_call() = 0;
    // The sign-in mark the client's calls are pinned to has not changed ("sign_in_changed").
    virtual Result<void> check_sign_in_unchanged() = 0;
    // The sign-in identity the client's calls are bound to, none before one is known.
    virtual std::optional<std::string> bound_sign_in() = 0;
    // True when the client finds the sign-in changed, or cannot hold it as the same one.
    virtual bool sign_in_has_changed(std::string_view sign_in) = 0;

    // Release of a login's own key through the release door (body "item_id", "operation",
    // "host", "field" "key", "public_key", "login_id", "run_mark" when given). release_key waits
    // for the person's approval; the other two send one request.
    virtual Result<Json> release_key(std::string_view item_id, std::string_view operation,
                                     std::string_view host, std::string_view login_id,
                                     std::string_view public_key, std::string_view approval_id) = 0;
    virtual Result<Json> release_key_once(std::string_view item_id, std::string_view operation,
                                          std::string_view host, std::string_view login_id,
                                          std::string_view public_key, std::string_view approval_id) = 0;
    virtual Result<Json> release_key_for(std::string_view item_id, std::string_view operation,
                                         std::string_view host, std::string_view login_id,
                                         std::string_view public_key,
                                         const std::optional<std::string>& run_mark) = 0;

    // Sealed answers: a fresh one-time key ("key_unavailable"), and the plaintext of a sealed value
    // whose "aad" must equal `aad` ("seal_invalid").
    virtual Result<OneTimeKey> one_time_key() = 0;
    virtual Result<SecretBytes> open_sealed_answer(const OneTimeKey& key, const Json& sealed,
                                                   std::string_view aad) = 0;
};

namespace texts {
inline constexpr std::string_view sign_in_unknown = credentials::texts::sign_in_unknown;
inline constexpr std::string_view sign_in_unknown_message = credentials::texts::sign_in_unknown_with_control;
}  // namespace texts

// The sign-in identity an approval is kept under: the client's bound sign-in; without one, none
// when the client pins no sign-in mark, else the failure "sign_in_unknown".
Result<std::optional<std::string>> current_sign_in_key(CredentialCalls& client);

// The SSH code's calls made through a credential client: its operations under the names above,
// vault signing through its `sign_with_vault_key` (one request per digest), and the one-time key of
// a sealed answer kept by its holder, since a login key's release may be opened on a later call.
std::shared_ptr<CredentialCalls> credential_calls_for(std::shared_ptr<credentials::CredentialClient> client);

// The text to show the person for an answer that asks for approval: its "show" text, else the
// text of its "display_number".
std::string approval_show(const Json& answer);

}  // namespace tavlin::ssh
