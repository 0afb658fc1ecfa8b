#include "agent_channel/grants.hpp"

#include "app/not_available.hpp"

namespace tavlin::agent_channel {

CommandResult<OrderedJson> agent_access_list() {
    return std::unexpected(app::not_available_yet("agent_access_list"));
}

CommandResult<void> agent_grant_add(Json) {
    return std::unexpected(app::not_available_yet("agent_grant_add"));
}

CommandResult<void> agent_grant_revoke(std::string) {
    return std::unexpected(app::not_available_yet("agent_grant_revoke"));
}

CommandResult<void> agent_grants_migrate(std::vector<Json>) {
    return std::unexpected(app::not_available_yet("agent_grants_migrate"));
}

CommandResult<void> agent_pairing_forget(std::string) {
    return std::unexpected(app::not_available_yet("agent_pairing_forget"));
}

}  // namespace tavlin::agent_channel
