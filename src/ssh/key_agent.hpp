// The key agent that holds a login's own SSH key for one run. The key is never given to an agent
// nor written to disk: it goes, for a few minutes, into a system ssh-agent started for this run
// alone on a private socket, and the run's vault agent forwards the login's signatures to it.
// Here: starting and loading that ssh-agent, talking to it, and the release of a login's key by
// Corvane (sealed to a one-time key, after the person's approval where Corvane asks for it), with
// the approvals kept for a repeated call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "core/trusted_program.hpp"
#include "ssh/askpass.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/private_dir.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view key_agent_unavailable = "key_agent_unavailable";
inline constexpr std::string_view key_agent_unavailable_message =
    "This computer could not hold the login's key for the sign-in ({}). OpenSSH's ssh-agent and ssh-add must "
    "be "
    "installed.";
inline constexpr std::string_view no_private_directory = "no private directory";
inline constexpr std::string_view agent_not_started = "ssh-agent could not be started";
inline constexpr std::string_view agent_no_socket = "ssh-agent did not open its socket";
inline constexpr std::string_view add_not_started = "ssh-add could not be started";
inline constexpr std::string_view add_no_stdin = "ssh-add has no stdin";
inline constexpr std::string_view key_not_handed = "the key could not be handed to ssh-add";
inline constexpr std::string_view add_not_finished = "ssh-add did not finish";
inline constexpr std::string_view agent_went_away = "the key agent went away";
inline constexpr std::string_view agent_did_not_answer = "the key agent did not answer";
inline constexpr std::string_view agent_answered_unexpected = "the key agent answered something unexpected";
inline constexpr std::string_view socket_not_closed = "its socket could not be closed to others";
inline constexpr std::string_view list_malformed = "the key agent's list is malformed";
inline constexpr std::string_view key_not_loaded = "key_not_loaded";
inline constexpr std::string_view key_not_loaded_message =
    "The login's key could not be opened: it is not an SSH private key, or its passphrase is missing or "
    "wrong. Check "
    "the key item in Tavlin Zuzid (its passphrase is stored with it).";
inline constexpr std::string_view key_not_accepted = "The login's key was not accepted by ssh-agent.";
inline constexpr std::string_view public_half_not_written =
    "the login key's public half could not be written";

inline constexpr std::string_view run_with_secret = "run_with_secret";
inline constexpr std::string_view use_not_asked = "use_not_asked";
inline constexpr std::string_view use_not_asked_message =
    "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is still active "
    "and may be "
    "used, so this step was not asked for, and nothing was sent for it. Earlier steps may have used their "
    "own "
    "approvals. Try again in a moment, in exactly the same way (an agent: with its approval_id, if it has "
    "one). If "
    "this goes on, quit Tavlin Zuzid and open it again.";
inline constexpr std::string_view approval_names_none = "Corvane's approval answer names no approval";
inline constexpr std::string_view approve_on_authenticator = "Approve it on your Tavlin Authenticator.";
inline constexpr std::string_view login_key_purpose =
    "let this agent sign in to {} with your key for a while";
inline constexpr std::string_view tap_answered = "tap_answered";
inline constexpr std::string_view tap_answered_message = "the person's tap is answered to the agent";
inline constexpr std::string_view seal_invalid = "seal_invalid";
inline constexpr std::string_view sealed_for_other =
    "Corvane's sealed key is for another server or login than the one asked";
inline constexpr std::string_view sealed_key_not_read = "the sealed key does not read";
inline constexpr std::string_view sealed_holds_no_key = "the sealed answer holds no key";
}  // namespace texts

// An owned copy of optional bytes (none stays none).
inline std::optional<Bytes> copy_optional_bytes(const std::optional<Bytes>& bytes) {
    return bytes;
}

// "key_agent_unavailable" with its detail.
Failure key_agent_unavailable(std::string_view detail);
// "socket_unavailable", "the login key's public half could not be written".
Failure public_half_failure();

struct KeyAgentIdentity {
    Bytes key_blob;
    std::string comment;
};

// One ssh-agent of one run. When the last holder lets it go, the ssh-agent is killed and waited
// for and its private directory removed.
struct KeyAgent {
    KeyAgent() = default;
    KeyAgent(const KeyAgent&) = delete;
    KeyAgent& operator=(const KeyAgent&) = delete;
    ~KeyAgent();

    PrivateDir dir;
    std::filesystem::path socket_path;
    std::vector<KeyAgentIdentity> identities;  // at most 16
    pid_t process = -1;
    // The one connection to the ssh-agent; empty after a failed exchange.
    std::mutex connection_mutex;
    std::optional<sys::Fd> connection;
    std::atomic<bool> login_key_only{false};
};

// What starting a key agent needs besides the key: the askpass program ssh-add is given.
struct KeyAgentSettings {
    std::filesystem::path askpass_program;
};

inline constexpr std::size_t kKeyAgentIdentityLimit = 16;
inline constexpr std::chrono::seconds kKeyAgentSocketWait{5};
inline constexpr std::chrono::milliseconds kKeyAgentSocketStep{20};
inline constexpr std::uint32_t kKeyAgentRequestSeconds = 10;

// The two programs that hold and load the key, each from a folder only root may change.
struct KeyAgentPrograms {
    TrustedProgram agent;  // ssh-agent
    TrustedProgram add;    // ssh-add
};

// ssh-agent and ssh-add as find_trusted_program finds them; one that is not there at all is
// "key_agent_unavailable" with that program's "could not be started".
Result<KeyAgentPrograms> find_key_agent_programs();

