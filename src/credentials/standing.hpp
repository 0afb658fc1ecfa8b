// Whether the sign-in an agent is using is still in good standing, asked quickly and without
// side effects on the person: a JSON-RPC request to the server's credential endpoint, retried on
// transient failures within 4 seconds; which sign-in is current, answered without waiting for
// the session lock; and a forced refresh.
#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "credentials/session.hpp"
#include "credentials/sources.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view protocol_header = "MCP-Protocol-Version";
inline constexpr std::string_view protocol_version = "2025-06-18";
inline constexpr std::string_view standing_method = "tavlin/agent_standing";
}  // namespace texts

// Never fails: every failure is 3, unknown.
Standing agent_standing(AgentSession& session, std::string_view sign_in);
// Never waits for the session lock.
PeekedSignIn peek_sign_in(AgentSession& session);
// Drops the cached access and refreshes; the outcome shows in the next token.
void refresh_sign_in(AgentSession& session);
// access_token without its sign-in identifiers.
Result<std::string> session_access_token(AgentSession& session);

}  // namespace tavlin::credentials
