#include "core/sys.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Kernels from 6.5 hand out a pidfd of the peer; Debian 12's headers predate it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tavlin::sys {

std::unexpected<IoError> last_error() {
    return std::unexpected(io_error_from_errno(errno));
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        (void)close();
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
    if (fd_ < 0) return {};
    int fd = release();
    // Linux frees the descriptor even when close fails, so EINTR must not be retried.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
}

IoResult<Fd> open(const std::filesystem::path& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return last_error();
    }
}

IoResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<void> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<std::size_t> read_full(int fd, std::span<char> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        const std::size_t n = TRY(read(fd, buffer.subspan(got)));
        if (n == 0) break;
        got += n;
    }
    return got;
}

IoResult<std::size_t> read(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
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

IoResult<Pipe> pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

IoResult<int> poll(std::span<pollfd> fds, int timeout_ms) {
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready >= 0) return ready;
    if (errno == EINTR) return 0;
    return last_error();
}

IoResult<void> set_nonblocking(int fd, bool nonblocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return last_error();
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0) return last_error();
    return {};
}

IoResult<Fd> duplicate(int fd, int lowest) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    if (copy < 0) return last_error();
    return Fd(copy);
}

IoResult<void> chmod(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return last_error();
    return {};
}

IoResult<sockaddr_un> unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path)
        return std::unexpected(io_error_from_errno(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.data(), text.size());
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

IoResult<Fd> accept(int listener, int flags) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, flags | SOCK_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return last_error();
    }
}

IoResult<void> set_receive_timeout(int fd, std::chrono::seconds limit) {
    const timeval value{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return last_error();
    return {};
}

IoResult<void> connect_once(int fd, const sockaddr* address, socklen_t length) {
    if (::connect(fd, address, length) != 0) return last_error();
    return {};
}

IoResult<int> socket_error(int fd) {
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &size) != 0) return last_error();
    return value;
}

IoResult<void> set_socket_timeout(int fd, int option, std::chrono::microseconds limit) {
    const timeval value{.tv_sec = static_cast<time_t>(limit.count() / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return last_error();
    return {};
}

IoResult<std::size_t> send_once(int fd, std::string_view bytes) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
}

IoResult<std::size_t> recv_once(int fd, std::span<char> buffer) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
}

IoResult<void> shutdown(int fd, int how) {
    if (::shutdown(fd, how) != 0) return last_error();
    return {};
}

IoResult<std::optional<int>> waitpid(pid_t pid, int options) {
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, options);
        if (reaped > 0) return status;
        if (reaped == 0) return std::nullopt;
        if (errno != EINTR) return last_error();
    }
}

IoResult<bool> has_ended(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info{};
        info.si_pid = 0;
        const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) return info.si_pid == pid;
        if (errno != EINTR) return last_error();
    }
}

IoResult<void> kill(pid_t pid, int signal) {
    if (::kill(pid, signal) != 0) return last_error();
    return {};
}

IoResult<Pty> open_pty(std::uint16_t columns, std::uint16_t rows) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return last_error();
    Pty pty{Fd(master), {}};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return last_error();
    char name[128];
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

IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

IoResult<void> unlink(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

IoResult<void> mkdir_p(const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) return std::unexpected(io_error_from_errno(ENOENT));
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        if (errno != EEXIST) return last_error();
        // Someone (perhaps a concurrent caller) made it first; it must be a directory to go on.
        struct stat st {};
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
        if (errno == ENOPROTOOPT) return std::optional<Fd>();
        return last_error();
    }
    if (size != sizeof pidfd || pidfd < 0) return std::unexpected(io_error_from_errno(EPROTO));
    return std::optional<Fd>(Fd(pidfd));
}

bool pidfd_alive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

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
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace tavlin::sys
