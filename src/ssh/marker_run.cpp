#include "ssh/marker_run.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace tavlin::ssh {

namespace {

constexpr std::size_t kStreamLimit = 4 << 20;

// Writes all of `data`, giving up at the deadline (the pipe is non-blocking).
void write_before(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty() && std::chrono::steady_clock::now() < deadline) {
        const auto n = sys::write(fd, data);
        if (n) {
            data.remove_prefix(*n);
            continue;
        }
        if (n.error().code.value() != EAGAIN) return;
        pollfd p{fd, POLLOUT, 0};
        (void)sys::poll({&p, 1}, 50);
    }
}

// The first line of `out` from `scanned` on that begins with the marker; `scanned` moves past
// every whole line looked at.
std::optional<std::string_view> next_marker_line(const std::string& out, std::size_t& scanned,
                                                 std::string_view marker) {
    for (std::size_t end; (end = out.find('\n', scanned)) != std::string::npos;) {
        const std::string_view line(out.data() + scanned, end - scanned);
        scanned = end + 1;
        if (line.starts_with(marker)) return line;
    }
    return std::nullopt;
}

}  // namespace

ProcessRun run_with_marker_input(std::string_view marker, const std::vector<std::string>& argv,
                                 const std::vector<EnvChange>& env, std::chrono::milliseconds limit,
                                 const MarkerFeeder& feeder) {
    ProcessRun run;
    if (argv.empty()) return run;
    std::vector<EnvChange> changes = {{"SSH_AGENT_PID", std::nullopt}};
    changes.insert(changes.end(), env.begin(), env.end());
    auto child = process::spawn({.argv = argv,
                                 .environment = process::allowed_environment(changes),
                                 .in = Stdio::pipe,
                                 .out = Stdio::pipe,
                                 .err = Stdio::pipe,
                                 .own_group = true});
    if (!child) {
        run.exit_code = 127;
        return run;
    }
    const pid_t pid = child->pid;
    process::ChildGroupSlot slot(pid);
    (void)sys::set_nonblocking(child->in.get(), true);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool fed = false;
    std::size_t scanned = 0;  // output bytes already searched for whole lines
    process::Output output;
    const auto feed_at_marker = [&] {
        if (fed) return;
        const auto line = next_marker_line(output.out, scanned, marker);
        if (!line) return;
        fed = true;
        if (std::optional<SecretText> input = feeder(*line)) {
            if (std::chrono::steady_clock::now() < deadline)
                write_before(child->in.get(), input->view(), deadline);
            else
                run.input_not_given = true;
        }
        child->in = sys::Fd();
    };
    const auto end = process::drain(
        *child, output, {.cap = kStreamLimit, .stop_at_cap = false, .deadline = deadline}, feed_at_marker);
    run.timed_out = end && *end == process::DrainEnd::deadline;
    child->in = sys::Fd();
    // A marker line that came after the time was up is never answered.
    if (run.timed_out && !fed && next_marker_line(output.out, scanned, marker)) run.input_not_given = true;
    if (run.timed_out) process::kill_group(pid);
    child->out = sys::Fd();
    child->err = sys::Fd();
    const auto status = process::release_and_wait(slot, pid);
    // Whatever the program left running in its group goes with it.
    (void)sys::kill(-pid, SIGKILL);
    if (status) run.exit_code = exit_code_of(*status);
    run.out = std::move(output.out);
    run.err = std::move(output.err);
    return run;
}

}  // namespace tavlin::ssh
