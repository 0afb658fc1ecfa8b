#include "credentials/agent_sessions.hpp"

#include "core/sys.hpp"

namespace tavlin::credentials {

bool process_exists(pid_t pid) {
    // A process of another user is there too, although it may not be signalled.
    const auto signalled = sys::kill(pid, 0);
    return signalled || signalled.error().code.value() == EPERM;
}

OrderedJson agent_sessions_json(const std::vector<AgentBridge>& bridges) {
    OrderedJson out = OrderedJson::array();
    for (const AgentBridge& b : bridges) {
        OrderedJson entry = OrderedJson::object();
        entry["pid"] = b.pid;
        entry["agent"] = b.agent ? OrderedJson(*b.agent) : OrderedJson(nullptr);
        entry["version"] = b.version;
        entry["stale"] = b.stale;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tavlin::credentials
