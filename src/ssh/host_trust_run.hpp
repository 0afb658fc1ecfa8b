// The server step of host trust: sign in to the server as its vault login with the OpenSSH client,
// run the trust script, hand it "GO" (and the password for sudo) only while the person has not
// cancelled and the vault is still open, and read what happened. This computer's own keys and
// agent are never used: the only key offered is the login's own, held by a key agent of the run,
// and the only signer is a vault agent whose credential client asks Corvane for nothing.
#pragma once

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
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "ssh/child_process.hpp"
#include "ssh/host_trust_flow.hpp"
#include "ssh/marker_run.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::ssh {

class CredentialCalls;
class KeyAgent;
class VaultAgent;

namespace texts::host_trust_run {
inline constexpr std::string_view key_not_loaded = "key_not_loaded";
inline constexpr std::string_view key_not_listed = "The login's key was not accepted by ssh-agent.";
inline constexpr std::string_view key_not_offered = "The login's key is not a key ssh can offer.";
inline constexpr std::string_view login_key_file_prefix = "login-key-";
inline constexpr std::string_view probe_user = "probe";
inline constexpr std::string_view probe_command = "true";
}  // namespace texts::host_trust_run

// Where a host-trust run stands for a cancel: it may be cancelled until it commits.
enum class TrustRunState : std::uint8_t { running, cancelled, committed };
using CancelFlag = std::atomic<TrustRunState>;

// Shared by the step, its vault agent and its askpass service: whether the session the page handed
// over still holds, and the first refusal those services recorded.
struct TrustRunGuard {
    std::function<Result<void>()> session_guard;
    std::mutex mutex;
    std::optional<Failure> failure;

    Result<void> check();
    void record(const Failure& failure);
    std::optional<Failure> recorded();
};

// Set by the probe feeder once "GO" was handed over.
struct TrustInputLock {
    std::mutex mutex;
    bool go_written = false;
};

// The answer to the script's probe line: "GO", a line feed, the password and a line feed; none when
// the session no longer holds or the person cancelled (then the script stops without a change).
std::optional<SecretText> trust_probe_feeder(std::string_view line, TrustRunGuard& guard, CancelFlag& cancel,
                                             TrustInputLock& lock, std::string_view password);

// Runs ssh with the marker input (the runner of the ssh runs, or a stand-in under test).
using TrustRunner = std::function<ProcessRun(std::string_view marker, const std::vector<std::string>& argv,
                                             const std::vector<EnvChange>& env,
                                             std::chrono::milliseconds limit, const MarkerFeeder& feeder)>;

// The login's key agent, the vault agent over it and the login key file ("login-key-<16 hex>.pub").
struct TrustLoginAgent {
    std::shared_ptr<KeyAgent> key_agent;
    std::unique_ptr<VaultAgent> vault_agent;
    std::filesystem::path key_file;

    TrustLoginAgent();
    TrustLoginAgent(TrustLoginAgent&&) noexcept;
    TrustLoginAgent& operator=(TrustLoginAgent&&) noexcept;
    ~TrustLoginAgent();
};

// What the step needs besides the plan and the login.
struct TrustRunContext {
    std::filesystem::path program;  // this program: the askpass of ssh and ssh-add
    std::chrono::milliseconds limit{std::chrono::seconds(120)};
    std::shared_ptr<TrustRunGuard> guard;
    std::shared_ptr<CancelFlag> cancel;
    SshSettingsReader reader = read_ssh_destination;
    PinHostKey pin_host_key;
    TrustRunner runner = run_with_marker_input;
    // The vault agent's credential client: one that refuses every call to Corvane.
    std::function<std::shared_ptr<CredentialCalls>()> door_client;
};

Result<TrustLoginAgent> start_trust_login_agent(const SecretText& key_material,
                                                const std::optional<SecretText>& passphrase,
                                                std::string_view ssh_host,
                                                const std::optional<std::string>& pin,
                                                const KnownHostsSettings& known_hosts,
                                                const TrustRunContext& context, const PrivateDir& dir);

// The step itself, as the flow calls it.
Result<TrustStepResult> run_trust_server_step(const TrustPlan& plan, TrustLogin& login, TrustMode mode,
                                              std::string_view action, const std::string& remote_command,
                                              const TrustRunContext& context);

}  // namespace tavlin::ssh
