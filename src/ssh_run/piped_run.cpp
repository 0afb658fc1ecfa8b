#include "ssh_run/piped_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/process.hpp"
#include "core/text.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::runner;

constexpr auto poll_step = std::chrono::milliseconds(25);
constexpr auto quick_step = std::chrono::milliseconds(1);
constexpr int max_quick_checks = 20;
constexpr auto reader_grace = std::chrono::milliseconds(250);
constexpr auto reader_limit = std::chrono::seconds(2);

// One output stream, shared by its reader thread and the runner.
struct Stream {
    sys::Fd fd;
    std::size_t cap = 0;
    std::mutex mutex;
    std::condition_variable done_cv;
    std::string bytes;
    bool overflow = false;
    bool done = false;
    std::atomic<bool> stop{false};
};

void read_stream(Stream& s) {
    char buffer[8192];
    while (!s.stop.load()) {
        pollfd p{s.fd.get(), POLLIN, 0};
        const auto ready = sys::poll({&p, 1}, 50);
        if (!ready) break;
        if (*ready == 0) continue;
        const auto n = sys::read(s.fd.get(), buffer);
        if (!n || *n == 0) break;
        std::lock_guard lock(s.mutex);
        const std::size_t room = s.cap - std::min(s.cap, s.bytes.size());
        const std::size_t take = std::min(room, *n);
        s.bytes.append(buffer, take);
        if (take < *n) s.overflow = true;
    }
    s.fd = sys::Fd();
    std::lock_guard lock(s.mutex);
    s.done = true;
    s.done_cv.notify_all();
}

// Waits in real time until the stream's reader finished or the deadline passed; true when it did.
bool wait_done(Stream& s, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s.mutex);
    return s.done_cv.wait_until(lock, deadline, [&] { return s.done; });
}

// The last line without its line feed, dropped; true when there was one.
bool drop_partial_line(std::string& text) {
    if (text.empty() || text.back() == '\n') return false;
    const auto last = text.rfind('\n');
    text.erase(last == std::string::npos ? 0 : last + 1);
    return true;
}

void cut_to_last_line_feed(std::string& text) {
    const auto last = text.rfind('\n');
    text.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

PipedOutcome run_piped_command(const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env,
                               std::chrono::nanoseconds limit, std::size_t cap, Clock& clock) {
    PipedOutcome outcome;
    if (argv.empty()) return outcome;
    std::vector<ssh::EnvChange> changes = {{"SSH_AGENT_PID", std::nullopt}};
    changes.insert(changes.end(), env.begin(), env.end());
    auto child = process::spawn({.argv = argv,
                                 .environment = process::allowed_environment(changes),
                                 .in = process::Stdio::null,
                                 .out = process::Stdio::pipe,
                                 .err = process::Stdio::pipe,
                                 .own_group = true});
    if (!child) {
        outcome.stderr_text = fmt::format(fmt::runtime(k::could_not_start), argv[0]);
        outcome.exit_code = 127;
        return outcome;
    }
    const pid_t pid = child->pid;
    process::ChildGroupSlot slot(pid);

    Stream streams[2];
    streams[0].fd = std::move(child->out);
    streams[1].fd = std::move(child->err);
    for (Stream& s : streams) s.cap = cap;
    std::thread readers[2];
    for (int i = 0; i < 2; ++i) {
        try {
            readers[i] = std::thread(read_stream, std::ref(streams[i]));
        } catch (const std::system_error&) {
            process::kill_group(pid);
            for (int j = 0; j < 2; ++j) {
                streams[j].stop.store(true);
                if (readers[j].joinable()) readers[j].join();
            }
            (void)process::release_and_wait(slot, pid);
            return PipedOutcome{.stdout_text = {}, .stderr_text = std::string(k::no_reader_thread)};
        }
    }

    // Wait for the program: polled, killed at the deadline; once it ended, its readers get a
    // moment to reach the end of their pipes, then whatever it left in its group is ended.
    const auto deadline = clock.now() + std::chrono::duration_cast<Clock::duration>(limit);
    bool held_open = false;
    bool output_ended = false;
    int quick_checks = 0;
    for (;;) {
        const auto ended = sys::has_ended(pid, false);
        if (ended && *ended) {
            const auto grace = std::chrono::steady_clock::now() + reader_grace;
            for (Stream& s : streams)
                if (!wait_done(s, grace)) held_open = true;
            process::kill_group(pid);
            break;
        }
        if (!ended) {
            process::kill_group(pid);
            outcome.timed_out = false;
            break;
        }
        if (clock.now() >= deadline) {
            process::kill_group(pid);
            outcome.timed_out = true;
            break;
        }
        // The next check comes a poll step later, or as soon as the program's standard output
        // ends, as it does when the program exits; the exit is then seen within a millisecond or
        // two rather than up to a step later. An output closed early costs a few quick checks.
        if (output_ended && quick_checks > 0) {
            --quick_checks;
            clock.sleep_for(std::min<Clock::duration>(quick_step, deadline - clock.now()));
            continue;
        }
        std::unique_lock lock(streams[0].mutex);
        clock.wait_until(lock, streams[0].done_cv, std::min(clock.now() + poll_step, deadline),
                         [&] { return streams[0].done && !output_ended; });
        if (streams[0].done && !output_ended) {
            output_ended = true;
            quick_checks = max_quick_checks;
        }
    }
    // The slot goes before the reap: a reaped pid may be reused at once.
    if (const auto status = process::release_and_wait(slot, pid))
        outcome.exit_code = process::exit_code_of(*status);

    const auto join_deadline = std::chrono::steady_clock::now() + reader_limit;
    bool reader_left_open = false;
    bool stderr_left_open = false;
    for (int i = 0; i < 2; ++i) {
        if (!wait_done(streams[i], join_deadline)) {
            reader_left_open = true;
            if (i == 1) stderr_left_open = true;
            streams[i].stop.store(true);
        }
        readers[i].join();
    }

    std::string out_bytes, err_bytes;
    bool overflow = false;
    for (int i = 0; i < 2; ++i) {
        std::lock_guard lock(streams[i].mutex);
        (i == 0 ? out_bytes : err_bytes) = std::move(streams[i].bytes);
        overflow = overflow || streams[i].overflow;
    }
    bool dropped = false;
    if (outcome.timed_out || held_open) dropped = drop_partial_line(out_bytes);
    if (outcome.timed_out || held_open || stderr_left_open) cut_to_last_line_feed(err_bytes);
    outcome.stdout_text = utf8_lossy(out_bytes);
    outcome.stderr_text = utf8_lossy(err_bytes);
    if (reader_left_open) {
        outcome.stderr_text += fmt::format(fmt::runtime(k::output_held_open), 2) + "\n";
    } else if (dropped) {
        outcome.stderr_text +=
            std::string(outcome.timed_out ? k::line_cut_at_limit : k::line_cut_at_end) + "\n";
    }
    outcome.truncated = overflow || reader_left_open || dropped;
    return outcome;
}

}  // namespace tavlin::ssh_run
