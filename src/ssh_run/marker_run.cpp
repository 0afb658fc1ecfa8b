/*
 * Runs a program in a process group of its own with pipes on all three standard streams, and gives
 * it input once, after it prints a line that starts with the marker. One poll loop collects both
 * outputs and looks for that line in standard output; the feeder then supplies the secret, and
 * standard input is closed behind it. The deadline bounds both the loop and the write. Afterwards
 * the child is reaped and its group killed.
 */
#include "ssh_run/marker_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ssh_run/runners.hpp"

namespace tavlin::ssh_run {

namespace {

// Bytes past this cap are still read but dropped, so a talkative program does not block on a full
// pipe.
constexpr std::size_t kStreamLimit = 4 << 20;

// The -1 left behind makes a second close harmless, marks the stream as ended for the read loop,
// and is an entry poll skips.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writes all of `data`, giving up at the deadline (the pipe is non-blocking).
void write_before(int fd, ByteView data, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The wait is cut into 50 ms pieces so that the loop looks at the deadline again even
            // if the program never reads.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        return;
    }
}

}  // namespace

// The feeder runs on the calling thread: no output is read while it works, and its time counts
// against the limit.
ProcessRun run_with_marker_input(std::string_view marker, const std::vector<std::string>& argv,
                                 const std::vector<ssh::EnvChange>& env, std::chrono::milliseconds limit,
                                 const MarkerFeeder& feeder) {
    ProcessRun run;
    if (argv.empty()) return run;
    std::vector<ssh::EnvChange> changes = {{"SSH_AGENT_PID", std::nullopt}};
    changes.insert(changes.end(), env.begin(), env.end());
    const std::vector<std::string> environment = ssh::environment_with(changes);
    // These pointers borrow from `environment`, which must outlive the exec. Both arrays are built
    // before the fork, so the child has none to allocate.
    std::vector<char*> c_env;
    for (const std::string& entry : environment) c_env.push_back(const_cast<char*>(entry.c_str()));
    c_env.push_back(nullptr);
    std::vector<char*> c_argv;
    for (const std::string& word : argv) c_argv.push_back(const_cast<char*>(word.c_str()));
    c_argv.push_back(nullptr);

    // O_CLOEXEC keeps the program from inheriting the write end of its own input, which would stop
    // it from ever seeing end of file. The dup2 copies on 0, 1 and 2 do not carry the flag.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return run;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return run;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return run;
    }
    const pid_t pid = ::fork();
    // Both sides of the fork call setpgid, so the group exists whichever runs first.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execvpe(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    int in_fd = in[1], out_fd = out[0], err_fd = err[0];
    if (pid < 0) {
        close_fd(in_fd), close_fd(out_fd), close_fd(err_fd);
        return run;
    }
    ::setpgid(pid, pid);
    ChildGroupSlot slot(pid);
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool fed = false;
    std::size_t scanned = 0;  // output bytes already searched for whole lines
    char buffer[16384];
    while (out_fd >= 0 || err_fd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            run.timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        // The added 1 makes up for rounding down: with 0.4 ms left the wait is 1 ms, not a busy 0;
        // with 5 s left it is 200 ms.
        const int wait_ms = static_cast<int>(
            std::min<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 200));
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_fd : err_fd;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n == 0 || errno != EINTR) close_fd(fd);
                continue;
            }
            std::string& sink = i == 0 ? run.out : run.err;
            // With 100 bytes of room and 300 read, 100 are kept; a full sink takes 0.
            sink.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), kStreamLimit - std::min(kStreamLimit, sink.size())));
        }
        // Only whole lines are tested. After "ab\nMAR", `scanned` becomes 3 and "MAR" waits for
        // its line feed.
        while (!fed) {
            const std::size_t end = run.out.find('\n', scanned);
            if (end == std::string::npos) break;
            const std::string_view line(run.out.data() + scanned, end - scanned);
            scanned = end + 1;
            if (!line.starts_with(marker)) continue;
            // Set before the feeder is asked, so a second marker line is not answered even when
            // the first got no input.
            fed = true;
            if (std::optional<SecretText> input = feeder(line)) {
                if (std::chrono::steady_clock::now() < deadline)
                    write_before(in_fd, ByteView(reinterpret_cast<const std::uint8_t*>(input->data()), input->size()),
                                 deadline);
                else
                    run.input_not_given = true;
            }
            close_fd(in_fd);
        }
    }
    close_fd(in_fd);
    // A marker line that came after the time was up is never answered.
    for (std::size_t end; run.timed_out && !fed && (end = run.out.find('\n', scanned)) != std::string::npos;
         scanned = end + 1)
        if (std::string_view(run.out.data() + scanned, end - scanned).starts_with(marker)) {
            run.input_not_given = true;
            fed = true;
        }
    // The negative pid addresses the whole group, including children the program started.
    if (run.timed_out) ::kill(-pid, SIGKILL);
    close_fd(out_fd), close_fd(err_fd);
    int status = 0;
    // Ended but not reaped yet: its slot goes first, so the signal handler never meets a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    slot.release();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever the program left running in its group goes with it.
    ::kill(-pid, SIGKILL);
    run.exit_code = ssh::exit_code_of(status);
    return run;
}

}  // namespace tavlin::ssh_run
