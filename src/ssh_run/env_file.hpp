// A secret written as one line VAR=value into an env file on a server (put_secret_in_env_file and
// the window's send).
//
// Two fixed POSIX scripts travel in one ssh command line: a probe, which reports the file's owner,
// mode and existence and then waits on standard input, and a writer, which replaces or appends the
// variable's line through a temporary file beside the target and prints a digest of the result.
// This computer answers the probe with "GO", a password line and the value line, and only when the
// owner the probe saw is allowed. The value never stands in a command line, an environment or the
// output; when the writer must run as another login it goes through sudo, whose password reaches
// it through a one-time askpass that reads a FIFO, never through the environment.
//
// The module holds the argument checks, the request to Corvane and its approval answer, the
// scripts, the probe line and its answer, the checks of the release, the reading of the writer's
// lines into the send's answer and its one result report, and the send itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh_run/env_run.hpp"
#include "ssh_run/send_approvals.hpp"

namespace tavlin::ssh_run {

namespace texts::env_file {
inline constexpr std::string_view operation = "secret_to_env_file";
inline constexpr std::string_view probe_marker = "TAVLIN-PROBE";
inline constexpr std::string_view done_marker = "TAVLIN-DONE";
inline constexpr std::string_view sudo_marker = "TAVLIN-SUDO";
inline constexpr std::string_view fail_marker = "TAVLIN-FAIL";
inline constexpr std::string_view probe_name = "tavlin-env";

// Arguments.
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view again_days_message = "again_days is a whole number of days from 1 to {}";
inline constexpr std::string_view login_invalid = "login_invalid";
inline constexpr std::string_view login_invalid_message =
    "login is one of the server's login ids (lower-case letters, digits and -)";
inline constexpr std::string_view name_both_message =
    "name the secret and the server: their titles in your vault, or their ids";
inline constexpr std::string_view var_invalid = "var_invalid";
inline constexpr std::string_view var_invalid_message =
    "var is one name of letters, digits and _ (not starting with a digit), like KTR_LLM_TOKEN_ASK";
inline constexpr std::string_view path_invalid = "path_invalid";
inline constexpr std::string_view path_invalid_message =
    "path is one absolute path of plain names (letters, digits, . _ @ + -), like "
    "/home/deploy/app/production.env";
inline constexpr std::string_view owner_invalid = "owner_invalid";
inline constexpr std::string_view owner_invalid_message =
    "owner is a login name (lower-case letters, digits, _ . -)";
inline constexpr std::string_view window_by_id_message = "the window names the secret by its id";

// The secret's lookup.
inline constexpr std::string_view not_on_this_computer = "not_on_this_computer";
inline constexpr std::string_view not_on_this_computer_message =
    "That secret is kept only on this computer; a secret sent to a server is one stored in your vault.";
inline constexpr std::string_view ambiguous_secret = "ambiguous_secret";
inline constexpr std::string_view ambiguous_secret_message =
    "{} secrets are called \"{}\". Name one by its id.";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view not_found_message =
    "No API secret or login called \"{}\" is in your vault.";

// Approval.
inline constexpr std::string_view words = "write {} into {} in {} on {}";
inline constexpr std::string_view default_show = "Approve it on your Tavlin Authenticator.";
inline constexpr std::string_view instruction =
    "Tell the person exactly what `show` says (the number to tap on their Tavlin Authenticator), then call "
    "put_secret_in_env_file again with the same arguments and this approval_id.";
inline constexpr std::string_view start_over =
    "Call put_secret_in_env_file again with the same arguments and WITHOUT approval_id: the person is asked "
    "once "
    "more.";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view no_approval_id_message = "Corvane asked for the tap without naming it";
inline constexpr std::string_view released_without_tap_message = "Corvane released without the person's tap";
inline constexpr std::string_view approval_again_message = "Corvane asked for approval again";
inline constexpr std::string_view nothing_written = "Nothing was written to the file.";

// The release.
inline constexpr std::string_view other_target_message =
    "Corvane's answer names another target than the one asked";
inline constexpr std::string_view other_field_message =
    "Corvane's answer names another field than the one asked";
inline constexpr std::string_view no_secret_message = "Corvane's answer names no secret";
inline constexpr std::string_view seal_invalid = "seal_invalid";
inline constexpr std::string_view seal_other_target_message =
    "Corvane's sealed answer is for another target than the one asked";
inline constexpr std::string_view seal_not_value_message =
    "Corvane's sealed answer is not a value and a login";

// Outcomes.
inline constexpr std::string_view written = "written";
inline constexpr std::string_view unchanged = "unchanged";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view unknown = "unknown";
inline constexpr std::string_view unknown_note =
    "The secret was given to the server, and nothing says how that ended. It may have been written, or may "
    "still "
    "be: check the file before you send it again. Tavlin records that it was released, with no result.";
inline constexpr std::string_view time_up_note =
    "The time was up before the secret was given, so it was not sent. Nothing was written to the file.";
inline constexpr std::string_view owner_mismatch_note =
    "On {}, that file belongs to the server login {}, not {}, so nothing was sent. Leave Owner empty (the "
    "file is "
    "written as its owner), or enter {}.";
}  // namespace texts::env_file

// Refusal codes and reasons of a send.
namespace texts::send_reason {
inline constexpr std::string_view timeout = "timeout";
inline constexpr std::string_view unreachable = "unreachable";
inline constexpr std::string_view login_failed = "login_failed";
inline constexpr std::string_view host_key_mismatch = "host_key_mismatch";
inline constexpr std::string_view not_a_file = "not_a_file";
inline constexpr std::string_view no_directory = "no_directory";
inline constexpr std::string_view owner_mismatch = "owner_mismatch";
inline constexpr std::string_view owner_is_root = "owner_is_root";
inline constexpr std::string_view sudo_refused = "sudo_refused";
inline constexpr std::string_view not_verified = "not_verified";
inline constexpr std::string_view value_not_single_line = "value_not_single_line";
inline constexpr std::string_view write_failed = "write_failed";
inline constexpr std::string_view refused = "refused";
}  // namespace texts::send_reason

// ---- arguments ---------------------------------------------------------------------------------

struct SendArguments {
    std::string secret;
    std::string server;
    std::string path;
    std::string var;
    std::optional<std::string> field;
    std::optional<std::string> owner;
    std::optional<std::string> login;
    std::optional<std::int64_t> again_days;
    std::optional<std::string> approval_id;
};

// The checks of a send's arguments, in order: again_days, login, secret and server, var, path,
// owner. Texts are read trimmed; an empty one counts as absent.
Result<SendArguments> check_send_arguments(const Json& arguments);

// 1 to 64 characters, no white space, not beginning with "local-".
bool is_item_id_like(std::string_view text);

// The found item of a lookup: id and title.
struct SecretItem {
    std::string item_id;
    std::string title;
};
// Picks the secret from a "list_credentials" answer: an "api_secret" or "login" item by its exact
// id, else by its exact title, else by its title without ASCII case. None found: "not_found" (the
// caller then asks whether such an item is only not shared); several: "ambiguous_secret". A
// device-only item ("local-") is refused before anything is asked.
Result<SecretItem> pick_secret_item(const Json& listing, std::string_view text);
Result<void> check_not_device_only(std::string_view text);

// Passes a lookup's "not_found" through the test of whether items of that title exist but are not
// shared with this agent ("not_shared"); given the title, the item types and the failure.
using TitleNotShared =
    std::function<Failure(std::string_view title, const std::vector<std::string>& types, Failure not_found)>;

// The vault secret an agent names: a device-only item is refused before anything is asked; then
// "list_credentials" {} and pick_secret_item; "not_found" goes through `not_shared`.
Result<SecretItem> find_secret_item(ssh::CredentialCalls& client, std::string_view text,
                                    const TitleNotShared& not_shared);

// How a send names its secret to Corvane: by item id (with its title when the lookup found it),
// or by its title ("title mode").
struct SendSecret {
    std::optional<std::string> item_id;
    std::optional<std::string> title;
    bool title_mode = false;
};
// The window names the secret by its id; the agent's text is looked up: a found item; an id-like
// text that is not found is taken as an id; "not_shared", or "not_found" of any other text, is
// title mode; any other failure ends the send.
Result<SendSecret> resolve_send_secret(ssh::CredentialCalls& client, std::string_view text, bool window,
                                       const TitleNotShared& not_shared);

// The key of a send's kept approval: secret part | field | server item id | path | var | login.
std::string send_key(const std::optional<std::string>& secret_item_id, const SendArguments& args,
                     std::string_view server_item_id);

// The sentence the person sees when Corvane gives none.
std::string send_words(std::string_view secret_name, const SendArguments& args,
                       std::string_view server_title);

// The claim to Corvane. `title_mode` sends the secret by its title ("secret_item_id" null).
struct SendWindowRecord {
    std::string session;
    std::optional<std::uint64_t> allow_agent_days;
};
Json env_file_claim(const SendArguments& args, const std::optional<std::string>& secret_item_id,
                    std::string_view server_item_id, std::string_view public_key,
                    const std::optional<SendWindowRecord>& window);

// The agent's approval answer and the notice "<show> (<words>)".
using SendApproval = ClaimApproval;
Result<SendApproval> send_approval_answer(const Json& answer, const std::optional<std::string>& carried,
                                          std::string_view words);
// The window's notice for its first answer (which must ask for approval).
Result<std::string> window_send_notice(const Json& answer, std::string_view words);

// A failed send as the caller gets it: Corvane-never-answered codes become "claim_not_used";
// unless the value was given or it says so already, " Nothing was written to the file." is added.
Failure finish_send_failure(Failure failed, bool given);

// ---- the scripts -------------------------------------------------------------------------------

// "sh -c <probe> tavlin-env <path> <var> <writer>", each quoted as one word.
Result<std::string> env_file_scripts(std::string_view path, std::string_view var);
std::string_view env_file_probe_script();
std::string_view env_file_writer_script();

// A parsed "TAVLIN-PROBE ok ..." line.
struct ProbeAnswer {
    std::string owner;
    std::string mode;
    std::string me;
    bool exists = false;

