#include "terminal/ssh_terminal.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app_base/diag.hpp"
#include "app_base/not_available.hpp"
#include "app_base/window.hpp"
#include "core/files.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/trust_door.hpp"
#include "platform/paths.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/host_pin.hpp"
#include "ssh/host_trust_flow.hpp"
#include "ssh/host_trust_run.hpp"
#include "terminal/ssh_approval.hpp"

namespace tavlin::terminal {

// Nothing can turn the setting on yet (ssh_terminal_set is not built), so it is off.
Remembered load_remembered_servers() {
    return {};
}

void start_server_sockets(platform::App&, const std::vector<Server>& servers) {
    for (const auto& server : servers)
        std::fprintf(stderr, "tavlin: the ssh socket for %s could not start: not available yet\n",
                     server.item_id.c_str());
}

std::optional<std::string> current_terminal_session(Terminal& terminal, std::uint64_t now) {
    std::optional<std::pair<std::string, std::uint64_t>> held;
    {
        std::lock_guard lock(terminal.session_mutex);
        held = terminal.session;
    }
    if (!held || held->second <= now) return std::nullopt;
    return held->first;
}

void set_terminal_session(Terminal& terminal, const std::optional<std::string>& session,
                          std::uint64_t seconds, std::uint64_t now) {
    {
        std::lock_guard lock(terminal.session_mutex);
        if (session && !session->empty() && seconds > 0) {
            terminal.session =
                std::pair{*session, now + std::min(seconds, texts::terminal::longest_session_seconds)};
            return;
        }
        terminal.session.reset();
    }
    std::map<std::string, std::shared_ptr<ssh::IssuedCertificate>> dropped;
    {
        std::lock_guard lock(terminal.certificates->mutex);
        dropped.swap(terminal.certificates->entries);
    }
    for (auto& entry : dropped) ssh::drop_issued_certificate(entry.second);
}

Result<void> check_terminal_session(Terminal& terminal, std::string_view session, std::uint64_t now) {
    const std::optional<std::string> current = current_terminal_session(terminal, now);
    if (!session.empty() && current && *current == session) return {};
    return std::unexpected(failure(texts::terminal::vault_locked, texts::terminal::unlock_to_use));
}

Result<void> unlock_check(Terminal& terminal, std::string_view session, std::uint64_t now) {
    const std::optional<std::string> current = current_terminal_session(terminal, now);
    if (current && *current == session) return {};
    return std::unexpected(failure(texts::terminal::vault_locked, texts::terminal::locked_before_given));
}

OrderedJson cancel_host_trust(ssh::CancelFlag& flag) {
    ssh::TrustRunState expected = ssh::TrustRunState::running;
    if (flag.compare_exchange_strong(expected, ssh::TrustRunState::cancelled) ||
        expected == ssh::TrustRunState::cancelled)
        return OrderedJson{{"cancelled", true}};
    return OrderedJson{{"cancelled", false}, {"too_late", true}};
}

namespace {

namespace flow = ssh::texts::host_trust_flow;

// The trust run's vault agent confirms, before a signature leaves, that the session the page
// handed over is still the one of this command.
class SessionConfirmer final : public credentials::SignInConfirmer {
public:
    explicit SessionConfirmer(std::shared_ptr<ssh::TrustRunGuard> guard) : guard_(std::move(guard)) {}
    Result<void> confirm() override { return guard_->session_guard(); }

private:
    std::shared_ptr<ssh::TrustRunGuard> guard_;
};

// The task behind ssh_host_trust: the desktop client of the session, this program's path as the
// askpass of the run, the flow, then the cleared notice and one diagnostic line.
Result<OrderedJson> host_trust_task(platform::App& app, const std::shared_ptr<Terminal>& terminal,
                                    const ssh::HostTrustRequest& request, const std::string& session) {
    auto client = credentials::open_desktop_client(session);
    if (!client) return std::unexpected(failure(flow::desktop_unpaired, flow::desktop_unpaired_message));
    const auto own = platform::own_program_path();
    if (!own) return std::unexpected(failure(ssh::texts::socket_unavailable, flow::own_path_message));
    const std::filesystem::path& program = *own;

    const auto cancel = terminal->host_trust_cancel;
    const credentials::DesktopClient desktop = *client;
    ApprovalCalls calls{[desktop](std::string_view path, const Json& body) {
                            return credentials::desktop_post(desktop, path, body);
                        },
                        [desktop](std::chrono::milliseconds wait) {
                            if (desktop.pause)
                                desktop.pause(wait);
                            else
                                std::this_thread::sleep_for(wait);
                        },
                        [](std::string_view line) { app_base::write_diag_line(line); }};
    ApprovalWaiter waiter{
        [cancel] { return cancel->load() == ssh::TrustRunState::cancelled; },
        [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        }};

    ssh::TrustRunContext context;
    context.program = program;
    context.guard = std::make_shared<ssh::TrustRunGuard>();
    context.guard->session_guard = [terminal, session]() {
        return unlock_check(*terminal, session, unix_now());
    };
    context.cancel = cancel;
    context.pin_host_key = [](unsigned hop, const std::vector<std::string>& hop_options,
                              const std::optional<std::string>& pin, const std::string& host,
                              const std::vector<std::string>& hop_words, const ssh::SshSettingsReader& reader,
                              const ssh::PrivateDir& dir) {
        return ssh::pin_host_key(hop, hop_options, pin, host, hop_words, reader, dir);
    };
    context.door_client = [guard = context.guard] {
        return ssh::credential_calls_for(
            std::make_shared<credentials::TrustDoorClient>(std::make_shared<SessionConfirmer>(guard)));
    };

    ssh::HostTrustOps ops;
    ops.post = [desktop](const Json& body) { return credentials::desktop_post(desktop, flow::path, body); };
    ops.await_approval = [calls, waiter](const Json& body, const std::optional<std::string>& expires_at) {
        return await_ssh_approval(calls, flow::path, body, expires_at, waiter);
    };
    // Host trust always brings the window forward: the person started it there.
    ops.tap_notice = new_tap_notice(app, TapNoticeMode::show_window);
    ops.cancelled = [cancel] { return cancel->load() == ssh::TrustRunState::cancelled; };
    ops.server_step = [context](const ssh::TrustPlan& plan, ssh::TrustLogin& login, ssh::TrustMode mode,
                                std::string_view action, const std::string& command) {
        return ssh::run_trust_server_step(plan, login, mode, action, command, context);
    };

    Result<OrderedJson> result = ssh::run_host_trust(request, ops);
    (void)app.emit(texts::terminal::person_tap, "null");
    app_base::write_diag_line(ssh::host_trust_diag_line(request, result));
    return result;
}

}  // namespace

CommandResult<OrderedJson> run_host_trust_job(const std::function<Result<OrderedJson>()>& job) {
    try {
        Result<OrderedJson> result = job();
        if (!result) return std::unexpected(CommandError(result.error()));
        return *result;
    } catch (...) {
        // The work ended abnormally: nothing says how far it got on the server.
        app_base::write_diag_line(texts::terminal::trust_ended_line);
        return std::unexpected(text_error(texts::terminal::trust_ended));
    }
}

CommandResult<OrderedJson> ssh_host_trust(platform::App& app, std::string item_id, std::string action,
                                          std::string session, std::optional<std::string> mode,
                                          std::optional<bool> pasted) {
    const auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(app_base::not_available_yet("ssh_host_trust"));
    terminal->host_trust_cancel->store(ssh::TrustRunState::running);
    const ssh::HostTrustRequest request{std::move(item_id), std::move(action), mode.value_or("sshd"),
                                        pasted.value_or(false)};
    return run_host_trust_job([&] { return host_trust_task(app, terminal, request, session); });
}

CommandResult<OrderedJson> ssh_host_trust_cancel(platform::App& app) {
    const auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(app_base::not_available_yet("ssh_host_trust_cancel"));
    return cancel_host_trust(*terminal->host_trust_cancel);
}

CommandResult<OrderedJson> ssh_servers(platform::App&, std::string) {
    return std::unexpected(app_base::not_available_yet("ssh_servers"));
}

CommandResult<void> ssh_terminal_session(platform::App& app, std::optional<std::string> session,
                                         std::uint64_t seconds) {
    const auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(app_base::not_available_yet("ssh_terminal_session"));
    set_terminal_session(*terminal, session, seconds, unix_now());
    return {};
}

CommandResult<OrderedJson> ssh_terminal_set(platform::App&, bool, std::string) {
    return std::unexpected(app_base::not_available_yet("ssh_terminal_set"));
}

CommandResult<OrderedJson> ssh_terminal_status(platform::App&) {
    return std::unexpected(app_base::not_available_yet("ssh_terminal_status"));
}

}  // namespace tavlin::terminal
