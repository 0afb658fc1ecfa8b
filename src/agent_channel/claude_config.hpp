// Connecting the desktop and command-line chat applications to the vault's MCP server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_channel/agent_configs.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::agent_channel {

namespace claude_texts {
inline constexpr std::string_view only_claude = "Only Claude Code and Claude Desktop can be connected here.";
inline constexpr std::string_view not_changed =
    "Your {} settings could not be changed, so nothing was written. Copy the command below and run it once "
    "instead.";
// The folder whose presence tells that Claude Desktop is installed, under HOME.
inline constexpr std::string_view desktop_folder = ".config/Claude";
}  // namespace claude_texts

// The entry written under "tavlin-vault" in the app's top-level "mcpServers".
Json claude_mcp_entry(AgentKind app, std::string_view exe);

// {"kind", "label", "path", "connected"}: connected only when the file's "mcpServers" holds
// exactly the Claude entry under "tavlin-vault".
OrderedJson load_claude_entry_state(AgentKind app, const std::filesystem::path& path, std::string_view exe);

// Page commands: the applications whose configuration files were found, and writing the vault's
// entry into one of them (`kind` "desktop" or "code").
CommandResult<OrderedJson> claude_apps();
CommandResult<OrderedJson> claude_connect(std::string kind);

// The same over a given home and executable text.
OrderedJson claude_apps_in(const std::optional<std::filesystem::path>& home, std::string_view exe);
CommandResult<OrderedJson> claude_connect_in(std::string_view kind,
                                             const std::optional<std::filesystem::path>& home,
                                             std::string_view exe, std::uint64_t timestamp);

}  // namespace tavlin::agent_channel
