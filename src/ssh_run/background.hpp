// Background runs: a command longer than one call is started detached under a directory of its
// own in the login's home ("~/.tavlin-runs/<run id>") and read later by its run id. A watchdog on
// the server ends it at the person's time limit; the first status read after its end hands out
// its exit code and the tail of its output and removes the directory. A run whose runner went
// without leaving its exit code (killed by anything but the watchdog) reads as killed.
//
// This module holds the server side (the POSIX start and status scripts, and the Windows ones
// for OpenSSH on Windows), the body of Corvane's start and poll requests, the reading of a start's
// and of a status read's output into the tool's answers, and the sentences those answers carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"
#include "ssh_run/execute.hpp"
#include "ssh_run/lookup.hpp"
#include "ssh_run/prepare.hpp"
#include "ssh_run/root_probe.hpp"

namespace tavlin::ssh_run {

namespace texts::background {
inline constexpr std::string_view started_prefix = "TAVLIN-RUN started ";
inline constexpr std::string_view state_prefix = "TAVLIN-RUN-STATE ";
inline constexpr std::string_view exit_prefix = "TAVLIN-RUN-EXIT ";
inline constexpr std::string_view out_prefix = "TAVLIN-RUN-out";
// Beside a killed state: the runner went without its exit file, the watchdog did not stop it.
inline constexpr std::string_view runner_gone_line = "TAVLIN-RUN-RUNNER gone";
inline constexpr std::string_view err_prefix = "TAVLIN-RUN-err";
inline constexpr std::string_view start_name = "tavlin-run";
inline constexpr std::string_view status_name = "tavlin-run-status";
inline constexpr std::string_view executor = "ssh_command";

inline constexpr std::string_view state_running = "running";
inline constexpr std::string_view state_done = "done";
inline constexpr std::string_view state_killed = "killed";
inline constexpr std::string_view state_gone = "gone";
inline constexpr std::string_view state_invalid = "invalid";
inline constexpr std::string_view state_unknown = "unknown";

inline constexpr std::string_view start_note_posix =
    "Started in the background (stopped after {} min at most). Read it with ssh_run_status {server, run_id} "
    "until its state is done.";
inline constexpr std::string_view start_note_windows =
    "Started in the background. At its time limit ({} min) Tavlin Zuzid ends its process tree, best effort: "
    "a "
    "process it detaches from that tree may outlive the limit. Read it with ssh_run_status {server, run_id} "
    "until its state is done.";
inline constexpr std::string_view not_started_note = "The server did not start it.";

inline constexpr std::string_view status_done =
    "Finished; its output is above and has now been removed from the server.";
inline constexpr std::string_view status_gone =
    "Nothing is kept for that run on the server any more (read already, or older than a day).";
inline constexpr std::string_view status_killed_posix =
    "Stopped at its time limit ({} min); its output so far is above and has now been removed from the "
    "server.";
inline constexpr std::string_view status_killed_windows =
    "Its time limit ({} min) was reached and Tavlin Zuzid ended its process tree; its output so far is above "
    "and has now been removed from the server. On a Windows server the time limit is best effort: Tavlin "
    "Zuzid "
    "ends the command's process tree (taskkill /T), which follows parent process ids, so a process the "
    "command "
    "started detached from that tree may still be running. Check on the server (tasklist) before running it "
    "again.";
inline constexpr std::string_view status_runner_gone =
    "It ended before its time limit without an exit code (its runner on the server was killed, or the server "
    "restarted); its output so far is above and has now been removed from the server.";
inline constexpr std::string_view status_running =
    "Still running: call ssh_run_status again with the same server and run_id later.";

inline constexpr std::string_view run_id_invalid = "invalid_arguments";
inline constexpr std::string_view run_id_invalid_message =
    "run_id is the one ssh_run answered for a background run";
}  // namespace texts::background

// A status read keeps this many bytes of each stream (before Base64).
inline constexpr std::size_t run_tail_bytes = 16384;
inline constexpr std::int64_t run_limit_longest = 86400;

// Run ids are is_run_id's ("r" and 41 lowercase hexadecimal digits, prepare.hpp).

// The run id of an ssh_run_status call: a text "run_id" of the run-id form, else
// "invalid_arguments".
Result<std::string> status_run_id(const Json& arguments);
// The command text a status read is prepared with: "ssh_run_status <run id>".
std::string run_status_command(std::string_view run_id);

// The limit in whole minutes for the notes: seconds / 60, and 1 when that gives 0.
std::int64_t limit_minutes(std::int64_t limit_seconds);

// ---- POSIX scripts -----------------------------------------------------------------------------

// "sh -c <script> tavlin-run <run id> <limit> <command>" (the run id and the command quoted).
Result<std::string> run_start_script(std::string_view run_id, std::int64_t limit_seconds,
                                     std::string_view command);
// "sh -c <script> tavlin-run-status <run id>".
Result<std::string> run_status_script(std::string_view run_id);
// The scripts of those lines (what the server's sh runs).
std::string_view run_start_posix_script();
std::string_view run_status_posix_script();

// ---- Windows scripts ---------------------------------------------------------------------------

struct WindowsRunScripts {
    std::string start;   // the launcher line of the start script
    std::string status;  // the launcher line of the status script
};
// `shell` is cmd or powershell (anything but powershell runs cmd).
WindowsRunScripts windows_run_scripts(std::string_view run_id, std::int64_t limit_seconds, ShellKind shell,
                                      std::string_view command);
// The PowerShell texts inside those launchers.
std::string windows_run_start_body(std::string_view run_id, std::int64_t limit_seconds, ShellKind shell,
                                   std::string_view command);
std::string windows_run_status_body(std::string_view run_id);
// The detached watcher of a Windows run; the start script puts a line that sets $d to the run's
// directory before it.
std::string_view windows_run_watcher_body();

// ---- Corvane's start and poll requests ---------------------------------------------------------

struct BackgroundRequest {
    std::string item_id;
    std::optional<std::string> command;  // a start
    std::optional<std::string> poll;     // a status read: the run id
    std::optional<std::string> via;      // the jump server's item id
    std::optional<std::string> login_id;
    std::optional<std::string> via_login_id;
};
Json background_body(const BackgroundRequest& request);

// ---- a start's answer --------------------------------------------------------------------------

struct BackgroundStartResult {
    std::string server;  // title
    std::string item_id;
    std::string host;
    std::string run_id;
    std::int64_t limit_seconds = 0;
    bool recorded = false;
    bool password_asked = false;
    bool windows = false;
    std::optional<std::string> via;       // the jump server's title
    std::optional<std::string> ssh_user;  // Corvane's "ssh_user", when it named the login user
    std::string login_user;
    std::optional<std::string> run_note;  // the run's own note
    // The start run's outcome.
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;
};

// True when a line of the start's output (trailing white space ignored) is "TAVLIN-RUN started
// <run id>".
bool background_started(std::string_view out, std::string_view run_id);
// The start's answer.
Json background_start_answer(const BackgroundStartResult& start);

// Starts the request's background run: its start script (probed where the preparation chose so)
// runs through `closure`; an approval met half-way is answered as approval_required, a failed run
// is its failure, and otherwise the start's answer.
Result<Json> start_background_run(std::shared_ptr<credentials::CredentialClient> client,
                                  const SshRunRequest& request, std::shared_ptr<const RunNotifier> notifier,
                                  const std::filesystem::path& own_path, const RunClosure& closure,
                                  KnownRootStates& root_states, const ExecuteContext& context = {});

// ---- a status read -----------------------------------------------------------------------------

// The sentence for a state, with the run's limit in seconds; none for invalid or another word.
std::optional<std::string> run_status_texts(std::string_view state, std::int64_t limit_seconds, bool windows);

// What the marker lines of a status read say.
struct RunStatus {
    std::optional<std::string> state;  // the last state line's word
    std::optional<std::int64_t> exit_code;
    std::string out;
    std::string err;
    bool truncated = false;
    bool runner_gone = false;  // killed by something other than the watchdog
};
// Each stream's text is masked of every value this process keeps (released_secrets.hpp).
RunStatus parse_run_status(std::string_view out);

// The answer of ssh_run_status: {"state", "stdout", "stderr", "truncated", "exit_code"?, "server",
// "item_id", "run_id", "note"?}; a state outside the known ones gives the fallback answer with
// ssh's own exit code. `run_note` is the status run's own note (it wins over the state's).
Json run_status_answer(std::string_view out, std::optional<int> ssh_exit_code, std::string_view server,
                       std::string_view item_id, std::string_view run_id, std::int64_t limit_seconds,
                       bool windows, const std::optional<std::string>& run_note);

}  // namespace tavlin::ssh_run
