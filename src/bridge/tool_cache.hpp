// The last list of Corvane's tools a bridge received, kept in one small file per server origin so
// that a bridge that cannot reach Corvane still lists the vault's tools; and the tool fingerprints
// by which the bridge tells whether the list an agent holds is still current.
//
// Writer and reader enforce one normal form of a tool entry, so a file that was changed by hand or
// written by another version is refused whole instead of being half believed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/mcp.hpp"
#include "core/json.hpp"

namespace tavlin::bridge {

// The most tools a kept list holds, and the largest file written or read.
inline constexpr std::size_t tool_list_max_tools = 128;
inline constexpr std::size_t tool_list_max_bytes = 512 * 1024;

// A tool object in normal form: "name" (1 to 128 ASCII letters, digits, "-", "." or "_") and an
// object "inputSchema" are required; "title" and "description" (texts) and "outputSchema" and
// "annotations" (objects) are kept when they have that kind; everything else is dropped. None when
// the object is no tool entry.
std::optional<Json> normal_tool_entry(const Json& tool);

// "<dir>/agent-tool-list-<lowercase hex SHA-256 of the origin>.json".
std::filesystem::path tool_list_path(const std::filesystem::path& dir, std::string_view origin);

// Keeps the tools (in normal form, those that are tool entries) as the list of `origin`: only 1 to
// 128 entries of at most 512 KiB in all, not rewritten when the file already holds these bytes,
// and replaced whole through an exclusive temporary file of mode 0600. Failures are silent: the
// previous file stays.
void save_tool_list(const std::filesystem::path& dir, std::string_view origin, const std::vector<Json>& tools);

// The kept tools of `origin`, or none: a missing, oversized, unparsable, foreign or stale file, or
// one of whose entries is not exactly in normal form, is not read.
std::optional<std::vector<Json>> load_tool_list(const std::filesystem::path& dir, std::string_view origin);

// Tool name → lowercase hex SHA-256 of the canonical JSON of its "inputSchema" (null when absent);
// objects without a text name are skipped, and of two tools with one name the later wins.
HeldTools tool_fingerprints(const std::vector<Json>& tools);

}  // namespace tavlin::bridge
