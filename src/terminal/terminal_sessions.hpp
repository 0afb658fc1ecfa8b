// The page's commands over terminal tabs: opening SSH tabs and local shells, attaching the page
// to a session's output, typing, resizing and ending, and the shell a Palavine session may open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::terminal {

namespace texts::window {
inline constexpr std::string_view not_asked = "The terminal could not be asked.";
inline constexpr std::string_view ssh_failed = "ssh_failed";
inline constexpr std::string_view ssh_failed_message = "The terminal could not be opened. Try again.";
inline constexpr std::string_view end_failed = "end_failed";
inline constexpr std::string_view end_failed_message = "The session could not be ended. Try again.";
}  // namespace texts::window

// ---- AI and suggestion runs from the window ------------------------------------------------------

namespace texts::ai {
inline constexpr std::string_view env_invalid = "env_invalid";
inline constexpr std::string_view env_invalid_message =
    "env is a list of {var, item}: a variable and the vault item whose value it holds.";
inline constexpr std::string_view body_invalid = "body_invalid";
inline constexpr std::string_view tap_invalid = "tap is every_time or off.";
inline constexpr std::string_view ai_runs_path = "/vault/desktop/terminal/ai-runs";
inline constexpr std::string_view run_failed = "run_failed";
inline constexpr std::string_view run_not_finished = "The command could not be run. Try again.";
}  // namespace texts::ai

// One variable of an AI run: the name the command sees and the vault item whose value it holds.
struct EnvBinding {
    std::string var;
    std::string item;
    friend bool operator==(const EnvBinding&, const EnvBinding&) = default;
};

enum class AiRunOriginKind : std::uint8_t { panel = 0, panel_web = 1, mcp = 2 };
struct AiRunOrigin {
    AiRunOriginKind kind = AiRunOriginKind::panel;
    std::string agent;  // the agent's name, for an MCP origin
    // "panel", "panel_web" or "mcp:<agent>".
    std::string label() const;
};

struct AiRunRequest {
    std::string session_id;
    std::string command;
    std::vector<EnvBinding> variables;
    std::optional<std::string> approval_id;
    AiRunOrigin origin;
    bool confirmed = false;
};

struct AiRunFinished {
    std::string stdout_text;
    std::string stderr_text;
    std::optional<std::int32_t> exit;
    bool timed_out = false;
};
struct AiRunApproval {
    std::string approval_id;
    std::string instruction;
};
using AiRunOutcome = std::variant<AiRunFinished, AiRunApproval>;

OrderedJson ai_run_answer(const AiRunOutcome& outcome);
// One line of at most 1000 printable ASCII characters, not only spaces, no four spaces in a row.
bool plain_command_text(std::string_view text);
// The page's `env`: absent or null is none; else a list of objects with string `var` and `item`.
Result<std::vector<EnvBinding>> read_env_bindings(const std::optional<Json>& env);
// The tap setting's body, {"tap"} and "approval_id" when given; "body_invalid" for another tap.
Result<Json> ai_runs_tap_body(std::string_view tap, const std::optional<std::string>& approval_id);

// The assistant's view of a tab: terminal control sequences taken out of the output bytes...
std::string strip_terminal_controls(std::string_view bytes);
// ...the line edits of backspace, carriage return and line feed replayed over the text...
std::string replay_line_edits(std::string_view text);
// ...and at most the last 200 lines and 16384 bytes kept (a longer single line keeps its last
// 16384 bytes from a character boundary).
std::string cut_assist_text(std::string_view text);

// What the redactor gives back: the masked text and the kinds it hid. The redactor is the
// terminal safety rules' and is handed in by the caller.
struct MaskedText {
    std::string text;
    std::vector<std::string> hidden;
};
using AssistRedactor =
    std::function<MaskedText(std::string_view text, std::span<const std::string_view> released)>;

// The assistant's window of a session, {"seq", "text", "hidden"}: its scrollback stripped, its line
// edits replayed, masked with the values released to it, then cut. "not_found" for an unknown id.
Result<OrderedJson> session_assist_window(SessionTable& table, const std::string& id,
                                          const AssistRedactor& redact);

// What the window's status command reads and asks.
struct WindowStatusInputs {
    std::optional<std::string> session;  // the current access session
    bool has_table = false;
    bool opted_in = false;
    // Opens the client and posts a body to the status path; none when no client could be opened.
    std::function<std::optional<Result<Json>>(const Json& body)> post;
};
OrderedJson window_terminal_status(TerminalHost& host, const WindowStatusInputs& inputs);

// The ssh tab's open, reached from terminal_open.
Result<std::string> open_ssh_tab(platform::App& app, const std::shared_ptr<SessionTable>& table,
                                 const std::string& session, const std::string& item_id,
                                 const std::string& login, std::uint16_t cols, std::uint16_t rows,
                                 std::shared_ptr<OutputSink> sink);

CommandResult<OrderedJson> terminal_open(platform::App& app, std::string session, std::string item_id,
                                         std::string login, std::uint16_t cols, std::uint16_t rows,
                                         platform::EventChannel on_event);
CommandResult<OrderedJson> terminal_open_local(platform::App& app, std::string session, std::uint16_t cols,
                                               std::uint16_t rows, platform::EventChannel on_event);
CommandResult<OrderedJson> terminal_attach(platform::App& app, std::string session_id,
                                           platform::EventChannel on_event);
CommandResult<OrderedJson> terminal_detach(platform::App& app, std::string session_id);
CommandResult<OrderedJson> terminal_write(platform::App& app, std::string session_id, std::string data);
CommandResult<OrderedJson> terminal_resize(platform::App& app, std::string session_id, std::uint16_t cols,
                                           std::uint16_t rows);
CommandResult<OrderedJson> terminal_end(platform::App& app, std::string session_id);
CommandResult<OrderedJson> terminal_list(platform::App& app);
CommandResult<OrderedJson> terminal_status(platform::App& app);
CommandResult<OrderedJson> terminal_palavine_local(platform::App& app);
CommandResult<OrderedJson> terminal_palavine_local_end(platform::App& app);
CommandResult<OrderedJson> terminal_palavine_local_set(platform::App& app, std::string session, bool on);

}  // namespace tavlin::terminal
