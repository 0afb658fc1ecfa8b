// The vault's own SSH agent of one run. Every ssh this computer starts for an agent, for the ssh
// command mode, for git or file signing and for host trust talks to an agent of its own through
// SSH_AUTH_SOCK. It offers only the run's keys and signs only what the run was allowed to do: a
// login to the declared server with the login's own key (held by a key agent), a login with a
// vault signing key whose grant covers that server (signed through Corvane), a login with the
// run's short-lived certificate, or a git or file signature (SSHSIG) with a vault signing key.
// Every refusal has a code and a sentence, reaches the run's notes and answers ssh with the
// protocol's failure message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "platform/peer_check.hpp"
#include "ssh/certificates.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view signature_refused = "ssh signature refused — ";
inline constexpr std::string_view login_refused = "ssh login refused — ";
inline constexpr std::string_view malformed_line = "tavlin: ssh-agent: a request answered FAILURE ({})\n";
inline constexpr std::string_view login_key_comment = "Tavlin Zuzid login key";
inline constexpr std::string_view signing_key_comment = "signing key";
inline constexpr std::string_view no_sign_grant_note =
    "no signing key here has a sign grant for this computer — ask the person with request_credential_access "
    "(operations [\"sign_digest\"]), then try again.";
inline constexpr std::string_view agent_socket_not_opened = "Zuzid's agent socket could not be opened";
inline constexpr std::string_view agent_peer_refused =
    "ssh agent refused — a process that this run did not start (pid {}) used the run's SSH_AUTH_SOCK";
inline constexpr std::string_view agent_peer_traced =
    "ssh agent refused — another program is tracing this run's ssh (pid {}) and could read what it signs";

inline constexpr std::string_view key_item_only = "key_item_only";
inline constexpr std::string_view key_item_only_message = "this run signs in with the login's own key only";
inline constexpr std::string_view login_not_declared = "login_not_declared";
inline constexpr std::string_view login_key_own_server =
    "the login's key signs a login to its own server only";
inline constexpr std::string_view sshsig_only_message =
    "this agent signs git / file signatures only (--sshsig); name the host (--host) to sign a login";
inline constexpr std::string_view key_login_only = "key_login_only";
inline constexpr std::string_view key_login_only_message =
    "the login's key signs a login to its server, never a git or file signature";
inline constexpr std::string_view key_refused = "key_refused";
inline constexpr std::string_view key_refused_message = "the login's key could not sign this login";
inline constexpr std::string_view vault_identity_not_offered = "vault_identity_not_offered";
inline constexpr std::string_view vault_identity_not_offered_message =
    "this agent's run signs in with the login's own password or key, never with a vault signing key that may "
    "ask "
    "the person";
inline constexpr std::string_view algorithm_not_allowed = "algorithm_not_allowed";
inline constexpr std::string_view algorithm_not_allowed_message =
    "ssh asked for an ssh-rsa (SHA-1) signature; the agent signs rsa-sha2-256/512 only";
inline constexpr std::string_view sshsig_namespace_not_allowed = "sshsig_namespace_not_allowed";
inline constexpr std::string_view sshsig_namespace_not_allowed_message =
    "the agent signs git and file signatures only";
inline constexpr std::string_view no_grant = "no_grant";
inline constexpr std::string_view no_sign_grant_message =
    "This computer holds no live sign grant on this key. Ask the person with request_credential_access "
    "(operations "
    "[\"sign_digest\"] and the key's algorithm).";
inline constexpr std::string_view no_ssh_grant_message =
    "This computer holds no SSH grant on that server. The person gives it SSH when they connect the agent.";
inline constexpr std::string_view no_ssh_service = "no_ssh_service";
inline constexpr std::string_view no_ssh_service_message = "That server has no SSH service to connect to.";
inline constexpr std::string_view host_not_granted = "host_not_granted";
inline constexpr std::string_view grant_names_no_host =
    "This key signs without asking and its grant names no SSH host, so nobody would see that this login is "
    "for {}. "
    "The person turns 'ask before every signature' back on for the key in their console.";
inline constexpr std::string_view grant_does_not_name = "The sign grant does not name {}.";
inline constexpr std::string_view sign_would_ask = "sign_would_ask";
inline constexpr std::string_view sign_would_ask_message =
    "this key asks the person before every signature, and an agent's run never asks them mid-run";
inline constexpr std::string_view host_key_unknown = "host_key_unknown";
inline constexpr std::string_view host_key_unknown_message =
    "your known_hosts has no host key for {} (it presented {}), so nothing proves where this login goes — it "
    "was not "
    "signed. {}";
inline constexpr std::string_view host_key_mismatch = "host_key_mismatch";
inline constexpr std::string_view host_key_mismatch_known =
    "{}'s host key is not the one in your known_hosts — the login was not signed";
inline constexpr std::string_view host_key_mismatch_pinned =
    "{}'s host key ({}) is not the one your vault pins for it ({}) — the login was not signed. {}";
