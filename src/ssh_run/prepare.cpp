#include "ssh_run/prepare.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "credentials/answers.hpp"
#include "ssh/command_elevates.hpp"
#include "ssh/jump.hpp"
#include "ssh/vault_agent.hpp"
#include "ssh_run/background.hpp"
#include "ssh_run/command_line.hpp"
#include "ssh_run/execute.hpp"
#include "ssh_run/sudo.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::prepare;

Failure refuse(std::string_view message) {
    return failure(k::invalid_arguments, message);
}

// 1 to 64 ASCII letters, digits, ".", "_" or "-".
bool is_plain_user(std::string_view user) {
    if (user.empty() || user.size() > 64) return false;
    for (char c : user)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// A run mark or nonce: 16 to 64 digits and lowercase letters.
std::optional<std::string> mark_of(const Json& object, std::string_view key) {
    const auto text = text_of(object, key);
    if (text && is_probe_nonce(*text)) return text;
    return std::nullopt;
}

credentials::OptText opt(const std::optional<std::string>& text) {
    return text ? credentials::OptText(*text) : std::nullopt;
}

std::string show_or_ask(const Json& answer) {
    std::string show = credentials::approval_show(answer);
    return show.empty() ? std::string(credentials::texts::approve_it) : show;
}

// This computer's own account names: an ssh default user equal to one of them is no choice of the
// person's configuration. Bridges started with a thin environment have neither USER nor LOGNAME,
// so the passwd entry counts too.
bool is_own_account(std::string_view name) {
    const char* user = std::getenv("USER");
    if (!user) user = std::getenv("LOGNAME");
    if (user && name == user) return true;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name && name == entry->pw_name)
        return true;
    return false;
}

// The "host" and "port" (22 when missing) of an answer object, read as a host argument.
auto answer_host(const Json& object) {
    std::string port = "22";
    if (auto p = object.find("port"); p != object.end() && p->is_number_integer())
        port = std::to_string(p->get<std::int64_t>());
    else if (p != object.end() && p->is_string())
        port = p->get<std::string>();
    return ssh::parse_host_arg(text_of(object, "host").value_or("") + ":" + port);
}

// Corvane's "via" must name the jump host this computer resolved, and the same route.
Result<void> check_via_answer(const Json& answer, const JumpRoute& jump) {
    const auto via = answer.is_object() ? answer.find("via") : answer.end();
    if (via == answer.end() || !via->is_object())
        return std::unexpected(failure(k::unexpected_answer, k::another_jump_host));
    const auto named = answer_host(*via);
    if (!named || *named != jump.granted_host ||
        text_of(*via, "item_id") != std::optional<std::string>(jump.item_id))
        return std::unexpected(failure(k::unexpected_answer, k::another_jump_host));
    if (text_of(*via, "route") != std::optional<std::string>(route_text(jump)))
        return std::unexpected(failure(k::unexpected_answer, k::another_route));
    return {};
}

// Corvane's "limit_seconds": a whole number of seconds from 1 to a day.
std::optional<std::int64_t> answer_limit(const Json& answer) {
    const auto limit = number_member<std::int64_t>(answer, "limit_seconds");
    if (!limit || *limit < 1 || *limit > run_limit_longest) return std::nullopt;
    return limit;
}

}  // namespace

