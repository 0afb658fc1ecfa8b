#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace tavlin {

sys::IoResult<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
    // Non-blocking for the open only: a pipe put in the lock file's place must not hold it up.
    auto fd = TRY(sys::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sys::last_error();
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return sys::last_error();
    }
    return FileLock(std::move(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (!fd_.valid()) return;
    (void)::flock(fd_.get(), LOCK_UN);
    (void)fd_.close();
}

}  // namespace tavlin
