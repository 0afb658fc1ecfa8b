// Running a prepared ssh run: the live pieces (the askpass server that answers ssh's prompts from
// the vault, the private directory with the run's ssh configuration and pinned host key, the key
// agent of a login's own key and the run's vault agent), ssh started through the caller's run
// closure, everything cleaned up, and how ssh ended turned into the run's outcome and note.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/child_process.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/run_config.hpp"
#include "ssh_run/askpass_release.hpp"
#include "ssh_run/notifier.hpp"
#include "ssh_run/piped_run.hpp"
#include "ssh_run/request.hpp"
#include "ssh_run/waiting_runs.hpp"

namespace tavlin::ssh_run {

namespace texts::execute {
inline constexpr std::string_view use_not_confirmed = "use_not_confirmed";
inline constexpr std::string_view not_given =
    "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is still active "
    "and may "
    "be used, so this was not given. Anything given before it cannot be taken back, and a command that had "
    "started "
    "was not stopped: check what was done before you call this again.";
inline constexpr std::string_view kept_until =
    "{} The approval for running it is kept on this computer until {} minutes after this run was first "
    "allowed: try "
    "again in exactly the same way, with its approval_id. Another step of it may still need an approval.";
}  // namespace texts::execute

// Starts ssh with the final words and the environment pairs; how it ended.
using RunClosure =
    std::function<PipedOutcome(const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env)>;

// The plain run closure: the piped runner with the time limit and 65536 bytes per stream.
RunClosure plain_run_closure(std::chrono::nanoseconds limit);

struct RunOutcome {
    PipedOutcome run;
    std::optional<std::string> note = {};
    bool password_asked = false;
};

struct ExecuteContext {
    ssh::SshSettingsReader ssh_g = ssh::read_ssh_destination;
    // The reading of the final words started before the run's configuration is written; none:
    // ssh's own when `ssh_g` is, else the words are read once the file is there.
    ssh::SshSettingsLaterReader ssh_g_later = {};
    ssh::PinHostKey pin_host_key = {};  // none: the pinned-host-key code's own
    // The call came from an agent through the credential client's call hooks.
    bool agent_call = true;
    WaitingSshRuns* waiting = &waiting_ssh_runs();
    // A run whose login came sealed with its release (a run with env, an env-file send): the
    // server's askpass answers and its login key agent come from that login, never from a new
    // release. None: the plain run's.
    std::function<RunAnswerers(const SshRunRequest&)> answerers = {};
    std::function<Result<std::shared_ptr<ssh::KeyAgent>>(const SshRunRequest&)> login_key = {};
    // The output is masked of every value this process keeps (released_secrets.hpp); false for a
    // caller that masks it itself, later: a run with env after its own values, a status read once
    // its output is decoded.
    bool mask_kept_secrets = true;
};

// Starts the reading of the final words `request` would run with, given `settings`, ssh's answer
// (maybe still under way) for its configuration words: none when they cannot be told ahead (a
// jump route, a pin to look up first, no reading that takes the configuration's text before the
// file is there).
std::shared_ptr<const FinalWordsAhead> read_final_words_ahead(const SshRunRequest& request,
                                                              SettingsReading settings,
                                                              const ExecuteContext& context);

// Whether the server let ssh in nowhere: ssh ended with 255, nothing reached standard output, and
// standard error holds ssh's own refusal ("<user>@<host>: Permission denied (<methods>).") of one
// of `logins` (the run's hops as "<user>@<host>"; any login when none is known). A command that
// itself ends with 255 after a login that worked is no refused login, nor is the refusal of a
// login the command's own ssh tried elsewhere.
bool login_refused(const PipedOutcome& run, const std::vector<std::string>& logins = {});

// ssh's words for a direct run's own configuration: the host and port with the user "probe" and
// the remote command "true", the extra options right after the program name.
std::vector<std::string> run_config_words(const std::string& ssh_host, std::uint16_t port,
                                          const std::vector<std::string>& extra_options);

Result<RunOutcome> execute_ssh_run(const SshRunRequest& request,
                                   std::shared_ptr<credentials::CredentialClient> client,
                                   std::shared_ptr<const RunNotifier> notifier, const RunClosure& closure,
                                   const std::filesystem::path& own_path, const ExecuteContext& context = {});

// The run step of the tool: the command's start guarded against a changed sign-in, the call kept
// for a repeat when the run failed in a way its approval outlives, and the failure worded.
Result<RunOutcome> run_prepared_once(const SshRunRequest& request,
                                     std::shared_ptr<credentials::CredentialClient> client,
                                     std::shared_ptr<const RunNotifier> notifier, const RunClosure& closure,
                                     const std::filesystem::path& own_path,
                                     const ExecuteContext& context = {});

// A run through the request's jump host: the server's ssh carries the jump's own ssh as its
// ProxyCommand, each hop with its own configuration, pinned host key, vault agent and askpass
// service; everything made is removed however it ends.
Result<RunOutcome> run_through_jump_host(const SshRunRequest& request,
                                         std::shared_ptr<credentials::CredentialClient> client,
                                         std::shared_ptr<const RunNotifier> notifier,
                                         const RunClosure& closure, const std::filesystem::path& own_path,
                                         const ExecuteContext& context = {});

// The jump host seen as a run of its own: its item, host, title and login, with the request's
// approval.
SshRunRequest jump_hop_request(const SshRunRequest& request);

bool keep_after_failure(const SshRunRequest& request, const Failure& failure, bool started,
                        Clock::time_point now);

}  // namespace tavlin::ssh_run
