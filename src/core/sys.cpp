/*
 * Turns Linux system calls on files, sockets, processes and terminals into functions that return a
 * value or an IoError. A failing call has its errno captured at once through last_error, and a
 * newly made descriptor goes straight into an Fd, which owns it from then on. The loops that move
 * whole buffers sit on single-call wrappers in places: read_full on read, send_all on send, and
 * send on send_once. Internet addresses are built in a zeroed InetAddress whose size must match
 * its family, because bind and connect hand that size to the kernel. The functions keep no state
 * of their own between calls.
 */
#include "core/sys.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/pidfd.hpp"

// Kernels from 6.5 hand out a pidfd of the peer; Debian 12's headers predate it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tavlin::sys {

// Must run before any other call that could change errno. In a return statement the error value is
// built before local objects are destroyed, so an Fd closing on the way out cannot overwrite it.
std::unexpected<IoError> last_error() {
    return std::unexpected(io_error_from_errno(errno));
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check, moving an Fd onto itself would close the descriptor it is meant to keep.
    if (this != &other) {
        (void)close();
        // release leaves the other Fd at -1, so just one of the two closes the number later.
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    (void)close();
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

IoResult<void> Fd::close() {
    // An empty or already closed Fd is a success, which lets the destructor run after an explicit
    // close.
    if (fd_ < 0) return {};
    // The field is emptied before the system call, so even a failed close is not tried again by
    // the destructor. By then the number may belong to a file another thread has opened.
    int fd = release();
    // Linux frees the descriptor even when close fails, so EINTR must not be retried.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
}

IoResult<Fd> open(const std::filesystem::path& path, int flags, mode_t mode) {
    for (;;) {
        // Setting the flag in the open itself leaves no moment in which another thread could fork
        // and exec with the descriptor still inheritable.
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return last_error();
    }
}

// When it fails partway, the bytes already taken stay written and their count is not reported, so
// a caller cannot resume from the error alone.
IoResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // If 4 of 10 bytes were taken, the view now starts at the fifth byte and the next write
        // offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<void> write_all_to_pipe(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The previous mask is saved so that a caller who already had SIGPIPE blocked gets it back
    // blocked.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    // The result is stored before the signal calls below, which may set errno themselves.
    auto written = write_all(fd, bytes);
    // A SIGPIPE this write raised waits for this thread: taken before the signal is let through.
    const timespec now{};
    // With a zero timeout this polls: it returns the signal number while one is pending and -1
    // once none is left, which ends the loop.
    while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
    }
    // Has to come after the pending signal was consumed; unblocking first would deliver it and, by
    // default, end the process.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

// Drops from the front what each send accepted, so a short send continues with the rest. As with
// write_all, an error partway does not tell how much went out.
IoResult<void> send_all(int fd, std::string_view bytes, int flags) {
    while (!bytes.empty()) bytes.remove_prefix(TRY(send(fd, bytes, flags)));
    return {};
}

// A count below the buffer's size is a success that means the stream ended early, so callers that
// need a full record must compare the two.
IoResult<std::size_t> read_full(int fd, std::span<char> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const std::size_t n = TRY(read(fd, buffer.subspan(got)));
        // The remaining span is never empty here, so zero bytes can only mean the end of the
        // stream.
        if (n == 0) break;
        got += n;
    }
    return got;
}

IoResult<std::size_t> read(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // Any count is returned as it is, including one shorter than the buffer; read_full is the
        // one that keeps going.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

IoResult<std::size_t> write(int fd, std::string_view bytes) {
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

IoResult<std::size_t> pread(int fd, std::span<char> buffer, off_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

// Like write, it may take fewer bytes than given; a caller that continues must advance the offset
// as well as the view.
IoResult<std::size_t> pwrite(int fd, std::string_view bytes, off_t offset) {
    for (;;) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_error();
    }
}

IoResult<Pipe> pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
    // pipe2 puts the read end first and the write end second, the order in which Pipe declares its
    // members.
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

IoResult<int> poll(std::span<pollfd> fds, int timeout_ms) {
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready >= 0) return ready;
    if (errno == EINTR) return 0;
    return last_error();
}

IoResult<void> set_nonblocking(int fd, bool nonblocking) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first;
    // otherwise a flag such as O_APPEND would be lost. These flags belong to the open file, so
    // descriptors made by duplicate see the change too.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return last_error();
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0) return last_error();
    return {};
}

IoResult<bool> close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return last_error();
    return (flags & FD_CLOEXEC) != 0;
}

IoResult<void> set_close_on_exec(int fd) {
    // FD_CLOEXEC is the only descriptor flag there is.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return last_error();
    return {};
}

