// The one way this program starts another: from an argument vector (never a shell string), with
// an environment given in full, a plan for each standard stream, optionally as the leader of a
// process group of its own or as a session leader on a new pseudo-terminal. The start is
// posix_spawn's, which reports a program that could not be started (every step up to the exec) as
// the error of the start itself, so a failed start is never mistaken for a child that ran.
//
// Around it: waits that survive signals, the sweep that ends every recorded group, and the
// reading of a child's two output streams up to a cap and a deadline.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sys.hpp"

namespace tavlin::process {

// One change of the child's environment: a value sets the variable (an empty one sets it
// empty), none removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// The process's environment with the changes applied, as NAME=value texts; the last change of a
// name wins.
std::vector<std::string> environment_with(const std::vector<EnvChange>& changes);

// For a program that is handed a secret or passes one on (ssh, ssh-add, git, a browser): of this
// process's environment only what such programs need (the search path, the person's home, user
// and shell, locale and time zone, terminal, display and session bus, the XDG, runtime and
// temporary folders, the person's browser, the person's ssh agent, proxies, git's own variables and editor or
// pager, and this program's TAVLIN_ variables), then the changes as environment_with applies them. Whatever
// else the program was started with, a variable that makes a library load code from a file it names among
// them, stays here.
std::vector<std::string> allowed_environment(const std::vector<EnvChange>& changes);

enum class Stdio : std::uint8_t {
    null,     // /dev/null
    pipe,     // a pipe whose other end the caller gets
    inherit,  // this process's own
};

struct Terminal {
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
};

struct Launch {
    // The program first; a bare name is looked up on this process's PATH.
    std::vector<std::string> argv = {};
    // NAME=value texts: all the child's environment.
    std::vector<std::string> environment = {};
    Stdio in = Stdio::null;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
    // The child leads a new process group (its pid is the group's id), so the group can be ended
    // as a whole with whatever it started.
    bool own_group = false;
    // The child leads a new session with a new pseudo-terminal as its controlling terminal and as
    // all three standard streams (the stream plans are not used).
    std::optional<Terminal> terminal = {};
    // No descriptor of this process reaches the child but its three standard streams, even one
    // left without close-on-exec.
    bool only_standard_streams = false;
    // Descriptors of this process the child gets besides its standard streams: {number in the
    // child (3 or above), descriptor here}. With only_standard_streams, these reach it too.
    std::vector<std::pair<int, int>> extra_fds = {};
    std::optional<std::string> working_dir = {};
};

struct Child {
    pid_t pid = -1;
    sys::Fd in;        // write end of the child's standard input (with Stdio::pipe)
    sys::Fd out;       // read end of its standard output
    sys::Fd err;       // read end of its standard error
    sys::Fd terminal;  // the master side of its pseudo-terminal
};

// Starts the program. The child starts with the default signal dispositions and nothing blocked,
// whatever this process ignores (SIGPIPE) or blocks. ENOENT and the like when it cannot start.
sys::IoResult<Child> spawn(const Launch& launch);

// Reaps the child and gives its raw wait status.
sys::IoResult<int> wait(pid_t pid);

// Sends SIGKILL and reaps, ignoring errors (the child may have gone already).
void kill_and_wait(pid_t pid);

// Sends SIGKILL to the group led by `leader` and to the leader itself (which may have left it).
void kill_group(pid_t leader);

// The exit code of a status when the program exited, none when a signal ended it.
std::optional<int> exit_code_of(int status);

// ---- reading the output --------------------------------------------------------------------

struct Output {
    std::string out;
    std::string err;
};

enum class DrainEnd {
    closed,    // both streams reached their end
    over_cap,  // a stream passed the cap (with stop_at_cap)
    deadline,  // the deadline passed first
};

struct DrainLimits {
    std::size_t cap = 4 << 20;  // bytes kept of each stream
    // At the cap: true stops reading and answers over_cap; false drops the rest and reads on.
    bool stop_at_cap = true;
    std::optional<std::chrono::steady_clock::time_point> deadline = {};
};

// Reads the child's standard output and error (the pipes of `child`, closed as they end) into
// `output` until both end, a cap or the deadline stops it. `after_read` is called after every
// read that added bytes. The child is neither signalled nor reaped.
sys::IoResult<DrainEnd> drain(Child& child, Output& output, const DrainLimits& limits,
                              const std::function<void()>& after_read = {});

// ---- the process groups a signal ends ----------------------------------------------------------
//
// Every program a command mode runs is started as the leader of a new process group and recorded
// here, so that the signal handler of the command modes can end the whole group when the process
// is told to stop: a killed bridge never leaves an ssh or a remote script of its own running. The
// slots are lock-free atomics, so the handler reads and empties them safely at any moment.

class ChildGroups {
public:
    static constexpr std::size_t slot_count = 64;

    // Records `group` (a process-group id, greater than 0) in the first free slot and answers the
    // slot; none when every slot is taken (the program then runs unrecorded).
    std::optional<std::size_t> register_group(pid_t group);

    // Frees `slot`, but only while it still holds `group`: a slot that the signal handler has
    // already emptied, and that another run may have taken since, is left alone.
    void clear(std::size_t slot, pid_t group);

    // The signal handler's sweep: empties every slot with one atomic exchange each, sends SIGKILL
    // to each group found and waits for its leader. Async-signal-safe.
    void end_all();

    // The group held by `slot` (0 when free).
    pid_t at(std::size_t slot) const;

private:
    std::array<std::atomic<std::int32_t>, slot_count> slots_{};
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free, "the signal handler needs lock-free slots");

// The process's one table. It has no destructor to run, so a signal at exit still finds it.
ChildGroups& child_groups();

// Holds one slot of child_groups() for a running child and frees it when dropped (after the
// child was reaped). A child that found no free slot holds nothing.
class ChildGroupSlot {
public:
    explicit ChildGroupSlot(pid_t group);
    ChildGroupSlot(ChildGroupSlot&& other) noexcept;
    ChildGroupSlot& operator=(ChildGroupSlot&&) = delete;
    ChildGroupSlot(const ChildGroupSlot&) = delete;
    ~ChildGroupSlot();

    bool recorded() const { return slot_.has_value(); }
    // Frees the slot now. A child's slot must be freed before the child is reaped: once reaped,
    // its pid (and group id) may be reused, and the signal handler would kill a stranger's group.
    void release();

private:
    pid_t group_;
    std::optional<std::size_t> slot_;
};

// Waits until the recorded child has ended, frees its slot, then reaps it: the order that keeps
// the signal handler from ever meeting a reused pid. The raw wait status.
sys::IoResult<int> release_and_wait(ChildGroupSlot& slot, pid_t pid);

}  // namespace tavlin::process
