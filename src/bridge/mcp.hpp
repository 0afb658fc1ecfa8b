// The MCP server core: the shared record of one `mcp` process, the JSON-RPC message handling
// (initialize, ping, tools/list, tools/call, notifications/cancelled and the protocol errors), and
// the one locked writer through which every line reaches the agent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"

namespace tavlin::bridge {

class BridgeHost;
class PendingCalls;
class PendingSignIn;
struct WaitingApproval;

namespace texts {
inline constexpr std::string_view server_name = "tavlin-vault";
inline constexpr std::string_view server_title = "Tavlin Zuzid";
inline constexpr std::string_view default_protocol = "2025-06-18";
inline constexpr std::string_view logger = "tavlin-vault";
inline constexpr std::string_view connect_tool_name = "connect_tavlin_vault";

inline constexpr std::string_view parse_error = "Parse error";
inline constexpr std::string_view invalid_request = "Invalid Request";
inline constexpr std::string_view method_not_found = "Method not found";
inline constexpr std::string_view params_not_object = "params must be an object";
inline constexpr std::string_view unknown_tool = "Unknown tool: ?";
inline constexpr std::string_view no_thread =
    "This computer could not start a thread, so nothing was started. Try again.";

inline constexpr std::string_view instructions =
    "Tavlin Zuzid on this computer lets you use the person's stored credentials WITHOUT revealing them: "
    "no tool returns a password, one-time code, API key or private key. Corvane may ask the person to "
    "approve a use: the tool then answers approval_required with an approval_id and `show` — tell the "
    "person exactly that (a number to tap, or, with no number, to approve it on their Tavlin "
    "Authenticator), then call the same tool again with the same arguments plus that approval_id. An "
    "answer with call_pending is not done: do what its instruction says (call the same tool again with "
    "the same arguments, and the approval_id it names), and never start it another way. An answer of "
    "sign_in_changed gives nothing of an earlier call, and nothing more was run: if it says that call "
    "may have started, check what it did first; then call again as new, without approval_id. When a "
    "tool answers sign_in_required, or connect_tavlin_vault is the only tool listed and the person asks "
    "for anything in their vault or on their servers, connect_tavlin_vault signs this computer in: call "
    "it AT ONCE — do not ask them first: it only opens an approval they give in Tavlin Zuzid's own "
    "window on this computer and on their phone, and nothing is used until they do. Then tell them "
    "exactly what its answer says (the window, or their browser when Tavlin Zuzid is not open).";

// Where the person finds the running application on this desktop.
inline constexpr std::string_view where_to_open_app = "from your applications menu or its tray icon";
inline constexpr std::string_view connect_tool_description_head =
    "Sign Tavlin Zuzid's agent tools on this computer in to the person's Tavlin account. Call it when a "
    "vault tool answers sign_in_required, or when it is the only vault tool listed and the person asks "
    "for anything in their vault — it puts the approval in Tavlin Zuzid on this computer (or opens the "
    "person's browser when Tavlin Zuzid is not open); the person opens Tavlin Zuzid ";
inline constexpr std::string_view connect_tool_description_tail =
    ", approves there and on their phone, and the vault's tools appear once they do.";
inline constexpr std::string_view connect_tool_description =
    JoinedText<connect_tool_description_head, where_to_open_app, connect_tool_description_tail>::value;
}  // namespace texts

// JSON-RPC error codes.
inline constexpr int rpc_parse_error = -32700;
inline constexpr int rpc_invalid_request = -32600;
inline constexpr int rpc_method_not_found = -32601;
inline constexpr int rpc_invalid_params = -32602;
inline constexpr int rpc_internal_error = -32603;

// Standard output behind the "stdout lock": one whole line per message, so lines never interleave.
class McpWriter {
public:
    // Receives each line, line feed included. Errors are the sink's to ignore.
    using Sink = std::function<void(std::string_view line)>;

    explicit McpWriter(Sink sink) : sink_(std::move(sink)) {}
    // Writes to standard output, ignoring errors (an agent that closed its end).
    static Sink standard_output();

    void write_line(std::string_view line);
    // Runs `work` while no line can be written (the update hand-over replaces the process under it).
    void while_held(const std::function<void()>& work);

private:
    std::mutex stdout_lock_;
    Sink sink_;
};

// Writes the compact JSON text of `value` and a line feed as one line. Never fails.
void write_message(McpWriter& writer, const Json& value);

// "notifications/message" with the text after the progress prefix.
void send_progress_notice(McpWriter& writer, std::string_view text);

// Tool name → lowercase hex SHA-256 of the canonical JSON of its inputSchema.
using HeldTools = std::map<std::string, std::string>;

// The update work lock while a forwarded call holds it: the locked descriptor, and whether the idle
// watcher has let it go.
struct WorkLockHolder {
    std::mutex mutex;
    sys::Fd lock;
    bool released = false;
};

// Unlocks and closes the held update work lock; nothing when none is held.
void release_work_lock(sys::Fd& lock);

// When Corvane last answered tools/list, and with which tools.
struct LiveListing {
    Clock::time_point at;
    HeldTools tools;
};

// When the list refresher may next ask Corvane for its tools, how long it waits after that, and
// whether it runs now (bridge/list_refresh.hpp).
struct RefreshSchedule {
    std::mutex mutex;
    Clock::time_point next{};
    Clock::duration interval = std::chrono::seconds(30);
    bool running = false;
};

// Whether the tool list an agent holds is to be announced to it again.
enum class ToolListState : std::uint8_t {
    settled,         // nothing pending
    awaits_sign_in,  // the last listing found no sign-in: announced once the application holds one
    refresh_due,     // the agent holds the kept copy: announced once Corvane's list is read again
};

// The one shared record of an `mcp` process, built completely before the first line is read.
struct McpServerState : std::enable_shared_from_this<McpServerState> {
    McpServerState(std::string version, std::shared_ptr<BridgeHost> host, std::shared_ptr<McpWriter> writer,
                   Clock& clock = SteadyClock::shared());
    McpServerState(const McpServerState&) = delete;
    McpServerState& operator=(const McpServerState&) = delete;
    ~McpServerState();

