// Runs with secrets passed as environment variables: an agent's ssh_run with "env" names, for
// each variable, the vault secret it holds; the command runs on the server with those variables
// set and the agent never sees a value.
//
// The values travel only on ssh's standard input. The remote command line carries the variable
// names; the script prints a marker line with a fresh nonce, and only when this computer sees
// exactly that line does it write the command's line and then the values, one line each. The
// script exports them and starts the command with its standard input from /dev/null. Nothing on
// this computer ever holds a value in an argument list or an environment.
//
// The module holds the argument checks and the refused names, the time limit, the scripts, the
// claim sent to Corvane and the checks of its release, the opening of the values, the reading of
// the run's output into the answer and the one result report, and the tool's handler. The ssh run
// of a released login (here and for the env-file sends) is the plain run's, with the login's
// answers taken from what Corvane sealed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/marker_run.hpp"
#include "ssh_run/execute.hpp"
#include "ssh_run/lookup.hpp"
#include "ssh_run/notifier.hpp"
#include "ssh_run/send_approvals.hpp"

namespace tavlin::ssh_run {

namespace texts::env_run {
inline constexpr std::string_view operation = "secret_to_server_run";
inline constexpr std::string_view marker_prefix = "TAVLIN-RUN-READY-";
inline constexpr std::string_view script_name = "tavlin-run";

inline constexpr std::string_view command_invalid = "command_invalid";
inline constexpr std::string_view command_invalid_message =
    "The command is one line of at most {} plain characters (printable ASCII: no tabs, accented or other "
    "non-ASCII letters, invisible characters or long runs of spaces), so the person sees exactly what runs "
    "on "
    "their phone.";
inline constexpr std::string_view vars_required = "vars_required";
inline constexpr std::string_view vars_required_message =
    "env names each variable and the secret it holds, like {\"HF_TOKEN\": \"Hugging Face token\"}.";
inline constexpr std::string_view vars_empty_message = "Name at least one variable and the secret it holds.";
inline constexpr std::string_view too_many_vars = "too_many_vars";
inline constexpr std::string_view too_many_vars_message = "At most {} variables in one run.";
inline constexpr std::string_view var_invalid = "var_invalid";
inline constexpr std::string_view var_invalid_message =
    "A variable is one upper-case name of letters, digits and _ (starting with a letter), like HF_TOKEN.";
inline constexpr std::string_view reserved_variable = "reserved_variable";
inline constexpr std::string_view reserved_message =
    "{} changes how the server's shell or loader works, so Tavlin Zuzid never sets it from a secret. Name "
    "another variable.";
inline constexpr std::string_view windows_reserved_message =
    "{} changes how Windows (cmd, PowerShell or the loader) works on this server, so Tavlin Zuzid never sets "
    "it from a secret. Name another variable.";
inline constexpr std::string_view secret_required = "secret_required";
inline constexpr std::string_view secret_required_message =
    "Name the secret {} holds, by its title in the vault or its id.";
inline constexpr std::string_view not_with_elevate = "not_with_elevate";
inline constexpr std::string_view not_with_elevate_message =
    "A run with env does not run as root yet. Run it as the login, or without env.";
inline constexpr std::string_view not_with_background = "not_with_background";
inline constexpr std::string_view not_with_background_message =
    "A run with env does not run in the background yet: give it a timeout_s within one call.";
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view shell_message =
    "shell is \"cmd\" or \"powershell\" (a Windows server only), or leave it out";
inline constexpr std::string_view shell_not_windows = "shell_not_windows";
inline constexpr std::string_view shell_not_windows_message =
    "shell is for a Windows server only (cmd or powershell); this server is not one, so leave shell out: the "
    "command runs in its login shell.";

// Approval and release.
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view no_approval_id_message = "Corvane asked for the tap without naming it";
inline constexpr std::string_view released_without_tap_message = "Corvane released without the person's tap";
inline constexpr std::string_view another_run_message =
    "Corvane's answer names another run than the one asked";
inline constexpr std::string_view seal_invalid = "seal_invalid";
inline constexpr std::string_view seal_other_run_message =
    "Corvane's sealed answer is for another run than the one asked";
inline constexpr std::string_view seal_not_values_message =
    "Corvane's sealed answer is not the run's values and a login";
inline constexpr std::string_view value_not_single_line = "value_not_single_line";
inline constexpr std::string_view value_not_single_line_message =
    "A secret here is more than one line, so it can't be given to a command as one variable.";
inline constexpr std::string_view default_show = "Approve it on your Tavlin Authenticator.";
inline constexpr std::string_view instruction =
    "Tell the person exactly what `show` says (the number to tap on their Tavlin Authenticator), then call "
    "ssh_run again with the same arguments and this approval_id.";
// What a kept approval that cannot be used tells the agent to do.
inline constexpr std::string_view start_over =
    "Call ssh_run again with the same arguments and WITHOUT approval_id: the person is asked once more.";
inline constexpr std::string_view did_not_run = "The command did not run.";
inline constexpr std::string_view claim_not_used = "claim_not_used";
inline constexpr std::string_view report_reason = "ssh_failed";

// The run's answer.
inline constexpr std::string_view reason_timeout = "timeout";
inline constexpr std::string_view reason_host_key_mismatch = "host_key_mismatch";
inline constexpr std::string_view reason_login_refused = "login_refused";
inline constexpr std::string_view reason_ssh_failed = "ssh_failed";
inline constexpr std::string_view stopped_sentence =
    "This computer stopped waiting, and ended only its own ssh.";
inline constexpr std::string_view ended_255_sentence =
    "It ended with 255. ssh itself ends so when its connection is lost, and a command can too: which one is "
    "not "
    "known.";
inline constexpr std::string_view no_exit_code_sentence =
    "The SSH session ended without the command's exit code.";
inline constexpr std::string_view may_have_run_note =
    "{} The values had been given, so the command may have run, and it may still be running on the server: "
    "check there before you run it again. Tavlin records that they were released, with no result.";
inline constexpr std::string_view note_host_key_mismatch =
    "The server's host key is not the one Tavlin Zuzid pinned for it, so nothing was sent.";
inline constexpr std::string_view note_login_refused =
    "The server refused the login, so the command did not run.";
inline constexpr std::string_view note_timeout =
    "The time was up before the values were given, so none of them was sent and the command did not run.";
inline constexpr std::string_view note_other = "The SSH session ended before the command ran.";
inline constexpr std::string_view cut_note = "[cut at the output limit]";
}  // namespace texts::env_run

inline constexpr std::size_t env_command_max_chars = 1000;
inline constexpr std::size_t env_max_vars = 8;
inline constexpr std::size_t env_var_max_bytes = 128;
inline constexpr std::chrono::seconds env_run_longest{45};
// An answer holds at most this many bytes of each stream.
inline constexpr std::size_t env_output_limit = 65536;
// Values shorter than this are not masked in the output.
inline constexpr std::size_t env_mask_min_bytes = 4;

// ---- names -------------------------------------------------------------------------------------

// Names that change how the server's shell or loader works (compared on the ASCII upper case:
// exact names, then prefixes, then suffixes).
bool is_reserved_variable(std::string_view name);
// The same for a Windows server's cmd, PowerShell and loader.
bool is_windows_reserved_variable(std::string_view name);

// ---- arguments ---------------------------------------------------------------------------------

// One variable as the agent asked for it.
struct EnvVarRequest {
    std::string var;
    std::string secret;  // trimmed, never empty
    std::optional<std::string> field;

