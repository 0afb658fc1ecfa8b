// Thin wrappers over the POSIX calls the program makes, each answering a value or an IoError
// instead of setting errno. Every call that can be interrupted by a signal is repeated.
#pragma once

#include <poll.h>
#include <sys/socket.h>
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

// Sends every byte on a socket with MSG_NOSIGNAL: a peer gone away gives EPIPE, never SIGPIPE.
IoResult<void> send_all(int fd, std::string_view bytes);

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

// Sets or clears O_NONBLOCK.
IoResult<void> set_nonblocking(int fd, bool nonblocking);

// A second descriptor on the same open file, close-on-exec, numbered `lowest` or above.
IoResult<Fd> duplicate(int fd, int lowest = 0);

IoResult<void> chmod(const std::filesystem::path& path, mode_t mode);

// ---- sockets ----------------------------------------------------------------------------------

// The address of a Unix socket at `path`; ENAMETOOLONG when the path is empty or does not fit.
IoResult<sockaddr_un> unix_address(const std::filesystem::path& path);

// socket(2) with SOCK_CLOEXEC always added.
IoResult<Fd> socket(int domain, int type, int protocol = 0);
IoResult<void> bind(int fd, const sockaddr_un& address);
IoResult<void> listen(int fd, int backlog);
IoResult<void> connect(int fd, const sockaddr_un& address);
// accept4(2) with SOCK_CLOEXEC always added; a signal is retried, every other error answered.
IoResult<Fd> accept(int listener, int flags = 0);
// How long a read on the socket may wait before it fails with EAGAIN.
IoResult<void> set_receive_timeout(int fd, std::chrono::seconds limit);

// ---- sockets with a deadline ------------------------------------------------------------------
// For callers that bound every wait by a deadline: an interrupted call is answered as EINTR, not
// repeated here, so that the caller takes the time left again before it repeats the call.

// connect(2) of any address family; on a non-blocking socket EINPROGRESS is answered as an error.
IoResult<void> connect_once(int fd, const sockaddr* address, socklen_t length);
// The socket's pending error (SO_ERROR): 0 when there is none.
IoResult<int> socket_error(int fd);
// SO_RCVTIMEO or SO_SNDTIMEO. Zero means no limit at all to the kernel: callers round up.
IoResult<void> set_socket_timeout(int fd, int option, std::chrono::microseconds limit);
// One send(2) with MSG_NOSIGNAL: a peer gone away gives EPIPE, never SIGPIPE.
IoResult<std::size_t> send_once(int fd, std::string_view bytes);
// One recv(2): the number of bytes read, 0 when the peer closed.
IoResult<std::size_t> recv_once(int fd, std::span<char> buffer);
IoResult<void> shutdown(int fd, int how);

// ---- processes --------------------------------------------------------------------------------

// waitpid(2): the raw wait status of the reaped child; none when WNOHANG found it still running.
IoResult<std::optional<int>> waitpid(pid_t pid, int options = 0);

// True once the child has ended, without reaping it (waitid with WNOWAIT): it stays a zombie, so
// its pid cannot be reused yet. With `block` false it answers at once.
IoResult<bool> has_ended(pid_t pid, bool block);

IoResult<void> kill(pid_t pid, int signal);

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
