#include "terminal/terminal_host.hpp"

#include <fmt/format.h>

#include "app_base/not_available.hpp"
#include "app_base/window.hpp"
#include "platform/paths.hpp"

namespace tavlin::terminal {

std::atomic<bool> palavine_local_left_out{false};

void install_local_shell_starter(const std::shared_ptr<SessionTable>& table,
                                 std::shared_ptr<RelayQueue> queue) {
    std::lock_guard lock(table->mutex);
    table->local_shell = LocalShellStarter{table};
    table->queue = std::move(queue);
}

void install_session_table(const platform::App& app, std::shared_ptr<SessionTable> table) {
    if (auto host = app.state<TerminalHost>()) {
        std::lock_guard lock(host->mutex);
        host->table = std::move(table);
    }
}

std::shared_ptr<SessionTable> session_table(const platform::App& app) {
    auto host = app.state<TerminalHost>();
    if (!host) return nullptr;
    std::lock_guard lock(host->mutex);
    return host->table;
}

void clear_terminal_switches(const platform::App& app) {
    auto host = app.state<TerminalHost>();
    if (!host) return;
    std::lock_guard lock(host->mutex);
    ++host->generation;
    host->local_terminal_allowed = false;
    host->palavine_shell_offered = false;
}

// No session can be opened yet, so there is never one to end.
void end_local_sessions(SessionTable&, EndCause) {}
void end_all_terminals(const platform::App&, EndCause) {}

void terminals_on_lock(platform::App& app, const std::string& payload_json) {
    clear_terminal_switches(app);
    end_all_terminals(app, payload_json == "\"quit\"" ? EndCause::quit : EndCause::lock);
}

void watch_channel_for_terminals(platform::App app, agent_channel::UnlockReceiver unlock) {
    while (const auto until = unlock.next()) {
        if (*until) continue;
        clear_terminal_switches(app);
        end_all_terminals(app, EndCause::lock);
    }
}

// With no session to check there is nothing for the clock to do, so it ends at once.
void run_terminal_clock(std::weak_ptr<SessionTable>) {}

std::optional<std::filesystem::path> local_shell_opt_in_path() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir / "palavine-local-shell.json";
}

std::optional<app_base::LocalShellTray> local_shell_tray_for(std::size_t shells) {
    if (shells == 0) return std::nullopt;
    std::string tooltip = shells == 1 ? std::string("Palavine is using a shell on this computer")
                                      : fmt::format("Palavine is using {} shells on this computer", shells);
    std::string end_label = tooltip + " \u2014 End";
    return app_base::LocalShellTray{std::move(tooltip), std::move(end_label)};
}

void publish_local_shell_status(platform::App& app) {
    // Local shells are not hosted yet, so a table never holds one.
    const std::size_t shells = 0;
    app_base::lock_tray_state()->local_shell = local_shell_tray_for(shells);
    app_base::request_tray_refresh(app);
    (void)app.emit("terminal-palavine-local", "null");
}

CommandResult<void> write_local_shell_opt_in(const std::filesystem::path& path, bool on,
                                             const std::optional<std::string>& account) {
    if (on || account) return std::unexpected(app_base::not_available_yet("palavine_local_opt_in"));
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) return std::unexpected(CommandError(IoError{error}));
    return {};
}

}  // namespace tavlin::terminal