    friend bool operator==(const EnvVarRequest&, const EnvVarRequest&) = default;
};

// The checks made before anything is looked up: the command (as given, never trimmed), the
// variables in ascending byte order of their names.
struct EnvRunArguments {
    std::string command;
    std::vector<EnvVarRequest> vars;
};

// Checks, in this order: the command, "env" (its shape, the count before any name, then each name
// and its secret), "elevate", "background". The first failure is the answer.
Result<EnvRunArguments> check_env_run_arguments(const Json& arguments);

// "shell": absent or null gives none, "cmd" and "powershell" their kinds, anything else fails.
Result<std::optional<ShellKind>> parse_env_shell(const Json& arguments);

// The shell of the run once the server's system is known: a shell on a server that is not
// Windows fails ("shell_not_windows"); a Windows server without one runs cmd; otherwise posix.
Result<ShellKind> env_run_shell(const Json& arguments, bool windows_server);

// On a Windows server every name is checked against Windows' own table as well.
Result<void> check_windows_env_names(const std::vector<std::string>& names);

// The time limit of a run with env: a non-negative JSON integer of seconds, at most 45 and at
// least 1; anything else (missing, a fraction, a text) 45.
std::chrono::seconds env_run_time_limit(const Json& arguments);

// ---- the scripts -------------------------------------------------------------------------------

// 32 lowercase hex digits of 128 fresh random bits.
Result<std::string> new_run_nonce();
// "TAVLIN-RUN-READY-" and the nonce.
std::string env_run_marker(std::string_view nonce);

// The POSIX remote command line: "sh -c <script> tavlin-run <nonce> <names>". Its script reads
// the command's line and then one line per name from standard input once it printed the marker.
Result<std::string> env_run_script(std::string_view nonce, const std::vector<std::string>& names);
// The script of that line (what the server's sh runs).
std::string_view env_run_posix_script();
// The PowerShell script of a Windows run (to be put in the PowerShell launcher).
std::string windows_env_run_script(std::string_view nonce, ShellKind shell, std::string_view command,
                                   const std::vector<std::string>& names);

// ---- request to Corvane ------------------------------------------------------------------------

// A variable once its secret was found in the vault.
struct ResolvedEnvVar {
    std::string var;
    std::string secret;
    std::optional<std::string> field;
    std::string secret_item_id;
};

// Each variable's secret found in the vault, in the run's order (the secret lookup of a send:
// by id, else by exact title); the first failure ends the call.
Result<std::vector<ResolvedEnvVar>> resolve_env_secrets(
    ssh::CredentialCalls& client, const std::vector<EnvVarRequest>& vars,
    const std::function<Failure(std::string_view, const std::vector<std::string>&, Failure)>& not_shared);

// 64 lowercase hex digits of the SHA-256 of the command's bytes.
std::string command_sha256(std::string_view command);
// [{"field"?, "secret_item_id", "var"}, ...] in the run's order.
Json env_vars_list(const std::vector<ResolvedEnvVar>& vars);
// That list as compact JSON text (keys in ascending order), or "" when it cannot be written.
std::string vars_json(const std::vector<ResolvedEnvVar>& vars);
// "run|<server item id>|<command sha256>|<vars json>": the key of the run's kept approval.
std::string env_run_key(std::string_view server_item_id, std::string_view command,
                        const std::vector<ResolvedEnvVar>& vars);

// The claim: {"step": "claim", "kind": "run", "server_item_id", "command", "vars", "public_key",
// "login_id" (a text "login" argument), "agent_says" (the trimmed "_agent_says", at most 200
// characters, when not empty)}.
Json env_run_claim(std::string_view server_item_id, std::string_view command,
                   const std::vector<ResolvedEnvVar>& vars, std::string_view public_key,
                   const Json& arguments);

// The claim turned into the result report: "step" "result", "release_id", "outcome", without
// "public_key", with every key of `details` put in.
Json env_run_report_body(const Json& claim, std::string_view release_id, std::string_view outcome,
                         const Json& details);

// True for an answer object with "approval_required" or "approval_pending" true.
bool is_approval_answer(const Json& answer);

// What the agent gets for an approval answer, and the notice for the person.
using EnvRunApproval = ClaimApproval;
// The approval id is Corvane's, else the one this call carried; with neither, "unexpected_answer".
Result<EnvRunApproval> env_run_approval_answer(const Json& answer, const std::optional<std::string>& carried);

// What the release is checked against.
struct EnvRunTarget {
    std::string server_item_id;
    std::string ssh_host;  // as the grant names it
    std::optional<std::string> host_fingerprint;
    std::optional<std::string> jump_route;  // the route text of a run through a jump host
    std::string command;
    std::vector<ResolvedEnvVar> vars;
};

// The checks of the release answer before anything is opened: the call carried an approval, the
// target names this run (its variables in order, its host, its command's digest), and the
// sealed value's "aad" is the run's. The answer is the aad the value is opened with.
Result<std::string> check_env_run_release(const Json& release, const EnvRunTarget& target,
                                          bool carried_approval);

// The nine-field associated data of the run, with Corvane's own reference and the fields the
// target names (each entry's "field" when a text, else "value").
std::string run_aad(std::string_view reference, const EnvRunTarget& target, const Json& target_vars);

// One released value, kept for the run's input and for masking.
struct ReleasedValue {
    std::string var;
    SecretText value;
};

struct EnvRunValues {
    std::vector<ReleasedValue> values;  // in the run's order
    SecretJson login;
};

// Reads the opened plaintext {"values": {...}, "login": {...}} for the run's names, in order, and
// wipes the plaintext. A value missing or empty, or no login: "seal_invalid"; a value holding a
// line feed, a carriage return or NUL: "value_not_single_line".
Result<EnvRunValues> read_released_values(SecretBytes plaintext, const std::vector<std::string>& names);

// The run's input: the command's line when the server's script reads it (POSIX), then every
// value and a line feed, in order.
SecretText env_run_input(const std::vector<ReleasedValue>& values,
                         const std::optional<std::string>& command_line = std::nullopt);

// The failure of a released run as the agent gets it: Corvane-never-answered codes become
// "claim_not_used"; then, unless the values were given or it says so already, " The command did
// not run." is added.
Failure shape_env_run_failure(Failure failed, bool given);

// ---- the run's output --------------------------------------------------------------------------

// True when a piece of `text` split at line feeds equals the marker.
bool has_marker_line(std::string_view text, std::string_view marker);
// The text without its first line that equals the marker once its trailing line feeds are gone.
std::string remove_marker_line(std::string_view text, std::string_view marker);

struct Masked {
    std::string text;
    std::size_t count = 0;
};
// Every copy of each value of 4 bytes or more replaced by "[<VAR>]".
Masked mask_released_values(std::string_view text, const std::vector<ReleasedValue>& values);
// Standard error cut at the output limit: a cut character and any beginning of a value at the end
// are taken off, then "\n[cut at the output limit]" follows.
std::string cut_at_output_limit(std::string_view text, const std::vector<ReleasedValue>& values);

// What the runner gave back, in the words this module needs.
struct EnvRunProcess {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int> exit_code;  // when ssh ended by itself
    bool truncated = false;
    bool stopped = false;  // the time limit (or the approval budget) stopped it
    bool input_not_given = false;
};

// "timeout" when stopped, else from ssh's words on standard error.
std::string classify_env_run_failure(const EnvRunProcess& run);

struct EnvRunOutcome {
    Json answer;                         // everything but "recorded"
    std::optional<std::string> outcome;  // "ran" or "failed": report it; none: report nothing
    Json details;
};

// Builds the answer and the report of a run that was handed its values (`given`) or not.
// `explained` is the explanation of ssh's host-key refusal when there is one. Each stream is
// masked (the run's values, then every value this process keeps) before it is cut to the output
// limit.
EnvRunOutcome env_run_outcome(const EnvRunProcess& run, std::string_view marker, bool given,
                              const std::vector<ReleasedValue>& values, std::string_view title,
                              std::string_view item_id, const std::vector<std::string>& names,
                              const std::optional<std::string>& via,
                              const std::optional<std::string>& explained);

// The input function of the run (its marker is env_run_marker of the call's nonce): on the marker
// line the sign-in is confirmed again; then the command's line (when given) and every value and a
// line feed, and the reporter's `given` is set. A failed confirmation writes nothing and is kept for the
// call's answer. The input is put together when the feeder is made, so that the marker line waits only for
// the confirmation.
class EnvRunFeeder {
public:
    EnvRunFeeder(std::shared_ptr<const std::vector<ReleasedValue>> values,
                 std::function<Result<void>()> confirm, std::shared_ptr<SendOutcomeReporter> reporter,
                 const std::optional<std::string>& command_line = std::nullopt);
    std::optional<SecretText> operator()(std::string_view line);
    std::optional<Failure> failure() const;

private:
    SecretText input_;
    std::function<Result<void>()> confirm_;
    std::shared_ptr<SendOutcomeReporter> reporter_;
    mutable std::mutex mutex_;
    std::optional<Failure> failure_;
};

// Sends the outcome's report through the reporter ("recorded" is Corvane's acceptance) or, for a
// run that may have run, marks the release as reported without a result; the answer.
Json settle_env_run(EnvRunOutcome outcome, SendOutcomeReporter& reporter);

// ---- the run of a released login ---------------------------------------------------------------

// The login Corvane sealed with a release; its secrets are wiped when it goes.
struct ReleasedLogin {
    std::vector<LoginMethod> methods;  // in the given order, each once
    std::string username;
    SecretText password;
    std::optional<std::string> login_id;
    bool all_of = false;
    std::optional<SecretText> code;
    std::optional<SecretText> key_material;
    std::optional<SecretText> passphrase;
    bool key_withheld = false;
};
// J is Json or SecretJson.
template <class J>
ReleasedLogin read_released_login(const J& login);

// The sealed login's methods and login id with the names of the item's other logins; a login
// without a login id or without methods gives the plan without a login id.
LoginPlan released_login_plan(const ReleasedLogin& login, const Json& server_item);

// Runs ssh with marker input under the call's time limit: run_with_marker_input bound to it.
using MarkerRunner =
    std::function<ssh::ProcessRun(std::string_view marker, const std::vector<std::string>& argv,
                                  const std::vector<ssh::EnvChange>& env, const ssh::MarkerFeeder& feeder)>;
MarkerRunner marker_runner(std::chrono::milliseconds limit);

// The server a run with a released login goes to, resolved before Corvane is asked anything.
struct ReleasedRunServer {
    ServerItem server;
    std::string title;
    std::string granted_host;  // the host and port its grant names
    std::string ssh_host;
    std::uint16_t port = 22;
    std::optional<JumpRoute> jump;
    std::optional<std::string> host_fingerprint;
    bool windows = false;
    std::vector<std::string> extra_options;  // "-F" and the bridge's ssh configuration
    // The preparation's `ssh -G` answer for the run's configuration words and when it was read:
    // the run uses it instead of reading again while it is fresh.
    std::optional<std::pair<std::vector<std::string>, ssh::SshDestination>> config_read;
    std::chrono::steady_clock::time_point prepared_at;
    // The run's final words read ahead with the login of the server's last release.
    std::shared_ptr<const FinalWordsAhead> final_words_ahead;
};
Result<ReleasedRunServer> find_released_run_server(credentials::Lookups& client, std::string_view server,
                                                   const std::optional<std::string>& ssh_config,
                                                   const ssh::SshSettingsReader& reader);

// What the names of servers found here led to: an item found by its title, or a name that was an
// item id itself. Kept for the process, a few hundred names at most.
class ServerNames {
public:
    struct Found {
        std::string item_id;
        bool by_title = false;
    };
    std::optional<Found> last(std::string_view name);
    void found(std::string_view name, std::string_view item_id);
    void forget(std::string_view name);

private:
    std::mutex mutex_;
    std::map<std::string, Found, std::less<>> names_;
};
ServerNames& server_names();

// The same search as find_released_run_server, with the round trips that do not wait for each
// other made at once: the listing of servers goes out with the describe of the name (unless the
// name was an item id last time), and the item the name found last time is described meanwhile.
// The search still takes every answer in its own order; an answer made ahead that it does not ask
// for is dropped.
Result<ReleasedRunServer> find_released_run_server_ahead(const std::shared_ptr<credentials::Lookups>& client,
                                                         std::string_view server,
                                                         const std::optional<std::string>& ssh_config,
                                                         const ssh::SshSettingsReader& reader,
                                                         ServerNames& names = server_names());

// What a direct run's ssh needs from this computer (its private directory, its configuration from
// `ssh -G`, the pinned host key against the person's known_hosts), made once before Corvane is
// asked, so that a route this computer would refuse costs the person no approval. Keeps the
// configuration it read in `server` for the run.
// With `reading`, ssh's answer for the configuration words started beforehand (read_config_words).
Result<void> check_ssh_preparation(ReleasedRunServer& server, const ExecuteContext& context,
                                   const std::optional<SettingsReading>& reading = std::nullopt);
// Starts reading the direct run's configuration words.
SettingsReading read_config_words(const ReleasedRunServer& server, const ExecuteContext& context);

// Starts reading the final words of a run of `remote` on the server with the login its last
// release in this process named (none when none did), `config` being ssh's answer (maybe still
// under way) for its configuration words: the run takes that reading when its own release names
// the same login, else reads its words afresh.
std::shared_ptr<const FinalWordsAhead> read_final_words_ahead(const ReleasedRunServer& server,
                                                              const std::string& remote,
                                                              const SettingsReading& config,
                                                              const ExecuteContext& context);
// The same, made on a thread of its own from a copy of `server`, for a caller that goes on with the
// server meanwhile (made at once when no thread can start).
std::future<std::shared_ptr<const FinalWordsAhead>> start_final_words_ahead(const ReleasedRunServer& server,
                                                                            const std::string& remote,
                                                                            const SettingsReading& config,
                                                                            const ExecuteContext& context);

// How long the preparation's reads serve the run: a claim Corvane answers at once comes back well
// within it, one that waited for the person may have waited minutes, and ssh's settings are then
// read again.
inline constexpr auto prepared_reads_fresh = std::chrono::seconds(5);

// How ssh ended: the run (its output redacted of the login's own secrets), ssh's host-key refusal
// in the person's words when there was one, and the login's own note for a refused login.
struct ReleasedRun {
    ssh::ProcessRun run;  // the whole output, for the caller to mask before it cuts it
    std::optional<Failure> host_key_refusal;
    std::optional<std::string> login_note;
};

// ssh as every agent run starts it (pinned host key, the run's vault agent, a jump host), signed
// in with the released login (its password and one-time code answer ssh's prompts, its own key
// sits in a key agent of the run), `remote` as the command, `feeder` answering the marker line.
Result<ReleasedRun> run_with_released_login(const std::shared_ptr<credentials::CredentialClient>& client,
                                            const std::shared_ptr<const RunNotifier>& notifier,
                                            const ReleasedRunServer& server, const ReleasedLogin& login,
                                            const std::string& remote, std::string_view marker,
                                            const ssh::MarkerFeeder& feeder, const MarkerRunner& runner,
                                            const std::filesystem::path& own_path,
                                            const std::optional<std::string>& approval_id,
                                            const ExecuteContext& context);

// ---- the tool ----------------------------------------------------------------------------------

// The client's secret-to-server door as the claims call it.
SecretToServer secret_to_server_of(std::shared_ptr<credentials::SecretSending> client);

struct EnvRunContext {
    ExecuteContext execute = {};
    SendApprovals* table = &send_approvals();
};

// ssh_run with "env": the checks, the claim (or the approval answer), the release's checks, the
// run and its one result report.
Result<Json> handle_ssh_run_with_env(std::shared_ptr<credentials::CredentialClient> client,
                                     const Json& arguments, const std::optional<std::string>& ssh_config,
                                     std::shared_ptr<const RunNotifier> notifier, const MarkerRunner& runner,
                                     const std::filesystem::path& own_path,
                                     const EnvRunContext& context = {});

}  // namespace tavlin::ssh_run
