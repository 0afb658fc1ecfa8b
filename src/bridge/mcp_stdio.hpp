// The `mcp` command mode: the process an AI agent application starts and talks to with JSON-RPC
// 2.0, one message per line, over standard input and output. This is the frame around the core:
// start-up, the input loop and its line assembly, one thread per tools/list and tools/call, the
// idle tick while the agent is silent, and the shutdown when its input ends.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/mcp.hpp"
#include "bridge/modes.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view tools_off_note =
    "agent tools are off on this computer — only connect_tavlin_vault is served; approving it in "
    "Tavlin Zuzid turns them on.";
inline constexpr std::string_view line_too_long_note = "a message longer than 4 MiB was refused unread";
}  // namespace texts

// How long the reader waits for input before the idle work runs.
inline constexpr std::chrono::milliseconds stdin_poll_period{30'000};
// The longest line read; a longer one is dropped whole and answered as unreadable, so one runaway
// message can neither exhaust memory nor hold up the messages after it.
inline constexpr std::size_t max_line_bytes = std::size_t{4} << 20;
// How long shutdown waits for running requests once the agent's input has ended.
inline constexpr std::chrono::seconds shutdown_wait{60};

// Standard input as a stream of lines. Reads 8 KiB at a time after a poll of at most the period.
class LineReader {
public:
    struct Event {
        enum class Kind {
            line,      // `bytes`: one line with its line feed (the last may lack one)
            too_long,  // a line longer than the limit ended; its bytes were dropped
            idle,      // nothing arrived within the period and no part of a line is buffered
            end,       // end of input
            failed,    // a read error
        };
        Kind kind;
        std::string bytes;
    };

    LineReader(int fd, std::size_t max_line = max_line_bytes,
               std::chrono::milliseconds period = stdin_poll_period);

    Event next();
    // The same, waiting at most `period` for input this time.
    Event next(std::chrono::milliseconds period);

    // Bytes read but not yet given out as a line.
    const std::string& buffered() const { return buffer_; }
    // Gives these bytes out before anything still to be read.
    void put_back(std::string bytes);

private:
    int fd_;
    std::size_t max_line_;
    std::chrono::milliseconds period_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
    bool dropping_ = false;    // inside a line that was too long
    bool ended_ = false;
};

// What serve_mcp_stdio talks to; the defaults are the process's own streams.
struct StdioOptions {
    int input_fd = STDIN_FILENO;
    McpWriter::Sink output = McpWriter::standard_output();
    // One note line for standard error, without its "tavlin: " prefix.
    std::function<void(std::string_view)> note;
    // None: the stdio host over the context.
    std::shared_ptr<BridgeHost> host;
    Clock* clock = nullptr;
    std::chrono::milliseconds poll_period = stdin_poll_period;
    std::size_t max_line = max_line_bytes;
    // The executable whose replacement hands the connection over; none: the running one.
    std::optional<std::filesystem::path> executable;
};

// Whether nothing of the bridge runs: no request thread, no sign-in under way, and no call or
// waiter in the call registry.
bool bridge_is_idle(const McpServerState& state);

// The idle watcher, started when a call stores the update work lock in the state's holder: once a
// second it looks whether the bridge is idle and, when it is, releases the lock and ends. Fails
// only when its thread cannot start.
Result<void> start_idle_watcher(std::shared_ptr<McpServerState> state);

// Serves the agent until its input ends or cannot be read, then shuts down. Takes the
// TAVLIN_BRIDGE_* variables out of the environment before any thread starts.
void serve_mcp_stdio(std::shared_ptr<BridgeContext> context, bool agent_tools_live);
void serve_mcp_stdio(std::shared_ptr<BridgeContext> context, bool agent_tools_live, StdioOptions options);

// The held tools given in TAVLIN_BRIDGE_HELD_TOOLS: a JSON object of tool names and fingerprints.
std::optional<HeldTools> parse_held_tools(std::string_view text);

}  // namespace tavlin::bridge