inline constexpr std::string_view host_key_revoked = "host_key_revoked";
inline constexpr std::string_view host_key_revoked_message =
    "{}'s host key is marked revoked in your known_hosts — the login was not signed";
inline constexpr std::string_view only_person_trusts =
    "Only the person can trust a host key: ask them to check it on the server itself and save it as the "
    "server's "
    "Host fingerprint on its page in Tavlin Zuzid. You cannot accept a host key.";
inline constexpr std::string_view report_not_recorded = "agent ssh: the {} report was not recorded ({})";

// Reasons of a malformed request (no code; a line on standard error).
inline constexpr std::string_view truncated_number = "a truncated number";
inline constexpr std::string_view malformed_sign_request = "a malformed sign request";
inline constexpr std::string_view key_not_offered = "a key this agent does not offer";
inline constexpr std::string_view certificate_needs_host = "certificate mode always has a host";
inline constexpr std::string_view userauth_other_key = "the userauth request is for another key";
inline constexpr std::string_view userauth_other_key_or_algorithm =
    "the userauth request is for another key or algorithm";
inline constexpr std::string_view no_digest = "no digest";
inline constexpr std::string_view not_sshsig = "not an SSHSIG blob";
inline constexpr std::string_view sshsig_trailing = "trailing bytes after the SSHSIG blob";
inline constexpr std::string_view sshsig_reserved = "an SSHSIG blob with a reserved field";
inline constexpr std::string_view namespace_not_text = "a namespace that is not text";
inline constexpr std::string_view namespace_not_signed = "an SSHSIG namespace the agent does not sign for";
inline constexpr std::string_view hash_not_text = "a hash that is not text";
inline constexpr std::string_view hash_not_taken = "an SSHSIG hash the agent does not take";
inline constexpr std::string_view hash_wrong_length = "an SSHSIG message hash of the wrong length";

inline constexpr std::string_view agent_not_prepared = "the agent could not be prepared";
}  // namespace texts

// The run's kind, as the agent treats it.
enum class AgentMode : std::uint8_t {
    offer_granted = 0,    // only keys whose grant covers the target without asking; never asks
    require_granted = 1,  // as 0, and the run needs one identity that signs without a tap
    interactive = 2,      // every enabled signing key with "sign_digest"; may ask the person
    login_only = 3,       // the login signs in with its own password or key: no vault keys
};

// Takes one line of text: how a note reaches the run's answer.
using NoteSink = std::shared_ptr<const std::function<void(std::string_view)>>;

struct AgentIdentity {
    std::string item_id;
    std::string comment;
    std::string algorithm;
    Bytes key_blob;
};

// What a run's vault agent knows; shared by the run, the listener and every connection thread.
struct AgentState {
    AgentState() = default;
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;
    ~AgentState();

    KnownHostsSettings known_hosts = default_known_hosts_settings();
    std::optional<std::string> declared_target;
    std::optional<std::string> key_item;
    std::optional<std::string> server_item;
    std::shared_ptr<const IssuedCertificate> certificate;
    std::optional<std::string> pinned_fingerprint;
    std::shared_ptr<CredentialCalls> client;
    NoteSink note_sink;
    std::shared_ptr<KeyAgent> key_agent;

    std::mutex grant_cache_mutex;
    std::map<std::string, bool> grant_cache;

    std::mutex granted_server_target_mutex;
    bool granted_server_target_known = false;
    std::optional<std::string> granted_server_target;

    std::mutex sign_lock;

    std::mutex reported_mutex;
    std::set<std::string> reported_codes;
    std::mutex report_threads_mutex;
    std::vector<NativeThread> report_threads;

    bool login_key_first = true;
    bool run_approved = false;
    AgentMode mode = AgentMode::interactive;
    std::atomic<bool> grant_notice_given{false};

    // ssh asks for the identities as soon as it begins to sign in, so with this set the vault
    // identities are listed while ssh starts (or kept from the untapped sign-in check), and that
    // listing answers ssh's first identities request; later requests list afresh.
    bool list_on_start = false;
    std::mutex first_listing_mutex;
    std::condition_variable first_listing_done;
    bool first_listing_running = false;
    std::optional<Result<std::vector<AgentIdentity>>> first_listing;

    void note(std::string_view line) const;
};

// Keeps the pin only when it begins with "SHA256:".
void set_pinned_fingerprint(AgentState& state, const std::optional<std::string>& pin);

// ---- identities ------------------------------------------------------------------------------

Result<std::vector<AgentIdentity>> list_agent_identities(AgentState& state);
// The listing kept for ssh's first identities request (waiting for one under way), taken out so
// that the next request lists afresh; none when no listing is kept.
std::optional<Result<std::vector<AgentIdentity>>> take_first_listing(AgentState& state);
const AgentIdentity* find_agent_identity(const std::vector<AgentIdentity>& identities, ByteView key_blob);
// The payload of the identities answer, or the single failure byte.
Bytes identities_answer(AgentState& state);

