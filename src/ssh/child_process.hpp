// The OpenSSH programs the SSH pieces start (ssh -G, ssh -V, ssh-keygen -F, ssh-agent, ssh-add):
// started from an argument vector (looked up on PATH), never through a shell, with an
// environment changed only where the caller says.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sys.hpp"

namespace tavlin::ssh {

// One change of the child's environment: a value sets the variable (an empty one sets it
// empty), none removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

// The process's environment with the changes applied, as NAME=value texts.
std::vector<std::string> environment_with(const std::vector<EnvChange>& changes);

enum class Stdio : std::uint8_t {
    null,  // /dev/null
    pipe,  // a pipe whose other end the caller gets
    inherit,  // this process's own
};

struct SpawnOptions {
    std::vector<std::string> argv = {};  // the program first; looked up on PATH when it holds no '/'
    std::vector<EnvChange> env = {};
    Stdio in = Stdio::null;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
};

struct Child {
    pid_t pid = -1;
    sys::Fd in;   // write end of the child's standard input (with Stdio::pipe)
    sys::Fd out;  // read end of its standard output
    sys::Fd err;  // read end of its standard error
};

// Starts the program; ENOENT and the like when it cannot be started.
sys::IoResult<Child> spawn_child(const SpawnOptions& options);

// Waits for the child and gives its raw wait status.
sys::IoResult<int> wait_child(pid_t pid);

// Sends SIGKILL and waits, ignoring errors (the child may have gone already).
void kill_and_wait(pid_t pid);

// A finished run of a program with both output streams read in full.
struct Captured {
    int status = 0;  // the raw wait status
    std::string out;
    std::string err;
};

// Runs the program with standard input on /dev/null and reads both output streams to their end;
// more than `limit` bytes on either is EFBIG (the child is killed).
sys::IoResult<Captured> run_captured(const std::vector<std::string>& argv, const std::vector<EnvChange>& env = {},
                                     std::size_t limit = 4 << 20);

// The same with standard input from a pipe: the program starts at once, then `input` (called
// while it runs, so it may wait for what it gives) gives the bytes it reads, and the pipe is
// closed. The input must fit the pipe (64 KiB) unless the program reads it before it writes.
sys::IoResult<Captured> run_captured_with_input(const std::vector<std::string>& argv,
                                                const std::function<std::string()>& input,
                                                std::size_t limit = 4 << 20);

// The exit code of a status when the program exited, none when a signal ended it.
std::optional<int> exit_code_of(int status);

}  // namespace tavlin::ssh
