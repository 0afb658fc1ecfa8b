#include "ssh_run/ssh_run.hpp"

#include <fmt/format.h>

#include "ssh_run/root_probe.hpp"
#include "ssh_run/timeouts.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::ssh_run;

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

Json ssh_run_answer(const SshRunRequest& request, const RunOutcome& outcome, std::chrono::seconds limit) {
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
    if (!request.user_confirmed) answer["user"] = request.user;
    std::optional<std::string> note = outcome.note;
    if (!note) note = timeout_note(request.shell, run.timed_out, false, limit.count());
    if (!note && request.shell == ShellKind::posix && run.exit_code != 0) {
        const std::string both = run.stdout_text + run.stderr_text;
        if (both.find(k::windows_path_reply) != std::string::npos ||
            both.find(k::windows_command_reply) != std::string::npos)
            note = std::string(k::answered_like_windows);
    }
    if (note) answer["note"] = *note;
    if (request.elevate) answer["elevate"] = *request.elevate;
    if (run.exit_code && *run.exit_code != 255)
        answer["signed_in_with"] = outcome.password_asked ? "likely_password" : "likely_publickey";
    return answer;
}

Result<Json> handle_ssh_run(std::shared_ptr<credentials::CredentialClient> client, const Json& arguments,
                            const std::optional<std::string>& ssh_config, std::shared_ptr<const RunNotifier> notifier,
                            const std::filesystem::path& own_path, const SshRunContext& context) {
    const ReadArguments read = TRY(read_ssh_run_arguments(arguments, ssh_config));
    Prepared prepared = TRY(prepare_ssh_run(*client, read.arguments, *notifier, context.prepare));
    if (auto* answer = std::get_if<Json>(&prepared)) return std::move(*answer);
    SshRunRequest request = std::move(std::get<SshRunRequest>(prepared));
    const auto closure = [&](std::chrono::nanoseconds limit) {
        return context.closure ? context.closure(limit) : plain_run_closure(limit);
    };
    WaitingSshRuns& waiting = *context.execute.waiting;

    // A Windows server's administrator probe runs alone first.
    if (request.probe && request.shell != ShellKind::posix) {
        auto probe_run = run_prepared_once(request, client, notifier, closure(windows_probe_limit), own_path,
                                           context.execute);
        if (auto asked = ssh_run_approval(*client, request, waiting)) return *asked;
        if (!probe_run) return std::unexpected(probe_run.error());
        const ProbeOutcome judged =
            TRY(judge_root_probe(*client, request, probe_run->run.stdout_text, *context.prepare.root_states));
        if (judged != ProbeOutcome::closed)
            return std::unexpected(failure_with_message(
                k::root_check_failed, fmt::format(fmt::runtime(k::root_check_failed_message), request.title,
                                                  probe_run->note ? ": " + *probe_run->note : std::string())));
        request = request_after_probe(request);
    }

    auto run = run_prepared_once(request, client, notifier, closure(read.timeout), own_path, context.execute);
    if (auto asked = ssh_run_approval(*client, request, waiting)) return *asked;
    if (!run) return std::unexpected(run.error());
    TRY(judge_root_probe(*client, request, run->run.stdout_text, *context.prepare.root_states));
    return ssh_run_answer(request, *run, read.timeout);
}

}  // namespace tavlin::ssh_run