    friend bool operator==(const ProbeAnswer&, const ProbeAnswer&) = default;
};
// The answer, or the refusal code "not_a_file", "no_directory" or "refused".
using ProbeResult = std::variant<ProbeAnswer, std::string>;
ProbeResult parse_probe_line(std::string_view line);

// What the probe's answer needs and what it leaves for the delivery to read after the run.
struct ProbeSlots {
    std::mutex mutex;
    std::optional<std::string> probed_owner;
    std::optional<ProbeResult> probe_result;
    std::optional<Failure> confirm_failure;
};
struct ProbeContext {
    std::shared_ptr<ProbeSlots> slots;
    std::optional<std::string> owner;  // the owner the send named
    std::function<Result<void>()> confirm;
    SecretText value;
    SecretText password;  // the login's password ("" when it has none)
    std::shared_ptr<SendOutcomeReporter> reporter;
};
// The feeder of the run's probe line: "GO", the password line (when the probed owner is not the
// login itself) and the value, once the owner is allowed and the sign-in confirmed; else nothing.
std::optional<SecretText> answer_probe(std::string_view line, const ProbeContext& context);

// ---- the writer's lines ------------------------------------------------------------------------

std::optional<std::string> done_line_rest(std::string_view out);
std::optional<std::string> done_word_line(std::string_view rest);
bool done_word_changed(std::string_view rest);
std::optional<std::string> done_word_sha256(std::string_view rest);
bool has_sudo_or_fail_line(std::string_view out);
bool has_probe_line(std::string_view out);
// 16 hex digits: the first 8 bytes of the SHA-256 of "<var>=<value>".
std::string expected_line_digest(std::string_view var, std::string_view value);

// The reason of a failed send.
std::string classify_send_failure(std::string_view out, std::string_view err, bool timed_out,
                                  const std::optional<std::string>& refusal);
std::string_view outcome_message(std::string_view reason);
std::string owner_mismatch_note(std::string_view server, std::string_view probed_owner,
                                std::string_view named_owner);

// ---- the release -------------------------------------------------------------------------------

struct EnvFileExpected {
    std::string granted_host;
    std::string path;
    std::string var;
    std::optional<std::string> field;           // the send's "field"
    std::optional<std::string> secret_item_id;  // none: asked by title
    std::string secret_name;
    std::string server_item_id;
};
struct EnvFileReleaseChecked {
    std::string secret_name;
    std::string secret_item_id;
    std::string field;  // as the target names it
    std::string aad;
};
// The target names this send, the secret is known, and the sealed value's "aad" is the send's.
Result<EnvFileReleaseChecked> check_env_file_release(const Json& release, const EnvFileExpected& expected);

// The "aad" of a release's "sealed" member and the reference it names after "v1|<operation>|";
// none when the member is missing or the aad has another form. Sends and env runs both check
// it against the aad they build for what they asked.
struct SealedAad {
    std::string aad;
    std::string reference;
};
std::optional<SealedAad> sealed_aad(const Json& release, std::string_view operation);
std::string env_file_aad(std::string_view reference, std::string_view secret_item_id, std::string_view field,
                         std::string_view server_item_id, std::string_view path, std::string_view var);

struct SendValue {
    SecretText value;
    SecretJson login;
};
// {"value": non-empty text, "login": ...}; the plaintext is wiped once read.
Result<SendValue> open_send_value(SecretBytes plaintext);
bool value_is_single_line(std::string_view value);

// ---- the outcome -------------------------------------------------------------------------------

struct EnvFileRun {
    std::string stdout_text;
    std::string stderr_text;
    bool stopped = false;
    bool input_not_given = false;
};

struct EnvFileOutcome {
    Json answer;                         // the outcome keys, "recorded" false until reported
    std::optional<std::string> outcome;  // the word to report; none: nothing is reported
    Json details;
};

struct EnvFileOutcomeInputs {
    std::string server_name;
    std::string var;
    std::string value_digest;  // expected_line_digest of the var and the value
    std::size_t length = 0;
    bool given = false;
    std::optional<std::string> refusal;  // the probe-result slot's refusal code
    std::optional<std::string> probed_owner;
    std::optional<std::string> named_owner;
    std::optional<std::string> login_failure_note;  // the login's own note for "login_failed"
};
EnvFileOutcome env_file_outcome(const EnvFileRun& run, const EnvFileOutcomeInputs& inputs);

// The answer's keys present after a successful opening: server, secret, path, var, length,
// secret_item_id, server_item_id and, through a jump host, via.
Json env_file_base_answer(std::string_view server, std::string_view secret, std::string_view path,
                          std::string_view var, std::size_t length, std::string_view secret_item_id,
                          std::string_view server_item_id, const std::optional<std::string>& via);
// The short answer of a value that is not one line (reported as failed before anything runs).
Json value_not_single_line_answer(std::string_view server, std::string_view secret, std::string_view path,
                                  std::string_view var);
// The result report: {"step": "result", "secret_item_id", "server_item_id", "path", "var",
// "release_id", "outcome", "field"?, "session"?} with the details merged in.
Json env_file_report_body(std::string_view secret_item_id, std::string_view server_item_id,
                          std::string_view path, std::string_view var, std::string_view release_id,
                          std::string_view outcome, const std::optional<std::string>& field,
                          const std::optional<std::string>& session, const Json& details);

// The delivery's answer: the base keys and the outcome's, with "recorded" from the report sent
// through the reporter; an "unknown" outcome is marked reported and sends nothing.
Json settle_env_file(EnvFileOutcome outcome, Json base_answer, SendOutcomeReporter& reporter);

// ---- the send ----------------------------------------------------------------------------------

// How long the remote scripts of a send may take: an agent's call, the window's.
inline constexpr std::chrono::seconds env_file_agent_limit{45};
inline constexpr std::chrono::seconds env_file_window_limit{120};

// A secret written into an env file: the checks and lookups, the claim (an agent's with its kept
// approval, or the window's, which waits for the tap), the release's checks and the delivery
// over ssh, with the one result report the release owes Corvane. `notify` tells the person what
// to tap; `notifier` is an agent call's (none for the window).
Result<Json> send_secret_to_env_file(const Json& arguments,
                                     std::shared_ptr<credentials::CredentialClient> client,
                                     const std::optional<SendWindowRecord>& window,
                                     const std::function<void(std::string_view)>& notify,
                                     std::shared_ptr<const RunNotifier> notifier, const MarkerRunner& runner,
                                     const std::filesystem::path& own_path,
                                     const std::optional<std::string>& ssh_config,
                                     const EnvRunContext& context = {});

}  // namespace tavlin::ssh_run
