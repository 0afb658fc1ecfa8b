// When the bridge tells its agent to list the tools again (notifications/tools/list_changed): the
// tool-list state, the periodic check the input loop runs, the refresher that asks Corvane for its
// list with growing pauses while the agent holds the kept copy, and the notifier that reports the
// end of a sign-in the agent started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/mcp.hpp"
#include "core/failure.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view sign_in_not_completed = "the sign-in did not complete ({})";
inline constexpr std::string_view sign_in_not_finished =
    "The Tavlin sign-in did not finish: {}. Nothing was changed. To try again, call {}.";
}  // namespace texts

// The first pause of the refresher, how often the input loop checks, and the longest pause.
inline constexpr std::chrono::seconds refresh_first_pause{30};
inline constexpr std::chrono::seconds periodic_check_period{30};
inline constexpr std::chrono::seconds refresh_longest_pause{600};

// {"jsonrpc": "2.0", "method": "notifications/tools/list_changed"}.
void send_list_changed(McpWriter& writer);

// When the state is `expected`: settles it and announces the change, under the state's mutex so
// that one change is announced once. Answers whether it did.
bool settle_list_state(McpServerState& state, ToolListState expected);

// What the tools/list answer leaves: the state it chose, and for a kept copy (refresh due) with no
// refresh running, the schedule restarted: first refresh 30 seconds from now, pauses from 30 seconds.
void note_tools_listed(McpServerState& state, ToolListState list_state);

// The input loop's check, on every idle tick and after a line once 30 seconds have passed since
// the last: a sign-in the application now holds settles a list that awaits one; a due refresh
// starts the refresher thread.
void periodic_check(const std::shared_ptr<McpServerState>& state);

// Whether the periodic check is due after a line.
bool periodic_check_due(McpServerState& state);

// How long until a refresh falls due; none when none is pending or one runs. The input loop waits
// no longer than this for input, so a due refresh is not held back by a silent agent.
std::optional<Clock::duration> refresh_due_in(McpServerState& state);

// A sign-in the agent started succeeded: the state settles whatever it was, and the agent is told
// to list again (once, under the state's mutex).
void note_signed_in(McpServerState& state);

// Starts the thread that runs a sign-in task the agent began and reports its end: on success the
// state is settled and the agent told to list again; on failure a warning notification and a
// standard-error line. Clears the state's sign-in-running flag when the task ends (the caller clears
// it when this fails: no thread could be started).
Result<void> start_sign_in_notifier(const std::shared_ptr<McpServerState>& state,
                                    std::function<Result<void>()> task);

}  // namespace tavlin::bridge
