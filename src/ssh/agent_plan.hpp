// The plan of an ssh through the vault agent. Before a program may use a run's vault agent, this
// works out where the program will really connect and refuses what would let a signature be used
// for another place: a destination other than the declared one, a jump host or proxy the vault did
// not set up, a shared connection later connections could reuse, or an ssh configuration that can
// be read only once. The result is the run's AgentState.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/run_config.hpp"
#include "ssh/vault_agent.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view host_not_granted_plan =
    "--host names {}, but the server's SSH grant is for {}";
inline constexpr std::string_view name_the_host =
    "name the host (--host), a granted server (--item), or --sshsig for git / file signing only";
inline constexpr std::string_view name_the_command = "name the command to run after --";
inline constexpr std::string_view ssh_config_read_once = "ssh_config_read_once";
inline constexpr std::string_view ssh_config_read_once_message =
    "this ssh's -F is a pipe or an open file's number (like /dev/fd/63), which can be read only once. Tavlin "
    "Zuzid "
    "checks what ssh would do before it starts, so ssh itself could be left with no configuration: it was "
    "not "
    "started. Save the configuration in a file, and give -F that file";
inline constexpr std::string_view jump_host_not_supported = "jump_host_not_supported";
inline constexpr std::string_view through_jump_host =
    "this ssh goes through a jump host; its own login would be signed under the label for {}. Connect to one "
    "host "
    "per run.";
inline constexpr std::string_view through_unnamed_jump_host =
    "this ssh goes through a jump host the vault did not name; its own login would be signed under the label "
    "for {}.";
inline constexpr std::string_view destination_mismatch = "destination_mismatch";
inline constexpr std::string_view connects_elsewhere = "ssh connects to {}, not the declared {}";
inline constexpr std::string_view shared_connection = "shared_connection";
inline constexpr std::string_view shared_connection_message =
    "this ssh would use or keep a shared connection (ControlMaster, ControlPath, -M or -S). A later session "
    "could go "
    "through it with no check, also after a Disconnect, so nothing was started. Take -M and -S off the "
    "command. For a "
    "command that starts ssh itself (git, rsync, sh), put \"ControlPath none\" for this host first in your "
    "ssh "
    "configuration, or run ssh directly.";
inline constexpr std::string_view no_untapped_sign_in = "no_untapped_sign_in";
inline constexpr std::string_view no_untapped_sign_in_message =
    "{} has no password and no key an agent may sign in with, and no vault signing key signs in to it for "
    "this agent "
    "without asking the person every time, {}. Add the login's password in Tavlin Zuzid (Edit → Logins → "
    "Sign-in "
    "methods), or grant a signing key for this server without 'ask before every signature'.";
inline constexpr std::string_view this_server = "This server";
inline constexpr std::string_view outcome_run_approved =
    "so the command was not run. The person had already approved this run on their phone; that approval "
    "signed "
    "nothing in";
inline constexpr std::string_view outcome_nobody_asked = "so nothing was run and nobody was asked";
inline constexpr std::string_view program_not_started =
    "tavlin: ssh: {} could not be started, so nothing was run ({})\n";
}  // namespace texts

struct PlanRequest {
    std::vector<std::string> command = {};        // the program and its arguments
    std::optional<std::string> host = {};         // --host
    std::optional<std::string> key_item = {};     // --key
    std::optional<std::string> server_item = {};  // --item
    bool sshsig_only = false;                     // --sshsig
    // The server item's describe answer the caller read moments ago for this very run: the plan
    // reads its grant, pin and certificate choice from it instead of asking Corvane again.
    std::optional<Json> described_item = {};
};

// `runner` reads `ssh -G` for a list of words (the program first).
Result<std::shared_ptr<AgentState>> plan_agent_ssh(std::shared_ptr<CredentialCalls> client,
                                                   const PlanRequest& request,
                                                   const std::optional<std::string>& expected_proxy_command,
                                                   NoteSink note_sink, const SshSettingsReader& runner);

Result<void> check_ssh_destination(const SshDestination& destination, std::string_view declared_target);
Result<void> check_jump_destination(const SshDestination& destination, std::string_view declared_target,
                                    const std::optional<std::string>& expected_proxy_command);
Result<void> refuse_shared_connection(const SshDestination& destination);
Result<void> refuse_control_path(const SshDestination& destination);
// Refuses an -F argument that can be read only once (a pipe, a descriptor, standard streams).
Result<void> check_config_file_argument(const std::filesystem::path& path);
// The -F arguments of an ssh command line, found as ssh reads its words.
std::vector<std::string> ssh_config_file_arguments(const std::vector<std::string>& words);

Result<void> check_untapped_sign_in(AgentState& state, const std::optional<std::string>& server_name);

// The client a plan is made with. When the plan's untapped sign-in check will list the vault's
// signing keys before ssh starts (an ssh in require_granted mode, no key of the login's own to
// offer, a server described beforehand that takes no certificates), that listing is asked at
// once, so that it comes back while the plan reads ssh's settings: the check's listing takes its
// answer, and every other call, later listings too, goes to `client`. Otherwise `client` itself.
std::shared_ptr<CredentialCalls> list_signing_keys_ahead(std::shared_ptr<CredentialCalls> client,
                                                         const PlanRequest& request, AgentMode mode,
                                                         const std::shared_ptr<KeyAgent>& key_agent);

// Runs the command with SSH_AUTH_SOCK set to the agent's socket and SSH_AGENT_PID removed, on this
// process's standard streams; its exit code (1 when a signal ended it, 127 when it could not start).
int run_with_vault_agent_env(const std::vector<std::string>& command,
                             const std::filesystem::path& agent_socket);

}  // namespace tavlin::ssh
