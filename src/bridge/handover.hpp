// The update hand-over of a running bridge. An agent keeps its bridge process for its whole
// session; when an update replaces the executable, the bridge re-executes the new one in its own
// process (same pid, same standard input, output and error) once it is idle, passing what the new
// process needs: input already read but not handled, the agent's name and the tools the agent
// holds. The new process takes these over at start.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/mcp.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view handover_variable = "TAVLIN_BRIDGE_HANDOVER";
inline constexpr std::string_view handover_agent_variable = "TAVLIN_BRIDGE_AGENT";
inline constexpr std::string_view handover_held_tools_variable = "TAVLIN_BRIDGE_HELD_TOOLS";
inline constexpr std::string_view handover_failed_note = "the updated bridge could not take over ({}); this one keeps serving";
inline constexpr std::string_view took_over_note = "this bridge took over from the one it updated, on the same connection";
inline constexpr std::string_view updated_notice =
    "Tavlin Zuzid was updated to {}: this agent session still holds the tools it listed before. Reconnect "
    "tavlin-vault (in Claude Code: /mcp → tavlin-vault → Reconnect, or start a new session) to see its new tools.";
}  // namespace texts

// The most pending input handed over, and the longest held-tools text passed.
inline constexpr std::size_t handover_max_pending = 512 * 1024;
inline constexpr std::size_t handover_max_held_tools = 64 * 1024;
// The kernel refuses a single environment string ("NAME=value" and its NUL) longer than this.
inline constexpr std::size_t max_environment_string = 131'072;

// The running executable's path, read once at start (the link in /proc later names a replaced file
// " (deleted)"), and the status it had then.
class HandoverWatcher {
public:
    // None when the path or its status cannot be read or it is no regular file.
    static std::optional<HandoverWatcher> of_path(std::filesystem::path path);
    static std::optional<HandoverWatcher> of_running_executable();

    const std::filesystem::path& path() const { return path_; }

    // The file at the path now differs in device, inode or modification time (seconds or
    // nanoseconds); false while it cannot be read.
    bool executable_changed() const;

    // Replaces the process image with the path's executable as "mcp" under `environment`; returns
    // only with the system's error number.
    int exec_updated_bridge(const std::vector<std::string>& environment) const;

private:
    HandoverWatcher(std::filesystem::path path, dev_t device, ino_t inode, timespec modified)
        : path_(std::move(path)), device_(device), inode_(inode), modified_(modified) {}

    std::filesystem::path path_;
    dev_t device_;
    ino_t inode_;
    timespec modified_;
};

// The new process's environment: `current` without the three hand-over variables, then
// TAVLIN_BRIDGE_HANDOVER (the Base64 of `pending`), TAVLIN_BRIDGE_AGENT when a name is given and
// TAVLIN_BRIDGE_HELD_TOOLS when the text is 1 to 64 KiB. None when the pending input is over
// 512 KiB or its variable would be longer than the kernel takes.
std::optional<std::vector<std::string>> handover_environment(const std::vector<std::string>& current,
                                                             std::string_view pending,
                                                             const std::optional<std::string>& agent,
                                                             const std::optional<std::string>& held_tools);

// This process's environment as "NAME=value" texts.
std::vector<std::string> current_environment();

// True when there is a watcher, no hand-over failed before, the bridge is idle and the executable
// changed.
bool handover_due(const McpServerState& state, const HandoverWatcher* watcher);

// Hands the connection over to the updated executable with `line` and the bytes read after it as
// pending input. Returns only when no hand-over took place: nothing to watch, input too large for
// now, session work in flight, or the new executable could not be started (then noted once, and
// never tried again by this process).
void hand_over_bridge(McpServerState& state, const HandoverWatcher* watcher, std::string_view line,
                      std::string_view after);

// What an earlier bridge handed over, taken out of the environment (before any thread starts).
struct TakenOver {
    std::optional<HeldTools> held_tools;
    std::optional<std::string> agent;
    // The decoded pending input; none when nothing was handed over or it could not be decoded.
    std::optional<std::string> pending;
};
TakenOver take_handover_variables();

// The take-over steps once the state exists: the note, list_changed to the agent, the update notice
// when held tools came along, the bridge hello. Answers the input to read before standard input.
void take_over_bridge(McpServerState& state, const TakenOver& taken);

}  // namespace tavlin::bridge
