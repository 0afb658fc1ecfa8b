// Keeping a process's memory from the person's other processes. A command mode that may hold a
// secret closes its memory when it starts: the kernel then lets no other process of the same user
// read its memory, environment, open files or executable through /proc, or attach to it, and no
// core dump of it is written.
//
// The program's own servers (the application's door, a run's askpass socket) tell who connects by
// reading the peer's /proc entries, which a closed process keeps from them too. A client of such a
// server therefore opens its memory while the server may be checking it (PeerCheckOpening): from
// before it connects until the server has read what it sent, which those servers do only once the
// check has passed, or has answered. The answer is then still in the socket, not in the process,
// when the memory closes again.
#pragma once

#include <chrono>

#include "core/failure.hpp"

namespace tavlin {

// Makes the process not dumpable (PR_SET_DUMPABLE 0) and its core size limit 0, soft and hard.
// Failure: the system refused one of the two; the other may have been made.
Result<void> close_process_memory();

// True once close_process_memory() has succeeded in this process.
bool process_memory_closed();

// While one lives, a process whose memory is closed is open to a peer's check again. Openings
// nest and may overlap across threads: the memory closes when the last one ends. In a process
// that never closed its memory an opening does nothing.
class PeerCheckOpening {
public:
    PeerCheckOpening();
    ~PeerCheckOpening() { close(); }
    PeerCheckOpening(const PeerCheckOpening&) = delete;
    PeerCheckOpening& operator=(const PeerCheckOpening&) = delete;

    // Waits, at most `limit`, until the peer on the connected stream socket `fd` has read some of
    // what this end sent, has answered or has closed the connection; then ends the opening. Sends
    // everything the server reads first before calling it.
    void close_once_checked(int fd, std::chrono::milliseconds limit);
    void close();

private:
    bool open_ = false;
};

}  // namespace tavlin
