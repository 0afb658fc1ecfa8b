// The agent sessions list of the Agents page: the MCP bridges that announced themselves to the
// running application, without those whose process is gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tavlin::credentials {

// One listed bridge.
struct AgentBridge {
    std::int32_t pid = 0;
    std::optional<std::string> agent;
    std::string version;
    bool stale = false;

    friend bool operator==(const AgentBridge&, const AgentBridge&) = default;
};

// Whether the process exists: kill(pid, 0) succeeds or fails with EPERM (another user's).
bool process_exists(pid_t pid);

// Under the table's mutex: removes the entries whose process id is not positive or whose process is
// gone, and copies the rest, sorted by pid (the table's key). `Entry` has `version`, `agent` and `stale`.
template <class Entry>
std::vector<AgentBridge> prune_agent_bridges(std::mutex& mutex, std::map<std::int32_t, Entry>& table,
                                             const std::function<bool(pid_t)>& exists = process_exists) {
    std::vector<AgentBridge> listed;
    std::lock_guard lock(mutex);
    for (auto it = table.begin(); it != table.end();) {
        if (it->first <= 0 || !exists(it->first)) {
            it = table.erase(it);
            continue;
        }
        listed.push_back(AgentBridge{it->first, it->second.agent, it->second.version, it->second.stale});
        ++it;
    }
    return listed;  // the table's order: by pid, ascending
}

// [{"pid","agent","version","stale"}, ...] in that member order.
OrderedJson agent_sessions_json(const std::vector<AgentBridge>& bridges);

// The page command's answer over the application's lending state (its `bridges_mutex` and
// `bridges` table): pruned, then listed.
template <class LentState>
OrderedJson list_agent_sessions(LentState& lent) {
    return agent_sessions_json(prune_agent_bridges(lent.bridges_mutex, lent.bridges));
}

}  // namespace tavlin::credentials
