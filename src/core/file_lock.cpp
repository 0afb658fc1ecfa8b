/*
 * Takes and drops flock locks on a file. Every way in goes through take and differs in open flags,
 * lock kind and the error it turns into an ordinary answer. A FileLock with an invalid descriptor
 * holds no lock, and releasing it does nothing.
 */
#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace tavlin {

sys::IoResult<FileLock> FileLock::take(const std::filesystem::path& path, int open_flags, int operation) {
    // Non-blocking for the open only: a pipe put in the lock file's place must not hold it up.
    auto fd = TRY(sys::open(path, open_flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sys::last_error();
    if (!S_ISREG(st.st_mode))
        return std::unexpected(io_error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    // A signal can interrupt the wait without the lock being taken, so only that error tries
    // again.
    while (::flock(fd.get(), operation) != 0) {
        if (errno != EINTR) return sys::last_error();
    }
    return FileLock(std::move(fd));
}

sys::IoResult<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
    return take(path, O_RDWR | O_CREAT, LOCK_EX);
}

sys::IoResult<std::optional<FileLock>> FileLock::try_exclusive(const std::filesystem::path& path) {
    auto lock = take(path, O_RDWR | O_CREAT, LOCK_EX | LOCK_NB);
    if (!lock && lock.error() == io_error_from_errno(EWOULDBLOCK)) return std::nullopt;
    if (!lock) return std::unexpected(lock.error());
    return std::optional<FileLock>(std::move(*lock));
}

sys::IoResult<FileLock> FileLock::shared(const std::filesystem::path& path) {
    auto lock = take(path, O_RDONLY, LOCK_SH);
    if (!lock && lock.error() == io_error_from_errno(ENOENT)) return FileLock(sys::Fd());
    return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

// Unlocks explicitly because a flock belongs to the open file description: were the descriptor
// duplicated into a forked child, closing this copy alone would leave the lock held.
void FileLock::release() {
    if (!fd_.valid()) return;
    (void)::flock(fd_.get(), LOCK_UN);
    (void)fd_.close();
}

}  // namespace tavlin
