#include "core/process_memory.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/later_cleanup.hpp"
#include "core/pidfd.hpp"
#include "core/runtime.hpp"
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

// ---- the channel ------------------------------------------------------------------------------
//
// A Unix stream socket pair between keeper and worker. The keeper sends the worker the guard's
// listener (below) and then one byte once it is open to peers; after that only the worker sends.
// What it sends is either a program to start (a request, with the worker's standard streams
// passed along, since the keeper holds none of its own) or, for an end that need not be waited
// for, a zero byte, the exit code in decimal and a line feed. A request begins with its length in
// decimal and a line feed, so its first byte tells the two apart and its end is known.

constexpr char kEndMark = '\0';
constexpr char kOpenMark = 'o';
constexpr int kStreams = 3;

// Sends `bytes` (not empty) with `fds` passed along.
sys::IoResult<void> send_with_fds(int socket, std::string_view bytes, std::span<const int> fds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kStreams)] = {};
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t sent;
    do sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) return std::unexpected(io_error_from_errno(errno));
    if (static_cast<std::size_t>(sent) < bytes.size())
        return sys::send_all(socket, bytes.substr(static_cast<std::size_t>(sent)));
    return {};
}

// One receive: the bytes read (0 at the end) into `buffer`, and every descriptor that came along
// appended to `fds` (close-on-exec).
sys::IoResult<std::size_t> receive_with_fds(int socket, std::span<char> buffer, std::vector<sys::Fd>& fds,
                                            int flags = 0) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kStreams)] = {};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(io_error_from_errno(errno));
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    return static_cast<std::size_t>(got);
}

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

// The body of a whole request, or none while it is not complete (or not one).
std::optional<std::string_view> request_body(std::string_view message) {
    const std::size_t line = message.find('\n');
    if (message.empty() || message.front() == kEndMark || line == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(message.data(), message.data() + line, length);
    if (error != std::errc() || end != message.data() + line || message.size() - line - 1 != length)
        return std::nullopt;
    return message.substr(line + 1);
}

// The request: the program, the number of arguments, the arguments, then the environment, each
// ending with a zero byte; in front of it its length and a line feed.
std::string encode_request(const std::string& program, const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
    std::string body;
    auto add = [&body](std::string_view text) { body.append(text).push_back('\0'); };
    add(program);
    add(std::to_string(argv.size()));
    for (const std::string& arg : argv) add(arg);
    for (const std::string& entry : environment) add(entry);
    return std::to_string(body.size()) + "\n" + body;
}

[[noreturn]] void exec_request(std::string_view request) {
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
    if (words.size() < 2 || words[0].empty() || count == 0 || 2 + count > words.size()) {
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

// ---- the guard --------------------------------------------------------------------------------
//
// The keeper is open to the user's other processes: any of them may trace it and make it run
// code of theirs. Were it then to make a child, that child would be a fork of the keeper running
// this executable under the keeper's name, which is all that tells a worker to a peer (its own
// /proc entries are closed). So before it opens, the keeper gives up making processes: a seccomp
// filter hands every fork, vfork and clone of a process (not of a thread) to the worker, which
// refuses it, and refuses clone3 (whose flags a filter cannot read; the C library falls back to
// clone) and making the keeper a subreaper (which would adopt other processes' orphans). A
// filter binds every later instruction of the process, its execs included, and neither a tracer
// nor the process itself can lift it; with the worker gone, what it would have been asked fails.
// So the worker stays the keeper's only child for as long as the keeper lives, whatever anyone
// makes the keeper do, however long the worker took to be made. The one process the worker lets
// the keeper make is the worker of the updated program it asked the keeper to start
// (exec_in_keeper): the first one that program's split asks for, from the keeper running that
// program.

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#endif

// The listener of the keeper's filter, in the worker, and the program whose split it lets pass.
struct Guard {
    std::mutex mutex;
    std::optional<std::pair<dev_t, ino_t>> updated;
    bool passed = false;
    // Written to once the split passed, for the worker that waits for it.
    std::optional<sys::Pipe> told;
};

Guard& guard() {
    static Guard* const state = new Guard;
    return *state;
}

// Installs the filter in the calling process: the listener, or why not.
sys::IoResult<sys::Fd> guard_the_keeper() {
#if defined(__x86_64__)
    constexpr std::uint32_t nr = offsetof(seccomp_data, nr);
    constexpr std::uint32_t arch = offsetof(seccomp_data, arch);
    constexpr std::uint32_t first_argument = offsetof(seccomp_data, args);
    constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
    constexpr std::uint32_t ask = SECCOMP_RET_USER_NOTIF;
    constexpr std::uint32_t not_permitted = SECCOMP_RET_ERRNO | EPERM;
    constexpr std::uint32_t no_such_call = SECCOMP_RET_ERRNO | ENOSYS;
    std::array<sock_filter, 19> program = {{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, not_permitted),  // 32-bit calls: the keeper makes none
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),  // x32 calls
        BPF_STMT(BPF_RET | BPF_K, not_permitted),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, no_such_call),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, ask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument),  // the flags' low half
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 4, 0),
        BPF_STMT(BPF_RET | BPF_K, ask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_argument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_CHILD_SUBREAPER, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, allow),
    }};
    // The jumps above land on the last two returns: a thread's clone and any other call pass, a
    // subreaper is refused.
    std::array<sock_filter, program.size() + 1> whole{};
    std::copy(program.begin(), program.end(), whole.begin());
    whole.back() = BPF_STMT(BPF_RET | BPF_K, not_permitted);
    sock_fprog filter{static_cast<unsigned short>(whole.size()), whole.data()};
    // Without privileges a process may filter itself only once it can gain none by an exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(io_error_from_errno(errno));
    const long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
    if (listener < 0) return std::unexpected(io_error_from_errno(errno));
    return sys::Fd(static_cast<int>(listener));