Result<std::string> granted_ssh_host(const Json& answer);
std::vector<Json> live_sign_grants(const Json& answer);
bool grant_covers_host(const Json& answer, std::string_view target,
                       const std::optional<std::string>& granted_server_target);

// Counts an agent event and writes "agent ssh: <name>" to the diagnostic log ("judged" writes
// nothing).
void note_agent_event(std::string_view name);
std::uint64_t agent_event_count(std::string_view name);

// ---- signatures --------------------------------------------------------------------------------

struct SignatureAlgorithm {
    std::string ssh_name;
    std::string corvane_name;
};
std::optional<SignatureAlgorithm> agent_signature_algorithm(std::string_view key_algorithm,
                                                            std::uint32_t flags);

struct SshsigRequest {
    std::string name_space;
    std::string hash_algorithm;
    Bytes message_hash;
};
std::expected<SshsigRequest, std::string> parse_sshsig_request(ByteView data);

std::string login_sign_label(std::string_view user, std::string_view target);
std::string sshsig_sign_label(const SshsigRequest& request);

// The SHA-256, SHA-384 or SHA-512 of the data, chosen by the algorithm name's suffix.
std::optional<Bytes> digest_of(std::string_view corvane_algorithm, ByteView data);

// string name, string signature (for ECDSA: mpint r, mpint s of credentials' der_ecdsa_to_ssh,
// whose reason texts are the malformed reasons).
std::expected<Bytes, std::string> ssh_signature_blob(std::string_view ssh_name, ByteView signature);

Result<void> check_login_host_grant(const Json& answer, std::string_view target,
                                    const std::optional<std::string>& granted_server_target);
Result<void> refuse_sign_would_ask(AgentState& state, const Json& answer,
                                   const std::optional<std::string>& target,
                                   const std::optional<std::string>& granted_server_target);
Result<void> check_sshsig_grant(const Json& answer);
Result<void> check_known_host_key(const AgentState& state, std::string_view target, ByteView host_key);
Result<void> check_hostbound_key(const AgentState& state, std::string_view target, ByteView host_key);

// Reports a refusal to Corvane on a thread of its own, once per code and run.
void start_refusal_report(AgentState& state, std::string_view code,
                          const std::optional<std::string>& key_item);

// The answer to a sign request (the payload after its type byte): type 14 or the failure byte.
Bytes answer_sign_request(AgentState& state, ByteView request);

// ---- the agent's socket ------------------------------------------------------------------------

// The connections an agent serves, so that its stop can end them.
struct LiveConnections;

// A running vault agent: "agent.sock" (0600) in a "tavlin-ssh-" directory and its accept thread.
// Dropping it stops the thread, ends every connection still open and removes the socket and the
// directory.
class VaultAgent {
public:
    ~VaultAgent();
    VaultAgent(const VaultAgent&) = delete;
    VaultAgent& operator=(const VaultAgent&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }
    void stop();

private:
    friend sys::IoResult<std::unique_ptr<VaultAgent>> start_vault_agent(std::shared_ptr<AgentState>,
                                                                        std::shared_ptr<std::atomic<bool>>,
                                                                        platform::RunPeerCheck);
    VaultAgent() = default;

    PrivateDir dir_;
    std::filesystem::path socket_path_;
    sys::Fd listener_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<LiveConnections> connections_;
    NativeThread thread_;
    NativeThread listing_thread_;
};

std::shared_ptr<std::atomic<bool>> new_stop_flag();
// Starts the agent; for a state with `list_on_start` whose identities come from Corvane (no
// certificate, not login-only, a client, not the login key alone), the first listing too, on a
// thread the agent's stop waits for. The agent serves only the run's own processes (those
// started with SSH_AUTH_SOCK naming its socket, and what they start); another process of the
// user is closed on unread, with one note for the run. `peers` replaces that check (tests).
sys::IoResult<std::unique_ptr<VaultAgent>> start_vault_agent(std::shared_ptr<AgentState> state,
                                                             std::shared_ptr<std::atomic<bool>> stop,
                                                             platform::RunPeerCheck peers = {});
// "socket_unavailable", "Zuzid's agent socket could not be opened".
Failure vault_agent_start_failure();

// Where the login's own key goes among the identities the agent offers.
enum class LoginKeyOrder : std::uint8_t {
    last,
    first,
    as_planned,  // the plan's key agent and order stay
};

// Replaces the state's mode, run-approved flag and, unless the order is as planned, its key agent
// and identity order. The state must have no other holder.
Result<std::shared_ptr<AgentState>> take_agent_state(std::shared_ptr<AgentState> state, LoginKeyOrder order,
                                                     std::shared_ptr<KeyAgent> key_agent, AgentMode mode,
                                                     bool run_approved);

}  // namespace tavlin::ssh
