// Short-lived certificates. Servers that trust the vault's SSH certificate authority accept a
// login signed by a one-time Ed25519 key together with a certificate Corvane issues for that key.
// This makes the one-time key, asks for the certificate (the credential tool
// "issue_ssh_certificate", with the person's approval when Corvane asks for it), checks what
// comes back and signs with the key. Also here: the small SSH agent a terminal tab's ssh uses,
// which offers the tab's certificate and signs logins with its key.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view certificate_comment = "short-lived certificate";
inline constexpr std::string_view certificate_type = "ssh-ed25519-cert-v01@openssh.com";
inline constexpr std::string_view key_unavailable = "key_unavailable";
inline constexpr std::string_view key_not_made = "this computer could not make a key";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view approval_asked_again = "Corvane asked for approval again";
inline constexpr std::string_view certificate_not_for_key =
    "Corvane's certificate is not an Ed25519 certificate for this key";
inline constexpr std::string_view certificate_approval_suffix = " (a short-lived SSH certificate)";
inline constexpr std::string_view issue_tool = "issue_ssh_certificate";
}  // namespace texts

// A one-time Ed25519 key pair; its private half never leaves the process.
struct OneTimeSigningKey {
    SecretBytes seed;  // 32 bytes
    Bytes public_key;  // 32 bytes
};

struct IssuedCertificate {
    std::string item_id;
    std::string comment = std::string(texts::certificate_comment);
    std::string key_type = std::string(texts::certificate_type);
    Bytes certificate_blob;
    std::optional<std::string> valid_before;
    OneTimeSigningKey key;
};

// The SSH public key blob of an Ed25519 key, and its line "ssh-ed25519 <base64 of the blob>".
Bytes ed25519_key_blob(ByteView public_key);
std::string ed25519_public_key_line(ByteView public_key);

// Calls a credential tool by name with the item id, the public key line and an optional
// approval id; gives the JSON answer.
using CertificateToolCall = std::function<Result<Json>(std::string_view tool, const std::string& item_id,
                                                       const std::string& public_key_line,
                                                       const std::optional<std::string>& approval_id)>;

// Makes the one-time key, asks for its certificate (showing the approval text once through
// `show` when Corvane asks) and checks that the answer certifies exactly this key.
Result<std::shared_ptr<IssuedCertificate>> request_ssh_certificate(
    const CertificateToolCall& tool, const std::string& item_id,
    const std::function<void(std::string_view)>& show);

// The checks of an answer's "certificate" text against the one-time public key.
Result<Bytes> read_issued_certificate(const Json& answer, ByteView public_key);

// The 64-byte Ed25519 signature of the data with the one-time key.
Result<Bytes> sign_with_one_time_key(const OneTimeSigningKey& key, ByteView data);

void drop_issued_certificate(std::shared_ptr<IssuedCertificate>& certificate);

// The terminal's certificate agent: accepts on the non-blocking `listener` until `stop` is set,
// one thread per connection. `certificate_for_name` gives the tab's certificate blob (none before
// it has one); `sign_for_name` signs data for a key blob, or gives none.
struct CertificateAgent {
    std::string name;
    std::function<std::optional<Bytes>(const std::string& name)> certificate_for_name;
    std::function<std::optional<Bytes>(const std::string& name, ByteView key_blob, ByteView data)>
        sign_for_name;
    // Whether the peer of a new connection is served; none serves every one. One it refuses is
    // closed unread.
    std::function<bool(int socket)> admits;
};
void serve_certificate_agent(int listener, const std::shared_ptr<std::atomic<bool>>& stop,
                             std::shared_ptr<const CertificateAgent> agent);
// The answer to one request of that agent (exposed for tests).
Bytes certificate_agent_answer(const CertificateAgent& agent, ByteView request);

}  // namespace tavlin::ssh
