/*
 * Carries one command to a server over SSH and turns what came back into the JSON answer an agent
 * gets. Both entry points prepare a request first, and preparation may itself yield the finished
 * answer, in which case nothing runs. Otherwise a run closure, plain or sudo-feeding, is handed to
 * the execution step, and an approval raised during the run goes back in place of output. A run
 * started in the background is followed up by a separate status read, which opens its own SSH run.
 * The waiting-approvals table and the root states come from the context, so calls given the same
 * context share them.
 */
#include "ssh_run/ssh_run.hpp"

#include <fmt/format.h>

#include "ssh_run/askpass_release.hpp"
#include "ssh_run/background.hpp"
#include "ssh_run/released_secrets.hpp"
#include "ssh_run/root_probe.hpp"
#include "ssh_run/sudo.hpp"
#include "ssh_run/timeouts.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::ssh_run;

// Cuts each "user@" out of the text and keeps the rest in order. With user "deploy", "deploy@web1:
// Permission denied" becomes "web1: Permission denied". The scan resumes after each match, so text
// joined by a cut is not searched again.
std::string without_user_at(std::string text, const std::string& user) {
    const std::string needle = user + "@";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size())
        out.append(text, from, at - from);
    out.append(text, from);
    return out;
}

}  // namespace

// Builds the answer from the finished run. There is room for one note, and the first source that
// has one wins: the run's own, then sudo's, then the timeout's, then the Windows hint. So an
// elevated run that timed out after sudo got no password reports the sudo note.
Json ssh_run_answer(const SshRunRequest& request, const RunOutcome& outcome, std::chrono::seconds limit,
                    const std::optional<std::string>& sudo_note) {
    const PipedOutcome& run = outcome.run;
    Json answer = {
        {"server", request.title},
        {"item_id", request.item_id},
        {"host", request.granted_host},
        {"exit_code", run.exit_code ? Json(*run.exit_code) : Json(nullptr)},
        {"stdout", run.stdout_text},
        {"stderr", request.user_confirmed ? without_user_at(run.stderr_text, request.user) : run.stderr_text},
        {"truncated", run.truncated},
        {"timed_out", run.timed_out},
        {"recorded", request.recorded},
        {"password_asked", outcome.password_asked},
    };
    // An unconfirmed user name is spelled out; a confirmed one is left out here and, above,
    // stripped from stderr as "user@".
    if (!request.user_confirmed) answer["user"] = request.user;
    std::optional<std::string> note = outcome.note;
    if (!note) note = sudo_note;
    if (!note) note = timeout_note(request.shell, run.timed_out, run.input_not_given, limit.count());
    // An absent exit code also compares unequal to 0, so a run that ended without a status is
    // checked for the Windows replies too.
    if (!note && request.shell == ShellKind::posix && run.exit_code != 0) {
        const std::string both = run.stdout_text + run.stderr_text;
        if (both.find(k::windows_path_reply) != std::string::npos ||
            both.find(k::windows_command_reply) != std::string::npos)
            note = std::string(k::answered_like_windows);
    }
    if (note) answer["note"] = *note;
    if (request.elevate) answer["elevate"] = *request.elevate;
    // OpenSSH's client exits with 255 on its own errors, so that status proves no login and the
    // field is omitted, as it is without an exit code. Exit 1 with no password prompt gives
    // "likely_publickey"; the method is inferred from the prompt, hence "likely".
    if (run.exit_code && *run.exit_code != 255)
        answer["signed_in_with"] = outcome.password_asked ? "likely_password" : "likely_publickey";
    return answer;
}

