// The pairings of credential bridges and the grants the person gave agents, as the page
// manages them.
#pragma once

#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::agent_channel {

// Page commands over the sealed store of pairings and grants.
CommandResult<OrderedJson> agent_access_list();
CommandResult<void> agent_grant_add(Json grant);
CommandResult<void> agent_grant_revoke(std::string id);
CommandResult<void> agent_grants_migrate(std::vector<Json> grants);
CommandResult<void> agent_pairing_forget(std::string id);

}  // namespace tavlin::agent_channel