// The copy shares the file offset and status flags with the original, but has its own
// close-on-exec flag and is closed separately.
IoResult<Fd> duplicate(int fd, int lowest) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    if (copy < 0) return last_error();
    return Fd(copy);
}

IoResult<void> chmod(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return last_error();
    return {};
}

IoResult<void> fchmod(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return last_error();
    return {};
}

IoResult<struct stat> stat(const std::filesystem::path& path) {
    // The word struct is needed because the function named stat hides the type of the same name.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return st;
}

IoResult<struct stat> lstat(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    return st;
}

IoResult<struct stat> fstat(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return st;
}

IoResult<void> access(const std::filesystem::path& path, int mode) {
    if (::access(path.c_str(), mode) != 0) return last_error();
    return {};
}

// The lock belongs to the open file rather than to the descriptor number, so a copy from duplicate
// holds the same lock, and an explicit unlock through either one releases it.
IoResult<void> flock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

IoResult<sockaddr_un> unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The comparison is >= to keep one byte for the terminating NUL: with Linux's 108-byte
    // sun_path the longest path accepted is 107 bytes. The NUL itself comes from the zeroed
    // structure, as memcpy below copies only the text.
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return std::unexpected(io_error_from_errno(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

std::uint16_t InetAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    // Zero also stands for a family that has no port here, so it does not by itself mean an
    // unbound port.
    return 0;
}

// The span points into this object's storage and is valid only while the object lives. It is empty
// for a family other than IPv4 and IPv6.
std::span<const std::uint8_t> InetAddress::host_bytes() const {
    if (family() == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr;
        return {reinterpret_cast<const std::uint8_t*>(&a), sizeof a};
    }
    if (family() == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
        return {reinterpret_cast<const std::uint8_t*>(&a), sizeof a};
    }
    return {};
}

bool InetAddress::is_loopback() const {
    if (family() == AF_INET) return host_bytes()[0] == 127;
    if (family() == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    return false;
}

bool InetAddress::is_unspecified() const {
    const auto bytes = host_bytes();
    // all_of is true for an empty range, so without the emptiness check an address of an unknown
    // family would pass as unspecified.
    return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

namespace {

// The address of the family with the port and every address byte zero.
InetAddress zero_address(int family, std::uint16_t port) {
    InetAddress address;
    // Any family other than AF_INET6 gets the IPv4 layout, so a caller that must refuse other
    // families has to check first, as inet_address does.
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.size = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.size = sizeof(sockaddr_in);
    }
    return address;
}

// Gives inet_pton the place to write: 16 bytes for IPv6, 4 for IPv4. The family must already be
// set, as zero_address does.
void* host_part(InetAddress& address) {
    if (address.family() == AF_INET6) return &reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_addr;
    return &reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr;
}

}  // namespace

InetAddress loopback_address(int family, std::uint16_t port) {
    InetAddress address = zero_address(family, port);
    if (address.family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_addr = in6addr_loopback;
    } else {
        // INADDR_LOOPBACK is a number in host order and needs htonl, while in6addr_loopback above
        // is already an array of bytes in network order.
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return address;
}

InetAddress any_address(int family, std::uint16_t port) {
    // All address bytes zero is the wildcard address in both families, so nothing has to be filled
    // in.
    return zero_address(family, port);
}

IoResult<InetAddress> inet_address(int family, std::string_view text, std::uint16_t port) {
    // Checked before zero_address, which would otherwise build an IPv4 address for an unsupported
    // family.
    if (family != AF_INET && family != AF_INET6) return std::unexpected(io_error_from_errno(EAFNOSUPPORT));
    // inet_pton reads a NUL-terminated text, so one with a NUL inside never reaches it.
    const std::string copy(text);
    if (copy.find('\0') != std::string::npos) return std::unexpected(io_error_from_errno(EINVAL));
    InetAddress address = zero_address(family, port);
    // inet_pton answers 1 only for text it could read and 0 for malformed text, without setting
    // errno, so EINVAL is given explicitly.
    if (::inet_pton(family, copy.c_str(), host_part(address)) != 1)
        return std::unexpected(io_error_from_errno(EINVAL));
    return address;
}

IoResult<InetAddress> inet_address(const sockaddr* given, socklen_t size) {
    if (given == nullptr) return std::unexpected(io_error_from_errno(EINVAL));
    const socklen_t wanted = given->sa_family == AF_INET    ? sizeof(sockaddr_in)
                             : given->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                            : 0;
    if (wanted == 0) return std::unexpected(io_error_from_errno(EAFNOSUPPORT));
    // An exact match keeps the copy below within both structures: 16 bytes for IPv4 and 28 for
    // IPv6, each smaller than sockaddr_storage.
    if (size != wanted) return std::unexpected(io_error_from_errno(EINVAL));
    InetAddress address;
    std::memcpy(&address.storage, given, size);
    address.size = size;
    return address;
}

IoResult<Fd> socket(int domain, int type, int protocol) {
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return last_error();
    return Fd(fd);
}

IoResult<void> bind(int fd, const sockaddr_un& address) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return last_error();
    return {};
}

IoResult<void> bind(int fd, const InetAddress& address) {
    if (::bind(fd, address.get(), address.size) != 0) return last_error();
    return {};
}

IoResult<void> listen(int fd, int backlog) {
    if (::listen(fd, backlog) != 0) return last_error();
    return {};
}

IoResult<void> connect(int fd, const sockaddr_un& address) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
        if (errno != EINTR) return last_error();
    }
}

