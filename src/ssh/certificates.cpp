/*
 * Obtains a short-lived certificate for a freshly made Ed25519 key and answers ssh's agent
 * requests for one. Obtaining runs in a fixed order: make the key, send its public line through
 * the caller's tool, repeat the call once if approval is asked for, then keep the answer only if
 * it certifies that key. The agent side gives each admitted connection its own thread, which reads
 * a frame, builds the answer and writes it until one of these fails. It holds no key itself:
 * certificates and signatures come from the agent's callbacks, which several connection threads
 * may call at the same time.
 */
#include "ssh/certificates.hpp"

#include <chrono>

#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "credentials/answers.hpp"
#include "ssh/agent_wire.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/local_socket.hpp"

namespace tavlin::ssh {
namespace {

constexpr std::chrono::milliseconds kCertificateAgentPause{50};
constexpr std::uint32_t kConnectionReadSeconds = 600;

// A flag counts only when it is a JSON true; a missing one, or the text "true", is a no. The first
// answer is tested without the pending flag, the one after approval with it, since by then a
// pending approval is a failure too.
bool asks_approval(const Json& answer, bool pending_too) {
    if (!answer.is_object()) return false;
    auto is_true = [&](const char* name) {
        auto found = answer.find(name);
        return found != answer.end() && found->is_boolean() && found->get<bool>();
    };
    return is_true("approval_required") || (pending_too && is_true("approval_pending"));
}

Result<OneTimeSigningKey> make_one_time_signing_key() {
    const Failure unavailable = failure(texts::key_unavailable, texts::key_not_made);
    SecretBytes seed(32);
    if (!random_fill(seed.span())) return std::unexpected(unavailable);
    auto public_key = ed25519_public_key(seed.view());
    if (!public_key) return std::unexpected(unavailable);
    return OneTimeSigningKey{std::move(seed), std::move(*public_key)};
}

// Owns the connection, so each return closes it. A refused request still gets a failure payload as
// its answer, so refusal alone does not end the loop and ssh may go on asking.
void serve_certificate_connection(sys::Fd connection, const CertificateAgent& agent) {
    const int fd = connection.get();
    (void)sys::set_receive_timeout(fd, std::chrono::seconds(kConnectionReadSeconds));
    for (;;) {
        auto request = read_frame(fd);
        if (!request) return;
        if (!write_frame(fd, certificate_agent_answer(agent, *request))) return;
    }
}

}  // namespace

// Two strings, each after a 4-byte length: for a 32-byte key that is 4 + 11 + 4 + 32 = 51 bytes.
Bytes ed25519_key_blob(ByteView public_key) {
    Bytes blob = ssh_string("ssh-ed25519");
    put_string(blob, public_key);
    return blob;
}

std::string ed25519_public_key_line(ByteView public_key) {
    return "ssh-ed25519 " + base64_encode(ed25519_key_blob(public_key));
}

Result<Bytes> read_issued_certificate(const Json& answer, ByteView public_key) {
    const Failure not_for_key = failure(texts::unexpected_answer, texts::certificate_not_for_key);
    std::string text;
    if (answer.is_object()) {
        if (auto found = answer.find("certificate"); found != answer.end() && found->is_string())
            text = found->get<std::string>();
    }
    // The expected form is the type, the base64 blob and perhaps a comment, which is ignored. A
    // missing or non-text field leaves the text empty, which gives no words and is refused here.
    const auto words = split_words(text);
    if (words.size() < 2 || words[0] != texts::certificate_type) return std::unexpected(not_for_key);
    auto blob = base64_decode(words[1]);
    if (!blob) return std::unexpected(not_for_key);
    WireReader reader(*blob);
    auto type = reader.string();
    // The type is checked again inside the blob, because the word in front of it is separate text
    // and could disagree.
    if (!type || text_view(*type) != texts::certificate_type) return std::unexpected(not_for_key);
    if (!reader.string()) return std::unexpected(not_for_key);  // the nonce
    auto key = reader.string();
    // The sizes are compared first because this form of std::equal reads as many bytes from
    // public_key as the certificate's key has. The fields after the key are not examined here.
    if (!key || key->size() != public_key.size() || !std::equal(key->begin(), key->end(), public_key.begin()))
        return std::unexpected(not_for_key);
    return std::move(*blob);
}

Result<std::shared_ptr<IssuedCertificate>> request_ssh_certificate(
    const CertificateToolCall& tool, const std::string& item_id,
    const std::function<void(std::string_view)>& show) {
    OneTimeSigningKey key = TRY(make_one_time_signing_key());
    const std::string line = ed25519_public_key_line(key.public_key);
    Json answer = TRY(tool(texts::issue_tool, item_id, line, std::nullopt));
    if (asks_approval(answer, false)) {
        // The person reads what Corvane says to tap ("show"), else the sentence with its number.
        if (show) show(credentials::approval_show(answer) + std::string(texts::certificate_approval_suffix));
        std::string approval_id;
        if (auto found = answer.find("approval_id"); found != answer.end() && found->is_string())
            approval_id = found->get<std::string>();
        // The same public key line goes out again, so the certificate still belongs to the key
        // made above.
        answer = TRY(tool(texts::issue_tool, item_id, line, approval_id));
        if (asks_approval(answer, true))
            return std::unexpected(failure(texts::unexpected_answer, texts::approval_asked_again));
    }
    Bytes blob = TRY(read_issued_certificate(answer, key.public_key));
    auto issued = std::make_shared<IssuedCertificate>();
    issued->item_id = item_id;
    issued->certificate_blob = std::move(blob);
    if (auto found = answer.find("valid_before"); found != answer.end() && found->is_string())
        issued->valid_before = found->get<std::string>();
    // The key is moved last, since the check above still reads its public half.
    issued->key = std::move(key);
    return issued;
}

Result<Bytes> sign_with_one_time_key(const OneTimeSigningKey& key, ByteView data) {
    return ed25519_sign(key.seed.view(), data);
}

// Lets go of this owner only; the certificate and its key live on while another shared pointer
// holds them.
void drop_issued_certificate(std::shared_ptr<IssuedCertificate>& certificate) {
    certificate.reset();
}

Bytes certificate_agent_answer(const CertificateAgent& agent, ByteView request) {
    // A list request is the type byte alone. One with extra bytes falls through and is refused
    // below as not being a sign request.
    if (request.size() == 1 && request[0] == kAgentRequestIdentities) {
        Bytes answer{kAgentIdentitiesAnswer};
        const auto blob = agent.certificate_for_name ? agent.certificate_for_name(agent.name) : std::nullopt;
        if (!blob) {
            // Having no certificate yet is a valid empty list, not an agent failure.
            put_u32(answer, 0);
            return answer;
        }
        put_u32(answer, 1);
        put_string(answer, *blob);
        put_string(answer, "Tavlin Zuzid certificate (" + agent.name + ")");
        return answer;
    }
    if (request.empty() || request[0] != kAgentSignRequest) return agent_failure_payload();
    WireReader reader(request.subspan(1));
    auto key_blob = reader.string();
    auto data = reader.string();
    auto flags = reader.u32();
    // Each field must be present and nothing may follow them. The flags are read for this check
    // only; their value changes nothing.
    if (!key_blob || !data || !flags || !reader.at_end()) return agent_failure_payload();
    // Only data that parses as an SSH login request is signed, so the agent cannot be used to sign
    // other content.
    auto userauth = read_userauth_request(*data);
    if (!userauth) return agent_failure_payload();
    // The key named inside the login request must be the one the caller asked to sign with;
    // differing lengths count as unequal.
    if (!std::equal(userauth->key_blob.begin(), userauth->key_blob.end(), key_blob->begin(), key_blob->end()))
        return agent_failure_payload();
    // The prefix admits both the plain key type and the certificate type, which begins with it.
    if (!utf8_valid(userauth->algorithm) || !userauth->algorithm.starts_with("ssh-ed25519"))
        return agent_failure_payload();
    const auto signature =
        agent.sign_for_name ? agent.sign_for_name(agent.name, *key_blob, *data) : std::nullopt;
    if (!signature) return agent_failure_payload();
    // The signature carries the plain key type even for a certificate login, because the
    // underlying key makes it.
    Bytes blob = ssh_string("ssh-ed25519");
    put_string(blob, *signature);
    Bytes answer{kAgentSignResponse};
    put_string(answer, blob);
    return answer;
}

void serve_certificate_agent(int listener, const std::shared_ptr<std::atomic<bool>>& stop,
                             std::shared_ptr<const CertificateAgent> agent) {
    accept_until_stopped(listener, *stop, kCertificateAgentPause, [&](sys::Fd connection) {
        if (agent->admits && !agent->admits(connection.get())) return;
        // The thread shares ownership of the agent, since a detached connection may outlast this
        // loop. The lambda is mutable so that the captured descriptor can be moved out of it.
        auto thread =
            start_thread("tavlin-cert-agent", 0, [agent, connection = std::move(connection)]() mutable {
                serve_certificate_connection(std::move(connection), *agent);
            });
        // Holds the agent and its connection, which ends at its read limit once the run's ssh goes.
        if (thread) thread->detach();
    });
}

}  // namespace tavlin::ssh
