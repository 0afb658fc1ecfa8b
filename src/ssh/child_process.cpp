#include "ssh/child_process.hpp"

#include <signal.h>

#include <cerrno>

namespace tavlin::ssh {

sys::IoResult<Child> spawn_child(const SpawnOptions& options) {
    return process::spawn({.argv = options.argv,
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
    if (!end || *end == process::DrainEnd::over_cap) {
        kill_and_wait(child.pid);
        return std::unexpected(end ? io_error_from_errno(EFBIG) : end.error());
    }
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
    child.in = sys::Fd();
    return capture(child, limit);
}

}  // namespace tavlin::ssh
