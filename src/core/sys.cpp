#include "core/sys.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Kernels from 6.5 hand out a pidfd of the peer; Debian 12's headers predate it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tavlin::sys {

std::unexpected<IoError> last_error() { return std::unexpected(io_error_from_errno(errno)); }

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { (void)close(); }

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

bool pidfd_alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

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
