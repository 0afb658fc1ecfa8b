// What the relay borrows from the terminal's safety layer: the assistant's redacted window, a
// suggested line typed into a tab and a command run for an AI. The application hands these in, so
// the relay itself knows nothing of the redactor, the classifier or the run's exchange with Corvane.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::terminal {

struct AssistWindow {
    std::uint64_t seq = 0;
    std::string text;
    std::vector<std::string> hidden;
};

// An empty slot is refused as not available; a slot that throws is refused as failed.
struct RelaySafetyCalls {
    std::function<Result<AssistWindow>(const std::string& id)> assist_window;
    std::function<Result<void>(const std::string& id, const std::string& command)> suggestion;
    // The run's answer as its JSON object. A viewer's run names no variables.
    std::function<Result<Json>(const std::string& id, const std::string& command,
                               const std::optional<std::string>& approval_id, bool confirmed)>
        ai_run;
};

namespace texts::relay_safety {
inline constexpr std::string_view assist_window_feature = "The assistant's window";
inline constexpr std::string_view suggestion_feature = "Running a suggestion";
inline constexpr std::string_view ai_run_feature = "Running a command for an AI";
inline constexpr std::string_view call_failed = "relay_call_failed";
inline constexpr std::string_view call_failed_message = "That did not work on this computer. Try again.";
}  // namespace texts::relay_safety

// The three calls guarded: an empty slot gives not_available, an exception a failure.
Result<AssistWindow> relay_assist_window(const RelaySafetyCalls& calls, const std::string& id);
Result<void> relay_suggestion(const RelaySafetyCalls& calls, const std::string& id,
                              const std::string& command);
Result<Json> relay_ai_run(const RelaySafetyCalls& calls, const std::string& id, const std::string& command,
                          const std::optional<std::string>& approval_id, bool confirmed);

}  // namespace tavlin::terminal
