// The terminal host: the table of terminal sessions (SSH tabs and local shells), its two
// switches, the calls that keep Corvane informed of every session, how sessions end when the
// vault locks or the application quits, and the Palavine opt-in file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_channel/channel.hpp"
#include "app_base/window.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/sealing.hpp"
#include "platform/shell.hpp"
#include "ssh/pty.hpp"
#include "terminal/command_runner.hpp"

namespace tavlin::terminal {

struct Terminal;

namespace texts::host {
inline constexpr std::string_view not_enabled = "not_enabled";
inline constexpr std::string_view not_turned_on = "The terminal is not turned on for you.";
inline constexpr std::string_view vault_locked = "vault_locked";
inline constexpr std::string_view unlock_to_use = "Unlock your vault to use the terminal.";
inline constexpr std::string_view locked_while_opening =
    "Your vault locked while the terminal was opening, so it was not opened. Unlock and try again.";
inline constexpr std::string_view signed_out = "signed_out";
inline constexpr std::string_view signed_out_while_opening =
    "This computer was disconnected from Tavlin Zuzid while the terminal was opening, so it was not opened.";
inline constexpr std::string_view quit = "quit";
inline constexpr std::string_view quit_while_opening =
    "Tavlin Zuzid is quitting, so the terminal was not opened.";
inline constexpr std::string_view policy_while_opening =
    "Your organization turned the terminal off while it was opening, so it was not opened.";
inline constexpr std::string_view ended = "ended";
inline constexpr std::string_view stopped_while_opening =
    "The terminal was stopped while it was opening, so it was not opened. Try again.";
inline constexpr std::string_view too_many = "too_many";
inline constexpr std::string_view too_many_message =
    "At most {} terminals on this computer can be open at once. Close one, then open another.";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view session_ended = "That terminal session has ended.";
inline constexpr std::string_view write_failed = "write_failed";
inline constexpr std::string_view write_failed_message = "the terminal did not take it ({})";
inline constexpr std::string_view not_reading = "the program in it is not reading what was sent before";
inline constexpr std::string_view busy = "it did not answer within 2 seconds";
inline constexpr std::string_view resize_failed = "resize_failed";
inline constexpr std::string_view resize_failed_message = "the terminal was not resized ({})";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view not_documented_shape = "Corvane's answer is not the documented shape";
inline constexpr std::string_view desktop_unpaired = "desktop_unpaired";
inline constexpr std::string_view not_paired = "this computer is not paired to an account";
inline constexpr std::string_view opt_in_file = "palavine-local-shell.json";
inline constexpr std::string_view end_thread = "tavlin-terminal-end";
}  // namespace texts::host

// Local shells (window and Palavine shells together) open at once.
inline constexpr std::size_t local_shell_limit = 8;
// Bytes of output a session keeps.
inline constexpr std::size_t scrollback_limit = 65536;
// Bytes the read loop reads at once.
inline constexpr std::size_t output_read_size = 16384;
// Bytes of input a session holds for a program that does not read them yet; a write past it is
// refused whole.
inline constexpr std::size_t pending_input_limit = 1 << 20;
// How long a write or resize waits for a session's child lock, which an end holds while its
// program is given time to go.
inline constexpr std::chrono::milliseconds child_lock_wait{2000};

// ---- end causes ---------------------------------------------------------------------------------

// Why a session ended; the words are what the window, the relay viewers and Corvane see.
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

std::string_view end_cause_word(EndCause cause);
// The word of a code; "closed" for a code outside the table.
std::string_view end_cause_word_of_code(std::uint8_t code);
// The cause of a whole word, case-sensitive; none for an unknown word.
std::optional<EndCause> end_cause_from_word(std::string_view word);

// ---- sessions -----------------------------------------------------------------------------------

// A listener on a session's output.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // False when the listener is gone and takes nothing more.
    virtual bool out(std::uint64_t seq, std::string_view bytes) = 0;
    // The session ended; the sink is never called again.
    virtual void ended(EndCause cause) = 0;
};

// The page's event channel: {"t":"out","seq":…,"data":base64} and {"t":"ended","reason":…}.
class WebviewSink final : public OutputSink {
public:
    explicit WebviewSink(platform::EventChannel channel) : channel_(std::move(channel)) {}
    bool out(std::uint64_t seq, std::string_view bytes) override;
    void ended(EndCause cause) override;

private:
    platform::EventChannel channel_;
};

