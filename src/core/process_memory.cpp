#include "core/process_memory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/later_cleanup.hpp"
#include "core/pidfd.hpp"
#include "core/sys.hpp"

namespace tavlin {
namespace {

struct Closing {
    std::mutex mutex;
    bool closed = false;
    // The worker's end of the channel to its keeper; -1 without a keeper.
    int keeper = -1;
    pid_t keeper_pid = 0;
};

Closing& closing() {
    static Closing* const state = new Closing;
    return *state;
}

// The worker's end of the channel to its keeper; -1 without a keeper.
int keeper_channel() {
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    return state.keeper;
}

Failure refused(const char* what, const IoError& error) {
    return failure_with_message("memory_not_closed", std::string(what) + ": " + io_error_text(error));
}

// A request of the worker is no bigger than the environment and arguments the kernel takes.
constexpr std::size_t kRequestLimit = 8u << 20;

// The keeper's worker, for the signal handler.
std::atomic<pid_t> kept_worker{0};

// A signal another process sent to the keeper goes on to the worker. One the terminal sent (to the
// whole foreground group, SI_KERNEL) reached the worker already.
void pass_on(int signal, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code == SI_KERNEL) return;
    const pid_t worker = kept_worker.load();
    if (worker > 0) ::kill(worker, signal);
}

constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

void note(std::string_view text) {
    std::string line = "tavlin: ";
    line.append(text).push_back('\n');
    (void)sys::write_all(STDERR_FILENO, line);
}

// What the worker hands its keeper over their channel is either a program to start (below) or,
// for an end that need not be waited for, a zero byte, the exit code in decimal and a line feed.
// A program's path is never empty, so the first byte tells the two apart.
constexpr char kEndMark = '\0';

// The code of a whole end message, or none while the message is not complete (or not one).
std::optional<int> end_message_code(std::string_view message) {
    if (message.size() < 3 || message.front() != kEndMark || message.back() != '\n') return std::nullopt;
    int code = 0;
    const char* first = message.data() + 1;
    const char* last = message.data() + message.size() - 1;
    const auto [end, error] = std::from_chars(first, last, code);
    if (error != std::errc() || end != last || code < 0 || code > 255) return std::nullopt;
    return code;
}

// The request: the program, the number of arguments, the arguments, then the environment, each
// ending with a zero byte.
std::string encode_request(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
    std::string out;
    auto add = [&out](std::string_view text) { out.append(text).push_back('\0'); };
    add(program);
    add(std::to_string(argv.size()));
    for (const std::string& arg : argv) add(arg);
    for (const std::string& entry : environment) add(entry);
    return out;
}

[[noreturn]] void exec_request(const std::string& request) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < request.size();) {
        const std::size_t end = request.find('\0', at);
        if (end == std::string::npos) break;
        words.emplace_back(request.data() + at, end - at);
        at = end + 1;
    }
    std::size_t count = 0;
    if (words.size() >= 2) {
        const auto [end, error] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), count);
        if (error != std::errc() || end != words[1].data() + words[1].size()) count = words.size();
    }
    if (words.size() < 2 || count == 0 || 2 + count > words.size()) {
        note("the program to start in this process was not handed over whole");
        std::_Exit(1);
    }
    // The words point into the request, which ends every one with a zero byte.
    std::vector<char*> argv, envp;
    for (std::size_t i = 2; i < 2 + count; ++i) argv.push_back(const_cast<char*>(words[i].data()));
    argv.push_back(nullptr);
    for (std::size_t i = 2 + count; i < words.size(); ++i) envp.push_back(const_cast<char*>(words[i].data()));
    envp.push_back(nullptr);
    for (int signal : kPassedOn) ::signal(signal, SIG_DFL);
    const IoError error = sys::execve(std::string(words[0]), argv.data(), envp.data());
    note("the updated program could not be started: " + io_error_text(error));
    std::_Exit(1);
}

// From here on a signal sent to the keeper goes on to the worker. Set before the worker is told
// the keeper is open: from then on whoever started the process may signal it at the pid it knows.
void pass_signals_on(pid_t worker) {
    kept_worker.store(worker);
    struct sigaction action {};
    action.sa_sigaction = pass_on;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kPassedOn) ::sigaction(signal, &action, nullptr);
}