#else
    return std::unexpected(io_error_from_errno(ENOSYS));
#endif
}

// The executable the process runs, by device and inode.
std::optional<std::pair<dev_t, ino_t>> executable_of(pid_t pid) {
    struct stat st {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(link.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// The worker's side of the filter: every process the keeper asks to make is refused, but for the
// split of the updated program the worker handed it. Runs for the worker's life.
void answer_the_keeper(sys::Fd listener, pid_t keeper) {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    std::vector<char> asked(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> answered(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    for (;;) {
        std::fill(asked.begin(), asked.end(), 0);
        auto* request = reinterpret_cast<seccomp_notif*>(asked.data());
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
            if (errno == EINTR || errno == ENOENT) continue;
            return;
        }
        std::fill(answered.begin(), answered.end(), 0);
        auto* answer = reinterpret_cast<seccomp_notif_resp*>(answered.data());
        answer->id = request->id;
        answer->error = -EPERM;
        {
            Guard& state = guard();
            std::lock_guard lock(state.mutex);
            // The keeper itself (not one of its threads) runs the updated program, and the ask is
            // still the keeper's (the pid was read while it waited in the call).
            if (state.updated && !state.passed && static_cast<pid_t>(request->pid) == keeper &&
                executable_of(keeper) == state.updated &&
                ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &request->id) == 0) {
                answer->error = 0;
                answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                state.passed = true;
            }
        }
        (void)::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, answer);
        Guard& state = guard();
        std::lock_guard lock(state.mutex);
        if (state.passed) {
            // The updated program guards itself in turn, which the kernel lets it only once no
            // listener of an older filter is left.
            (void)listener.close();
            if (state.told) (void)sys::write_all(state.told->write.get(), "1");
            return;
        }
    }
}

// ---- the keeper -------------------------------------------------------------------------------

// Puts /dev/null in place of each standard stream, in one step each, so that no other descriptor
// can take the number meanwhile.
void let_streams_go() {
    if (auto quiet = sys::open("/dev/null", O_RDWR))
        for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) (void)::dup2(quiet->get(), stream);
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

// The keeper's life: take the worker's request, wait for the worker's end and end the same way,
// or start the requested program once the worker has handed it over whole with its streams.
[[noreturn]] void keep(pid_t worker, sys::Fd channel) {
    auto ended = sys::pidfd_open(worker);
    std::string message;
    std::vector<sys::Fd> streams;
    bool channel_open = true;
    bool over_limit = false;
    char buffer[16384];
    auto read_channel = [&](int flags) {
        const auto n = receive_with_fds(channel.get(), buffer, streams, flags);
        // An error, the end, or (without waiting) nothing more: the channel is done.
        if (!n || *n == 0) return false;
        if (message.size() + *n > kRequestLimit + 32) over_limit = true;
        if (!over_limit) message.append(buffer, *n);
        return true;
    };
    // The request and the streams it came with, in place of the keeper's /dev/null.
    auto start_requested = [&](std::string_view body) {
        if (streams.size() == kStreams)
            for (int stream = 0; stream < kStreams; ++stream) (void)::dup2(streams[stream].get(), stream);
        streams.clear();
        exec_request(body);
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
            channel_open = read_channel(0);
            // The worker let its streams go and is ending: its memory's release is not waited for.
            if (auto code = end_message_code(message)) std::_Exit(*code);
            // The worker handed over the program and is done with the channel: it waits only to
            // let that program's split pass.
            if (!channel_open && !over_limit)
                if (auto body = request_body(message)) start_requested(*body);
        }
        if (ended && (watched[1].revents & POLLIN)) break;
    }
    // What the worker sent before it ended has all come now.
    if (channel_open)
        while (read_channel(MSG_DONTWAIT)) {
        }
    (void)channel.close();

    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(worker, &status, 0);
        if (reaped == worker) break;
        if (reaped < 0 && errno != EINTR) std::_Exit(1);
    }
    if (!over_limit && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        if (auto body = request_body(message)) start_requested(*body);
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

// The keeper's side of the split, right after the fork: guarded, without streams and open. A
// keeper that cannot be guarded stays closed: peers then cannot know its worker and answer it as
// a stranger, rather than take any child of an open keeper for it.
[[noreturn]] void become_the_keeper(pid_t worker, sys::Fd channel) {
    auto listener = guard_the_keeper();
    // After an update the worker of the program before lets go of its listener as soon as it has
    // let this split pass; until then the kernel refuses a second one.
    for (int tries = 0;
         !listener && listener.error().code == std::errc::device_or_resource_busy && tries < 5000; ++tries) {
        ::usleep(1000);
        listener = guard_the_keeper();
    }
    if (!listener)
        note("the keeper could not be kept from starting processes (" + io_error_text(listener.error()) +
             "); it stays closed, so no other program can tell this one's worker");
    // The listener goes to the worker before anyone may look into the keeper: whoever held it
    // could let the keeper make processes.
    const int passed[] = {listener ? listener->get() : -1};
    (void)send_with_fds(channel.get(), std::string_view("l"),
                        listener ? std::span<const int>(passed) : std::span<const int>());
    if (listener) (void)listener->close();
    // The keeper needs none of its streams: the worker has them, and through /proc anyone may
    // open those of an open process.
    let_streams_go();
    // The keeper's memory is its own from here on and never holds what the worker reads.
    if (listener) (void)sys::set_dumpable(true);
    pass_signals_on(worker);
    // Peers look into the keeper to know the worker: it must be open to them before the worker
    // asks anything of anyone.
    (void)sys::send_all(channel.get(), std::string_view(&kOpenMark, 1));
    keep(worker, std::move(channel));
}

// The worker's side: the listener, then the keeper's word that it is open.
bool wait_for_the_keeper(int channel, pid_t keeper) {
    std::vector<sys::Fd> fds;
    char mark = 0;
    const auto got = receive_with_fds(channel, std::span<char>(&mark, 1), fds);
    if (!got || *got != 1 || mark != 'l') return false;
    if (fds.size() == 1) {
        auto answering =
            start_thread("tavlin-keeper", 0, [listener = std::move(fds.front()), keeper]() mutable {
                answer_the_keeper(std::move(listener), keeper);
            });
        // Without it the keeper's asks fail as soon as the listener is gone with this frame.
        if (answering) answering->detach();
    }
    fds.clear();
    const auto opened = sys::read_full(channel, std::span<char>(&mark, 1));
    return opened && *opened == 1 && mark == kOpenMark;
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
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(refused("socketpair", io_error_from_errno(errno)));
    // A program started with a standard stream closed (ssh-add starts its askpass so) would get
    // the channel in its place, and both ends later put /dev/null on the standard streams: the
    // channel lives above them.
    for (int& end : pair) {
        if (end > STDERR_FILENO) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        ::close(end);
        end = moved;
        if (moved < 0) {
            for (int other : pair)
                if (other >= 0) ::close(other);
            return std::unexpected(refused("fcntl(F_DUPFD_CLOEXEC)", io_error_from_errno(error)));
        }
    }
    sys::Fd keeper_end(pair[0]), worker_end(pair[1]);
    const pid_t keeper = ::getpid();
    // The child is made from a memory that is closed already, so it is closed from its first
    // moment; /proc/<child>/mem can never have been opened.
    const pid_t worker = ::fork();
    if (worker < 0) return std::unexpected(refused("fork", io_error_from_errno(errno)));
    if (worker > 0) {
        (void)worker_end.close();
        become_the_keeper(worker, std::move(keeper_end));
    }
    (void)keeper_end.close();
    // A keeper that is killed takes the worker with it; one already gone leaves it alone.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (::getppid() != keeper) std::_Exit(1);
    if (!wait_for_the_keeper(worker_end.get(), keeper)) std::_Exit(1);  // the keeper ended before it opened
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    state.keeper = worker_end.release();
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
        let_streams_go();
        std::string message(1, kEndMark);
        message.append(std::to_string(code)).push_back('\n');
        (void)sys::send_all(keeper, message);
    }
    std::_Exit(code);
}

int exec_in_keeper(const std::string& program, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment) {
    const int keeper = keeper_channel();
    if (keeper < 0) return ENOSYS;
    if (argv.empty() || program.empty()) return EINVAL;
    const std::string request = encode_request(program, argv, environment);
    if (request.size() > kRequestLimit) return E2BIG;
    const pid_t keeper_pid = starter_pid();
    auto watched = sys::pidfd_open(keeper_pid);
    if (!watched) return watched.error().code.value();
    // What this worker still had to write is written before the new program writes anything.
    auto told = sys::pipe();
    if (!told) return told.error().code.value();
    const int told_read = told->read.get();
    settle_before_the_end();
    {
        Guard& state = guard();
        std::lock_guard lock(state.mutex);
        struct stat st {};
        if (::stat(program.c_str(), &st) == 0) state.updated = std::pair{st.st_dev, st.st_ino};
        state.told = std::move(*told);
    }
    const int streams[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    if (auto sent = send_with_fds(keeper, request, streams); !sent) return sent.error().code.value();
    // The streams are the keeper's again; this worker only lets the updated program split.
    let_streams_go();
    ::shutdown(keeper, SHUT_WR);
    // The program may never split (it failed, or it is not this one): the keeper's end ends the
    // wait too.
    pollfd waits[2] = {{told_read, POLLIN, 0}, {watched->get(), POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    std::_Exit(0);
}

}  // namespace tavlin