// The last 64 KiB of a session's output, in a buffer that never grows past it.
class Scrollback {
public:
    void append(std::string_view bytes);
    // Oldest to newest.
    std::string contents() const;
    std::size_t size() const { return size_; }

private:
    std::string ring_ = std::string(scrollback_limit, '\0');
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

using ShellEnvironment = std::vector<std::pair<std::string, std::string>>;

// Input a session's program has not taken yet, kept in wiping memory (it may be a typed
// password) and written on as the pseudo-terminal makes room.
class PendingInput {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push(std::string_view bytes);
    // Writes from the front until the non-blocking descriptor takes no more; what it took is
    // wiped at once. An error other than a full descriptor is answered, and nothing is dropped.
    sys::IoResult<void> write_to(int fd);
    void clear();

private:
    std::deque<SecretBytes> chunks_;
    std::size_t front_taken_ = 0;
    std::size_t size_ = 0;
};

// An eventfd that the read loop of a session watches, rung when input is queued.
sys::Fd new_wake_fd();

// One open terminal. Each member group is under its own lock; see the table's lock order.
struct TerminalSession {
    std::string item_id;
    std::string login;
    std::string agent_socket;
    std::string host;
    std::uint16_t port = 0;
    ShellEnvironment environment;
    bool local = false;
    bool palavine = false;

    // Writes never block under it (the master is made non-blocking before the first write);
    // only an end holds it for long, while its program is given time to go.
    std::timed_mutex child_mutex;
    std::optional<ssh::PtyChild> child;
    bool master_nonblocking = false;  // under the child lock
    PendingInput input;               // under the child lock
    sys::Fd input_wake = new_wake_fd();

    std::mutex sink_mutex;
    std::shared_ptr<OutputSink> sink;

    std::mutex unattended_mutex;
    std::optional<Clock::time_point> unattended_since;

    std::atomic<std::uint64_t> output_seq{0};

    std::mutex scrollback_mutex;
    Scrollback scrollback;

    std::mutex exited_mutex;
    std::optional<Clock::time_point> exited_since;

    std::mutex released_mutex;
    std::vector<SecretBytes> released;

    std::mutex cancel_mutex;
    std::vector<StopFlag> cancel_flags;

    // A shell of the window on this computer: never reported to Corvane.
    bool window_local() const { return local && !palavine; }
};

// ---- the calls to Corvane -------------------------------------------------------------------------

struct OpenedTerminal {
    std::string session_id;
    std::string host;
    std::uint16_t port = 0;
    bool asks_every_use = false;
    friend bool operator==(const OpenedTerminal&, const OpenedTerminal&) = default;
};

using HeartbeatEnds = std::vector<std::pair<std::string, EndCause>>;

// Every exchange of the terminal host with Corvane's "/vault/desktop/terminal/" paths. The AI
// run's bodies are built and read by the AI runs; these only carry them.
class TerminalCalls {
public:
    virtual ~TerminalCalls() = default;
    Result<OpenedTerminal> open(const std::string& item_id) {
        return open_with(item_id, std::nullopt, std::nullopt);
    }
    virtual Result<OpenedTerminal> open_with(const std::string& item_id,
                                             const std::optional<std::string>& cert_serial,
                                             const std::optional<std::string>& ticket) = 0;
    virtual Result<HeartbeatEnds> heartbeat(const std::vector<std::string>& sessions) = 0;
    virtual Result<void> end(const std::string& session_id, EndCause cause) = 0;
    virtual Result<void> suggestion(const std::string& session_id, const std::string& program,
                                    const std::string& digest, std::uint64_t length) = 0;
    virtual std::optional<std::string> device_header() = 0;
    virtual bool session_check() = 0;
    // Whether local shells are allowed; "not_enabled" when the terminal is off.
    virtual Result<bool> status() = 0;
    virtual Result<std::string> open_local(const std::string& ticket) = 0;
    // An AI run's execute request, signed with the current access session only; its answer.
    virtual Result<Json> execute(const Json& body);
    // An AI run's result, which may be signed with the access session last seen; any answer is done.
    virtual Result<void> report(const Json& body);
};

// Posts one signed body to a path with a client.
using TerminalPost =
    std::function<Result<Json>(const credentials::DesktopClient& client, std::string_view path, Json body)>;
using ClientOpener = std::function<Result<credentials::DesktopClient>(std::string session)>;

struct TerminalHost;

// The calls through the desktop client of the terminal access session. It holds the managed
// states it reads, not the application (which owns the table that owns these calls).
class DesktopTerminalCalls final : public TerminalCalls {
public:
    DesktopTerminalCalls(std::shared_ptr<Terminal> terminal, std::weak_ptr<TerminalHost> host,
                         ClientOpener opener = {}, TerminalPost post = {},
                         std::function<bool()> opted_in = {});

