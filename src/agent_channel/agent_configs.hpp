// The MCP configuration files of agent applications and the vault's entry in them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::agent_channel {

namespace config_texts {
inline constexpr std::string_view not_changed_write =
    "{}'s settings could not be changed, so nothing was written.";
inline constexpr std::string_view not_found = "{}'s settings could not be found, so nothing was changed.";
inline constexpr std::string_view not_read = "{}'s settings could not be read, so nothing was changed.";
inline constexpr std::string_view no_longer_internet =
    "That agent no longer uses the internet address, so nothing was changed.";
inline constexpr std::string_view over_bridge = "bridge";
inline constexpr std::string_view over_internet = "internet";
inline constexpr std::string_view entry_name = "tavlin-vault";
inline constexpr std::string_view backup_infix = ".tavlin-backup-";
inline constexpr std::string_view temporary_infix = ".tavlin-tmp-";
// The last path component that marks a command as this vault's program wherever it lies.
inline constexpr std::string_view program_component = "tavlin-vault";
}  // namespace config_texts

// The agent application whose MCP configuration is read or edited.
enum class AgentKind : std::uint8_t { cursor = 0, vscode = 1, code = 2, desktop = 3 };

std::string_view agent_word(AgentKind kind);
std::string_view agent_label(AgentKind kind);
std::optional<AgentKind> agent_from_word(std::string_view word);

// HOME when it is set, not empty and absolute; otherwise none.
std::optional<std::filesystem::path> home_dir_from_env();

// This program's own path as text (invalid UTF-8 replaced), empty when it cannot be found. A
// program replaced while it runs reads as "<path> (deleted)": the path without that suffix is
// taken when a regular executable file stands there now, else the text is empty, so no agent's
// file is ever given a command that names a deleted file.
std::string current_exe_text();
// The same rule over a link text as /proc/self/exe gives it.
std::string exe_text_from_link(std::string_view link);

struct ConfigLocation {
    std::filesystem::path path;
    std::string_view key;  // the member holding the server table
};
ConfigLocation agent_config_location(AgentKind kind, const std::filesystem::path& home);

Json agent_mcp_entry(AgentKind kind, std::string_view exe);
bool is_our_entry(const Json& entry, std::string_view exe);
// The maker's sign-in, API and vault web hosts.
std::span<const std::string_view> remote_entry_hosts();
bool is_remote_credentials_entry(const Json& entry, std::span<const std::string_view> hosts);

// Appends one listed entry per member of `table` that is a remote credentials entry ("internet")
// or else the vault's own ("bridge"), in ascending byte order of the names.
void collect_our_entries(const Json* table, OrderedJson& list, AgentKind kind, const std::string& path_text,
                         const std::optional<std::string>& project, std::string_view exe,
                         std::span<const std::string_view> hosts);

// The document as the agent files are written: two-space indentation, members sorted, one LF.
Result<std::string> config_file_text(const Json& document);

// Reads an agent's configuration file as text; none when it is missing.
enum class ConfigRead : std::uint8_t { missing, unreadable };
std::expected<std::string, ConfigRead> read_config_text(const std::filesystem::path& path);

// Writes `content` over `path`: a backup of the existing file first (beside it, named
// "<name>.tavlin-backup-<timestamp>", its mode kept, synced), then a temporary file made new
// (0600, never through a link) that is written, synced, given the old file's mode (0600 for a
// new file), renamed over the target, and the folder synced. Gives the backup path, if any.
Result<std::optional<std::filesystem::path>> write_config_with_backup(const std::filesystem::path& path,
                                                                      bool existed, std::string_view content,
                                                                      std::uint64_t timestamp);

// Page commands: the agent configurations found (`label`, `path`, `project`, ...), and switching
// one agent's internet entry to this program; `ask` holds `agent`, `project` and `name`.
CommandResult<OrderedJson> agent_configs();
CommandResult<OrderedJson> agent_config_switch(Json ask);

// The same over a given home and executable text.
OrderedJson agent_configs_in(const std::optional<std::filesystem::path>& home, std::string_view exe);
CommandResult<OrderedJson> agent_config_switch_in(const Json& ask,
                                                  const std::optional<std::filesystem::path>& home,
                                                  std::string_view exe, std::uint64_t timestamp);

}  // namespace tavlin::agent_channel
