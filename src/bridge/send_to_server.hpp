// Writing one vault secret into an env file on one of the person's servers, from the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/session.hpp"
#include "platform/shell.hpp"

namespace tavlin::bridge {

namespace send_texts {
inline constexpr std::string_view tools_off =
    "Turn on \"Agent tools on this computer\" in Settings and sign them in, then send again.";
inline constexpr std::string_view no_own_path = "this program's own path could not be read";
inline constexpr std::string_view vault_locked_code = "vault_locked";
inline constexpr std::string_view vault_locked =
    "Your vault was locked (or its unlocked time ended) before this was sent. Unlock it, then send again.";
inline constexpr std::string_view not_shared_code = "not_shared";
inline constexpr std::string_view not_shared =
    "An item with that title isn't shared with this agent. Ask for it with request_credential_items (the "
    "person's phone is asked).";
inline constexpr std::string_view tap_event = "agent-tap";
}  // namespace send_texts

// The page's ask.
struct SendToServer {
    std::string secret;
    std::string server;
    std::string path;
    std::string var;
    std::optional<std::string> field;
    std::optional<std::string> owner;
    std::string session;
    std::optional<std::uint64_t> allow_agent_days;
    std::optional<std::string> login_id;
};
// Strict: the required texts, the optional ones text or absent, the days a whole number.
Result<SendToServer> read_send_to_server(const Json& ask);
// {"secret","server","path","var"} and then "field", "owner", "login" only when given.
Json send_flow_arguments(const SendToServer& ask);

// What the flow is given besides its arguments.
struct SendFlow {
    Json arguments;
    std::string session;
    std::optional<std::uint64_t> allow_agent_days;
    std::string program;                        // this executable's path
    std::function<void(std::string_view)> tap;  // shows the approval text
    std::shared_ptr<credentials::CredentialClient> client;
};
// The time the window's send gives the server's scripts.
inline constexpr std::chrono::seconds window_send_limit{120};
// Writes the value into the env file: the send that waits for the person's tap, logged.
Result<Json> send_secret_to_env_file(const SendFlow& flow);

// The credential client of a window's send: the application's own agent-tools sign-in, signed
// with this computer's device key when it has one, pinned to the agent-tools mark of now, each
// of its steps made only while the vault is unlocked.
std::shared_ptr<credentials::CredentialClient> window_send_client(
    platform::App& app, std::shared_ptr<credentials::AgentSession> session);

// Page command: `ask` holds `secret`, `server`, `path`, `var`, `field`, `owner`, `session`,
// `allow_agent_days` and `login_id`.
CommandResult<OrderedJson> secret_send_to_server(platform::App& app, Json ask);
// The same over a given session (none: no saved origin) and agent-tools switch.
CommandResult<OrderedJson> send_with(platform::App& app, const Json& ask,
                                     const std::shared_ptr<credentials::AgentSession>& session, bool live);

// After a lookup by title found nothing usable: when "list_credentials" counts items of that
// title as not shared (over the given types), the not_shared failure; else `lookup` unchanged.
using ToolCall = std::function<Result<Json>(std::string_view tool, const Json& arguments)>;
Failure check_title_not_shared(const ToolCall& call, std::string_view title,
                               std::span<const std::string> types, Failure lookup);

}  // namespace tavlin::bridge
