// Thin wrappers over the POSIX calls the program makes, each answering a value or an IoError
// instead of setting errno. Every call that can be interrupted by a signal is repeated.
#pragma once

#include <sys/types.h>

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
