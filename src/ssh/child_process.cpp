/*
 * Starts programs from an argument vector and, for the captured runs, collects their output and
 * exit status. Each start goes through spawn_child, which first settles which file the program
 * word means. The captured runs then drain both output streams before reaping the child, so the
 * caller gets back a finished process or an error.
 */
#include "ssh/child_process.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tavlin::ssh {

namespace {

constexpr std::array<std::string_view, 8> kGuardedPrograms = {"ssh", "ssh-add", "ssh-agent", "ssh-keygen",
                                                              "scp", "sftp",    "rsync",     "git"};

}  // namespace

bool is_guarded_program(std::string_view name) {
    return std::find(kGuardedPrograms.begin(), kGuardedPrograms.end(), name) != kGuardedPrograms.end();
}

Result<std::string> program_to_start(const std::string& word) {
    if (word.find('/') != std::string::npos || !is_guarded_program(word)) return word;
    return TRY(find_trusted_program(word)).path;
}

sys::IoResult<Child> spawn_child(const SpawnOptions& options) {
    // Checked before anything else, because front() on an empty vector is undefined.
    if (options.argv.empty()) return std::unexpected(io_error_from_errno(EINVAL));
    std::vector<std::string> argv = options.argv;
    auto program = program_to_start(argv.front());
    // The result type here carries an errno, so the lookup's failure is reduced to one of two
    // codes.
    if (!program)
        return std::unexpected(io_error_from_errno(
            program.error().code == tavlin::texts::program_not_trusted ? EACCES : ENOENT));
    argv.front() = std::move(*program);
    return process::spawn({.argv = argv,
                           .environment = process::allowed_environment(options.env),
                           .in = options.in,
                           .out = options.out,
                           .err = options.err});
}

namespace {

// Reads both output streams of the child to their end, then reaps it.
sys::IoResult<Captured> capture(Child& child, std::size_t limit) {
    process::Output output;
    const auto end = process::drain(child, output, {.cap = limit, .stop_at_cap = true});
    // A child stopped at the cap may be blocked writing to a full pipe, so it is killed before it
    // is reaped; just waiting could last forever.
    if (!end || *end == process::DrainEnd::over_cap) {
        kill_and_wait(child.pid);
        return std::unexpected(end ? io_error_from_errno(EFBIG) : end.error());
    }
    // Waiting comes after the drain: a child with more output than a pipe holds cannot exit until
    // someone reads it.
    const int status = TRY(process::wait(child.pid));
    return Captured{.status = status, .out = std::move(output.out), .err = std::move(output.err)};
}

}  // namespace

sys::IoResult<Captured> run_captured(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                                     std::size_t limit) {
    Child child = TRY(
        spawn_child({.argv = argv, .env = env, .in = Stdio::null, .out = Stdio::pipe, .err = Stdio::pipe}));
    return capture(child, limit);
}

sys::IoResult<Captured> run_captured_with_input(const std::vector<std::string>& argv,
                                                const std::function<std::string()>& input,
                                                std::size_t limit) {
    Child child = TRY(spawn_child({.argv = argv, .in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe}));
    (void)sys::write_all_to_pipe(child.in.get(), input());
    // Closing the write end gives the child its end of input. Without it, a program that reads to
    // the end would wait for more while capture waits for its output.
    child.in = sys::Fd();
    return capture(child, limit);
}

}  // namespace tavlin::ssh