    Result<OpenedTerminal> open_with(const std::string& item_id,
                                     const std::optional<std::string>& cert_serial,
                                     const std::optional<std::string>& ticket) override;
    Result<HeartbeatEnds> heartbeat(const std::vector<std::string>& sessions) override;
    Result<void> end(const std::string& session_id, EndCause cause) override;
    Result<void> suggestion(const std::string& session_id, const std::string& program,
                            const std::string& digest, std::uint64_t length) override;
    std::optional<std::string> device_header() override;
    bool session_check() override;
    Result<bool> status() override;
    Result<std::string> open_local(const std::string& ticket) override;
    Result<Json> execute(const Json& body) override;
    Result<void> report(const Json& body) override;

    // The client of the current access session (kept for later), or with `may_use_kept` of the
    // last one seen.
    Result<credentials::DesktopClient> client(bool may_use_kept);
    const TerminalPost& post() const { return post_; }

private:
    std::shared_ptr<Terminal> terminal_;
    std::weak_ptr<TerminalHost> host_;
    ClientOpener opener_;
    TerminalPost post_;
    std::function<bool()> opted_in_;
    std::mutex kept_mutex_;
    std::optional<std::string> kept_;
};

// An open answer of the documented shape, else "unexpected_answer".
Result<OpenedTerminal> read_opened_terminal(const Json& answer);
// The (id, cause) pairs of a heartbeat answer's "end"; anything else ends nothing.
HeartbeatEnds read_heartbeat_ends(const Json& answer);

// The status request with its fallback for servers that refuse the "palavine_local" member; the
// leave-out flag below remembers across calls that it had to go.
Result<Json> status_request(const std::function<Result<Json>(const Json& body)>& post, const Json& body);

// While set, the terminal status report to the server leaves out its `palavine_local` member.
extern std::atomic<bool> palavine_local_left_out;

// ---- the table ----------------------------------------------------------------------------------

struct RelayQueue {};
struct SessionTable;

// Starts local shells for the table it belongs to.
struct LocalShellStarter {
    std::weak_ptr<SessionTable> table;
};

using PalavineListener = std::function<void(const std::vector<std::string>& session_ids)>;

// The terminal host's shared record of sessions.
//
// Lock order: the sessions lock may be held while taking the recorded cause's lock or a
// session's unattended-since lock, and nothing else; every other lock is taken alone. Only a
// child's operations (under its child lock) and a sink's `ended` (under its sink lock) run under
// a lock; a sink's `out`, Corvane and the Palavine listener are called with none held.
struct SessionTable {
    SessionTable(std::optional<std::filesystem::path> ssh_client_path, std::shared_ptr<TerminalCalls> calls,
                 std::shared_ptr<ssh::PtySpawner> spawner = std::make_shared<ssh::PtySpawner>(),
                 std::shared_ptr<CommandRunner> runner = std::make_shared<CommandRunner>(),
                 Clock& clock = SteadyClock::shared())
        : ssh_client(std::move(ssh_client_path)),
          calls(std::move(calls)),
          spawner(std::move(spawner)),
          runner(std::move(runner)),
          clock(clock) {}

    // The OpenSSH client, when this computer has one.
    const std::optional<std::filesystem::path> ssh_client;
    const std::shared_ptr<TerminalCalls> calls;
    const std::shared_ptr<ssh::PtySpawner> spawner;
    const std::shared_ptr<CommandRunner> runner;
    Clock& clock;

    std::mutex sessions_mutex;
    std::map<std::string, std::shared_ptr<TerminalSession>> sessions;

