#include "terminal/relay_safety_calls.hpp"

#include "app_base/not_available.hpp"

namespace tavlin::terminal {

namespace {
namespace t = texts::relay_safety;

// A call that throws must not take the relay's thread (or an AI run's) down with it: the viewer
// gets a refusal instead.
template <class T, class Slot, class... Args>
Result<T> guarded(const Slot& slot, std::string_view feature, const Args&... args) {
    if (!slot) return std::unexpected(app_base::not_available(feature));
    try {
        return slot(args...);
    } catch (...) {
        return std::unexpected(failure(t::call_failed, t::call_failed_message));
    }
}

}  // namespace

Result<AssistWindow> relay_assist_window(const RelaySafetyCalls& calls, const std::string& id) {
    return guarded<AssistWindow>(calls.assist_window, t::assist_window_feature, id);
}

Result<void> relay_suggestion(const RelaySafetyCalls& calls, const std::string& id,
                              const std::string& command) {
    return guarded<void>(calls.suggestion, t::suggestion_feature, id, command);
}

Result<Json> relay_ai_run(const RelaySafetyCalls& calls, const std::string& id, const std::string& command,
                          const std::optional<std::string>& approval_id, bool confirmed) {
    return guarded<Json>(calls.ai_run, t::ai_run_feature, id, command, approval_id, confirmed);
}

}  // namespace tavlin::terminal
