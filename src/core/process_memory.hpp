// Keeping a process's memory from the person's other processes.
//
// A closed process (not dumpable, no core dumps) lets no other process of the same user read its
// memory, environment, open files or executable through /proc, or attach to it. Closing a process
// that already runs is not enough: a process that opened /proc/<pid>/mem while it was still open
// keeps reading through that descriptor afterwards. And every program starts open, from its exec
// until its first instructions close it.
//
// So this program splits itself at its start, before it holds anything worth reading: it closes
// its memory and forks. The child, the worker, is closed from its birth, with a memory of its own
// that no one could have opened, and does all the work. The parent, the keeper, opens again, holds
// nothing but its arguments and environment (not even its standard streams: the worker has them),
// passes signals on to the worker and ends as it ends. The keeper is also the open process that
// the program's own servers look at to see who connects (a worker cannot be looked into): a worker
// is the closed child of a keeper of this program. Since anyone of the user may make an open
// process run code of theirs, the keeper gives up making processes before it opens (a seccomp
// filter asks the worker, which refuses): its worker stays its only child.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/failure.hpp"

namespace tavlin {

// Makes the process not dumpable (PR_SET_DUMPABLE 0) and its core size limit 0, soft and hard.
// Failure: the system refused one of the two; the other may have been made.
Result<void> close_process_memory();

// True once close_process_memory() has succeeded in this process.
bool process_memory_closed();

// Splits the process into keeper and worker as above. Returns in the worker only: the keeper
// never returns (it ends with the worker's exit status, or by the signal that ended it). Call it
// while the process has one thread. Failure: the memory could not be closed, or no child could be
// made; the process then goes on alone, closed where that much succeeded.
Result<void> split_into_keeper_and_worker();

// True in a worker whose keeper is there.
bool has_keeper();

// The process its starter knows: the keeper's pid in a worker, else this process's own.
pid_t starter_pid();

// In a worker: ends the worker and has its keeper start `program` in its place, with `argv`
// (argv[0] first), all of `environment` (NAME=value texts) and this worker's standard streams, so
// the new program runs in the process its starter knows, on the same streams. The worker lets
// that program split (the one process its keeper may make) and ends once it has, or once the
// keeper has ended. Returns only when there is no keeper or the request could not be handed over
// (an errno value).
int exec_in_keeper(const std::string& program, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment);

// Ends the worker of a command that leaves nothing for its starter to wait on (no lock, no child,
// no file still being written), with `code`: its standard streams are let go, and its keeper ends
// at once with `code` while the worker's own end (the release of its memory) goes on beside it.
// So a starter that reads the command's output to its end and then waits for it (ssh waiting for
// its askpass program) is not held by that release. Without a keeper the process just ends.
[[noreturn]] void end_keeper_first(int code);

}  // namespace tavlin
