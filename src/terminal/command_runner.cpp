#include "terminal/command_runner.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/pidfd.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "ssh_run/piped_run.hpp"

namespace tavlin::terminal {

namespace {

using namespace std::chrono_literals;

// How often a run looks at its stop flag while it waits.
constexpr std::chrono::milliseconds stop_beat = 25ms;

RunError error_of(const IoError& error) {
    return RunError{io_error_text(error)};
}

// What a reader thread hands over when it is done; the run waits for it a limited time, and a
// reader that is still held up (a program it started keeps the pipe open) finishes on its own.
struct HandOver {
    std::promise<std::string> promise;
    std::future<std::string> future = promise.get_future();
};

// The lines the run loop looks at. Only the first line that begins with the marker is queued:
// nothing after it is taken, so queuing more would only pile output up in memory. Its eventfd
// turns readable when that line comes, so the run loop can wait for it beside the child.
struct MarkerQueue {
    MarkerQueue() : ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    std::mutex mutex;
    std::optional<std::string> line;
    bool taken_one = false;
    sys::Fd ready;

    void offer(const std::string& text, std::string_view marker) {
        std::lock_guard lock(mutex);
        if (taken_one || !text.starts_with(marker)) return;
        taken_one = true;
        line = text;
        const std::uint64_t one = 1;
        if (ready.valid()) (void)!::write(ready.get(), &one, sizeof one);
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(line, std::nullopt);
    }
};

// Keeps one output line under the cap: the bytes of a line past the cap are counted, not kept (a
// line that long is never kept, and a marker line is given as far as it was kept).
struct LineBuilder {
    std::string bytes;
    std::size_t length = 0;

