#include "ssh/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace tavlin::ssh {
namespace {

sys::IoResult<std::pair<sys::Fd, sys::Fd>> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return sys::last_error();
    return std::pair{sys::Fd(ends[0]), sys::Fd(ends[1])};
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<EnvChange>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool changed = false;
        for (const EnvChange& change : changes)
            if (change.name == name) changed = true;
        if (!changed) out.emplace_back(text);
    }
    // The last change of a name wins.
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < changes.size(); ++i) last[changes[i].name] = i;
    for (std::size_t i = 0; i < changes.size(); ++i)
        if (last[changes[i].name] == i && changes[i].value) out.push_back(changes[i].name + "=" + *changes[i].value);
    return out;
}

sys::IoResult<Child> spawn_child(const SpawnOptions& options) {
    if (options.argv.empty()) return std::unexpected(io_error_from_errno(EINVAL));
    Child child;
    posix_spawn_file_actions_t actions;
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(io_error_from_errno(e));
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } guard{&actions};

    // The child's ends of the pipes; they close in this process once the child has them.
    sys::Fd child_ends[3];
    const Stdio modes[3] = {options.in, options.out, options.err};
    for (int stream = 0; stream < 3; ++stream) {
        if (modes[stream] == Stdio::inherit) continue;
        if (modes[stream] == Stdio::null) {
            const int flags = stream == 0 ? O_RDONLY : O_WRONLY;
            if (int e = posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", flags, 0); e != 0)
                return std::unexpected(io_error_from_errno(e));
            continue;
        }
        auto ends = make_pipe();
        if (!ends) return std::unexpected(ends.error());
        sys::Fd& ours = stream == 0 ? child.in : (stream == 1 ? child.out : child.err);
        if (stream == 0) {
            child_ends[0] = std::move(ends->first);
            ours = std::move(ends->second);
        } else {
            child_ends[stream] = std::move(ends->second);
            ours = std::move(ends->first);
        }
        // dup2 clears close-on-exec on the new descriptor.
        if (int e = posix_spawn_file_actions_adddup2(&actions, child_ends[stream].get(), stream); e != 0)
            return std::unexpected(io_error_from_errno(e));
    }

    std::vector<char*> argv;
    for (const std::string& word : options.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = environment_with(options.env);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (int e = posix_spawnattr_init(&attributes); e != 0) return std::unexpected(io_error_from_errno(e));
    // The child starts with the default signal dispositions and no blocked signals, whatever this
    // process ignores (SIGPIPE) or blocks.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int e = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (e != 0) return std::unexpected(io_error_from_errno(e));
    child.pid = pid;
    return child;
}

sys::IoResult<int> wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return sys::last_error();
    }
}

void kill_and_wait(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    (void)wait_child(pid);
}

std::optional<int> exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

namespace {

// A program that ended before reading all of its input makes the write fail with EPIPE (its
// output still counts), never raise SIGPIPE, whatever the process does with that signal.
void write_to_gone_reader(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    (void)sys::write_all(fd, bytes);
    // A SIGPIPE this write raised waits for this thread: taken before the signal is let through.
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Reads both output streams of the child to their end, then waits for it.
sys::IoResult<Captured> capture(Child& child, std::size_t limit) {
    Captured captured;
    pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&captured.out, &captured.err};
    int open_streams = 2;
    bool too_large = false;
    while (open_streams > 0 && !too_large) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            const IoError error = io_error_from_errno(errno);
            kill_and_wait(child.pid);
            return std::unexpected(error);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[8192];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            if (static_cast<std::size_t>(n) > limit - sinks[i]->size()) {
                too_large = true;
                break;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (too_large) {
        kill_and_wait(child.pid);
        return std::unexpected(io_error_from_errno(EFBIG));
    }
    auto status = wait_child(child.pid);
    if (!status) return std::unexpected(status.error());
    captured.status = *status;
    return captured;
}

}  // namespace

sys::IoResult<Captured> run_captured(const std::vector<std::string>& argv, const std::vector<EnvChange>& env,
                                     std::size_t limit) {
    auto child = spawn_child({.argv = argv, .env = env, .in = Stdio::null, .out = Stdio::pipe, .err = Stdio::pipe});
    if (!child) return std::unexpected(child.error());
    return capture(*child, limit);
}

sys::IoResult<Captured> run_captured_with_input(const std::vector<std::string>& argv,
                                                const std::function<std::string()>& input, std::size_t limit) {
    auto child = spawn_child({.argv = argv, .in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe});
    if (!child) return std::unexpected(child.error());
    write_to_gone_reader(child->in.get(), input());
    child->in = sys::Fd();
    return capture(*child, limit);
}

}  // namespace tavlin::ssh
