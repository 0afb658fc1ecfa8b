// The ssh_run tool: an agent runs ONE command line on a server item of the vault over this
// computer's OpenSSH client. The arguments are read, the run prepared (and approved where the
// person's rules say so), carried out, the root probe's answer judged, and the answer built.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/askpass.hpp"
#include "ssh_run/execute.hpp"
#include "ssh_run/notifier.hpp"
#include "ssh_run/prepare.hpp"

namespace tavlin::ssh_run {

namespace texts::ssh_run {
inline constexpr std::string_view root_check_failed = "root_check_failed";
inline constexpr std::string_view root_check_failed_message =
    "Tavlin Zuzid could not tell whether \"{}\" signs this login in as an administrator (no clear answer "
    "from the "
    "server's cmd{}), so nothing ran. Its OpenSSH default shell must be cmd.";
inline constexpr std::string_view answered_like_windows =
    "This server answered like Windows (cmd.exe), and its vault item does not say it runs Windows, so the "
    "command "
    "was sent for a POSIX shell. Ask the person to set the server's Operating system to Windows on its page "
    "in "
    "Tavlin Zuzid; then the command runs as given (cmd, or shell: \"powershell\").";
inline constexpr std::string_view windows_path_reply = "The system cannot find the path specified.";
inline constexpr std::string_view windows_command_reply =
    "is not recognized as an internal or external command";
}  // namespace texts::ssh_run

inline constexpr std::chrono::seconds windows_probe_limit{30};
// A background start and a status read wait at most this long for the server.
inline constexpr std::chrono::seconds background_start_limit{30};

// What the tool's run uses besides its arguments (the process's own unless a test gives others).
struct SshRunContext {
    PrepareContext prepare = {};
    ExecuteContext execute = {};
    // Makes the run closure for a time limit; none: the piped runner's.
    std::function<RunClosure(std::chrono::nanoseconds)> closure = {};
    // Makes an elevated run's closure; none: sudo_run_closure.
    std::function<RunClosure(std::chrono::nanoseconds, std::shared_ptr<SudoFeeder>)> sudo_closure = {};
};

Result<Json> handle_ssh_run(std::shared_ptr<credentials::CredentialClient> client, const Json& arguments,
                            const std::optional<std::string>& ssh_config,
                            std::shared_ptr<const RunNotifier> notifier,
                            const std::filesystem::path& own_path, const SshRunContext& context = {});

// The answer of a finished run; `sudo_note` is an elevated run's note from its sudo feeder.
Json ssh_run_answer(const SshRunRequest& request, const RunOutcome& outcome, std::chrono::seconds limit,
                    const std::optional<std::string>& sudo_note = std::nullopt);

// The release of the login's "password" field for sudo, made when sudo (or ssh) asks for it:
// the request's approval state and approval id as the askpass release uses them.
ssh::SecretSource sudo_password_release(std::shared_ptr<credentials::LoginReleases> client,
                                        const SshRunRequest& request,
                                        std::shared_ptr<const RunNotifier> notifier);

// ssh_run_status: reads a background run by its run id over SSH and answers its state, exit code
// and output tail.
Result<Json> read_run_status(std::shared_ptr<credentials::CredentialClient> client, const Json& arguments,
                             const std::optional<std::string>& ssh_config,
                             std::shared_ptr<const RunNotifier> notifier,
                             const std::filesystem::path& own_path, const SshRunContext& context = {});

}  // namespace tavlin::ssh_run