IoResult<void> connect(int fd, const InetAddress& address) {
    // Not repeated after a signal: the connection is still being made, and a second connect would
    // answer EALREADY or EISCONN instead of how it went.
    if (::connect(fd, address.get(), address.size) != 0) return last_error();
    return {};
}

IoResult<Fd> accept(int listener, int flags) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, flags | SOCK_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return last_error();
    }
}

IoResult<Accepted> accept_from(int listener, int flags) {
    for (;;) {
        Accepted accepted;
        // accept4 takes the capacity in this variable and overwrites it with the address length,
        // so it is set afresh for each attempt.
        socklen_t size = sizeof accepted.peer.storage;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&accepted.peer.storage), &size,
                                 flags | SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted.connection = Fd(fd);
            accepted.peer.size = size;
            return accepted;
        }
        if (errno != EINTR) return last_error();
    }
}

// After a bind to port 0, this is how to learn which port the kernel chose.
IoResult<InetAddress> local_address(int fd) {
    InetAddress address;
    socklen_t size = sizeof address.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &size) != 0) return last_error();
    address.size = size;
    return address;
}

IoResult<void> shutdown(int fd, int how) {
    if (::shutdown(fd, how) != 0) return last_error();
    return {};
}

IoResult<std::size_t> recv_once(int fd, std::span<char> buffer, int flags) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), flags);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> send_once(int fd, std::string_view bytes, int flags) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> recv(int fd, std::span<char> buffer, int flags) {
    for (;;) {
        auto n = recv_once(fd, buffer, flags);
        // A success or any error but EINTR leaves the loop, so EAGAIN from a non-blocking socket
        // or an expired timeout reaches the caller.
        if (n || n.error().code.value() != EINTR) return n;
    }
}

IoResult<std::size_t> send(int fd, std::string_view bytes, int flags) {
    for (;;) {
        auto n = send_once(fd, bytes, flags);
        if (n || n.error().code.value() != EINTR) return n;
    }
}

IoResult<void> set_socket_timeout(int fd, int option, std::chrono::microseconds limit) {
    // Splits the limit into whole seconds and the remainder: 1,500,000 microseconds become 1
    // second and 500,000 microseconds.
    const timeval value{.tv_sec = static_cast<time_t>(limit.count() / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return last_error();
    return {};
}

IoResult<void> set_receive_timeout(int fd, std::chrono::seconds limit) {
    // Seconds convert to microseconds implicitly and without loss, so no rounding takes place
    // here.
    return set_socket_timeout(fd, SO_RCVTIMEO, limit);
}

IoResult<void> set_send_timeout(int fd, std::chrono::seconds limit) {
    return set_socket_timeout(fd, SO_SNDTIMEO, limit);
}

IoResult<void> set_reuse_address(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_error();
    return {};
}

// Reading SO_ERROR also clears it, so a second call no longer reports the same failure; keep the
// first answer.
IoResult<void> socket_error(int fd) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return last_error();
    // Here getsockopt itself succeeded and errno says nothing; the pending error is the value it
    // delivered.
    if (error != 0) return std::unexpected(io_error_from_errno(error));
    return {};
}

IoResult<int> unread_by_peer(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return last_error();
    return queued;
}

IoResult<std::optional<int>> waitpid(pid_t pid, int options) {
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, options);
        // The child is now reaped and its pid may be reused, so the pid must not be signalled or
        // waited for after this.
        if (reaped > 0) return status;
        if (reaped == 0) return std::nullopt;
        if (errno != EINTR) return last_error();
    }
}

