// Corvane's credential tools as an MCP endpoint, "/mcp/credentials" under the sign-in's server
// origin: one JSON-RPC 2.0 request per call over a blocking HTTPS POST with the access token, the
// tools/call wrapper that turns a tool's answer into a JSON value or a Failure, the gate that
// marks a call started just before anything is sent, and the one retry after an expired token.
// Also the JSON bodies the door requests post, and the device id an execute route carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view mcp_protocol_header = "MCP-Protocol-Version";
inline constexpr std::string_view mcp_protocol_version = "2025-06-18";
inline constexpr std::string_view credentials_path = "/mcp/credentials";
inline constexpr std::string_view rpc_unanswered = "Corvane did not answer ({})";
inline constexpr std::string_view rpc_not_enabled = "the credential MCP is not enabled on this Corvane";
inline constexpr std::string_view rpc_refused = "Corvane refused the call";
inline constexpr std::string_view rpc_not_object = "the credential MCP's answer is not a JSON object";
inline constexpr std::string_view rpc_no_result = "the credential MCP's answer carries no result";
inline constexpr std::string_view rpc_no_structured =
    "the credential MCP's {} answer carries no structured content";
inline constexpr std::string_view remote_error = "remote_error";
inline constexpr std::string_view refused = "refused";
}  // namespace texts

// One JSON-RPC request of the client: the object under "result", or a Failure. Nothing is sent
// when the token cannot be had or the call may not start.
Result<Json> credential_rpc(RemoteCredentialClient& client, std::string_view method,
                            const std::optional<Json>& params, bool device_signed);

// tools/call of `name`: the tool's structured content, or its error as a Failure.
Result<Json> call_tool(RemoteCredentialClient& client, std::string_view name, const Json& arguments,
                       bool device_signed);

// What a JSON-RPC answer of status `status` says: the "result" object or a Failure.
Result<Json> judge_rpc_answer(std::uint16_t status, const std::optional<Json>& body);

// A tools/call result as the tool's answer: its structured content, or the Failure its error
// text names ("code: message", else "refused" with the whole text).
Result<Json> read_tool_result(std::string_view name, const Json& result);

// This computer's device id as the client's signer puts it into X-Tavlin-Device; none without a
// signer or when it signs nothing.
std::optional<std::string> device_id_for_execute(const RemoteCredentialClient& client);

Json execute_body(std::string_view item_id, std::string_view command, OptText via, OptText approval_id,
                  const ExecRoute& route);
Json release_field_body(std::string_view item_id, std::string_view operation, std::string_view host,
                        std::string_view field, OptText login_id);
Json release_key_body(std::string_view item_id, std::string_view operation, std::string_view host,
                      std::string_view public_key, OptText login_id, OptText run_mark);
Json digests_to_json(const Digests& digests);

// tools/call "sign_digest" with `arguments`, read as a signing answer for `digests`; a pending
// answer is accepted when `pending_ok`.
Result<Json> sign_digest_call(RemoteCredentialClient& client, const Json& arguments, const Digests& digests,
                              bool pending_ok);

}  // namespace tavlin::credentials
