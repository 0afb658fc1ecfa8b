#include "credentials/agent_sessions.hpp"

namespace tavlin::credentials {

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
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