    // Empties the line and keeps its buffer, so that reading on allocates nothing per line.
    void reset() {
        bytes.clear();
        length = 0;
    }
    void add(std::string_view part) {
        length += part.size();
        if (bytes.size() < run_stream_limit)
            bytes.append(part.substr(0, std::min(part.size(), run_stream_limit - bytes.size())));
    }
};

void finish_line(LineBuilder& line, std::string& kept, MarkerQueue& queue, std::string_view marker) {
    // Decoding never shortens a line but by its final carriage returns: a line that cannot be
    // kept any more, once the marker was taken, needs no decoding.
    std::size_t bare = line.length;
    if (line.length == line.bytes.size())
        for (auto it = line.bytes.rbegin(); it != line.bytes.rend() && *it == '\r'; ++it) --bare;
    bool marker_open = false;
    {
        std::lock_guard lock(queue.mutex);
        marker_open = !queue.taken_one;
    }
    if (!marker_open && kept.size() + bare >= run_stream_limit) {
        line.reset();
        return;
    }
    std::string text = utf8_lossy(line.bytes);
    while (!text.empty() && text.back() == '\r') text.pop_back();
    const std::size_t length = line.length > line.bytes.size() ? line.length : text.size();
    queue.offer(text, marker);
    if (kept.size() + length < run_stream_limit) {
        kept += text;
        kept += '\n';
    }
    line.reset();
}

void read_lines(sys::Fd fd, std::string marker, std::shared_ptr<MarkerQueue> queue,
                std::shared_ptr<HandOver> hand_over) {
    std::string kept;
    LineBuilder line;
    bool open_line = false;
    char buffer[8192];
    for (;;) {
        auto got = sys::read(fd.get(), buffer);
        if (!got || *got == 0) break;
        std::string_view chunk(buffer, *got);
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            if (newline == std::string_view::npos) {
                line.add(chunk);
                open_line = true;
                break;
            }
            line.add(chunk.substr(0, newline));
            finish_line(line, kept, *queue, marker);
            open_line = false;
            chunk.remove_prefix(newline + 1);
        }
    }
    if (open_line) finish_line(line, kept, *queue, marker);
    fd = sys::Fd();
    hand_over->promise.set_value(std::move(kept));
}

void read_block(sys::Fd fd, std::shared_ptr<HandOver> hand_over) {
    std::string kept(run_stream_limit, '\0');
    const auto got = sys::read_full(fd.get(), kept);
    kept.resize(got ? *got : 0);
    char rest[8192];
    for (;;) {
        auto more = sys::read(fd.get(), rest);
        if (!more || *more == 0) break;
    }
    fd = sys::Fd();
    hand_over->promise.set_value(utf8_lossy(kept));
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto ended = sys::has_ended(pid, false);
        if (!ended || *ended) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string collect(const std::shared_ptr<HandOver>& hand_over) {
    if (!hand_over || hand_over->future.wait_for(2s) != std::future_status::ready) return {};
    return hand_over->future.get();
}

}  // namespace

RunResult<RunOutput> run_local(std::string_view marker, const std::vector<std::string>& command,
                               std::chrono::nanoseconds limit, const OnMarker& on_marker,
                               const StopFlag& stop) {
    if (command.empty()) return std::unexpected(RunError{std::string(texts::runner::nothing_to_run)});
    auto spawned =
        process::spawn({.argv = command,
                        .environment = process::environment_with({{"SSH_AGENT_PID", std::nullopt}}),
                        .in = process::Stdio::pipe,
                        .out = process::Stdio::pipe,
                        .err = process::Stdio::pipe,
                        .own_group = true});
    if (!spawned) return std::unexpected(error_of(spawned.error()));
    process::Child child = std::move(*spawned);
    const pid_t pid = child.pid;
    if (!child.out.valid() || !child.err.valid()) {
        process::kill_group(pid);
        (void)process::wait(pid);
        return std::unexpected(
            RunError{std::string(child.out.valid() ? texts::runner::no_stderr : texts::runner::no_stdout)});
    }

    auto queue = std::make_shared<MarkerQueue>();
    auto lines = std::make_shared<HandOver>();
    auto block = std::make_shared<HandOver>();
    // A reader that cannot start leaves its stream empty in the result; its pipe end is closed,
    // so the program is never held up writing into it.
    if (auto t =
            start_thread("", 0, [fd = std::move(child.out), m = std::string(marker), queue, lines]() mutable {
                read_lines(std::move(fd), std::move(m), queue, lines);
            }))
        t->detach();
    else
        lines.reset();
    if (auto t = start_thread(
            "", 0, [fd = std::move(child.err), block]() mutable { read_block(std::move(fd), block); }))
        t->detach();
    else
        block.reset();

    const auto deadline = std::chrono::steady_clock::now() + limit;
    sys::Fd in = std::move(child.in);
    // The child's end wakes the wait at once through its pidfd; only the stop flag, which nothing
    // rings, is looked at on a short beat. Without a pidfd (an old kernel) the beat is all there is.
    const auto pidfd = sys::pidfd_open(pid);
    bool answered = false;
    bool timed_out = false;
    std::optional<int> status;
    for (;;) {
        auto ended = sys::has_ended(pid, false);
        if (!ended) {
            process::kill_group(pid);
            (void)process::wait(pid);
            return std::unexpected(error_of(ended.error()));
        }
        if (*ended) {
            in = sys::Fd();
            auto reaped = process::wait(pid);
            if (reaped) status = *reaped;
            break;
        }
        if (stop && stop->load()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        if (!answered)
            if (auto line = queue->take()) {
                answered = true;
                if (auto bytes = on_marker ? on_marker(*line) : std::nullopt) {
                    if (in.valid()) (void)sys::write_all_to_pipe(in.get(), *bytes);
                    wipe(*bytes);
                }
                continue;
            }
        std::array<pollfd, 2> fds{};
        std::size_t count = 0;
        if (pidfd) fds[count++] = pollfd{pidfd->get(), POLLIN, 0};
        if (!answered && queue->ready.valid()) fds[count++] = pollfd{queue->ready.get(), POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        (void)sys::poll(std::span(fds.data(), count), static_cast<int>(std::min(left, stop_beat).count()));
    }
    if (!status) {
        // The stop sequence: both signals go to the group, so what the program started ends too.
        in = sys::Fd();
        (void)ended_within(pid, 500ms);
        (void)sys::kill(-pid, SIGTERM);
        (void)ended_within(pid, 500ms);
        (void)sys::kill(-pid, SIGKILL);
        (void)process::wait(pid);
    }

    RunOutput output;
    output.stdout_text = collect(lines);
    output.stderr_text = collect(block);
    output.timed_out = timed_out;
    if (status && WIFEXITED(*status)) output.exit = WEXITSTATUS(*status);
    return output;
}

RunResult<RunOutput> CommandRunner::run_ssh(const std::vector<std::string>& command,
                                            std::chrono::nanoseconds limit) {
    if (command.empty()) return std::unexpected(RunError{std::string(texts::runner::nothing_to_run)});
    ssh_run::PipedOutcome outcome = ssh_run::run_piped_command(command, {}, limit, ssh_run::run_output_cap);
    return RunOutput{std::move(outcome.stdout_text), std::move(outcome.stderr_text), outcome.exit_code,
                     outcome.timed_out};
}

Result<ssh::SshDestination> CommandRunner::resolve_ssh_destination(const std::vector<std::string>& command) {
    return ssh::read_ssh_destination(command);
}

RunResult<RunOutput> CommandRunner::run_local(std::string_view marker,
                                              const std::vector<std::string>& command,
                                              std::chrono::nanoseconds limit, const OnMarker& on_marker,
                                              const StopFlag& stop) {
    return terminal::run_local(marker, command, limit, on_marker, stop);
}

// ---- the program of a terminal tab --------------------------------------------------------------

sys::IoResult<std::size_t> FdReader::read(std::span<char> buffer) {
    return sys::read(fd_.get(), buffer);
}

sys::IoResult<std::size_t> FdReader::read_vectored(std::span<const std::span<char>> buffers) {
    std::vector<iovec> vectors;
    vectors.reserve(buffers.size());
    for (const auto& b : buffers) vectors.push_back(iovec{b.data(), b.size()});
    for (;;) {
        const ssize_t got = ::readv(fd_.get(), vectors.data(), static_cast<int>(vectors.size()));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return sys::last_error();
    }
}

RunResult<void> FdReader::read_exact(std::span<char> buffer) {
    auto got = sys::read_full(fd_.get(), buffer);
    if (!got) return std::unexpected(error_of(got.error()));
    if (*got < buffer.size()) return std::unexpected(RunError{std::string(texts::runner::short_read)});
    return {};
}

sys::IoResult<FdReader> clone_reader(const ssh::PtyChild& child) {
    auto fd = child.clone_master();
    if (!fd) return std::unexpected(fd.error());
    return FdReader(std::move(*fd));
}

RunResult<void> write_to_child(ssh::PtyChild& child, std::string_view bytes) {
    while (!bytes.empty()) {
        auto took = sys::write(child.master(), bytes);
        if (!took) return std::unexpected(error_of(took.error()));
        if (*took == 0) return std::unexpected(RunError{std::string(texts::runner::short_write)});
        bytes.remove_prefix(*took);
    }
    return {};
}

sys::IoResult<void> resize_child(ssh::PtyChild& child, std::uint16_t columns, std::uint16_t rows) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    if (::ioctl(child.master(), TIOCSWINSZ, &size) != 0) return sys::last_error();
    return {};
}

std::chrono::milliseconds configured_hang_up_grace() {
#ifdef TAVLIN_TEST_HOOKS
    if (const char* ms = std::getenv("TAVLIN_TEST_HANG_UP_GRACE_MS"); ms != nullptr && *ms != '\0')
        return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
    return hang_up_grace;
}

void kill_child(ssh::PtyChild& child, Clock& clock, std::chrono::milliseconds grace) {
    if (child.reaped()) return;
    hang_up_child(child);
    const pid_t pid = child.pid();
    finish_child(child, !await_ends(std::span(&pid, 1), clock, grace).empty());
}

void hang_up_child(ssh::PtyChild& child) {
    if (!child.reaped()) (void)sys::kill(-child.pid(), SIGHUP);
}

namespace {

// Wakes a wait on the clock each time one of the children ends, through their pidfds, so the wait
// needs no beat: a child that ends on the hang-up is seen at once, and one that does not costs
// the grace on the clock, whichever clock it is.
class EndWatch {
public:
    // None when the kernel gives no pidfd for one of them, or no thread can be had.
    static std::unique_ptr<EndWatch> start(std::span<const pid_t> pids) {
        auto watch = std::make_unique<EndWatch>();
        if (!watch->stop_.valid()) return nullptr;
        for (pid_t pid : pids) {
            auto fd = sys::pidfd_open(pid);
            if (!fd) return nullptr;
            watch->pidfds_.push_back(std::move(*fd));
        }
        auto thread = start_thread("", 0, [w = watch.get()] { w->run(); });
        if (!thread) return nullptr;
        watch->thread_ = std::move(*thread);
        return watch;
    }
    ~EndWatch() {
        const std::uint64_t one = 1;
        if (thread_.joinable()) (void)!::write(stop_.get(), &one, sizeof one);
    }

    std::mutex mutex;
    std::condition_variable ended;

private:
    void run() {
        std::vector<pollfd> fds;
        for (const auto& fd : pidfds_) fds.push_back(pollfd{fd.get(), POLLIN, 0});
        fds.push_back(pollfd{stop_.get(), POLLIN, 0});
        for (std::size_t left = pidfds_.size(); left > 0;) {
            if (!sys::poll(fds, -1)) return;
            if (fds.back().revents != 0) return;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                fds[i].fd = -1;  // poll passes over it from now on
                --left;
            }
            { std::lock_guard lock(mutex); }  // a waiter is in its wait, or has yet to look
            ended.notify_all();
        }
    }

    sys::Fd stop_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::vector<sys::Fd> pidfds_;
    NativeThread thread_;  // declared last: joined before what it reads goes
};

}  // namespace

std::vector<pid_t> await_ends(std::span<const pid_t> pids, Clock& clock, std::chrono::milliseconds grace) {
    const auto deadline = clock.now() + grace;
    std::vector<pid_t> ended;
    std::vector<pid_t> waiting(pids.begin(), pids.end());
    const auto all_ended = [&] {
        std::erase_if(waiting, [&](pid_t pid) {
            // A child that cannot be asked about counts as ended: there is nothing left to wait for.
            auto done = sys::has_ended(pid, false);
            if (done && !*done) return false;
            ended.push_back(pid);
            return true;
        });
        return waiting.empty();
    };
    if (all_ended()) return ended;
    if (auto watch = EndWatch::start(waiting)) {
        std::unique_lock lock(watch->mutex);
        (void)clock.wait_until(lock, watch->ended, deadline, all_ended);
        return ended;
    }
    // Without pidfds the children are asked on a beat.
    while (!all_ended() && clock.now() < deadline)
        clock.sleep_until(std::min(deadline, clock.now() + hang_up_beat));
    return ended;
}

void finish_child(ssh::PtyChild& child, bool ended) {
    if (child.reaped()) return;
    const pid_t pid = child.pid();
    if (!ended) (void)sys::kill(-pid, SIGKILL);
    (void)process::wait(pid);
    child.set_reaped();
}

bool child_has_exited(const ssh::PtyChild& child) {
    if (child.reaped()) return true;
    auto ended = sys::has_ended(child.pid(), false);
    return ended && *ended;
}

}  // namespace tavlin::terminal