IoResult<bool> has_ended(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info{};
        info.si_pid = 0;
        // WNOWAIT leaves the exit status in place, so a later waitpid is still needed to collect
        // it and remove the zombie.
        const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        // With WNOHANG, waitid also returns 0 when the child is still running, and si_pid then
        // stays 0; comparing it with the pid tells the two cases apart.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) return info.si_pid == pid;
        if (errno != EINTR) return last_error();
    }
}

// The pid goes to the kernel unchanged, where 0 means the caller's own process group and negative
// values mean groups or, for -1, every process it may signal.
IoResult<void> kill(pid_t pid, int signal) {
    if (::kill(pid, signal) != 0) return last_error();
    return {};
}

IoResult<Fd> pidfd_open(pid_t pid) {
    // pidfds are close-on-exec from birth.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return last_error();
    return Fd(static_cast<int>(fd));
}

IoError execve(const std::filesystem::path& program, char* const* argv, char* const* envp) {
    ::execve(program.c_str(), argv, envp);
    // A successful execve replaces the program and never gets here, so errno is always that of a
    // failure.
    return io_error_from_errno(errno);
}

IoResult<void> set_dumpable(bool dumpable) {
    if (::prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0, 0, 0, 0) != 0) return last_error();
    return {};
}

IoResult<void> set_resource_limit(int resource, rlim_t limit) {
    // Lowering the hard limit too means an unprivileged process cannot raise it again afterwards.
    const rlimit value{limit, limit};
    if (::setrlimit(static_cast<decltype(RLIMIT_CORE)>(resource), &value) != 0) return last_error();
    return {};
}

IoResult<Pty> open_pty(std::uint16_t columns, std::uint16_t rows) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return last_error();
    // Ownership passes to the Pty at once, so each early return below closes the master.
    Pty pty{Fd(master), {}};
    // The slave's ownership and mode are set and its lock released before the path is handed out,
    // since a locked slave cannot be opened.
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return last_error();
    char name[128];
    // ptsname_r returns the error number directly, so that value is used and not errno.
    if (int e = ::ptsname_r(master, name, sizeof name); e != 0)
        return std::unexpected(io_error_from_errno(e));
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    if (::ioctl(master, TIOCSWINSZ, &size) != 0) return last_error();
    pty.slave_path = name;
    return pty;
}

IoResult<void> fsync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

// An existing destination file is replaced in one step; across file systems the call fails with
// EXDEV and nothing is copied.
IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

IoResult<void> unlink(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

IoResult<void> mkdir(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return last_error();
    return {};
}

// Walks the path from its first component, growing prefix by one each time: "a/b/c" tries "a",
// then "a/b", then "a/b/c". Directories made before a failure are left in place, and the mode of
// those that already exist is not changed.
IoResult<void> mkdir_p(const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) return std::unexpected(io_error_from_errno(ENOENT));
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        // These parts name nothing to create, but they have already been added to prefix. The
        // empty part comes from a trailing slash, as in "a/b/".
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        if (errno != EEXIST) return last_error();
        // Someone (perhaps a concurrent caller) made it first; it must be a directory to go on.
        struct stat st {};
        // stat follows symbolic links, so a link to a directory is accepted as a component.
        if (::stat(prefix.c_str(), &st) != 0) return last_error();
        if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR));
    }
    return {};
}

IoResult<PeerCredentials> peer_credentials(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return last_error();
    if (size != sizeof credentials) return std::unexpected(io_error_from_errno(EPROTO));
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

IoResult<std::optional<Fd>> peer_pidfd(int socket) {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) {
        // An option the kernel does not know is an empty optional, not an error, so a caller can
        // fall back to other means; other failures are still errors.
        if (errno == ENOPROTOOPT) return std::optional<Fd>();
        return last_error();
    }
    if (size != sizeof pidfd || pidfd < 0) return std::unexpected(io_error_from_errno(EPROTO));
    // The kernel created this descriptor for the caller, so the Fd takes it over and closes it.
    return std::optional<Fd>(Fd(pidfd));
}

bool pidfd_alive(int pidfd) {
    // Signal 0 delivers nothing and only has the kernel make its checks on the target.
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// On an error the front of the buffer may already be filled, so its contents must not be used
// unless the call succeeded. An empty buffer succeeds without asking the kernel.
IoResult<void> random_bytes(std::span<std::uint8_t> out) {
    // getrandom gives at most 32 MiB per call and may be interrupted; loop until every byte is set.
    while (!out.empty()) {
        ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A source that gives nothing would otherwise be asked forever.
        if (n == 0) return std::unexpected(io_error_from_errno(EIO));
        // Moves past the bytes just filled, so a request for 40 MiB that got 32 continues with the
        // last 8.
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace tavlin::sys
