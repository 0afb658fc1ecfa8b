// Thin wrappers over the POSIX calls the program makes, each answering a value or an IoError
// instead of setting errno. Every call that can be interrupted by a signal is repeated.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tavlin::sys {

template <class T>
using IoResult = std::expected<T, IoError>;

// The last errno as an unexpected IoError.
std::unexpected<IoError> last_error();

// Owns one file descriptor and closes it when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    // Closes now and reports the error of close(2), which for a written file may be the first
    // sign that the data did not reach the disk.
    IoResult<void> close();

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC always added; mode matters only with O_CREAT.
IoResult<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Writes every byte, continuing after short writes.
IoResult<void> write_all(int fd, std::string_view bytes);

// write_all to a pipe whose reader may be gone: that gives EPIPE, never SIGPIPE, whatever the
// process does with that signal (the signal stays blocked on this thread while it writes, and one
// the write raised is taken before it is let through).
IoResult<void> write_all_to_pipe(int fd, std::string_view bytes);

// Sends every byte on a socket with MSG_NOSIGNAL: a peer gone away gives EPIPE, never SIGPIPE.
// `flags` may add MSG_DONTWAIT, where a full buffer gives EAGAIN.
IoResult<void> send_all(int fd, std::string_view bytes, int flags = 0);

// Reads until `buffer` is full or the stream ends: the number of bytes read.
IoResult<std::size_t> read_full(int fd, std::span<char> buffer);

// One read(2): the number of bytes read, 0 at the end of the stream.
IoResult<std::size_t> read(int fd, std::span<char> buffer);

// One write(2), which on a non-blocking descriptor may take fewer bytes than given (EAGAIN when
// it takes none).
IoResult<std::size_t> write(int fd, std::string_view bytes);

// Both ends of a new pipe, close-on-exec.
struct Pipe {
    Fd read;
    Fd write;
};
IoResult<Pipe> pipe();

// poll(2): the number of descriptors with events. A wait that a signal interrupts answers 0, as
// if nothing had come; every caller polls in a loop that looks at its own deadline.
IoResult<int> poll(std::span<pollfd> fds, int timeout_ms);

// One pread(2) / pwrite(2) at `offset`, which leave the file offset where it was.
IoResult<std::size_t> pread(int fd, std::span<char> buffer, off_t offset);
IoResult<std::size_t> pwrite(int fd, std::string_view bytes, off_t offset);

// Sets or clears O_NONBLOCK.
IoResult<void> set_nonblocking(int fd, bool nonblocking);

// Whether the descriptor is closed when this process starts another program (FD_CLOEXEC), and
// setting it so.
IoResult<bool> close_on_exec(int fd);
IoResult<void> set_close_on_exec(int fd);

// A second descriptor on the same open file, close-on-exec, numbered `lowest` or above.
IoResult<Fd> duplicate(int fd, int lowest = 0);

IoResult<void> chmod(const std::filesystem::path& path, mode_t mode);
IoResult<void> fchmod(int fd, mode_t mode);

// What stands at the path, following a final symbolic link (stat) or not (lstat), and what an
// open descriptor names (fstat).
IoResult<struct stat> stat(const std::filesystem::path& path);
IoResult<struct stat> lstat(const std::filesystem::path& path);
IoResult<struct stat> fstat(int fd);

// access(2): whether this process's real user may use the path as `mode` (R_OK, W_OK, X_OK) asks.
IoResult<void> access(const std::filesystem::path& path, int mode);

// flock(2), repeated after a signal; with LOCK_NB a lock held elsewhere is EWOULDBLOCK.
IoResult<void> flock(int fd, int operation);

// ---- sockets ----------------------------------------------------------------------------------

// The address of a Unix socket at `path`; ENAMETOOLONG when the path is empty or does not fit.
IoResult<sockaddr_un> unix_address(const std::filesystem::path& path);

// An IPv4 or IPv6 address with its port, in the form the socket calls take.
struct InetAddress {
    sockaddr_storage storage{};
    socklen_t size = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    std::uint16_t port() const;
    // The address itself: 4 bytes for IPv4, 16 for IPv6, in network order.
    std::span<const std::uint8_t> host_bytes() const;
    // 127.0.0.0/8 or ::1.
    bool is_loopback() const;
    // 0.0.0.0 or ::.
    bool is_unspecified() const;
};

// 127.0.0.1 (AF_INET) or ::1 (AF_INET6) with the port; 0 lets bind choose one.
InetAddress loopback_address(int family, std::uint16_t port);
// 0.0.0.0 or :: with the port.
InetAddress any_address(int family, std::uint16_t port = 0);
// An address in its numeric text form (inet_pton) of the family; EINVAL when it does not read.
IoResult<InetAddress> inet_address(int family, std::string_view text, std::uint16_t port);
// A copy of an IPv4 or IPv6 address the system gave (getaddrinfo, recvfrom); EAFNOSUPPORT for
// another family, EINVAL for a size that does not match it.
IoResult<InetAddress> inet_address(const sockaddr* address, socklen_t size);

