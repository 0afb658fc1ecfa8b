// The askpass server of one run. ssh (and ssh-add, and sudo here) asks for passwords, one-time
// codes and key passphrases through an askpass program; for a vault run that program is this
// executable in its askpass mode, which only relays: it connects to the run's server, proves it
// belongs to the run with the run's token and passes the prompt. The server decides what kind of
// prompt it is, hands out each kind of value at most once, asks the run's sources for the value
// only at that moment, and records why a prompt went unanswered so the run can tell the person.
//
// The exchange, one per connection on "askpass.sock": the client sends the token, "\n", the
// prompt, "\n"; the server answers "1" followed by the secret (no line end), or "0", and closes.
//
// The token and the socket's path sit in ssh's environment, which every process of the user can
// read, so the token alone proves little: the server answers only the askpass program of the run
// itself, started by the run's ssh (or what that ssh started), and only while the run's root, the
// process this program started, is the very ssh the run looked up. Any other process of the user
// that asks gets "0", and from then on the run gets no secret at all: someone is watching its ssh.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "platform/peer_check.hpp"
#include "ssh/child_process.hpp"
#include "ssh/private_dir.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view askpass_socket_not_opened = "the askpass socket could not be opened";
inline constexpr std::string_view passphrase_refused = "passphrase_refused";
inline constexpr std::string_view passphrase_refused_message =
    "The key's passphrase from your vault did not open it. Check the key item's passphrase.";
inline constexpr std::string_view password_not_stored = "password_not_stored";
inline constexpr std::string_view password_not_stored_message =
    "The server asked for a password, and this login signs in with none. Add the password to the login in "
    "Tavlin "
    "Zuzid (Edit → Logins), or choose another login.";
inline constexpr std::string_view password_refused = "password_refused";
inline constexpr std::string_view password_refused_message =
    "The server refused the password from your vault. Check the server item's password.";
inline constexpr std::string_view totp_not_stored = "totp_not_stored";
inline constexpr std::string_view totp_not_stored_message =
    "The server asked for a verification code, and this login stores no one-time code. Add its authenticator "
    "seed in "
    "Tavlin Zuzid (Edit → Logins → One-time code).";
inline constexpr std::string_view code_refused = "code_refused";
inline constexpr std::string_view code_refused_message =
    "The server refused the one-time code from your vault. Check the clock on this computer and the login's "
    "authenticator seed.";
inline constexpr std::string_view prompt_not_answered = "prompt_not_answered";
inline constexpr std::string_view prompt_not_answered_message =
    "ssh asked for something other than the server's password or a verification code (a key passphrase or a "
    "host-key question); Tavlin answers only those.";
inline constexpr std::string_view askpass_peer_refused = "askpass_peer_refused";
inline constexpr std::string_view askpass_peer_refused_message =
    "a process that is not this run's askpass program (pid {}) asked for the run's secrets; nothing was "
    "given, and the run answers no more prompts";
inline constexpr std::string_view askpass_peer_traced_message =
    "another program is tracing this run's ssh or its askpass program (pid {}) and could read what it is "
    "given; nothing was given, and the run answers no more prompts";
inline constexpr std::string_view askpass_socket_variable = "TAVLIN_ASKPASS_SOCKET";
inline constexpr std::string_view askpass_token_variable = "TAVLIN_ASKPASS_TOKEN";
}  // namespace texts

// A secret text several owners hold; its bytes are wiped when the last one lets go.
using SharedSecret = std::shared_ptr<const SecretBytes>;
SharedSecret share_secret(SecretBytes value);
// Lets one owner go (the last one wipes the bytes).
void drop_shared_secret(SharedSecret& secret);

// Gives the secret at the moment ssh asks (it may fetch it from Corvane and wait for the person).
using SecretSource = std::function<Result<SecretBytes>()>;
// Runs after a value was obtained and before it is sent.
using ReleaseCheck = std::function<Result<void>()>;

// The run's value sources; an empty one is a kind the run has no value for.
struct AskpassAnswers {
    SecretSource password;
    SecretSource one_time_code;
    SecretSource key_passphrase;
};

enum class PromptKind : std::uint8_t { passphrase, password, code, other };

// What a prompt asks for. A prompt holding "passphrase" is a passphrase prompt when the run has a
// key-passphrase source. "otp" and "totp" count only as whole words.
PromptKind classify_prompt(std::string_view prompt, bool has_passphrase_source);

// What the run reads after ssh ended (no secrets in it).
struct AskpassRecord {
    // The first failure an answer met: why a prompt went unanswered.
    std::optional<Failure> recorded_failure;
    std::uint32_t password_prompts = 0;
    std::uint32_t code_prompts = 0;
};

class AskpassServer {
public:
    ~AskpassServer();
    AskpassServer(const AskpassServer&) = delete;
    AskpassServer& operator=(const AskpassServer&) = delete;

    const std::filesystem::path& socket_path() const { return socket_path_; }
    const std::string& token() const { return token_; }
    // The askpass program the run hands ssh: the only program the server answers.
    const std::filesystem::path& program() const { return program_; }
    AskpassRecord record() const;

    // Stops serving, wipes every value handed out and removes the socket and its directory.
    void stop();

    struct State;

private:
    friend sys::IoResult<std::shared_ptr<AskpassServer>> start_askpass_server(
        AskpassAnswers, ReleaseCheck, std::filesystem::path, std::optional<platform::ExecutableId>,
        platform::RunPeerCheck);
    AskpassServer() = default;

    PrivateDir dir_;
    std::filesystem::path socket_path_;
    std::filesystem::path program_;
    std::string token_;
    sys::Fd listener_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<State> state_;
    NativeThread thread_;
    std::mutex stop_mutex_;
};

// Makes the "tavlin-askpass-..." directory, listens on "askpass.sock" (0600), draws the token
// and starts the serving thread, which answers only `program` (the askpass program of the run,
// this executable) run by the run's own processes (those started with this server's
// askpass_env) whose root runs `root` (the file of the ssh, or ssh-add, that the run starts);
// where there is no such program or no root was given, nobody. `peers` replaces that check
// (tests). Callers report an error as askpass_start_failure().
sys::IoResult<std::shared_ptr<AskpassServer>> start_askpass_server(AskpassAnswers answers, ReleaseCheck check,
                                                                   std::filesystem::path program,
                                                                   std::optional<platform::ExecutableId> root,
                                                                   platform::RunPeerCheck peers = {});
// "socket_unavailable", "the askpass socket could not be opened".
Failure askpass_start_failure();

// SSH_ASKPASS (the server's askpass program), SSH_ASKPASS_REQUIRE=force, TAVLIN_ASKPASS_SOCKET
// and TAVLIN_ASKPASS_TOKEN, in this order.
std::vector<EnvChange> askpass_env(const AskpassServer& server);

void stop_askpass_server(AskpassServer& server);

// A copy of the recorded failure, none when every prompt was answered.
std::optional<Failure> recorded_login_failure(const AskpassServer& server);
bool password_was_asked(const AskpassServer& server);
bool code_was_asked(const AskpassServer& server);

}  // namespace tavlin::ssh
