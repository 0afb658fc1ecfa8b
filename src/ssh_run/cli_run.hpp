// The command-line modes' side of an SSH run: the credential client that the "ssh" and "sign"
// modes use, and the "ssh" mode's run through this program's own ssh wrapper (a host given by
// hand, --sshsig, or a stored server with the person's own ssh command).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/run_config.hpp"
#include "ssh/signer.hpp"
#include "ssh_run/execute.hpp"
#include "ssh_run/notifier.hpp"
#include "ssh_run/prepare.hpp"

namespace tavlin::ssh_run {

namespace texts::cli {
inline constexpr std::string_view note_prefix = "tavlin: ssh: ";
inline constexpr std::string_view run_again = "{} Then run the same command again with --approval {}.";
inline constexpr std::string_view unrecorded = "{} as {} on {} port {} (the login's signature is the record)";
inline constexpr std::string_view item_login_user = "the item's login user";
inline constexpr std::string_view askpass_unavailable = "askpass_unavailable";
inline constexpr std::string_view own_path_unread = "this program's own path could not be read";
inline constexpr std::string_view root_check_unreported = "root_check_unreported";
inline constexpr std::string_view root_check_unreported_message =
    "Tavlin Zuzid could not check whether \"{}\" lets this login run commands as root without a password{}, "
    "so "
    "nothing ran.";
}  // namespace texts::cli

// The exit codes of the "ssh" mode's run of a stored server besides the command's own: the run
// waits for the person's approval; the run ended without an exit code (ssh or the command ended by
// a signal).
inline constexpr int exit_waits_for_approval = 75;
inline constexpr int exit_no_exit_code = 255;

// The lines of the "ssh" mode's run of a stored server, each with its newline. An approval answer:
// its "show" text (else the plain ask) and how to run the command again with its "approval_id".
std::string cli_approval_line(const Json& answer);
// A run Corvane did not record, before ssh starts: `user` is none when Corvane named the item's
// own login user.
std::string cli_unrecorded_line(std::string_view title, const std::optional<std::string>& user,
                                std::string_view host, std::string_view port);
// A run's note after it ended.
std::string cli_note_line(std::string_view note);
// The failure of a run whose separate root probe gave no clear answer; `note` is the probe run's.
Failure root_check_unreported(std::string_view title, const std::optional<std::string>& note);
// The mode's exit code for a command that ended: its own, or 255 without one.
int cli_exit_code(std::optional<int> command_exit);

// What the "ssh" mode hands to a run through its ssh wrapper.
struct WrapperRunOptions {
    std::vector<std::string> words = {};
    std::optional<std::string> host = {};
    std::optional<std::string> key = {};
    std::optional<std::string> item = {};  // already resolved to the server item's id
    bool sshsig = false;
};

// The runner of a command on this process's terminal: this process's standard streams and
// environment with `env` applied and SSH_AGENT_PID removed, no limit, nothing captured. The exit
// code is none when a signal ended the program, 127 when it could not be started.
PipedOutcome run_in_terminal(const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env);

// The person's own command through the vault agent and the wrapper: an interactive agent that
// may ask the person, never a run approved beforehand, no key agent of a login. The command runs
// on this process's standard streams; the agent's notes go to standard error as
// "tavlin: ssh: {note}". The command's exit code, or the failure of a step before it started.
// What the "ssh" mode's run of a stored server uses besides its arguments (the process's own unless
// a test gives others).
struct CliRunContext {
    PrepareContext prepare = {};
    ExecuteContext execute = {.agent_call = false};
    // The run closure of the probe (captured, 60 seconds) and of the command (the terminal's).
    RunClosure probe_closure = {};
    RunClosure interactive_closure = {};
    std::function<std::optional<std::filesystem::path>()> own_path = {};
};

// The "ssh" mode's run of a server item of the vault, the way an agent's ssh_run runs, but on the
// terminal's own input and output and without a time limit: the command's exit code, 255 without
// one, 75 when the run waits for the person's approval (its line printed); or the failure of a
// step before the command ran.
Result<int> run_ssh_for_cli(std::shared_ptr<credentials::CredentialClient> client, const std::string& item,
                            const std::string& command, const std::optional<std::string>& user,
                            std::shared_ptr<const RunNotifier> notifier, bool no_wait,
                            const std::optional<std::string>& approval_id, const CliRunContext& context = {});

Result<int> run_ssh_wrapper_for_cli(std::shared_ptr<credentials::CredentialClient> client,
                                    const WrapperRunOptions& options,
                                    const ssh::SshSettingsReader& ssh_g = ssh::read_ssh_destination);

}  // namespace tavlin::ssh_run
