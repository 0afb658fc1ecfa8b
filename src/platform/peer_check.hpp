// Who is at the other end of a Unix stream socket.
//
// The door's check (PeerCheck): the peer is this program, running as our effective user, from
// the very file this process was started from (the same device and inode as /proc/self/exe had
// when the process started), with no code of anyone else's in it. A copy of the program, another
// program of the same user, or this program made to load a library of someone else's is not ours.
//
// A run's check (check_run_peer): the peer is one of the processes this program started for one
// run (its ssh, or what that ssh started), not merely another process of the same user that read
// the run's socket path and token from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavlin::platform {

// The identity of an executable file.
struct ExecutableId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const ExecutableId&, const ExecutableId&) = default;
};

// The device and inode of the file at `path` (following links, as /proc/<pid>/exe wants).
std::optional<ExecutableId> executable_id(const std::filesystem::path& path);

// What can make a process run code that is not its program's own.
enum class ForeignCode : std::uint8_t {
    none,
    loader_variable,  // a variable of its environment makes it or its libraries load code from a
                      // file it names (the dynamic loader's, OpenSSL's, GIO's, GTK's, gconv's)
    foreign_object,   // code mapped from a file outside the system library folders and the program's folder
    traced,           // a tracer is attached (TracerPid in its status)
    unreadable,       // /proc would not tell (the process ended, or its files are closed to us)
};

// Looks at the process's environment as it was started, at its memory map and at its status.
// The system library folders are /lib, /lib64, /usr/lib and /usr/lib64; `program_folder` and what
// lies below it count as the program's own.
ForeignCode foreign_code(pid_t pid, const std::filesystem::path& program_folder);

// What the check found out about a peer. The process id is known only when the kernel gave one
// above 0, also for a peer that is not ours.
struct PeerIdentity {
    bool ours = false;
    std::optional<pid_t> pid;
    // Why a process that runs this program did not pass, for a diagnostic line; empty when the
    // peer passed or is another program.
    std::string_view why_refused;
};

namespace texts {
inline constexpr std::string_view not_the_keepers_worker =
    "a child of a keeper of this program that is not the worker it made";
inline constexpr std::string_view open_process =
    "a process of this program that is open to the user's other processes";
}  // namespace texts

// The executable this process was started from, and the folder it lies in.
struct ProgramFile {
    ExecutableId id;
    std::filesystem::path folder;
};

class PeerCheck {
public:
    // Compares peers with `self`; none means nothing passes. With `closed_only`, a peer that is
    // not a worker must also be closed to the processes of its user, as every face of this
    // program is (not knowable of root's processes).
    explicit PeerCheck(std::optional<ProgramFile> self, bool closed_only = false)
        : self_(std::move(self)), closed_only_(closed_only) {}

    // The check of this process: its executable as it was when the process started.
    static const PeerCheck& this_program();

    // Every step must succeed: the peer's uid is geteuid(), its pid is above 0, its
    // /proc/<pid>/exe is our executable, and no foreign code runs in it (foreign_code() with our
    // folder is none). A peer that is the closed worker of a keeper (its parent, running our
    // executable under the same name) passes when the keeper does, the worker has no tracer and
    // the keeper has more seccomp filters than the worker (it closed itself off from making
    // processes after it made the worker); where the worker's own entries can be read, they must
    // pass too. The pid of a passed worker
    // is its keeper's, the process that its starter knows. Where the kernel hands out a pidfd of the peer,
    // that pidfd must still name a live process after the looks at /proc, so a pid the peer left behind and
    // another process took cannot pass.
    PeerIdentity check(int socket) const;

private:
    std::optional<ProgramFile> self_;
    bool closed_only_ = false;
};

// ---- the processes of a run ------------------------------------------------------------------

// How a run's socket sees the process that connected.
enum class RunPeer : std::uint8_t {
    in_run,         // the run's own process, running the program the socket expects
    other_program,  // in the run, but not the program that is to ask (a ProxyCommand, say)
    outside_run,    // a process of our user that the run did not start
    traced,         // in the run, but it or a process between it and the run's root has a tracer
    other_user,
    unknown,  // the kernel or /proc could not tell
};

struct RunPeerSeen {
    RunPeer verdict = RunPeer::unknown;
    std::optional<pid_t> pid;
};

// A run's processes: the run's root is a process that this one started with `marker` (the path of
// the run's socket) as the whole value of a variable of its environment; the run is the root and
// every process below it. With a program, the peer itself must run that executable; with a root,
// the run's root must run that one (the ssh the run looked up and started), so that a program
// started in its place, which could ask with the run's own askpass program, is not the run.
struct RunTree {
    std::string marker;
    std::optional<ExecutableId> program;
    std::optional<ExecutableId> root = {};
};

// The peer's uid must be getuid(); its parents are followed through /proc/<pid>/stat up to a
// child of this process, whose environment (/proc/<pid>/environ, as it was started) must hold the
// marker, and none of them, the peer and that child included, may have a tracer. A peer that is a
// closed worker of this program runs what its keeper, its parent, runs. A root that runs another
// file than the tree's root makes the peer another program. A peer that is this process itself is
// outside the run. With a pidfd of the peer, the pidfd must still name a live process after the looks at
// /proc.
RunPeerSeen check_run_peer(int socket, const RunTree& tree);

// How a server of a run judges a connection; the real one is check_run_peer with the server's
// tree, tests give their own.
using RunPeerCheck = std::function<RunPeerSeen(int socket)>;

}  // namespace tavlin::platform