    std::mutex heartbeat_mutex;
    std::optional<Clock::time_point> last_heartbeat;
    std::mutex status_mutex;
    std::optional<Clock::time_point> last_status_check;

    std::atomic<std::uint64_t> open_generation{0};
    std::mutex cause_mutex;
    EndCause recorded_cause = EndCause::lock;

    // How long the processes of the sessions being ended are given to end after the hang-up.
    std::chrono::milliseconds hang_up_grace = configured_hang_up_grace();
    // How many ends are stopping processes right now, so that the exit can wait for them.
    std::mutex endings_mutex;
    std::condition_variable endings_done;
    std::size_t endings = 0;

    std::mutex ai_limit_mutex;
    std::chrono::nanoseconds ai_run_limit = std::chrono::seconds(45);

    // An AI run's one-time key while its approval is pending, by approval id: with the run it was
    // asked for and when it was kept. In memory only; each is taken out to be used.
    struct KeptAiRunApproval {
        credentials::OneTimeKey key;
        std::string run_key;
        Clock::time_point kept_at;
    };
    std::mutex kept_ai_runs_mutex;
    std::map<std::string, KeptAiRunApproval> kept_ai_runs;

    std::mutex palavine_mutex;
    std::shared_ptr<const PalavineListener> palavine_listener;
    std::atomic<std::uint64_t> palavine_generation{0};

    std::mutex mutex;  // guards what follows
    std::optional<LocalShellStarter> local_shell;
    std::shared_ptr<RelayQueue> queue;
};

// Installs the local-shell starter of `table` with the queue it shares with the relay.
void install_local_shell_starter(const std::shared_ptr<SessionTable>& table,
                                 std::shared_ptr<RelayQueue> queue);

std::shared_ptr<TerminalSession> find_terminal_session(SessionTable& table, const std::string& id);
std::size_t count_local_shells(SessionTable& table);

// Enters the session under `id` unless an end of everything happened since `generation` was read,
// the local-shell limit is reached, or the id is already taken; a refused session's process is
// killed (and Corvane told, but for a window local shell, and not for a taken id, which is the
// live session's).
Result<void> register_session(SessionTable& table, const std::string& id,
                              const std::shared_ptr<TerminalSession>& session, std::uint64_t generation);
// The last step of an open: the id while the access session is still `session`, else the new
// session ends with "lock" and the open fails.
Result<std::string> confirm_still_unlocked(Terminal& terminal, SessionTable& table, std::string_view session,
                                           std::string id);
// The read loop: every chunk to push_output until the end of the stream or an error, then the
// session ends with "exit" (only while the map still holds this very session under `id`).
void pump_output(SessionTable& table, const std::string& id, const std::shared_ptr<TerminalSession>& session,
                 FdReader reader);

void push_output(TerminalSession& session, std::string_view bytes, Clock& clock = SteadyClock::shared());

Result<void> attach_sink(SessionTable& table, const std::string& id, std::shared_ptr<OutputSink> sink);
void detach_sink(SessionTable& table, const std::string& id, Clock::time_point now);
// Hands the bytes to the session's program without waiting for it to read them: what the
// pseudo-terminal does not take now is queued (up to pending_input_limit) and written by the read
// loop as room comes.
Result<void> write_to_session(SessionTable& table, const std::string& id, std::string_view bytes);
// The same for a session already found; "not_found" is the caller's.
Result<void> send_to_session(TerminalSession& session, std::string_view bytes);
Result<void> resize_session(SessionTable& table, const std::string& id, std::uint16_t columns,
                            std::uint16_t rows);
// Clamps of a terminal's size: columns 10..1000, rows 2..500.
std::pair<std::uint16_t, std::uint16_t> clamp_size(std::uint16_t columns, std::uint16_t rows);

void end_session(SessionTable& table, const std::string& id, EndCause cause);
// Ends the sessions of these ids together: every process is hung up before the one grace that
// they all share is waited out, so ending many takes no longer than ending one.
void end_sessions(SessionTable& table, const std::vector<std::string>& ids, EndCause cause);
void end_all(SessionTable& table, EndCause cause);
// end_all, but only its first steps here: the cause is recorded, the generation moved and every
// session taken out of the table before this returns; their processes are stopped and the sinks
// and Corvane told on a thread of its own (here, should no thread start), which
// await_endings waits for.
void end_all_soon(const std::shared_ptr<SessionTable>& table, EndCause cause);
// Until no end of the table is still stopping processes.
void await_endings(SessionTable& table);
// Ends every local-shell session of the table.
void end_local_sessions(SessionTable& table, EndCause cause);
std::vector<std::string> palavine_session_list(SessionTable& table);
void notify_palavine_listener(SessionTable& table);

// ---- the managed state --------------------------------------------------------------------------

// Managed state of the terminal host: no session table until setup installs one, both switches
// off, the last known "enabled" unknown.
struct TerminalHost {
    std::mutex table_mutex;
    std::shared_ptr<SessionTable> table;