// Starts ssh-agent in a "tavlin-key-" directory, loads the key through ssh-add (300-second life;
// its passphrase through `askpass`), connects once, removes the socket file so no other process
// can connect, and lists the identities. ssh-add's askpass program is the server's, whose run's
// root is `programs.add`.
Result<std::shared_ptr<KeyAgent>> start_key_agent(ByteView key_material, const AskpassServer& askpass,
                                                  const KeyAgentPrograms& programs);

// One framed request and its answer over the key agent's connection (10 s).
Result<Bytes> key_agent_request(KeyAgent& agent, ByteView request);
Result<std::vector<KeyAgentIdentity>> list_key_agent_identities(KeyAgent& agent);
void stop_key_agent(KeyAgent& agent);

// Starts an askpass server that answers the key's passphrase once (none without a passphrase),
// starts the key agent, stops the askpass server, and marks the agent login-key-only when asked.
Result<std::shared_ptr<KeyAgent>> start_login_key_agent(ByteView key_material,
                                                        std::optional<SecretBytes> passphrase,
                                                        ReleaseCheck check, const KeyAgentSettings& settings,
                                                        bool login_key_only);

// ---- approvals kept for the release of a login's key ------------------------------------------

enum class ReuseAnswer : std::uint8_t { usable = 0, changed = 1, unconfirmed = 2 };

// The three-valued test of a kept approval against the client's current sign-in.
ReuseAnswer check_release_with_client(CredentialCalls& client, std::string_view sign_in);

struct KeptKeyApproval {
    std::string approval_id;
    std::shared_ptr<const OneTimeKey> key;
    std::string public_key;
    std::string sign_in;
    Clock::time_point kept_at;
};

// At most 32 approvals, each for 600 seconds at most, under one mutex; old entries go whenever
// the table is locked.
class KeptKeyApprovals {
public:
    static constexpr std::size_t kCapacity = 32;
    static constexpr std::chrono::seconds kLifetime{600};

    explicit KeptKeyApprovals(Clock& clock = SteadyClock::shared()) : clock_(&clock) {}

    // A copy of the entry under the key.
    std::optional<KeptKeyApproval> find(const std::string& key);
    // Takes the entry out when it is still the one seen (same sign-in and kept_at). The answer
    // tells whether the key was gone, held another entry, or was taken.
    enum class Take : std::uint8_t { gone, other, taken };
    Take take_if_same(const std::string& key, const KeptKeyApproval& seen);
    // Whether the entry under the key is still the one seen.
    Take still_same(const std::string& key, const KeptKeyApproval& seen);
    // Keeps an approval (its kept_at is now); a new key in a full table evicts the oldest entry.
    void keep(const std::string& key, KeptKeyApproval entry);
    void forget(const std::function<bool(const std::string& key)>& test);
    // Removes every entry whose sign-in `keep` refuses: an approval given under a sign-in found
    // changed is never used under another.
    void retain(const std::function<bool(std::string_view sign_in)>& keep);
    std::size_t size();

private:
    void drop_old_locked();

    Clock* clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, KeptKeyApproval> entries_;
};

// The process's table.
KeptKeyApprovals& kept_key_approvals();
void forget_kept_key_approvals(const std::function<bool(const std::string& key)>& test);

// ---- release of a login's own key --------------------------------------------------------------

// How a login may sign in on its server.
enum class LoginMethod : std::uint8_t { key, certificate, password, totp };

// A login as the release reads it: its id, its sign-in methods and the methods the run may use.
struct LoginKeyLogin {
    std::optional<std::string> login_id;
    std::vector<LoginMethod> methods;
    std::vector<LoginMethod> usable_methods;
};

// The part of an agent's run record the release writes: the approval answer the agent gets.
struct LoginKeyRunRecord {
    std::string call_key;
    std::mutex mutex;
    std::optional<Json> release_answer;
    std::string purpose;
};
void remember_login_key_release(LoginKeyRunRecord& run, Json answer, std::string purpose);

struct LoginKeyRelease {
    std::shared_ptr<CredentialCalls> client;
    std::string server_item;
    std::string host;
    std::string server_name;
    LoginKeyLogin login;
    std::function<void(std::string_view)> approval_notice;
    KeyAgentSettings settings;
    std::shared_ptr<LoginKeyRunRecord> run;  // none for a person at the keyboard
    std::optional<std::string> run_mark;
    KeptKeyApprovals* kept = nullptr;  // none: the process's table
};

// The login has no key this run may use: nothing was asked.
struct NoKeyNeeded {};
using LoginKeyOutcome = std::variant<std::shared_ptr<KeyAgent>, NoKeyNeeded>;

Result<LoginKeyOutcome> release_login_key(const LoginKeyRelease& release);

// True when the answer is an object whose "approval_required" or "approval_pending" is true.
bool answer_needs_approval(const Json& answer);

struct OpenedLoginKey {
    SecretBytes key_material;
    std::optional<SecretBytes> passphrase;
};
Result<OpenedLoginKey> open_sealed_login_key(CredentialCalls& client, const Json& answer,
                                             const OneTimeKey& key, std::string_view item_id,
                                             std::string_view login_id);

// A run through a jump host has two logins; their key agents (either absent when its login has no
// key). With `first` given, the first login's key is not released again.
struct JumpKeyAgents {
    std::shared_ptr<KeyAgent> first;
    std::shared_ptr<KeyAgent> second;
};
Result<JumpKeyAgents> run_with_login_key(const LoginKeyRelease& first_login,
                                         const LoginKeyRelease& second_login,
                                         std::optional<std::shared_ptr<KeyAgent>> first);

}  // namespace tavlin::ssh
