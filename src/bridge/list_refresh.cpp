/*
 * Keeps the agent's tool list current by moving one state value between settled, awaiting a
 * sign-in and due for a refresh, and by announcing the change when it settles. A tools/list answer
 * sets the state through note_tools_listed; periodic_check later acts on it, settling it or
 * starting a detached refresh thread. The state and the schedule have separate mutexes, taken one
 * after the other and not nested, so settle_list_state compares the state again before it acts on
 * an earlier reading.
 */
#include "bridge/list_refresh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "bridge/host.hpp"
#include "bridge/tool_list.hpp"
#include "core/runtime.hpp"

namespace tavlin::bridge {
namespace {

ToolListState read_list_state(McpServerState& state) {
    std::lock_guard lock(state.tool_list_mutex);
    return state.tool_list_state;
}

// One listing at Corvane; the schedule moves on whatever it gave.
void refresh_tool_list(McpServerState& state) {
    BridgeHost& host = *state.host;
    const Result<Json> answer = host.call_server_method("tools/list", std::nullopt);
    if (answer) {
        if (auto tools = extract_tools(*answer)) {
            // An answer without a usable tool list skips this block, so the state stays
            // refresh_due and a later pass asks again.
            host.save_tool_list(*tools);
            (void)settle_list_state(state, ToolListState::refresh_due);
        }
    } else if (answer.error().code == texts::sign_in_required_code) {
        std::lock_guard lock(state.tool_list_mutex);
        // The call ran without a lock, so a sign-in or a new listing may have changed the state
        // meanwhile; only a list still due for refresh is moved.
        if (state.tool_list_state == ToolListState::refresh_due)
            state.tool_list_state = ToolListState::awaits_sign_in;
    }
    std::lock_guard lock(state.refresh.mutex);
    state.refresh.running = false;
    state.refresh.next = state.clock.now() + state.refresh.interval;
    // The pause is doubled after it was used for `next`, and it counts from the end of the call.
    // With the first pause at 30 seconds, those after each refresh are 30, 60, 120, 240, 480 and
    // then 600, where 960 is capped.
    state.refresh.interval = std::min<Clock::duration>(state.refresh.interval * 2, refresh_longest_pause);
}

}  // namespace

void send_list_changed(McpWriter& writer) {
    write_message(writer, {{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
}

bool settle_list_state(McpServerState& state, ToolListState expected) {
    std::lock_guard lock(state.tool_list_mutex);
    if (state.tool_list_state != expected) return false;
    state.tool_list_state = ToolListState::settled;
    // The writer's lock is taken inside tool_list_mutex here, so code that holds the writer must
    // not wait for tool_list_mutex.
    send_list_changed(*state.writer);
    return true;
}

void note_tools_listed(McpServerState& state, ToolListState list_state) {
    {
        std::lock_guard lock(state.tool_list_mutex);
        state.tool_list_state = list_state;
    }
    if (list_state != ToolListState::refresh_due) return;
    std::lock_guard lock(state.refresh.mutex);
    // A running refresh writes both fields when it ends, so a restart made now would be
    // overwritten.
    if (state.refresh.running) return;
    state.refresh.next = state.clock.now() + refresh_first_pause;
    state.refresh.interval = refresh_first_pause;
}

bool periodic_check_due(McpServerState& state) {
    std::lock_guard lock(state.last_check_mutex);
    return state.clock.now() - state.last_check >= periodic_check_period;
}

std::optional<Clock::duration> refresh_due_in(McpServerState& state) {
    if (read_list_state(state) != ToolListState::refresh_due) return std::nullopt;
    std::lock_guard lock(state.refresh.mutex);
    if (state.refresh.running) return std::nullopt;
    // A due time already passed gives zero, not a negative wait: 5 seconds late still means now.
    return std::max<Clock::duration>(state.refresh.next - state.clock.now(), Clock::duration::zero());
}

void periodic_check(const std::shared_ptr<McpServerState>& state_ptr) {
    McpServerState& state = *state_ptr;
    {
        std::lock_guard lock(state.last_check_mutex);
        state.last_check = state.clock.now();
    }
    switch (read_list_state(state)) {
        case ToolListState::awaits_sign_in:
            if (state.host->app_signed_in()) (void)settle_list_state(state, ToolListState::awaits_sign_in);
            return;
        case ToolListState::refresh_due: {
            std::lock_guard lock(state.refresh.mutex);
            if (state.refresh.running || state.clock.now() < state.refresh.next) return;
            // Set before the thread starts and under refresh.mutex, which the thread needs to
            // clear it, so two checks cannot start two refreshes.
            state.refresh.running = true;
            auto thread = start_thread("tavlin-refresh", 0, [state_ptr] { refresh_tool_list(*state_ptr); });
            if (!thread) {
                // The next check tries again.
                state.refresh.running = false;
                return;
            }
            // Marked in refresh.running; it holds the server state it writes to.
            thread->detach();
            return;
        }
        case ToolListState::settled:
            return;
    }
}

// Settling here also stops a refresh still under way from announcing again: its settle_list_state
// expects refresh_due and finds settled.
void note_signed_in(McpServerState& state) {
    std::lock_guard lock(state.tool_list_mutex);
    state.tool_list_state = ToolListState::settled;
    send_list_changed(*state.writer);
}

Result<void> start_sign_in_notifier(const std::shared_ptr<McpServerState>& state_ptr,
                                    std::function<Result<void>()> task) {
    auto thread = start_thread("tavlin-sign-in", 0, [state_ptr, task = std::move(task)] {
        McpServerState& state = *state_ptr;
        const Result<void> done = task();
        // Cleared before the outcome is reported, so an agent that reacts at once to the message
        // does not find the flag still set by this attempt.
        state.sign_in_running.store(false);
        if (!done) {
            write_note(state, fmt::format(fmt::runtime(texts::sign_in_not_completed), done.error().code));
            const std::string data = fmt::format(fmt::runtime(texts::sign_in_not_finished),
                                                 done.error().message, texts::connect_tool_name);
            write_message(
                *state.writer,
                {{"jsonrpc", "2.0"},
                 {"method", "notifications/message"},
                 {"params", {{"data", data}, {"level", "warning"}, {"logger", std::string(texts::logger)}}}});
            return;
        }
        note_signed_in(state);
    });
    if (!thread) return std::unexpected(thread.error());
    // Marked in refresh.running; it holds the server state it writes to.
    thread->detach();
    return {};
}

}  // namespace tavlin::bridge