bool is_run_id(std::string_view text) {
    if (text.size() != 42 || text[0] != 'r') return false;
    for (char c : text.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> ssh_login_user_from_config(std::string_view host, std::uint16_t port,
                                                      const ssh::SshSettingsReader& reader) {
    auto settings = reader({"ssh", "-p", std::to_string(port), std::string(host)});
    if (!settings) return std::nullopt;
    const auto user = settings->find("user");
    if (user == settings->end() || user->second.empty()) return std::nullopt;
    if (is_own_account(user->second)) return std::nullopt;
    if (!ssh::is_valid_login_name(user->second)) return std::nullopt;
    return user->second;
}

Result<void> check_run_command(const SshRunArguments& a) {
    const std::string_view trimmed = trim_space(a.command);
    if (trimmed.empty() || a.command.find('\0') != std::string::npos || a.command.size() > max_command_bytes)
        return std::unexpected(failure_with_message(
            k::invalid_arguments, fmt::format(fmt::runtime(k::command_limit), max_command_bytes)));
    if (ssh::command_elevates(a.command))
        return std::unexpected(failure(k::root_needs_elevate, k::root_needs_elevate_message));
    if (a.user && !ssh::is_valid_login_name(*a.user) && !is_plain_user(*a.user) &&
        a.user->find('\\') == std::string::npos && a.user->find('@') == std::string::npos)
        return std::unexpected(refuse(k::user_message));
    if (a.elevate && *a.elevate != "sudo") return std::unexpected(refuse(k::elevate_message));
    if ((a.background || a.run_id) && a.elevate) return std::unexpected(refuse(k::background_root));
    if (a.run_id && !is_run_id(*a.run_id)) return std::unexpected(refuse(k::run_id_message));
    return {};
}

std::vector<std::string> login_ssh_argv(const std::string& ssh_host, std::uint16_t port,
                                        const std::string& user, const std::string& remote,
                                        const LoginPlan& plan) {
    std::vector<std::string> argv = ssh::ssh_command_base(ssh_host, port, user, remote);
    if (plan.login_id) {
        const std::vector<std::string> methods = auth_method_options(plan, true);
        argv.insert(argv.begin() + 1, methods.begin(), methods.end());
    }
    return argv;
}

Result<Prepared> prepare_ssh_run(credentials::CredentialClient& client, const SshRunArguments& a,
                                 const RunNotifier& notifier, const PrepareContext& context) {
    // The arguments are checked before anything is asked.
    TRY(check_run_command(a));
    const bool status = a.run_id.has_value();
    const bool start = a.background && !status;

    // The server, described for its login when one is named.
    ServerItem server = TRY(find_server_item(client, a.server));
    if (a.login) server.item = TRY(client.describe_login(server.item_id, *a.login));
    const std::string granted_host = TRY(ssh::granted_ssh_host(server.item));
    const std::string title = text_of(server.item, "title").value_or("");

    // The jump host the server names, if any.
    std::optional<JumpRoute> jump;
    if (const auto named = TRY(server_jump(server.item))) {
        const DefaultUser default_user = [&](std::string_view host, std::uint16_t port) {
            return ssh_login_user_from_config(host, port, context.ssh_g);
        };
        jump = TRY(resolve_jump_route(client, server.item_id, named->item_id, server.item, default_user));
    }
    const std::string jump_id = jump ? jump->item_id : "";
    const credentials::OptText via = jump ? credentials::OptText(jump_id) : std::nullopt;

    // What the server's system and shell allow.
    const bool windows = server_os(server.item) == ServerOs::windows;
    const ShellKind shell = TRY(check_shell_kind(windows, a.shell));
    if (a.user) TRY(check_user_for_os(*a.user, windows));
    if (windows && a.elevate) return std::unexpected(failure(k::not_on_windows, k::not_on_windows_message));
    std::string command = a.command;
    if (windows && start) {
        // The run id and the limit come from Corvane later: the longest start is checked now.
        TRY(check_windows_command_length(
            windows_run_scripts(placeholder_run_id(), run_limit_longest, shell, a.command).start));
    } else if (windows && !status) {
        command = TRY(check_windows_command_length(windows_command_line(shell, a.command)));
    }

    // What the person is told the run is for, and the logins it goes through.
    const std::string purpose = jump ? fmt::format(fmt::runtime(k::purpose_via), title, jump->title)
                                     : fmt::format(fmt::runtime(k::purpose), title);
    const LoginPlan plan = read_login_plan(server.item);
    const credentials::ExecRoute route{.login_id = opt(plan.login_id),
                                       .via_login_id = jump ? opt(jump->login_plan.login_id) : std::nullopt};

    // The key a kept approval or a waiting run of this very call is found under.
    const std::string key = call_key(server.item_id, jump_id, plan.login_id.value_or(""), a.user.value_or(""),
                                     a.command, a.elevate.value_or(""), a.background, a.run_id.value_or(""));
    // The execute asked in the form the run needs: a background start or status poll with its own
    // body, an elevated run with its elevate text, else the plain run.
    const Json background_request = background_body(
        BackgroundRequest{.item_id = server.item_id,
                          .command = start ? std::optional<std::string>(a.command) : std::nullopt,
                          .poll = a.run_id,
                          .via = jump ? std::optional<std::string>(jump_id) : std::nullopt,
                          .login_id = plan.login_id,
                          .via_login_id = jump ? jump->login_plan.login_id : std::nullopt});
    const auto execute = [&](const std::optional<std::string>& with, bool wait) -> Result<Json> {
        if (start || status) return client.start_background(background_request, opt(with), wait);
        if (a.elevate)
            return client.execute_elevated(server.item_id, command, via, *a.elevate, opt(with), wait, route);
        if (wait) return client.execute_route_waiting(server.item_id, command, via, opt(with), route);
        return client.execute_route(server.item_id, command, via, opt(with), route);
    };
    // A direct run's configuration words are read with `ssh -G` while Corvane answers at once:
    // the run needs that answer first, and the read would otherwise wait for the execute. An
    // execute that waits for the person may take minutes: the run then reads them itself.
    const std::vector<std::string> extra_options =
        a.ssh_config ? std::vector<std::string>{"-F", *a.ssh_config} : std::vector<std::string>{};
    const auto [config_host, config_port] = ssh::split_host_port(granted_host);
    const std::vector<std::string> config_words = run_config_words(config_host, config_port, extra_options);
    // The command the server runs before a probe is put around it; a background start's needs
    // the run Corvane names.
    const auto unprobed_remote = [&](const std::optional<BackgroundStart>& run) -> Result<std::string> {
        if (status)
            return windows ? windows_run_scripts(*a.run_id, 0, shell, "").status
                           : TRY(run_status_script(*a.run_id));
        if (start)
            return windows
                       ? TRY(check_windows_command_length(
                             windows_run_scripts(run->run_id, run->limit_seconds, shell, a.command).start))
                       : TRY(run_start_script(run->run_id, run->limit_seconds, a.command));
        if (a.elevate) return TRY(sudo_run_script(a.command));
        return command;
    };
    // The run's final words are read alongside, for the run Corvane is expected to answer: the
    // user named or the item's, the command unprobed (the server's root state is known). A run
    // that turns out otherwise reads its own words.
    const auto read_expected_run_ahead =
        [&](const SettingsReading& settings) -> std::shared_ptr<const FinalWordsAhead> {
        if (start) return nullptr;
        SshRunRequest expected;
        expected.item_id = server.item_id;
        expected.granted_host = granted_host;
        std::tie(expected.ssh_host, expected.port) = ssh::split_host_port(granted_host);
        expected.shell = shell;
        auto user = resolve_login_user(server.item, a.user, std::nullopt, windows);
        if (!user) return nullptr;
        expected.user = std::move(*user);
        if (!status && !a.elevate && !context.root_states->fresh(root_state_key(expected))) return nullptr;
        auto remote = unprobed_remote(std::nullopt);
        if (!remote) return nullptr;
        expected.ssh_argv = login_ssh_argv(expected.ssh_host, expected.port, expected.user, *remote, plan);
        expected.extra_options = extra_options;
        if (auto pin = text_of(server.item, "host_fingerprint"); pin && !pin->empty())
            expected.host_fingerprint = pin;
        return read_final_words_ahead(
            expected, settings, ExecuteContext{.ssh_g = context.ssh_g, .ssh_g_later = context.ssh_g_later});
    };
    SettingsReading config_reading;
    std::shared_ptr<const FinalWordsAhead> final_words_ahead;
    const auto execute_reading = [&](const std::optional<std::string>& with, bool wait) -> Result<Json> {
        if (wait) {
            config_reading = {};  // a read under way ends first
            final_words_ahead.reset();
        } else if (!jump && !config_reading.valid()) {
            config_reading = std::async(std::launch::async, context.ssh_g, config_words).share();
            // Made beside Corvane's answer rather than before the ask: it asks nothing of
            // Corvane and releases nothing, and the run waits for that answer first anyway.
            auto ahead =
                beside_or_at_once([&, reading = config_reading] { return read_expected_run_ahead(reading); });
            Result<Json> answer = execute(with, wait);
            final_words_ahead = ahead.get();
            return answer;
        }
        return execute(with, wait);
    };
    std::optional<std::string> approval_id = a.approval_id;
    Result<Json> executed = std::unexpected(failure("", ""));
    if (a.answer_approvals) {
        TRY(client.confirm_use());
        TRY(credentials::start_client_call(client));
        if (a.approval_id) {
            auto found = find_resumable_call(client, key, *a.approval_id, context.tables);
            if (!found) {
                if (found.error().code != texts::use_not_asked) forget_call_approvals(key, context.tables);
                return std::unexpected(found.error());
            }
            if (auto* waiting = std::get_if<SshRunRequest>(&*found)) {
                // Resumed with an ask of its own, so that its release finds the approval it waited for.
                waiting->approval_state =
                    ApprovalState{.call_key = key, .agent_approval_id = a.approval_id, .purpose = purpose};
                // Kept for minutes: its plan reads the server's grant again, and ssh its settings.
                waiting->described_item.reset();
                if (waiting->jump_route) waiting->jump_route->described_item.reset();
                waiting->config_read.reset();
                waiting->final_words_ahead.reset();
                return Prepared(std::move(*waiting));
            }
            approval_id = std::get<std::optional<std::string>>(*found);
        }
        executed = execute_reading(approval_id, false);
    } else {
        executed = execute_reading(approval_id, false);
        if (executed && is_true(*executed, "approval_required")) {
            notifier.notify_run(show_or_ask(*executed) + " (" + purpose + ")");
            approval_id = text_of(*executed, "approval_id").value_or("");
            executed = execute_reading(approval_id, true);
        }
    }

    // A run Corvane did not record: only a plain direct run may go on unrecorded.
    bool recorded = false;
    Json answer = Json::object();
    if (!executed) {
        const Failure& failed = executed.error();
        if (a.answer_approvals && server_not_reached(failed.code) && approval_id)
            context.tables.runs->keep_approval(key, *approval_id, credentials::bound_sign_in(client));
        if (failed.code != "not_enabled" || a.elevate || a.background || a.run_id)
            return std::unexpected(failed);
        // A run through a jump host is only made as a run Corvane recorded.
        if (jump)
            return std::unexpected(
                failure(ssh::texts::jump::needs_recorded_run, ssh::texts::jump::needs_recorded_run_message));
    } else {
        answer = std::move(*executed);
        // An approval the person has yet to give ends the preparation with its request.
        if (is_true(answer, "approval_required") || is_true(answer, "approval_pending")) {
            std::string id = text_of(answer, "approval_id").value_or(a.approval_id.value_or(""));
            notifier.notify_run(show_or_ask(answer) + " (" + purpose + ")");
            if (!id.empty()) context.tables.runs->keep_approval(key, id, credentials::bound_sign_in(client));
            return Prepared(credentials::approval_required_answer(answer, purpose, id, "ssh_run"));
        }
        recorded = true;
    }

    // What Corvane recorded must be the run asked for; the login user is settled.
    SshRunRequest request;
    if (recorded) {
        request.root_recheck = is_true(answer, "root_recheck");
        request.run_mark = mark_of(answer, "run_mark");
        if (auto via = answer.find("via"); via != answer.end())
            request.via_run_mark = mark_of(*via, "run_mark");
        const auto named = answer_host(answer);
        if (!named || *named != granted_host)
            return std::unexpected(failure(k::unexpected_answer, k::another_host));
        if (jump) TRY(check_via_answer(answer, *jump));
        if (a.elevate && text_of(answer, "elevate") != a.elevate)
            return std::unexpected(failure(k::unexpected_answer, k::not_as_root));
        if (status && text_of(answer, "poll") != a.run_id)
            return std::unexpected(failure(k::unexpected_answer, k::another_run));
        if (status) request.background = BackgroundStart{*a.run_id, answer_limit(answer).value_or(0)};
        if (start) {
            const std::optional<std::string> run_id = text_of(answer, "run_id");
            const std::optional<std::int64_t> limit = answer_limit(answer);
            if (!run_id || !is_run_id(*run_id) || !limit)
                return std::unexpected(failure(k::unexpected_answer, k::no_background_run));
            request.background = BackgroundStart{*run_id, *limit};
        }
    }
    const bool root_without_password = recorded && is_true(answer, "root_without_password");
    std::tie(request.ssh_host, request.port) = ssh::split_host_port(granted_host);
    const std::optional<std::string> corvane_user = recorded ? text_of(answer, "ssh_user") : std::nullopt;
    std::optional<std::string> default_user;
    if (!a.user && !corvane_user)
        default_user = ssh_login_user_from_config(request.ssh_host, request.port, context.ssh_g);
    request.user = TRY(resolve_login_user(server.item, a.user, default_user, windows));
    request.user_confirmed = corvane_user == request.user;
    request.recorded = recorded;

    request.item_id = server.item_id;
    request.described_item = server.item;
    request.title = title;
    request.granted_host = granted_host;
    request.shell = shell;
    request.login_plan = plan;
    request.jump_route = jump;
    request.elevate = a.elevate;

    // The command the server runs. A status read and an elevated run are not probed; a background start is,
    // like a plain run.
    std::string remote = TRY(unprobed_remote(request.background));
    bool probe = !status && !a.elevate;
    if (probe && !request.root_recheck)
        probe = !root_without_password && !context.root_states->fresh(root_state_key(request));
    if (probe) {
        request.probe_nonce = choose_probe_nonce(recorded ? text_of(answer, "probe_nonce") : std::nullopt);
        request.probe_command = remote;
        remote = windows ? windows_admin_probe(request.probe_nonce)
                         : TRY(root_probe_script(remote, request.probe_nonce));
        request.probe = true;
    }
    request.remote_command = remote;

    // The ssh command line and what the run reads of the server item.
    request.ssh_argv = login_ssh_argv(request.ssh_host, request.port, request.user, remote, plan);
    request.extra_options = extra_options;
    // Not waited for here: the run starts its own reads while these end.
    if (config_reading.valid()) request.config_read = {config_words, config_reading};
    request.final_words_ahead = std::move(final_words_ahead);
    if (auto pin = text_of(server.item, "host_fingerprint"); pin && !pin->empty())
        request.host_fingerprint = pin;
    if (jump) request.jump_run_fingerprint = request.host_fingerprint;
    if (auto it = server.item.find("ssh_login_key_file"); it != server.item.end())
        request.login_key_file = it->is_boolean() && it->get<bool>();
    if (is_true(server.item, "ssh_login_cannot_sign_in"))
        request.login_problem = text_of(server.item, "ssh_login_problem");

    // The approval the run goes under.
    request.approval_id = approval_id;
    if (approval_id) request.approved_at = context.clock->now();
    if (a.answer_approvals)
        request.approval_state =
            ApprovalState{.call_key = key, .agent_approval_id = a.approval_id, .purpose = purpose};
    return Prepared(std::move(request));
}

}  // namespace tavlin::ssh_run
