// Agent applications connecting to the vault: delivering a connect's result or an authorize
// redirect to the agent's loopback address, and installing the vault's MCP entry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_channel/judge.hpp"
#include "core/failure.hpp"
#include "core/url.hpp"
#include "platform/shell.hpp"

namespace tavlin::agent_channel {

struct Channel;

namespace connect_texts {
inline constexpr std::string_view event = "agent-connect";
inline constexpr std::string_view ended_event = "agent-connects-ended";
inline constexpr std::string_view code_invalid_arguments = "invalid_arguments";
inline constexpr std::string_view invalid_arguments = "A connect names its authorize address.";
inline constexpr std::string_view authorize_invalid = "authorize_invalid";
inline constexpr std::string_view authorize_not_this_tier = "authorize_not_this_tier";
inline constexpr std::string_view redirect_not_loopback = "redirect_not_loopback";
inline constexpr std::string_view no_request = "no_request";
inline constexpr std::string_view busy = "busy";
inline constexpr std::string_view not_taken = "not_taken";
inline constexpr std::string_view not_waiting = "That connect is not waiting any more.";
}  // namespace connect_texts

inline constexpr std::size_t kMaxPendingConnects = 4;
inline constexpr std::uint64_t kConnectLifetimeSeconds = 900;

// Form-encoded query pairs, decoded ("+" is a blank); a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// `reference` read as an address relative to `base`; none when it does not make one.
std::optional<Url> resolve_url(const Url& base, std::string_view reference);

// The authorize address checked: the redirect's port, or the refusal code. `hosts` are the two
// hosts an authorize address may name.
std::variant<std::uint16_t, std::string_view> check_authorize_url(std::string_view authorize_url,
                                                                   const std::vector<std::string>& hosts);

// The OAuth request id in the address a redirect leads to, searched in URL-valued query values
// at most two levels below it.
std::optional<std::string> find_oauth_request_id(const Url& location);

// Where Corvane's answer to a GET of the authorize address leads: the Location of a 3xx answer.
using AuthorizeFetch = std::function<std::optional<std::string>(std::string_view authorize_url)>;
AuthorizeFetch authorize_fetch_over_https();

// "/v1/connect": checks the ask, hands it to the window and waits 20 s for the window to take it.
StatusBody connect_route(platform::App& app, Channel& channel, std::string_view body, const AuthorizeFetch& fetch,
                         const std::vector<std::string>& hosts);

CommandResult<void> agent_connect_deliver(platform::App& app, std::string id, std::string redirect_to);
CommandResult<void> agent_redirect_deliver(platform::App& app, std::string redirect_to);
// Whether a TCP connection to the loopback `host_port` could be made.
CommandResult<bool> agent_loopback_listening(std::string host_port);
CommandResult<void> agent_app_install(platform::App& app, std::string href);

}  // namespace tavlin::agent_channel