// Takes a run from raw arguments to answer. The order matters: a Windows probe must be judged
// before the command may start, a background start leaves before any sudo feeder exists, and a
// foreground run is judged after it ends.
Result<Json> handle_ssh_run(std::shared_ptr<credentials::CredentialClient> client, const Json& arguments,
                            const std::optional<std::string>& ssh_config,
                            std::shared_ptr<const RunNotifier> notifier,
                            const std::filesystem::path& own_path, const SshRunContext& context) {
    const ReadArguments read = TRY(read_ssh_run_arguments(arguments, ssh_config));
    Prepared prepared = TRY(prepare_ssh_run(*client, read.arguments, *notifier, context.prepare));
    // Preparation already settled the call, for example with an answer for the agent, so it is
    // passed on unchanged.
    if (auto* answer = std::get_if<Json>(&prepared)) return std::move(*answer);
    SshRunRequest request = std::move(std::get<SshRunRequest>(prepared));
    const auto closure = [&](std::chrono::nanoseconds limit) {
        return context.closure ? context.closure(limit) : plain_run_closure(limit);
    };
    // Dereferenced even when no approval is raised, so the context must supply the table.
    WaitingSshRuns& waiting = *context.execute.waiting;

    // A Windows server's administrator probe runs alone first.
    if (request.probe && request.shell != ShellKind::posix) {
        auto probe_run = run_prepared_once(request, client, notifier, closure(windows_probe_limit), own_path,
                                           context.execute);
        // Looked at before the probe's own error: a pending approval explains why the run failed,
        // and the agent needs that answer rather than the failure.
        if (auto asked = ssh_run_approval(*client, request, waiting)) return *asked;
        if (!probe_run) return std::unexpected(probe_run.error());
        // Anything but closed stops here, before the command is sent. The probe's note, if
        // present, is joined with a colon inside the message's brackets: a note "X" reads "the
        // server's cmd: X".
        const ProbeOutcome judged =
            TRY(judge_root_probe(*client, request, probe_run->run.stdout_text, *context.prepare.root_states));
        if (judged != ProbeOutcome::closed)
            return std::unexpected(
                failure_with_message(k::root_check_failed,
                                     fmt::format(fmt::runtime(k::root_check_failed_message), request.title,
                                                 probe_run->note ? ": " + *probe_run->note : std::string())));
        // From here on the request is the one meant for the command itself, no longer the probe.
        request = request_after_probe(request);
    }

    // A background run only starts here; its status is read later.
    if (request.background)
        return start_background_run(client, request, notifier, own_path, closure(background_start_limit),
                                    *context.prepare.root_states, context.execute);

    // An elevated run feeds sudo the password released for it.
    std::shared_ptr<SudoFeeder> feeder;
    // Building the feeder releases nothing. It calls the release when a password is first asked
    // for and reuses that result, success or failure, for later asks; the sign-in is confirmed
    // after the release and before the password is fed to sudo. Both callbacks share ownership of
    // the client.
    if (request.elevate)
        feeder = new_sudo_feeder(sudo_password_release(client, request, notifier),
                                 [client] { return client->confirm_sign_in(); });
    request.sudo_feeder = feeder;

    // The run itself; its output then tells whether the login may still become root.
    RunClosure run_closure = closure(read.timeout);
    // The sudo closure watches the output for the script's marker line and answers it with the
    // password.
    if (feeder)
        run_closure = context.sudo_closure ? context.sudo_closure(read.timeout, feeder)
                                           : sudo_run_closure(read.timeout, feeder);
    // The local feeder pointer outlives the reset below, because the nopasswd check and the sudo
    // note still read its state.
    auto run = run_prepared_once(request, client, notifier, run_closure, own_path, context.execute);
    // A request kept for the agent's repeat never holds this run's released password: the repeat
    // makes its own feeder.
    request.sudo_feeder.reset();
    if (auto asked = ssh_run_approval(*client, request, waiting)) return *asked;
    if (!run) return std::unexpected(run.error());
    // The outcome value is not used, but a failure from judging replaces the run's answer, output
    // included.
    TRY(judge_root_probe(*client, request, run->run.stdout_text, *context.prepare.root_states));
    std::optional<std::string> sudo_note;
    if (feeder) {
        if (sudo_nopasswd_seen(*feeder)) {
            // Corvane learns that sudo asked this login for no password; the answer does not wait on it.
            std::optional<std::string> signed_in_with;
            // Same rule as in the answer: with status 255 or none, the report goes out without a
            // sign-in method.
            if (run->run.exit_code && *run->run.exit_code != 255)
                signed_in_with = run->password_asked ? "password" : "publickey";
            (void)client->start_background(sudo_nopasswd_report_body(request.item_id, signed_in_with),
                                           std::nullopt, false);
        }
        // Empty unless the feeder recorded a failure, so a sudo that took its password, or needed
        // none, adds no note.
        sudo_note = sudo_feeder_note(*feeder, request.title);
    }
    return ssh_run_answer(request, *run, read.timeout, sudo_note);
}