// socket(2) with SOCK_CLOEXEC always added.
IoResult<Fd> socket(int domain, int type, int protocol = 0);
IoResult<void> bind(int fd, const sockaddr_un& address);
IoResult<void> bind(int fd, const InetAddress& address);
IoResult<void> listen(int fd, int backlog);
IoResult<void> connect(int fd, const sockaddr_un& address);
// A socket that does not block answers EINPROGRESS while the connection is still being made, and
// one a signal interrupts EINTR; socket_error tells how it ended once poll finds the socket
// writable.
IoResult<void> connect(int fd, const InetAddress& address);
// accept4(2) with SOCK_CLOEXEC always added; a signal is retried, every other error answered.
IoResult<Fd> accept(int listener, int flags = 0);
// The same, with the address of the peer of an IPv4 or IPv6 listener.
struct Accepted {
    Fd connection;
    InetAddress peer;
};
IoResult<Accepted> accept_from(int listener, int flags = 0);
// The address the socket is bound to (getsockname).
IoResult<InetAddress> local_address(int fd);
// shutdown(2): SHUT_RD, SHUT_WR or SHUT_RDWR.
IoResult<void> shutdown(int fd, int how);

// One recv(2), repeated after a signal: the number of bytes read, 0 at the end of the stream.
IoResult<std::size_t> recv(int fd, std::span<char> buffer, int flags = 0);
// One send(2) with MSG_NOSIGNAL added, repeated after a signal: the number of bytes taken.
IoResult<std::size_t> send(int fd, std::string_view bytes, int flags = 0);

// How long a read on the socket may wait before it fails with EAGAIN.
IoResult<void> set_receive_timeout(int fd, std::chrono::seconds limit);
// How long a send (and a connect of a Unix socket) may wait before it fails with EAGAIN.
IoResult<void> set_send_timeout(int fd, std::chrono::seconds limit);
// SO_REUSEADDR: a listener may bind its port while connections of an earlier one linger.
IoResult<void> set_reuse_address(int fd);
// The error a connect that did not block ended with (SO_ERROR), as an error value; none when it
// connected.
IoResult<void> socket_error(int fd);
// The bytes sent on a stream socket that the peer has not read yet (SIOCOUTQ).
IoResult<int> unread_by_peer(int fd);

// ---- sockets with a deadline ------------------------------------------------------------------
// For callers that bound every wait by a deadline: an interrupted call is answered as EINTR, not
// repeated here, so that the caller takes the time left again before it repeats the call.

// SO_RCVTIMEO or SO_SNDTIMEO. Zero means no limit at all to the kernel: callers round up.
IoResult<void> set_socket_timeout(int fd, int option, std::chrono::microseconds limit);
// One send(2) with MSG_NOSIGNAL added: a peer gone away gives EPIPE, never SIGPIPE.
IoResult<std::size_t> send_once(int fd, std::string_view bytes, int flags = 0);
// One recv(2): the number of bytes read, 0 when the peer closed.
IoResult<std::size_t> recv_once(int fd, std::span<char> buffer, int flags = 0);

// ---- processes --------------------------------------------------------------------------------

// waitpid(2): the raw wait status of the reaped child; none when WNOHANG found it still running.
IoResult<std::optional<int>> waitpid(pid_t pid, int options = 0);

// True once the child has ended, without reaping it (waitid with WNOWAIT): it stays a zombie, so
// its pid cannot be reused yet. With `block` false it answers at once.
IoResult<bool> has_ended(pid_t pid, bool block);

IoResult<void> kill(pid_t pid, int signal);

// execve(2): it answers only when the program could not be started, with why.
IoError execve(const std::filesystem::path& program, char* const* argv, char* const* envp);

// PR_SET_DUMPABLE: whether this process may leave a core dump and be traced or read through
// /proc by other processes of its user.
IoResult<void> set_dumpable(bool dumpable);

// setrlimit(2) with the soft and the hard limit both set to `limit`.
IoResult<void> set_resource_limit(int resource, rlim_t limit);

// The master side of a new pseudo-terminal of the given size (close-on-exec, not this process's
// controlling terminal) and the path of its slave side.
struct Pty {
    Fd master;
    std::string slave_path;
};
IoResult<Pty> open_pty(std::uint16_t columns, std::uint16_t rows);

IoResult<void> fsync(int fd);
IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
IoResult<void> unlink(const std::filesystem::path& path);
// mkdir(2) of the one directory, with `mode` before the umask.
IoResult<void> mkdir(const std::filesystem::path& path, mode_t mode);

// Creates the directory and every missing parent with `mode` (before the umask). An existing
// directory is no error; an existing non-directory is ENOTDIR.
IoResult<void> mkdir_p(const std::filesystem::path& path, mode_t mode);

// The process at the other end of a Unix socket, as the kernel recorded it when the connection
// was made (SO_PEERCRED). The pid is 0 when the peer is in a process namespace this one cannot see.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
IoResult<PeerCredentials> peer_credentials(int socket);

// A pidfd of the socket's peer (SO_PEERPIDFD, from Linux 6.5): it keeps naming that process, so a
// pid the peer left behind and another process took cannot pass for it. None where the kernel
// has no such option.
IoResult<std::optional<Fd>> peer_pidfd(int socket);

// Whether the process a pidfd names has not ended yet.
bool pidfd_alive(int pidfd);

// Fills the buffer from the kernel's random source (getrandom(2)). The one place the program
// asks the kernel for randomness; random_fill in core/crypto answers through it.
IoResult<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace tavlin::sys