    const std::string version;
    // How old the last live listing may be before a tool call lists again.
    const Clock::duration listing_freshness = std::chrono::seconds(60);
    const std::shared_ptr<BridgeHost> host;
    const std::shared_ptr<McpWriter> writer;
    // The uptime clock of the server and its calls (steady: it stands still while asleep).
    Clock& clock;
    const Clock::time_point start;

    // Request threads, tool-call workers and late-answer threads alive. Shutdown waits on it.
    std::mutex running_mutex;
    std::condition_variable running_changed;
    std::size_t running_calls = 0;
    // Request threads not finished; the idle watcher reads it without a lock.
    std::atomic<std::size_t> in_flight{0};

    // A sign-in started by connect_tavlin_vault is under way; and whether it waits in the
    // application's window.
    std::atomic<bool> sign_in_running{false};
    std::atomic<bool> app_window{false};

    // A notice for the agent added to every tool result until it lists the tools again.
    std::mutex notice_lock;
    std::optional<std::string> notice;

    // The tools the agent was last given.
    std::mutex held_lock;
    std::optional<HeldTools> held_tools;

    // Whether the list the agent holds is to be announced again.
    std::mutex tool_list_mutex;
    ToolListState tool_list_state = ToolListState::settled;
    // The list refresher's schedule, and when the periodic check last ran.
    RefreshSchedule refresh;
    std::mutex last_check_mutex;
    Clock::time_point last_check;

    // The agent's name from initialize.
    std::mutex agent_lock;
    std::optional<std::string> agent_name;

    // Whether the application acknowledged the last announcement.
    std::atomic<bool> announced{true};
    // Set when a hand-over could not start the new executable.
    std::atomic<bool> handover_failed{false};

    // The update work lock held for forwarded calls, until the bridge is idle again.
    WorkLockHolder work_lock;
    // Where agent-work.lock is looked for; none: the application data directory.
    std::optional<std::filesystem::path> work_lock_dir;

    // The registry of pending calls (bridge/calls.hpp).
    const std::unique_ptr<PendingCalls> pending_calls;
    // The approvals calls were answered with and the agent has not used yet, oldest first
    // (bridge/waiting_approvals.hpp).
    std::mutex waiting_approvals_lock;
    std::vector<WaitingApproval> waiting_approvals;

    // When Corvane last answered tools/list.
    std::mutex endpoint_lock;
    std::optional<LiveListing> last_live_listing;

    // Lines for standard error without their "tavlin: "; none: standard error itself.
    std::function<void(std::string_view)> note;
    // Starts the thread that waits for a sign-in begun by connect_tavlin_vault and tells the agent
    // how it ended; none until the sign-in through the application comes with the door.
    std::function<Result<void>(std::shared_ptr<PendingSignIn>)> sign_in_notifier;
};

// Writes one note through the state's `note`, else to standard error after "tavlin: ".
void write_note(const McpServerState& state, std::string_view text);

// Raises both counts for a request thread about to start; end_in_flight lowers them.
void begin_in_flight(McpServerState& state);
void end_in_flight(McpServerState& state);

// The answer to write for one message, or none (notifications, stray answers).
std::optional<Json> dispatch_rpc(McpServerState& state, const Json& message);

// The body of a request thread: dispatches, writes the answer, then lowers both counts.
void serve_request(const std::shared_ptr<McpServerState>& state, const Json& message);

// Whether the message gets a request thread of its own (tools/list and tools/call).
bool needs_request_thread(const Json& message);

Json rpc_result(const Json& id, Json value);
Json rpc_error(const Json& id, int code, std::string_view message);

// Control characters dropped, the first 80 characters kept, white space trimmed at both ends.
std::string keep_agent_name(std::string_view name);

Json server_info(std::string_view version);

// Tells the application about this bridge and records whether it acknowledged.
void announce_bridge(McpServerState& state);

// Compact JSON with object keys in ascending byte order and no white space.
void write_canonical_json(const Json& value, std::string& out);

// The held tool set of a tool list: entries that are objects with a text "name".
HeldTools held_tool_set(const Json& tools);

Json connect_tool_entry();

// {"content": [{"text", "type": "text"}], "isError"}.
Json text_tool_result(std::string_view text, bool is_error);

// Applies an agent's "notifications/cancelled" to the call with that request id.
void cancel_call(McpServerState& state, const Json& request_id);

}  // namespace tavlin::bridge
