// The AI run's two exchanges with Corvane on "/vault/desktop/terminal/execute": asking whether a
// run may go (admitted, an approval pending, or its secrets released sealed for this computer's
// one-time key), and reporting how a released run ended. Every member of the execute answer is
// checked here; nothing of an answer that fails a check is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "terminal/terminal_host.hpp"
#include "terminal/terminal_sessions.hpp"

namespace tavlin::terminal_safety {

namespace texts::exchange {
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view not_documented_shape = "Corvane's answer is not the documented shape";
}  // namespace texts::exchange

struct AiRunExecuteRequest {
    std::string command;
    std::string origin;  // "panel", "panel_web" or "mcp:<agent>"
    bool confirmed = false;
    std::optional<std::string> session_id;  // none for a local shell Corvane does not know
    std::vector<terminal::EnvBinding> env;
    std::optional<std::string> public_key;  // the one-time key's, for a run with variables
    std::optional<std::string> approval_id;
};

// Where Corvane says the run goes. A local target has empty texts, no fingerprint and port 0.
struct RunTarget {
    bool local = true;
    std::string ssh_host;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> host_fingerprint;
    friend bool operator==(const RunTarget&, const RunTarget&) = default;
};

struct ReleasedVar {
    std::string var;
    std::string item_id;
    std::string field;
    friend bool operator==(const ReleasedVar&, const ReleasedVar&) = default;
};

struct AiRunAdmitted {
    RunTarget target;
    bool tapped = false;
};
struct AiRunPending {
    std::string approval_id;
    std::string instruction;
};
struct AiRunReleased {
    std::string release_id;
    RunTarget target;
    std::string anchor_item_id;
    std::string command_sha256;
    std::vector<ReleasedVar> vars;
    Json sealed;
};
using AiRunAnswer = std::variant<AiRunAdmitted, AiRunPending, AiRunReleased>;

struct AiRunReport {
    std::string release_id;
    std::string item_id;
    bool ran = false;
    std::int32_t exit_code = 0;
    std::optional<std::string> reason;
};

// The execute body: "command", "origin", "confirmed", "session_id" (or "local": true), then
// "env", "public_key" and "approval_id" when there are any.
Json ai_run_execute_body(const AiRunExecuteRequest& request);
// The result body: "step", "release_id", "item_id", then "outcome" with "exit_code" (0..255) for a
// run that ran, or "outcome" "failed" with the reason ("refused" when there is none).
Json ai_run_report_body(const AiRunReport& report);

// The member when the value is an object and the member a string of 1 to 128 bytes.
std::optional<std::string> answer_text_field(const Json& value, std::string_view key);
Result<RunTarget> parse_run_target(const Json& value);
Result<std::vector<ReleasedVar>> read_released_vars(const Json& array);
// The execute answer, every check in order; "unexpected_answer" for a shape fault.
Result<AiRunAnswer> read_ai_run_answer(const Json& answer);

// Through the calls' execute slot, which signs with the current access session only.
Result<AiRunAnswer> ai_run_execute(terminal::TerminalCalls& calls, const AiRunExecuteRequest& request);
// Through the calls' report slot, which may use the access session it kept.
Result<void> ai_run_report(terminal::TerminalCalls& calls, const AiRunReport& report);

}  // namespace tavlin::terminal_safety
