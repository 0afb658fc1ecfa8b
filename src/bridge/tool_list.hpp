// tools/list of the mcp mode. The list an agent sees: connect_tavlin_vault first, then Corvane's
// own tools in Corvane's order (asked of Corvane each time; the copy kept on disk when Corvane
// cannot be asked or does not answer in time), then the desktop-only tools this process serves.
// While agent tools are off connect_tavlin_vault is the only tool. What the agent was given is
// recorded, so that a call made with an outdated tool description is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/host.hpp"
#include "bridge/mcp.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view signed_out = "signed out";
inline constexpr std::string_view unexpected_answer_code = "unexpected_answer";
inline constexpr std::string_view list_not_a_list = "the credential MCP's tool list is not a list";
inline constexpr std::string_view not_listed_note =
    "the vault's tools were not listed ({}); the last list read is used";
}  // namespace texts

// A list and the tool-list state the agent holds with it, by where it came from: settled for a
// live list from Corvane, awaits_sign_in for connect_tavlin_vault alone or the kept copy while
// signed out, refresh_due for the kept copy after a failed or late listing.
struct ToolList {
    std::vector<Json> tools;
    ToolListState state = ToolListState::settled;
};

// The "tools" of Corvane's answer when it is an array.
std::optional<std::vector<Json>> extract_tools(const Json& answer);

// connect_tavlin_vault, Corvane's entries (without one of that name or of a desktop tool's name,
// and only objects with a text name), then the desktop tools.
std::vector<Json> merge_tool_lists(BridgeHost& host, const std::vector<Json>& server);

// The worker: the list as Corvane, the kept copy and the switch give it. `note` gets the line for
// standard error, without "tavlin: ".
ToolList list_tools(BridgeHost& host, const std::function<void(std::string_view)>& note);

// The kept copy, for a worker that did not answer in time.
ToolList fallback_tool_list(BridgeHost& host);

// Records what the agent now holds: the last live listing, the held tool set, and the tool-list
// state with its refresh schedule.
void record_held_tools(McpServerState& state, const ToolList& list);

// The answer of tools/list: {"tools": [...]}, within the request's 55 seconds.
Json answer_tools_list(McpServerState& state);

// ---- the kept copy on disk ---------------------------------------------------------------------

// The host's side of the kept copy (bridge/tool_cache.hpp holds its rules): the file's name, the
// save, and the load with an empty list for none.
std::string kept_tool_list_name(std::string_view origin);
void write_kept_tool_list(const std::filesystem::path& dir, std::string_view origin,
                          const std::vector<Json>& tools);
std::vector<Json> read_kept_tool_list(const std::filesystem::path& dir, std::string_view origin);

}  // namespace tavlin::bridge