// The keeper's life: take the worker's request, wait for the worker's end and end the same way
// (or start the requested program).
[[noreturn]] void keep(pid_t worker, sys::Fd channel) {
    auto ended = sys::pidfd_open(worker);
    std::string request;
    bool channel_open = true;
    bool over_limit = false;
    char buffer[16384];
    auto read_channel = [&]() {
        const auto n = sys::read(channel.get(), buffer);
        // An error, the end, or (once non-blocking) nothing more: the channel is done.
        if (!n || *n == 0) return false;
        if (request.size() + *n > kRequestLimit) over_limit = true;
        if (!over_limit) request.append(buffer, *n);
        return true;
    };
    for (;;) {
        pollfd watched[2] = {{channel.get(), POLLIN, 0}, {ended ? ended->get() : -1, POLLIN, 0}};
        const int count = channel_open ? 2 : 1;
        pollfd* first = channel_open ? watched : watched + 1;
        if (!channel_open && !ended) break;
        const int ready = ::poll(first, static_cast<nfds_t>(count), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (channel_open && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            channel_open = read_channel();
            // The worker let its streams go and is ending: its memory's release is not waited for.
            if (auto code = end_message_code(request)) std::_Exit(*code);
        }
        if (ended && (watched[1].revents & POLLIN)) break;
    }
    // What the worker wrote before it ended is all in the pipe now.
    if (channel_open && sys::set_nonblocking(channel.get(), true))
        while (read_channel()) {
        }
    (void)channel.close();

    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(worker, &status, 0);
        if (reaped == worker) break;
        if (reaped < 0 && errno != EINTR) std::_Exit(1);
    }
    if (!request.empty() && !over_limit && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        exec_request(request);
    if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        std::_Exit(128 + signal);
    }
    std::_Exit(1);
}

}  // namespace

Result<void> close_process_memory() {
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    if (auto limited = sys::set_resource_limit(RLIMIT_CORE, 0); !limited)
        return std::unexpected(refused("setrlimit(RLIMIT_CORE)", limited.error()));
    if (auto closed = sys::set_dumpable(false); !closed)
        return std::unexpected(refused("prctl(PR_SET_DUMPABLE)", closed.error()));
    state.closed = true;
    return {};
}

bool process_memory_closed() {
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    return state.closed;
}

bool has_keeper() {
    return keeper_channel() >= 0;
}

pid_t starter_pid() {
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    return state.keeper >= 0 ? state.keeper_pid : ::getpid();
}

Result<void> split_into_keeper_and_worker() {
    TRY(close_process_memory());
    auto channel = sys::pipe();
    if (!channel) return std::unexpected(refused("pipe", channel.error()));
    auto opened = sys::pipe();
    if (!opened) return std::unexpected(refused("pipe", opened.error()));
    const pid_t keeper = ::getpid();
    // The child is made from a memory that is closed already, so it is closed from its first
    // moment; /proc/<child>/mem can never have been opened.
    const pid_t worker = ::fork();
    if (worker < 0) return std::unexpected(refused("fork", io_error_from_errno(errno)));
    if (worker > 0) {
        (void)channel->write.close();
        (void)opened->read.close();
        // The keeper's memory is its own from here on and never holds what the worker reads.
        (void)sys::set_dumpable(true);
        pass_signals_on(worker);
        // Peers look into the keeper to know the worker: it must be open to them before the
        // worker asks anything of anyone.
        (void)sys::write_all(opened->write.get(), std::string_view("1"));
        (void)opened->write.close();
        keep(worker, std::move(channel->read));
    }
    (void)channel->read.close();
    (void)opened->write.close();
    // A keeper that is killed takes the worker with it; one already gone leaves it alone.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (::getppid() != keeper) std::_Exit(1);
    char mark = 0;
    const auto marked = sys::read_full(opened->read.get(), std::span<char>(&mark, 1));
    if (!marked || *marked != 1) std::_Exit(1);  // the keeper ended before it opened
    (void)opened->read.close();
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    state.keeper = channel->write.release();
    state.keeper_pid = keeper;
    return {};
}

namespace {

// What a worker does before it ends: the later clean-up is over and its own output is written.
void settle_before_the_end() {
    wait_for_later_cleanup();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

void end_keeper_first(int code) {
    settle_before_the_end();
    const int keeper = keeper_channel();
    if (keeper >= 0 && code >= 0 && code <= 255) {
        // Each stream is swapped for /dev/null in one step, so no other descriptor can take its
        // number while the worker still runs.
        if (auto quiet = sys::open("/dev/null", O_RDWR | O_CLOEXEC)) {
            for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                (void)::dup2(quiet->get(), stream);
            std::string message(1, kEndMark);
            message.append(std::to_string(code)).push_back('\n');
            (void)sys::write_all(keeper, message);
        }
    }
    std::_Exit(code);
}

int exec_in_keeper(const std::string& program, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment) {
    const int keeper = keeper_channel();
    if (keeper < 0) return ENOSYS;
    if (argv.empty()) return EINVAL;
    const std::string request = encode_request(program, argv, environment);
    if (request.size() > kRequestLimit) return E2BIG;
    if (auto sent = sys::write_all(keeper, request); !sent) return sent.error().code.value();
    settle_before_the_end();
    std::_Exit(0);
}

}  // namespace tavlin