// Reads a background run's state by preparing and running a status command in the foreground. A
// bad run id ends the call before anything is prepared, and the server may ask for approval just
// as for an ordinary run.
Result<Json> read_run_status(std::shared_ptr<credentials::CredentialClient> client, const Json& arguments,
                             const std::optional<std::string>& ssh_config,
                             std::shared_ptr<const RunNotifier> notifier,
                             const std::filesystem::path& own_path, const SshRunContext& context) {
    const std::string run_id = TRY(status_run_id(arguments));
    // The status is read by a run of its own on the same server, login and approval.
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        // A missing key, a value that is not a string and an empty string all count as not given,
        // so none of them raises a type error here.
        const auto it = arguments.find(key);
        if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return std::nullopt;
        return it->get<std::string>();
    };
    SshRunArguments request_arguments{.server = text("server").value_or(""),
                                      .command = run_status_command(run_id),
                                      .user = text("user"),
                                      .ssh_config = ssh_config,
                                      .login = text("login"),
                                      .approval_id = text("approval_id"),
                                      .run_id = run_id,
                                      .answer_approvals = true};
    Prepared prepared = TRY(prepare_ssh_run(*client, request_arguments, *notifier, context.prepare));
    if (auto* answer = std::get_if<Json>(&prepared)) return std::move(*answer);
    const SshRunRequest& request = std::get<SshRunRequest>(prepared);
    // The script's output is Base64 lines, masked once they are decoded (parse_run_status).
    const RunClosure closure =
        context.closure ? context.closure(background_start_limit) : plain_run_closure(background_start_limit);
    // A copy, because the context is const and its masking setting must stay as it is for other
    // runs.
    ExecuteContext execute = context.execute;
    execute.mask_kept_secrets = false;
    const RunOutcome outcome = TRY(execute_ssh_run(request, client, notifier, closure, own_path, execute));
    // What the status read found, with a note on why it could not tell.
    std::optional<std::string> note = outcome.note;
    if (!note)
        note = timeout_note(request.shell, outcome.run.timed_out, false, background_start_limit.count());
    // The time limit is passed as 0 when the prepared request carries no background details.
    return run_status_answer(outcome.run.stdout_text, outcome.run.exit_code, request.title, request.item_id,
                             run_id, request.background ? request.background->limit_seconds : 0,
                             request.shell != ShellKind::posix, note);
}

// Returns a source that does its work when called, not here. Each call makes a release of its own;
// the feeder is what limits a run to one. The source holds the client and notifier itself, so it
// can be called after this function has returned.
ssh::SecretSource sudo_password_release(std::shared_ptr<credentials::LoginReleases> client,
                                        const SshRunRequest& request,
                                        std::shared_ptr<const RunNotifier> notifier) {
    LoginValueRelease state{.title = request.title,
                            .item_id = request.item_id,
                            .host = request.granted_host,
                            .covered_by = request.approval_id,
                            .login_id = request.login_plan.login_id,
                            .field = "password",
                            .approval_state = request.approval_state,
                            .client = std::move(client),
                            .notifier = std::move(notifier)};
    return [state = std::move(state)]() -> Result<SecretBytes> {
        const SecretText value = TRY(release_login_value(state));
        // Registered before the bytes are handed back, so no caller holds a password that is not
        // yet on record. A failed release returns earlier and registers nothing.
        keep_released_secret(value.view());
        return SecretBytes(byte_view(value.view()));
    };
}

}  // namespace tavlin::ssh_run