    std::mutex enabled_mutex;
    std::optional<bool> last_enabled;

    std::mutex local_mutex;
    bool local_shell_allowed = false;

    std::mutex palavine_mutex;
    bool palavine_shell_offered = false;

    // Raised whenever the switches are cleared, so work started under older switches can tell.
    std::atomic<std::uint64_t> switch_generation{0};

    bool local_allowed();
    bool palavine_offered();
    std::optional<bool> enabled();
    void set_enabled(bool on);
    // Writes the switch only while the generation is still `generation`.
    void set_local_allowed(std::uint64_t generation, bool allowed);
    void set_palavine_offered(std::uint64_t generation, bool offered);
    void clear_switches();
};

void install_session_table(const platform::App& app, std::shared_ptr<SessionTable> table);
// The table, or none when the terminal host has none (or is not managed).
std::shared_ptr<SessionTable> session_table(const platform::App& app);

// Raises the generation and turns both switches off; nothing when the host is not managed.
void clear_terminal_switches(const platform::App& app);

// Ends every session of the host with `cause` and waits for every end still under way (a lock's
// among them); nothing when there is no session table.
void end_all_terminals(const platform::App& app, EndCause cause);
// end_all_soon on the host's table; nothing when there is none.
void end_all_terminals_soon(const platform::App& app, EndCause cause);
// Until no end of the host's sessions is still stopping processes.
void await_terminal_endings(const platform::App& app);

// "vault-lock" listener: clears the switches, then ends every session, as quit for the reason
// "quit" and as lock for any other. The sessions leave the table at once; their processes are
// stopped off the calling thread (the event loop's, for the tray), see end_all_soon.
void terminals_on_lock(platform::App& app, const std::string& payload_json);

// Clears the switches and ends every session each time the unlock window closes. Blocks until
// the watch closes: give it a thread of its own.
void watch_channel_for_terminals(platform::App app, agent_channel::UnlockReceiver unlock);

// ---- the Palavine opt-in file -------------------------------------------------------------------

// "palavine-local-shell.json" in the application data directory, or none when that directory is
// unknown.
std::optional<std::filesystem::path> local_shell_opt_in_path();

// This computer's pairing as the opt-in file binds it.
struct OptInIdentity {
    std::string device_id;
    std::optional<std::string> device_person;
};

// On writes the file (0600, atomically) for `identity`; off removes it (a missing file is off).
CommandResult<void> write_local_shell_opt_in(const std::filesystem::path& path, bool on,
                                             const std::optional<OptInIdentity>& identity);
// True only when the file at `path` names `identity` and is on; every fault reads as off.
bool read_local_shell_opt_in(const std::filesystem::path& path, const std::optional<OptInIdentity>& identity);
// This computer's pairing from state.json; none when no device is paired.
std::optional<OptInIdentity> stored_opt_in_identity();
// The opt-in of this computer, over state.json's pairing.
bool palavine_opt_in_on();
Json palavine_status_body(bool on);

// The tray's Palavine-shell texts for `shells` open shells; none when there is none.
std::optional<app_base::LocalShellTray> local_shell_tray_for(std::size_t shells);

// Counts the local Palavine shells, puts the matching texts into the tray state, asks for a tray
// refresh and tells the page ("terminal-palavine-local" with {"sessions": [...]}).
void publish_local_shell_status(platform::App& app);

// ---- Palavine shells ----------------------------------------------------------------------------

namespace texts::palavine {
inline constexpr std::string_view not_opted_in = "not_opted_in";
inline constexpr std::string_view turn_on =
    "This computer does not let Palavine open a shell on it. Turn on \"Let my Palavine open a shell on this "
    "computer\" in Tavlin Zuzid's Settings there.";
inline constexpr std::string_view stopped_before =
    "This computer stopped letting Palavine open a shell on it, so it was not opened.";
inline constexpr std::string_view stopped_while =
    "This computer stopped letting Palavine open a shell on it while it was opening, so it was not opened.";
inline constexpr std::string_view locked_here = "Unlock Tavlin Zuzid on this computer first.";
inline constexpr std::string_view not_found_here = "No such session for this browser.";
inline constexpr std::string_view not_offered =
    "Opening a shell on this computer from Palavine is not turned on for you.";
inline constexpr std::string_view not_saved = "not_saved";
inline constexpr std::string_view no_folder = "This computer has no folder for Tavlin Zuzid's settings.";
inline constexpr std::string_view not_saved_because = "The setting could not be saved ({}).";
inline constexpr std::string_view not_saved_try_again = "The setting could not be saved. Try again.";
inline constexpr std::string_view end_failed = "end_failed";
inline constexpr std::string_view end_failed_message = "The shell could not be ended. Try again.";
inline constexpr std::string_view notice_title = "Tavlin Zuzid";
inline constexpr std::string_view notice_body =
    "Tavlin Palavine opened a shell on this computer. End it from the Tavlin Zuzid menu.";
inline constexpr std::string_view notice_reason = "palavine-local:";
inline constexpr std::string_view event = "terminal-palavine-local";
inline constexpr std::string_view reader_thread = "tavlin-terminal-relayed-local";
inline constexpr std::string_view status_path = "/vault/desktop/terminal/status";
}  // namespace texts::palavine

struct ShellLaunch;

// Corvane's id of a Palavine shell: "tl_", 4 to 64 ASCII letters, digits, "-" and "_".
bool valid_palavine_session_id(std::string_view id);

// A viewer's request for a shell on this computer.
struct PalavineOpenRequest {
    std::string ticket;
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
};

// What opening a Palavine shell reads: the table, the access session, the opt-in and the shell.
struct PalavineShellContext {
    std::shared_ptr<SessionTable> table;
    std::shared_ptr<Terminal> terminal;
    std::function<bool()> opted_in;
    std::function<std::optional<ShellLaunch>()> launch;
};
PalavineShellContext palavine_shell_context(const platform::App& app);

// Opens a login shell for a relay viewer; the new session's id.
Result<std::string> open_palavine_shell(const PalavineShellContext& context,
                                        const PalavineOpenRequest& request, std::shared_ptr<OutputSink> sink);
// Enters a Palavine shell unless the opt-in went off since `palavine_generation` was read; an
// opt-out that lands during the insert ends the new shell.
Result<void> insert_palavine_session(SessionTable& table, const std::string& id,
                                     const std::shared_ptr<TerminalSession>& session,
                                     std::uint64_t open_generation, std::uint64_t palavine_generation);
// Keeps relay viewers away from the shells opened in this computer's window.
Result<void> relay_session_guard(SessionTable& table, const std::string& id);

// Ends every Palavine shell with `cause`; window shells stay.
void end_palavine_shells(SessionTable& table, EndCause cause);

// The listener of the Palavine shells: announces each new one once (the window brought forward
// without being activated, at most once in the quiet period; a desktop notification always),
// then refreshes the tray and tells the page.
PalavineListener palavine_listener(platform::App app, std::weak_ptr<SessionTable> table,
                                   app_base::AttentionThrottle& throttle = app_base::attention_throttle());
void install_palavine_listener(SessionTable& table, PalavineListener listener);

// The offer that a status answer makes, when the terminal is enabled.
bool palavine_offer_in(const Json& answer, bool enabled);

// {"offered", "on", "sessions"}.
Json palavine_status(const platform::App& app);
// Reports the opt-in to Corvane through `post` (the status request) and sets the offer switch
// from the answer.
void sync_palavine_opt_in(TerminalHost& host, const std::function<Result<Json>(const Json& body)>& post,
                          bool opted_in);
void sync_palavine_opt_in(const platform::App& app, const std::string& session);
// True only when Corvane's status answer says "relay": true.
bool relay_allowed(const std::function<Result<Json>(const Json& body)>& post, bool opted_in);
bool relay_allowed(const platform::App& app, const std::string& session);

}  // namespace tavlin::terminal
