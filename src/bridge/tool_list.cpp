/*
 * Builds the tool list for an agent's request and records what was handed out. answer_tools_list
 * runs list_tools on a detached worker thread and waits for it until a deadline; if nothing
 * arrives, it builds the list itself through fallback_tool_list. The state that comes with the
 * list tells record_held_tools whether it counts as a live listing. The worker is given the shared
 * slot, the host and the note function but not the McpServerState, since it may still run after
 * the request has been answered.
 */
#include "bridge/tool_list.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "bridge/bridge_tools.hpp"
#include "bridge/list_refresh.hpp"
#include "bridge/tool_cache.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "credentials/call_control.hpp"

namespace tavlin::bridge {
namespace {

void note_to_stderr(std::string_view text) {
    std::string line = "tavlin: ";
    line.append(text).push_back('\n');
    (void)sys::write_all(STDERR_FILENO, line);
}

// The worker's answer, shared by the request thread and the worker thread.
struct WorkerSlot {
    std::mutex mutex;
    std::condition_variable cv;
    // Empty until the worker has finished; written and read under mutex, and its presence is what
    // the waiting request tests.
    std::optional<ToolList> list;
};

}  // namespace

std::optional<std::vector<Json>> extract_tools(const Json& answer) {
    const Json* tools = member(answer, "tools");
    if (!tools || !tools->is_array()) return std::nullopt;
    return std::vector<Json>(tools->begin(), tools->end());
}

std::vector<Json> merge_tool_lists(BridgeHost& host, const std::vector<Json>& server) {
    const std::vector<Json> desktop = bridge_desktop_tools(host);
    std::set<std::string, std::less<>> desktop_names;
    for (const Json& entry : desktop)
        if (const std::string* name = text_member(entry, "name")) desktop_names.insert(*name);

    std::vector<Json> list = {connect_tool_entry()};
    for (const Json& entry : server) {
        const std::string* name = text_member(entry, "name");
        // On a shared name the entry built here wins: if the server lists a tool that is also a
        // desktop tool, the agent sees the desktop entry alone.
        if (!name || *name == texts::connect_tool_name || desktop_names.contains(*name)) continue;
        list.push_back(entry);
    }
    list.insert(list.end(), desktop.begin(), desktop.end());
    return list;
}

ToolList list_tools(BridgeHost& host, const std::function<void(std::string_view)>& note) {
    if (!host.agent_tools_are_on()) return {{connect_tool_entry()}, ToolListState::awaits_sign_in};
    // Starts as the sign-in failure, so that a signed-out host and a server call that fails with
    // the same code leave through one branch below, without a note.
    Result<std::vector<Json>> listed =
        std::unexpected(failure(texts::sign_in_required_code, texts::signed_out));
    if (host.server_signed_in()) {
        auto answer = host.call_server_method("tools/list", std::nullopt);
        if (!answer) {
            listed = std::unexpected(answer.error());
        } else if (auto tools = extract_tools(*answer)) {
            listed = std::move(*tools);
        } else {
            listed = std::unexpected(failure(texts::unexpected_answer_code, texts::list_not_a_list));
        }
    }
    if (listed) {
        // The server's entries are saved before merging, so the kept copy does not contain the
        // entries added here and can be merged afresh when it is read.
        host.save_tool_list(*listed);
        return {merge_tool_lists(host, *listed), ToolListState::settled};
    }
    if (listed.error().code == texts::sign_in_required_code)
        return {merge_tool_lists(host, host.load_tool_list()), ToolListState::awaits_sign_in};
    note(fmt::format(fmt::runtime(texts::not_listed_note), failure_text(listed.error())));
    return {merge_tool_lists(host, host.load_tool_list()), ToolListState::refresh_due};
}

ToolList fallback_tool_list(BridgeHost& host) {
    if (host.agent_tools_are_on())
        return {merge_tool_lists(host, host.load_tool_list()), ToolListState::refresh_due};
    return {{connect_tool_entry()}, ToolListState::awaits_sign_in};
}

void record_held_tools(McpServerState& state, const ToolList& list) {
    const Json tools(list.tools);
    const HeldTools held = held_tool_set(tools);
    // A list from the kept copy leaves last_live_listing as it was. The two locks are taken one
    // after the other, not nested, so no lock order arises here.
    if (list.state == ToolListState::settled) {
        std::lock_guard lock(state.endpoint_lock);
        state.last_live_listing = LiveListing{state.clock.now(), held};
    }
    {
        std::lock_guard lock(state.held_lock);
        state.held_tools = held;
    }
    note_tools_listed(state, list.state);
}

Json answer_tools_list(McpServerState& state) {
    const auto deadline = state.clock.now() + credentials::call_deadline;
    // Shared ownership of the slot and the host lets a late worker finish after this function has
    // returned; a slot on the stack would be gone by then.
    auto slot = std::make_shared<WorkerSlot>();
    const std::shared_ptr<BridgeHost> host = state.host;
    const auto note = state.note ? state.note : std::function<void(std::string_view)>(note_to_stderr);

    auto worker = start_thread("tavlin-list", 0, [slot, host, note] {
        ToolList list = list_tools(*host, note);
        {
            std::lock_guard lock(slot->mutex);
            slot->list = std::move(list);
        }
        slot->cv.notify_all();
    });
    std::optional<ToolList> got;
    if (worker) {
        // May outlive the wait on purpose: a list that comes late lands in the shared slot unread.
        worker->detach();
        std::unique_lock lock(slot->mutex);
        // The predicate also catches a list stored before the wait began, whose notify nobody
        // heard. After a timeout the slot is still empty, so got stays empty and the fallback is
        // used.
        state.clock.wait_until(lock, slot->cv, deadline, [&] { return slot->list.has_value(); });
        got = std::move(slot->list);
    }
    const ToolList list = got ? std::move(*got) : fallback_tool_list(*host);

    record_held_tools(state, list);
    {
        std::lock_guard lock(state.notice_lock);
        state.notice.reset();
    }
    announce_bridge(state);
    return {{"tools", Json(list.tools)}};
}

// ---- the kept copy on disk ---------------------------------------------------------------------

std::string kept_tool_list_name(std::string_view origin) {
    // An empty folder leaves just the file name, so the naming rule stays in tool_list_path alone.
    return tool_list_path({}, origin).filename().string();
}

void write_kept_tool_list(const std::filesystem::path& dir, std::string_view origin,
                          const std::vector<Json>& tools) {
    save_tool_list(dir, origin, tools);
}

std::vector<Json> read_kept_tool_list(const std::filesystem::path& dir, std::string_view origin) {
    return load_tool_list(dir, origin).value_or(std::vector<Json>{});
}

}  // namespace tavlin::bridge
