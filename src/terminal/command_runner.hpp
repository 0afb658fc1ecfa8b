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

#include "core/clock.hpp"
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

// The time kill_child gives a child after SIGHUP; tests read it.
inline constexpr std::chrono::milliseconds hang_up_grace{2000};
// How often a hung-up child is asked whether it has ended, where the kernel gives no pidfd.
inline constexpr std::chrono::milliseconds hang_up_beat{20};
// The grace of the session table's ends: hang_up_grace, or in a build with test hooks the
// milliseconds in TAVLIN_TEST_HANG_UP_GRACE_MS (a whole-program test holds hung-up shells that long).
std::chrono::milliseconds configured_hang_up_grace();

// A readable duplicate of the master side.
sys::IoResult<FdReader> clone_reader(const ssh::PtyChild& child);
// Writes every byte to the master side.
RunResult<void> write_to_child(ssh::PtyChild& child, std::string_view bytes);
// Sets the terminal's size (no pixel sizes).
sys::IoResult<void> resize_child(ssh::PtyChild& child, std::uint16_t columns, std::uint16_t rows);
// SIGHUP to the group, up to the grace (2 s, on the clock) for the child to end, then SIGKILL;
// the child is reaped. At once on a handle already finished.
void kill_child(ssh::PtyChild& child, Clock& clock = SteadyClock::shared(),
                std::chrono::milliseconds grace = hang_up_grace);
// The steps of kill_child, for ending several children within one grace: hang every one up
// first, wait once, then finish each.
//
// SIGHUP to the child's group, unless the handle is finished.
void hang_up_child(ssh::PtyChild& child);
// Waits until every one of the pids has ended or the grace has passed on the clock; answers those
// that ended (without collecting their status). An end is seen as it happens (through the
// children's pidfds; without them they are asked every 20 ms).
std::vector<pid_t> await_ends(std::span<const pid_t> pids, Clock& clock, std::chrono::milliseconds grace);
// SIGKILL to the group unless the child `ended`, then the child is reaped. At once on a handle
// already finished.
void finish_child(ssh::PtyChild& child, bool ended);
// True once the child has ended, without collecting its status (a later wait still finds it).
bool child_has_exited(const ssh::PtyChild& child);

}  // namespace tavlin::terminal
