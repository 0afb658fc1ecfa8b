// The terminal host: the table of terminal sessions (SSH tabs and local shells), its two
// switches, and how sessions end when the vault locks or the application quits.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_channel/channel.hpp"
#include "app_base/window.hpp"
#include "core/failure.hpp"
#include "platform/shell.hpp"

namespace tavlin::terminal {

// Why a session ended; the numbers are what the relay and the server are told.
enum class EndCause : std::uint8_t {
    closed = 0,
    exit = 1,
    lock = 2,
    sign_out = 3,
    quit = 4,
    access_ended = 5,
    network = 6,
    host_gone = 7,
    policy = 8,
};

// The helpers a session table works with. They keep no application handle (the application
// owns the table, so a handle here would keep the application alive forever); calls that need
// one are given it.
struct TerminalCalls {};
struct PtySpawner {};
struct CommandRunner {};

// The message queue between the terminal host and the relay.
struct RelayQueue {};

struct SessionTable;

// Starts local shells for the table it belongs to.
struct LocalShellStarter {
    std::weak_ptr<SessionTable> table;
};

// The terminal host's shared record of sessions.
struct SessionTable {
    explicit SessionTable(std::optional<std::filesystem::path> ssh_client_path)
        : ssh_client(std::move(ssh_client_path)) {}

    // The OpenSSH client, when this computer has one.
    const std::optional<std::filesystem::path> ssh_client;
    TerminalCalls calls;
    PtySpawner spawner;
    CommandRunner runner;

    std::mutex mutex;  // guards what follows
    std::optional<LocalShellStarter> local_shell;
    std::shared_ptr<RelayQueue> queue;
};

// Installs the local-shell starter of `table` with the queue it shares with the relay.
void install_local_shell_starter(const std::shared_ptr<SessionTable>& table,
                                 std::shared_ptr<RelayQueue> queue);

// Managed state of the terminal host: no session table until setup installs one, both switches
// off.
struct TerminalHost {
    std::mutex mutex;  // guards everything below
    std::shared_ptr<SessionTable> table;
    // Raised whenever the switches are cleared, so work started under older switches can tell.
    std::uint64_t generation = 0;
    bool local_terminal_allowed = false;
    bool palavine_shell_offered = false;
};

void install_session_table(const platform::App& app, std::shared_ptr<SessionTable> table);
// The table, or none when the terminal host has none (or is not managed).
std::shared_ptr<SessionTable> session_table(const platform::App& app);

// Raises the generation and turns both switches off; nothing when the host is not managed.
void clear_terminal_switches(const platform::App& app);

// Ends every session of the host with `cause`; nothing when there is no session table.
void end_all_terminals(const platform::App& app, EndCause cause);
// Ends every local-shell session of the table.
void end_local_sessions(SessionTable& table, EndCause cause);

// "vault-lock" listener: clears the switches, then ends every session, as quit for the reason
// "quit" and as lock for any other.
void terminals_on_lock(platform::App& app, const std::string& payload_json);

// Clears the switches and ends every session each time the unlock window closes. Blocks until
// the watch closes: give it a thread of its own.
void watch_channel_for_terminals(platform::App app, agent_channel::UnlockReceiver unlock);

// Body of the thread "tavlin-terminal-clock": checks the sessions against the clock every second
// while the table lives.
void run_terminal_clock(std::weak_ptr<SessionTable> table);

// While set, the terminal status report to the server leaves out its `palavine_local` member.
extern std::atomic<bool> palavine_local_left_out;

// "palavine-local-shell.json" in the application data directory, or none when that directory is
// unknown.
std::optional<std::filesystem::path> local_shell_opt_in_path();

// The tray's Palavine-shell texts for `shells` open shells; none when there is none.
std::optional<app_base::LocalShellTray> local_shell_tray_for(std::size_t shells);

// Counts the local Palavine shells, puts the matching texts into the tray state, asks for a tray
// refresh and tells the page ("terminal-palavine-local").
void publish_local_shell_status(platform::App& app);

// Writes the Palavine local-shell opt-in at `path`. Switched off with no account it is removed (a
// missing file is already off); turning it on belongs to the terminal host's own settings.
CommandResult<void> write_local_shell_opt_in(const std::filesystem::path& path, bool on,
                                             const std::optional<std::string>& account);

}  // namespace tavlin::terminal
