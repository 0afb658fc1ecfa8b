// Agent applications connecting to the vault: delivering a connect's result or an authorize
// redirect to the agent's loopback address, and installing the vault's MCP entry.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_channel/judge.hpp"
#include "app_base/agent_tools.hpp"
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
inline constexpr std::string_view not_for_this_agent = "That answer is not for this computer's agent.";
inline constexpr std::string_view turn_on_failed =
    "Tavlin Zuzid could not turn on agent tools on this computer, so the agent was not told. Turn them on in "
    "Settings \u2192 Agents, then ask again.";
inline constexpr std::string_view client_not_made = "The agent could not be told.";
inline constexpr std::string_view not_listening = "The agent was not listening any more.";
inline constexpr std::string_view agent_failed =
    "The agent could not finish signing in. Ask it to connect again.";
inline constexpr std::string_view cannot_hand =
    "That answer cannot be handed to an agent from this computer.";
inline constexpr std::string_view outcome_agent_tools_on = "agent_tools_on";
inline constexpr std::string_view an_agent = "An agent";
inline constexpr std::string_view approved_in_window = "approved_in_window";
}  // namespace connect_texts

// Schemes a redirect is never opened with: those that run or read something here, and on Linux
// those a desktop opens in its file manager (the counterparts of "file" and "ftp").
inline constexpr std::array<std::string_view, 25> refused_redirect_schemes = {
    "javascript", "data", "file", "vbscript", "about",       "blob",    "ftp",   "ws",   "wss",
    "mailto",     "tel",  "sms",  "chrome",   "view-source", "jar",     "smb",   "sftp", "nfs",
    "dav",        "davs", "afp",  "trash",    "computer",    "network", "recent"};

inline constexpr std::size_t kMaxPendingConnects = 4;
inline constexpr std::uint64_t kConnectLifetimeSeconds = 900;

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
StatusBody connect_route(platform::App& app, Channel& channel, std::string_view body,
                         const AuthorizeFetch& fetch, const std::vector<std::string>& hosts);

// What the agent's loopback answered to its redirect: a status, or none when nothing answered.
using AgentCall = std::function<std::optional<std::uint16_t>(std::string_view url)>;
AgentCall agent_call_over_http();

// Turns agent tools on for a delivered connect made under `mark`: refused when agent tools were
// switched off (or off and on again) since, so the agent is never told of a sign-in while tools
// stay off.
using TurnOnAgentTools = std::function<CommandResult<void>(const app_base::AgentToolsMark& mark)>;

CommandResult<void> deliver_connect(platform::App& app, Channel& channel, const std::string& id,
                                    const std::string& redirect_to, const AgentCall& call,
                                    const TurnOnAgentTools& turn_on);
CommandResult<void> deliver_redirect(platform::Opener& opener, const std::string& redirect_to,
                                     const AgentCall& call);
bool loopback_listening(std::string_view host_port, std::chrono::milliseconds limit);

// The page command agent_connect_deliver over the managed channel, with the application's way of
// turning agent tools on.
CommandResult<void> agent_connect_deliver(platform::App& app, const std::string& id,
                                          const std::string& redirect_to, const TurnOnAgentTools& turn_on);
CommandResult<void> agent_redirect_deliver(platform::App& app, std::string redirect_to);
// Whether a TCP connection to the loopback `host_port` could be made.
CommandResult<bool> agent_loopback_listening(std::string host_port);

// ---- install links of agent applications ----------------------------------------------------

inline constexpr std::string_view not_install_link = "That is not an install link for this vault.";

// The link in its normalised form when it installs nothing but this vault's own server (the
// program at `exe` started as "mcp", or the credentials address on one of `hosts`); none otherwise.
std::optional<std::string> check_install_link(std::string_view href, std::string_view exe,
                                              std::span<const std::string_view> hosts);

CommandResult<void> agent_app_install(platform::App& app, std::string href);

}  // namespace tavlin::agent_channel
