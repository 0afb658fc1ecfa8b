// The OpenSSH programs the SSH pieces start (ssh -G, ssh -V, ssh-keygen -F, ssh-agent, ssh-add):
// started through core/process from an argument vector, never through a shell, with an
// environment changed only where the caller says. A bare name of a program that may be handed a
// run's secrets is looked up on PATH only in the folders that root alone may change
// (core/trusted_program); any other bare name on PATH as it is.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/process.hpp"
#include "core/trusted_program.hpp"
#include "platform/peer_check.hpp"

namespace tavlin::ssh {

using process::Child;
using process::EnvChange;
using process::environment_with;
using process::exit_code_of;
using process::kill_and_wait;
using process::Stdio;

// The programs a run hands its askpass socket, its agent or its secrets to, or that start ssh
// themselves: ssh, ssh-add, ssh-agent, ssh-keygen, scp, sftp, rsync and git.
bool is_guarded_program(std::string_view name);

// The program a word names as the run starts it: a word holding '/' as it is, a guarded name
// found by find_trusted_program on this process's PATH (its failure when it is not), any other
// name as it is.
Result<std::string> program_to_start(const std::string& word);

// The identity the run's checks compare a started process's executable with.
inline platform::ExecutableId program_id(const TrustedProgram& program) {
    return platform::ExecutableId{program.device, program.inode};
}

struct SpawnOptions {
    // The program first; looked up on PATH when it holds no '/' (a guarded one only in trusted
    // folders: ENOENT when it is in none, EACCES when only untrusted folders hold it).
    std::vector<std::string> argv = {};
    std::vector<EnvChange> env = {};
    Stdio in = Stdio::null;
    Stdio out = Stdio::null;
    Stdio err = Stdio::null;
};

// Starts the program; ENOENT and the like when it cannot be started.
sys::IoResult<Child> spawn_child(const SpawnOptions& options);

// A finished run of a program with both output streams read in full.
struct Captured {
    int status = 0;  // the raw wait status
    std::string out;
    std::string err;
};

// Runs the program with standard input on /dev/null and reads both output streams to their end;
// more than `limit` bytes on either is EFBIG (the child is killed).
sys::IoResult<Captured> run_captured(const std::vector<std::string>& argv,
                                     const std::vector<EnvChange>& env = {}, std::size_t limit = 4 << 20);

// The same with standard input from a pipe: the program starts at once, then `input` (called
// while it runs, so it may wait for what it gives) gives the bytes it reads, and the pipe is
// closed. The input must fit the pipe (64 KiB) unless the program reads it before it writes.
sys::IoResult<Captured> run_captured_with_input(const std::vector<std::string>& argv,
                                                const std::function<std::string()>& input,
                                                std::size_t limit = 4 << 20);

}  // namespace tavlin::ssh
