// Whether the process at the other end of a Unix stream socket is this program: it runs as our
// effective user and its executable is the very file this process was started from (the same
// device and inode as /proc/self/exe had when the process started). A copy of the program, or
// another program of the same user, is not ours.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tavlin::platform {

// The identity of an executable file.
struct ExecutableId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const ExecutableId&, const ExecutableId&) = default;
};

// What the check found out about a peer. The process id is known only when the kernel gave one
// above 0, also for a peer that is not ours.
struct PeerIdentity {
    bool ours = false;
    std::optional<pid_t> pid;
};

class PeerCheck {
public:
    // Compares peers with `self`; none means nothing passes.
    explicit PeerCheck(std::optional<ExecutableId> self) : self_(self) {}

    // The check of this process: its executable as it was when the process started.
    static const PeerCheck& this_program();

    // Every step must succeed: SO_PEERCRED's uid is geteuid(), its pid is above 0, and the
    // peer's /proc/<pid>/exe is our executable. Where the kernel hands out a pidfd of the peer
    // (SO_PEERPIDFD), that pidfd must still name a live process after the look at /proc, so a pid
    // the peer left behind and another process took cannot pass.
    PeerIdentity check(int socket) const;

private:
    std::optional<ExecutableId> self_;
};

// The device and inode of the file at `path` (following links, as /proc/<pid>/exe wants).
std::optional<ExecutableId> executable_id(const char* path);

}  // namespace tavlin::platform
