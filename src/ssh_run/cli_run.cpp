/*
 * Runs SSH for the command line, so results become exit codes and remarks go to standard error.
 * run_ssh_for_cli prepares a request, runs a root check with captured output when the request asks
 * for one, and only then runs the real command on the caller's terminal. Preparation and both
 * executions can each end in an approval request, which is printed and turned into its own exit
 * code. The wrapper entry point instead passes its words to the ssh module's wrapper and supplies
 * only the settings and a sink for notes.
 */
#include "ssh_run/cli_run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "core/sys.hpp"
#include "credentials/answers.hpp"
#include "platform/paths.hpp"
#include "ssh/agent_plan.hpp"
#include "ssh/prepare_wrapper.hpp"
#include "ssh/wrapper.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/root_probe.hpp"

namespace tavlin::ssh_run {

// Falls back to a fixed text when the answer has nothing to show. An answer that is not an object,
// or whose id is missing or not a string, still gives a line, with the id left empty.
std::string cli_approval_line(const Json& answer) {
    std::string show = ssh::approval_show(answer);
    if (show.empty()) show = std::string(credentials::texts::approve_it);
    std::string approval_id;
    if (answer.is_object())
        if (auto id = answer.find("approval_id"); id != answer.end() && id->is_string())
            approval_id = id->get<std::string>();
    return std::string(texts::cli::note_prefix) +
           fmt::format(fmt::runtime(texts::cli::run_again), show, approval_id) + "\n";
}

// An absent user is printed as the fixed text item_login_user; run_ssh_for_cli passes none when
// the user was confirmed.
std::string cli_unrecorded_line(std::string_view title, const std::optional<std::string>& user,
                                std::string_view host, std::string_view port) {
    return std::string(texts::cli::note_prefix) +
           fmt::format(fmt::runtime(texts::cli::unrecorded), title,
                       user ? std::string_view(*user) : texts::cli::item_login_user, host, port) +
           "\n";
}

std::string cli_note_line(std::string_view note) {
    return std::string(texts::cli::note_prefix) + std::string(note) + "\n";
}

// The note is put in parentheses after a space, so "timed out" is added as " (timed out)"; without
// a note nothing is added.
Failure root_check_unreported(std::string_view title, const std::optional<std::string>& note) {
    return failure_with_message(texts::cli::root_check_unreported,
                                fmt::format(fmt::runtime(texts::cli::root_check_unreported_message), title,
                                            note ? " (" + *note + ")" : std::string()));
}

// No exit code, for instance after a failed wait in run_in_terminal, becomes exit_no_exit_code, so
// it cannot be mistaken for success or a remote status.
int cli_exit_code(std::optional<int> command_exit) {
    return command_exit.value_or(exit_no_exit_code);
}

namespace {

// Limits only the default probe closure; run_in_terminal waits for its child with no limit.
constexpr auto cli_probe_limit = std::chrono::seconds(60);

// The write result is dropped on purpose: a message that cannot be shown does not change the exit
// code.
void write_err(const std::string& line) {
    (void)sys::write_all(STDERR_FILENO, line);
}

// Waiting for approval is an ordinary exit code, not a Failure, so callers return it as a
// successful Result.
int approval_exit(const Json& answer) {
    write_err(cli_approval_line(answer));
    return exit_waits_for_approval;
}

}  // namespace

// The child shares this process's three standard streams, so the outcome holds no output, only an
// exit code.
PipedOutcome run_in_terminal(const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env) {
    ssh::SpawnOptions options{.argv = argv,
                              .env = env,
                              .in = ssh::Stdio::inherit,
                              .out = ssh::Stdio::inherit,
                              .err = ssh::Stdio::inherit};
    options.env.push_back({"SSH_AGENT_PID", std::nullopt});
    PipedOutcome outcome;
    auto child = ssh::spawn_child(options);
    if (!child) {
        // 127 is the shell's usual status for a command that could not be found, used here for any
        // failed spawn.
        outcome.exit_code = 127;
        return outcome;
    }
    if (const auto status = process::wait(child->pid)) outcome.exit_code = ssh::exit_code_of(*status);
    return outcome;
}

Result<int> run_ssh_for_cli(std::shared_ptr<credentials::CredentialClient> client, const std::string& item,
                            const std::string& command, const std::optional<std::string>& user,
                            std::shared_ptr<const RunNotifier> notifier, bool no_wait,
                            const std::optional<std::string>& approval_id, const CliRunContext& context) {
    // The askpass program is this executable.
    const std::optional<std::filesystem::path> own =
        context.own_path ? context.own_path() : platform::own_program_path();
    // Checked before preparation, so a missing program path ends the call before any approval
    // could be requested.
    if (!own) return std::unexpected(failure(texts::cli::askpass_unavailable, texts::cli::own_path_unread));

    // Without waiting, a run that needs the person's approval ends with its request.
    const SshRunArguments arguments{.server = item,
                                    .command = command,
                                    .user = user,
                                    .approval_id = approval_id,
                                    .answer_approvals = no_wait};
    Prepared prepared = TRY(prepare_ssh_run(*client, arguments, *notifier, context.prepare));
    // Preparation yields either a request ready to run or a JSON answer that asks for approval;
    // the JSON case must be handled before std::get below, which throws on the wrong alternative.
    if (auto* answer = std::get_if<Json>(&prepared)) return approval_exit(*answer);
    SshRunRequest request = std::move(std::get<SshRunRequest>(prepared));
    WaitingSshRuns& waiting = *context.execute.waiting;

    // The probe alone first, with no-op ":" as its command.
    if (request.probe) {
        // The nonce comes from the request itself, and the same request is later given to
        // judge_root_probe. ":" is the POSIX shell command that does nothing and succeeds, so this
        // pass does not run the user's command.
        const std::string probe = request.shell == ShellKind::posix
                                      ? TRY(root_probe_script(":", request.probe_nonce))
                                      : windows_admin_probe(request.probe_nonce);
        const SshRunRequest probing = request_with_command(request, probe, true);
        // The probe needs a closure that captures output, because the verdict is read from
        // stdout_text; the terminal closure would leave nothing to judge.
        const RunClosure capture =
            context.probe_closure ? context.probe_closure : plain_run_closure(cli_probe_limit);
        auto probed = execute_ssh_run(probing, client, notifier, capture, *own, context.execute);
        // Looked up before the result is tested: if the run stopped for an approval, the person
        // must see that request and its exit code, not a general failure. The real run below keeps
        // the same order.
        if (auto asked = ssh_run_approval(*client, probing, waiting)) return approval_exit(*asked);
        if (!probed) return std::unexpected(probed.error());
        const ProbeOutcome judged =
            TRY(judge_root_probe(*client, probing, probed->run.stdout_text, *context.prepare.root_states));
        // Only closed lets the command go on. Any other verdict that reaches this point ends the
        // call before the user's command has run.
        if (judged != ProbeOutcome::closed)
            return std::unexpected(root_check_unreported(request.title, probed->note));
        // From here on the request is the one for after the probe, and the approval lookup below
        // must use this same request.
        request = request_after_probe(request);
    }

    // A run Corvane did not record is said on standard error before it starts.
    if (!request.recorded)
        write_err(cli_unrecorded_line(request.title,
                                      request.user_confirmed ? std::nullopt : std::optional(request.user),
                                      request.ssh_host, std::to_string(request.port)));

    // The run itself, in this terminal.
    const RunClosure terminal =
        context.interactive_closure ? context.interactive_closure : RunClosure(run_in_terminal);
    auto ran = execute_ssh_run(request, client, notifier, terminal, *own, context.execute);
    if (auto asked = ssh_run_approval(*client, request, waiting)) return approval_exit(*asked);
    if (!ran) return std::unexpected(ran.error());
    // The note appears only after the command has ended, so it follows the command's own output on
    // the terminal.
    if (ran->note) write_err(cli_note_line(*ran->note));
    return cli_exit_code(ran->run.exit_code);
}

// Has no probe or approval step of its own; the exit code is whatever prepare_ssh_wrapper returns,
// with run_ssh_for_cli's mapping not applied.
Result<int> run_ssh_wrapper_for_cli(std::shared_ptr<credentials::CredentialClient> client,
                                    const WrapperRunOptions& options, const ssh::SshSettingsReader& ssh_g) {
    const ssh::PlanRequest request{.command = options.words,
                                   .host = options.host,
                                   .key_item = options.key,
                                   .server_item = options.item,
                                   .sshsig_only = options.sshsig};
    const ssh::NoteSink notes =
        std::make_shared<const std::function<void(std::string_view)>>([](std::string_view line) {
            // The sink receives a line without its line break. Prefix, text and newline are joined
            // first and handed over in one write_all call.
            std::string text(ssh::texts::wrapper_note_prefix);
            text.append(line).push_back('\n');
            (void)sys::write_all(STDERR_FILENO, text);
        });
    return ssh::prepare_ssh_wrapper(ssh::credential_calls_for(std::move(client)), request,
                                    ssh::AgentSettings{.mode = ssh::AgentMode::interactive}, notes, ssh_g,
                                    std::nullopt, ssh::run_with_vault_agent_env);
}

}  // namespace tavlin::ssh_run
