// Run preparation: the checked arguments of one run become a prepared SshRunRequest. The command
// line is checked, the server item and its login are found, host, port and user resolved, Corvane
// is asked to execute (it checks the person's rules, asks the phone where they say so, and records
// the run), its answer is checked against what this computer resolved, and the remote command line
// (plain or wrapped in the root probe) and the ssh words are built. Nothing runs on the server here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/run_config.hpp"
#include "ssh_run/arguments.hpp"
#include "ssh_run/notifier.hpp"
#include "ssh_run/request.hpp"
#include "ssh_run/root_probe.hpp"
#include "ssh_run/waiting_runs.hpp"

namespace tavlin::ssh_run {

namespace texts::prepare {
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view command_limit = "command is one command line of at most {} bytes";
inline constexpr std::string_view root_needs_elevate = "root_needs_elevate";
inline constexpr std::string_view root_needs_elevate_message =
    "This command runs sudo (or sudoedit, su, doas, pkexec) itself. To run a command as root, leave sudo out "
    "and "
    "set elevate to \"sudo\": the person is asked on their phone, and the run is recorded as root. To run it "
    "as "
    "another user, set elevate to \"sudo\" and write runuser -u <user> -- <command>.";
inline constexpr std::string_view user_message =
    "user is a login name (lower-case letters, digits, _ . -; not starting with -)";
inline constexpr std::string_view elevate_message = "elevate is \"sudo\", for one command line";
inline constexpr std::string_view background_root = "a background run is one command line, not run as root";
inline constexpr std::string_view run_id_message = "run_id is the one ssh_run answered for a background run";
inline constexpr std::string_view not_on_windows = "not_on_windows";
inline constexpr std::string_view not_on_windows_message =
    "This server runs Windows, where there is no sudo: leave elevate out. A command runs as the server's "
    "login; if "
    "that login is an administrator, Tavlin Zuzid asks the person before every command on it.";
inline constexpr std::string_view purpose = "run a command on {}";
inline constexpr std::string_view purpose_via = "run a command on {} via {}";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view another_host =
    "Corvane's execute answer names another host than the server's";
inline constexpr std::string_view another_jump_host =
    "Corvane's execute answer names another jump host than the server's";
inline constexpr std::string_view another_route =
    "Corvane's execute answer names another route than this computer resolved";
inline constexpr std::string_view not_as_root = "Corvane's execute answer does not run this command as root";
inline constexpr std::string_view another_run = "Corvane's execute answer admits another run";
inline constexpr std::string_view no_background_run = "Corvane's execute answer names no background run";
}  // namespace texts::prepare

inline constexpr std::size_t max_command_bytes = 4096;

// True for a run id: "r" and 41 lowercase hex digits.
bool is_run_id(std::string_view text);

// The login user this computer's ssh configuration gives the host and port, none when the person's
// configuration sets none (ssh's answer is this computer's own account) or it is no login name.
std::optional<std::string> ssh_login_user_from_config(std::string_view host, std::uint16_t port,
                                                      const ssh::SshSettingsReader& reader);

// What the preparation uses besides the client: the `ssh -G` reader, the kept tables and the root
// states (the process's own unless a test gives others).
struct PrepareContext {
    ssh::SshSettingsReader ssh_g = ssh::read_ssh_destination;
    // The reading of the run's final words started while Corvane answers (ExecuteContext's).
    ssh::SshSettingsLaterReader ssh_g_later = {};
    ApprovalTables tables = {};
    KnownRootStates* root_states = &known_root_states();
    Clock* clock = &SteadyClock::shared();
};

using Prepared = std::variant<SshRunRequest, Json>;
Result<Prepared> prepare_ssh_run(credentials::CredentialClient& client, const SshRunArguments& arguments,
                                 const RunNotifier& notifier, const PrepareContext& context = {});

// The check of the first command-line rules (length, NUL, root programs, user, elevate, run id).
Result<void> check_run_command(const SshRunArguments& arguments);

// ssh's words for a run of `remote` as `user` on the host and port, signed in the way `plan` says.
std::vector<std::string> login_ssh_argv(const std::string& ssh_host, std::uint16_t port,
                                        const std::string& user, const std::string& remote,
                                        const LoginPlan& plan);

}  // namespace tavlin::ssh_run
