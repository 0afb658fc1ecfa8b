/*
 * Builds the relay's calls as closures over one session table. Each closure holds its own
 * shared_ptr, so the table lives as long as any of them does. A failure in the safety layer ends
 * the call before its answer is converted.
 */
#include "app/relay_safety.hpp"

#include "terminal/terminal_sessions.hpp"
#include "terminal_safety/ai_run.hpp"
#include "terminal_safety/terminal_assist.hpp"

namespace tavlin::app {

terminal::RelaySafetyCalls relay_safety_calls(std::shared_ptr<terminal::SessionTable> table) {
    terminal::RelaySafetyCalls calls;
    calls.assist_window = [table](const std::string& id) -> Result<terminal::AssistWindow> {
        const auto window = TRY(terminal_safety::redacted_assist_window(*table, id));
        terminal::AssistWindow out;
        // at and get throw on a missing key or a wrong type instead of giving a failure, so these
        // names and types must match what redacted_assist_window writes.
        out.seq = window.at("seq").get<std::uint64_t>();
        out.text = window.at("text").get<std::string>();
        out.hidden = window.at("hidden").get<std::vector<std::string>>();
        return out;
    };
    calls.suggestion = [table](const std::string& id, const std::string& command) {
        return terminal_safety::run_suggestion(*table, id, command);
    };
    calls.ai_run = [table](const std::string& id, const std::string& command,
                           const std::optional<std::string>& approval_id, bool confirmed) -> Result<Json> {
        // The caller chooses approval_id and confirmed; the origin is fixed here, out of its
        // reach.
        const terminal::AiRunRequest request{
            .session_id = id,
            .command = command,
            .variables = {},
            .approval_id = approval_id,
            .origin = terminal::AiRunOrigin{.kind = terminal::AiRunOriginKind::panel_web, .agent = {}},
            .confirmed = confirmed};
        const auto outcome = TRY(terminal_safety::run_ai_command(*table, request));
        return Json(terminal::ai_run_answer(outcome));
    };
    return calls;
}

}  // namespace tavlin::app
