#include "terminal_safety/terminal_assist.hpp"

#include "app_base/not_available.hpp"
#include "core/files.hpp"
#include "credentials/desktop_client.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_host.hpp"
#include "terminal/terminal_sessions.hpp"
#include "terminal_safety/redact.hpp"

namespace tavlin::terminal_safety {

namespace {

CommandError not_turned_on() {
    return CommandError(failure(terminal::texts::host::not_enabled, terminal::texts::host::not_turned_on));
}

// The access check every command of the assistant makes first.
Result<void> checked_session(platform::App& app, std::string_view session) {
    auto terminal = app.state<terminal::Terminal>();
    if (!terminal)
        return std::unexpected(
            failure(terminal::texts::host::vault_locked, terminal::texts::host::unlock_to_use));
    return terminal::check_terminal_session(*terminal, session, unix_now());
}

}  // namespace

CommandResult<OrderedJson> terminal_assist_ask(platform::App&, std::string, Json) {
    return std::unexpected(app_base::not_available_yet("terminal_assist_ask"));
}

CommandResult<OrderedJson> terminal_assist_models(platform::App& app, std::string session) {
    if (auto checked = checked_session(app, session); !checked)
        return std::unexpected(CommandError(checked.error()));
    return std::unexpected(CommandError(app_base::not_available("The AI assistant's models")));
}

CommandResult<OrderedJson> terminal_assist_window(platform::App& app, std::string session_id) {
    auto table = terminal::session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    auto window = terminal::session_assist_window(
        *table, session_id, [](std::string_view text, std::span<const std::string_view> released) {
            auto redacted = redact_terminal_text(text, released);
            return terminal::MaskedText{std::move(redacted.text), std::move(redacted.hidden)};
        });
    if (!window) return std::unexpected(CommandError(window.error()));
    return std::move(*window);
}

CommandResult<OrderedJson> terminal_ai_run(platform::App& app, std::string session, std::string session_id,
                                           std::string command, std::optional<std::string> approval_id,
                                           std::optional<std::vector<Json>> env,
                                           std::optional<bool> confirmed) {
    if (!terminal::session_table(app)) return std::unexpected(not_turned_on());
    if (auto checked = checked_session(app, session); !checked)
        return std::unexpected(CommandError(checked.error()));
    std::optional<Json> given;
    if (env) given = Json(*env);
    auto variables = terminal::read_env_bindings(given);
    if (!variables) return std::unexpected(CommandError(variables.error()));
    const terminal::AiRunRequest request{
        std::move(session_id),    std::move(command), std::move(*variables), std::move(approval_id), {},
        confirmed.value_or(false)};
    (void)request;
    // Running the AI's command is not built yet; the request above is what it will be given.
    return std::unexpected(
        CommandError(app_base::not_available("The AI running a command in a terminal tab")));
}

CommandResult<OrderedJson> terminal_ai_runs_tap(platform::App& app, std::string session, std::string tap,
                                                std::optional<std::string> approval_id) {
    if (auto checked = checked_session(app, session); !checked)
        return std::unexpected(CommandError(checked.error()));
    auto body = terminal::ai_runs_tap_body(tap, approval_id);
    if (!body) return std::unexpected(CommandError(body.error()));
    auto client = credentials::open_desktop_client(session);
    if (!client)
        return std::unexpected(
            CommandError(failure(terminal::texts::host::desktop_unpaired, client.error().message)));
    auto answer = credentials::desktop_post(*client, terminal::texts::ai::ai_runs_path, std::move(*body));
    if (!answer) return std::unexpected(CommandError(answer.error()));
    return OrderedJson(*answer);
}

}  // namespace tavlin::terminal_safety
