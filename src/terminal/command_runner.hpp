// How AI runs start programs on this computer (CommandRunner), and the handle on a program that
// runs in a terminal tab's pseudo-terminal (the operations over ssh::PtyChild, and FdReader).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sys.hpp"
#include "ssh/pty.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::terminal {

namespace texts::runner {
inline constexpr std::string_view nothing_to_run = "nothing to run";
inline constexpr std::string_view no_stdout = "no stdout";
inline constexpr std::string_view no_stderr = "no stderr";
inline constexpr std::string_view short_write = "failed to write whole buffer";
inline constexpr std::string_view short_read = "failed to fill whole buffer";
}  // namespace texts::runner

// Each standard stream of a local run keeps at most this much.
inline constexpr std::size_t run_stream_limit = 65536;

struct RunOutput {
    std::string stdout_text;  // the kept lines, each followed by "\n"
    std::string stderr_text;  // the first 64 KiB, invalid UTF-8 replaced
    std::optional<std::int32_t> exit;
    bool timed_out = false;

    friend bool operator==(const RunOutput&, const RunOutput&) = default;
};

// An operating-system error, or one of the runner's own texts; the text is what callers show.
struct RunError {
    std::string text;
    friend bool operator==(const RunError&, const RunError&) = default;
};

template <class T>
using RunResult = std::expected<T, RunError>;

using StopFlag = std::shared_ptr<std::atomic<bool>>;
// Takes the whole marker line; gives the bytes to write into the program's standard input, or
// none.
using OnMarker = std::function<std::optional<std::string>(const std::string& line)>;

// Runs the program with its three standard streams piped, as the leader of a new process group,
// in this process's environment without SSH_AGENT_PID. Standard output is kept by lines, standard
// error as a block, each up to 64 KiB. The first output line that begins with `marker` is handed
// to `on_marker` and its answer written to standard input (then wiped). The whole group is stopped
// when `limit` passes or `stop` is set.
RunResult<RunOutput> run_local(std::string_view marker, const std::vector<std::string>& command,
                               std::chrono::nanoseconds limit, const OnMarker& on_marker,
                               const StopFlag& stop);

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Through the ssh runner of agents' runs, with no added environment.
    virtual RunResult<RunOutput> run_ssh(const std::vector<std::string>& command,
                                         std::chrono::nanoseconds limit);
    virtual bool ai_runs_supported() { return true; }
    // Where an ssh command line would connect, as `ssh -G` reads it.
    virtual Result<ssh::SshDestination> resolve_ssh_destination(const std::vector<std::string>& command);
    virtual RunResult<RunOutput> run_local(std::string_view marker, const std::vector<std::string>& command,
                                           std::chrono::nanoseconds limit, const OnMarker& on_marker,
                                           const StopFlag& stop);
};

// ---- the program of a terminal tab --------------------------------------------------------------

// One owned, readable descriptor.
class FdReader {
public:
    explicit FdReader(sys::Fd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    sys::IoResult<std::size_t> read(std::span<char> buffer);
    sys::IoResult<std::size_t> read_vectored(std::span<const std::span<char>> buffers);
    // Fills the whole buffer; the end of the stream before that is "failed to fill whole buffer".
    RunResult<void> read_exact(std::span<char> buffer);

private:
    sys::Fd fd_;
};

// A readable duplicate of the master side.
sys::IoResult<FdReader> clone_reader(const ssh::PtyChild& child);
// Writes every byte to the master side.
RunResult<void> write_to_child(ssh::PtyChild& child, std::string_view bytes);
// Sets the terminal's size (no pixel sizes).
sys::IoResult<void> resize_child(ssh::PtyChild& child, std::uint16_t columns, std::uint16_t rows);
// SIGHUP to the group, up to 2 s for the child to end (checked every 20 ms), then SIGKILL; the
// child is reaped. At once on a handle already finished.
void kill_child(ssh::PtyChild& child);
// True once the child has ended, without collecting its status (a later wait still finds it).
bool child_has_exited(const ssh::PtyChild& child);

// The time kill_child gives a child after SIGHUP; tests read it.
inline constexpr std::chrono::milliseconds hang_up_grace{2000};

}  // namespace tavlin::terminal
