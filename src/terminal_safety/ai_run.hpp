// Commands an AI runs in a terminal tab: beside the tab's own shell, on the tab's server as a
// separate ssh command or on this computer for a local tab, only after the person allowed it.
// The request is checked, Corvane is asked (it may ask the person on their phone and release the
// secrets the run's variables name, sealed for a one-time key of this run), the released values
// are handed to the command on its standard input once it has announced itself, the output is cut
// and masked, a record of the run is written into the tab and the result reported to Corvane.
// Released values stay in wiping memory and reach no argument list, environment, log or failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "terminal/command_runner.hpp"
#include "terminal/terminal_host.hpp"
#include "terminal/terminal_sessions.hpp"
#include "terminal_safety/ai_run_exchange.hpp"
#include "terminal_safety/ai_run_scan.hpp"

namespace tavlin::terminal_safety {

namespace texts::ai_run {
inline constexpr std::string_view command_invalid = "command_invalid";
inline constexpr std::string_view command_invalid_message =
    "An AI command is one line of at most {} plain characters (printable ASCII, no long runs of spaces), so "
    "the person sees exactly what runs.";
inline constexpr std::string_view root_needs_elevate = "root_needs_elevate";
inline constexpr std::string_view root_needs_elevate_message =
    "This command runs sudo (or sudoedit, su, doas, pkexec) itself. To run a command as root, leave sudo out "
    "and set elevate to \"sudo\": the person is asked on their phone, and the run is recorded as root. To "
    "run "
    "it as another user, set elevate to \"sudo\" and write runuser -u <user> -- <command>.";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view session_ended = "That terminal session has ended.";
inline constexpr std::string_view confirm_required = "confirm_required";
inline constexpr std::string_view confirm_required_message =
    "Tavlin Zuzid marks this command dangerous: confirm it on the screen (\"Run this command?\") before it "
    "is "
    "asked on your phone.";
inline constexpr std::string_view too_many_vars = "too_many_vars";
inline constexpr std::string_view too_many_vars_message = "At most {} variables in one run.";
inline constexpr std::string_view var_invalid = "var_invalid";
inline constexpr std::string_view var_invalid_message =
    "A variable is one upper-case name of letters, digits and _ (starting with a letter), like HF_TOKEN.";
inline constexpr std::string_view reserved_variable = "reserved_variable";
inline constexpr std::string_view reserved_variable_message =
    "{} changes how a shell or loader works, so Tavlin Zuzid never sets it from a secret. Name another "
    "variable.";
inline constexpr std::string_view var_repeated = "var_repeated";
inline constexpr std::string_view var_repeated_message = "{} is named twice.";
inline constexpr std::string_view secret_required = "secret_required";
inline constexpr std::string_view secret_required_message =
    "Name the vault item {} holds, by its id or title.";
inline constexpr std::string_view not_on_windows_yet = "not_on_windows_yet";
inline constexpr std::string_view not_on_windows_yet_message =
    "{} is not in Tavlin Zuzid for Windows yet — use it from macOS or Linux for now.";
inline constexpr std::string_view ai_run_feature = "The AI running a command in a terminal tab";
inline constexpr std::string_view ssh_missing = "ssh_missing";
inline constexpr std::string_view ssh_missing_message =
    "This computer has no ssh at {}, so Tavlin Zuzid cannot {}.";
inline constexpr std::string_view ssh_program = "/usr/bin/ssh";
inline constexpr std::string_view run_it = "run it";
inline constexpr std::string_view approval_invalid = "approval_invalid";
inline constexpr std::string_view approval_not_asked =
    "That approval was not asked for this run on this computer, or it ended. Let the AI run it again.";
inline constexpr std::string_view approval_other_run = "That approval was asked for another run.";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view not_this_kind = "Corvane's answer is not for this kind of run";
inline constexpr std::string_view another_target = "Corvane's answer names another target than this tab's";
inline constexpr std::string_view released_without_tap = "Corvane released secrets without the person's tap";
inline constexpr std::string_view another_run = "Corvane's answer names another run than the one asked";
inline constexpr std::string_view run_failed = "run_failed";
inline constexpr std::string_view not_started_message = "the command could not be started ({})";

inline constexpr std::string_view marker_prefix = "TAVLIN-RUN-READY";
inline constexpr std::string_view run_label = "tavlin-run";
inline constexpr std::string_view ai_run_script =
    "n=$1; c=$(printf %s \"$2\" | base64 -d) || exit 96; t=$(printf %s \"$3\" | base64 -d) || exit 96; shift "
    "3; echo \"TAVLIN-RUN-READY-$n\"; for v in \"$@\"; do IFS= read -r x || exit 97; export \"$v=$x\"; done; "
    "unset x v n; eval \"$t\"";
inline constexpr std::string_view run_watcher_script =
    "exec 3<&0\n"
    "if command -v setsid >/dev/null 2>&1; then setsid sh -c \"$c\" </dev/null & else sh -c \"$c\" "
    "</dev/null & fi\n"
    "p=$!\n"
    "( cat <&3 >/dev/null 2>&1; kill -TERM -\"$p\" 2>/dev/null || kill -TERM \"$p\" 2>/dev/null ) >/dev/null "
    "2>&1 &\n"
    "w=$!\n"
    "exec 3<&-\n"
    "wait \"$p\"; s=$?\n"
    "kill \"$w\" 2>/dev/null\n"
    "exit \"$s\"\n";
inline constexpr std::string_view connection_explanation =
    "The AI's own run goes straight to the server's address in Tavlin Zuzid, with the host key Zuzid pins "
    "for it where it pins one, and uses none of your ssh config (no ProxyJump, Host aliases or other "
    "known_hosts files). Connect to it once yourself so its key is in ~/.ssh/known_hosts, or run the command "
    "yourself in the terminal.";
inline constexpr std::string_view cut_note = "\n[cut at the output limit]";
}  // namespace texts::ai_run

inline constexpr std::size_t ai_command_limit = 1000;
inline constexpr std::size_t ai_run_var_limit = 8;
inline constexpr std::size_t ai_run_secret_limit = 200;
inline constexpr std::size_t run_output_limit = 65536;
inline constexpr auto kept_approval_life = std::chrono::seconds(600);

// "{session id}|{command sha256}|{origin}|{NAME=secret,...}": what an approval is bound to.
std::string ai_run_key(const terminal::AiRunRequest& request, std::string_view command_sha256);

// Keeps a pending run's one-time key under its approval id (dropping entries 600 s old first).
void keep_approved_ai_run(terminal::SessionTable& table, const std::string& approval_id,
                          credentials::OneTimeKey key, std::string run_key);
// Takes the key kept for `approval_id` when it was kept for `run_key`; an entry of another run is
// put back unchanged. "approval_invalid" otherwise.
Result<credentials::OneTimeKey> take_kept_approval(terminal::SessionTable& table,
                                                   const std::string& approval_id, std::string_view run_key);

// The whole run: checks, Corvane, the release, the run itself. Blocks for all of it.
Result<terminal::AiRunOutcome> run_ai_command(terminal::SessionTable& table,
                                              const terminal::AiRunRequest& request);

// ---- the run ------------------------------------------------------------------------------------

struct RunRelease {
    std::string release_id;
    std::string anchor_item_id;
};

// One released value under the variable that holds it.
struct NamedValue {
    std::string name;
    SecretText value;
};

// Runs an admitted or released command and reports it; the values are wiped before it returns.
Result<terminal::AiRunOutcome> run_approved_command(terminal::SessionTable& table,
                                                    terminal::TerminalSession& session,
                                                    const RunTarget& target, std::string_view command,
                                                    std::vector<NamedValue> values,
                                                    const std::optional<RunRelease>& release);

// The forms in which a released value may show up in output, longest first.
std::vector<SecretText> released_value_forms(std::string_view value);

// This run's masks: every form of every value with its variable's name, longest first, each
// searched also with a line break between any two of its characters.
class RunMasks {
public:
    explicit RunMasks(std::span<const NamedValue> values);
    ~RunMasks();
    RunMasks(const RunMasks&) = delete;
    RunMasks& operator=(const RunMasks&) = delete;
    // Every occurrence of a form replaced by "[NAME]", the longer form first. One walk over the
    // text finds every form's places where that gives what the passes below give: no form holds
    // a line break or a bracket, and none appears inside a "[NAME]" (which a later pass would
    // find in the text an earlier one made).
    std::string apply(std::string_view text) const;
    // The same, a pattern pass over the text per form in turn, each over the text the one before
    // it made.
    std::string apply_in_turn(std::string_view text) const;
    // Whether apply walks the text once.
    bool walks_once() const { return walk_ != nullptr; }
    // The forms of each value, in the values' order.
    const std::vector<std::vector<SecretText>>& forms() const { return forms_; }

private:
    struct Mask;
    void compile_patterns() const;
    std::vector<std::vector<SecretText>> forms_;
    mutable std::vector<Mask> masks_;
    mutable std::once_flag compiled_;
    std::unique_ptr<FormWalk> walk_;
};

// Cut at the output limit (no value's first bytes left at the end), masked with this run's
// values, then redacted with the session's earlier released forms.
std::string scan_run_output(std::string_view text, const RunMasks& masks,
                            std::span<const std::string_view> earlier);

// "timeout", "host_key_mismatch", "login_refused" or "ssh_failed".
std::string_view classify_run_failure(const terminal::RunOutput& result);

// The record of a run as the tab shows it.
std::string ai_run_transcript(std::string_view command, std::size_t values, std::optional<std::int32_t> exit,
                              bool timed_out, std::string_view stdout_text, std::string_view stderr_text);

// "tavlin-run", the nonce, the command and the watcher in base64, then the names.
std::vector<std::string> remote_run_words(std::string_view nonce, std::string_view command,
                                          const std::vector<std::string>& names);
// The ssh program, the fixed options, "-T", the login, the port, "--", the host and the command.
std::vector<std::string> ssh_run_args(std::string_view ssh_program, std::string_view agent_socket,
                                      std::string_view login, std::string_view host, std::uint16_t port,
                                      std::string_view remote_command);

// Read as env runs read them: whether one output line is the marker, the output without the first
// such line, and the refusal of a released value of more than one line.
bool has_marker_line(std::string_view text, std::string_view marker);
std::string remove_marker_line(std::string_view text, std::string_view marker);
Failure value_not_single_line();
// A sealed answer's associated data and the reference it names, read as every release is read.
struct ReleaseAad {
    std::string aad;
    std::string reference;
};
std::optional<ReleaseAad> release_aad(const Json& sealed, std::string_view operation);

}  // namespace tavlin::terminal_safety
