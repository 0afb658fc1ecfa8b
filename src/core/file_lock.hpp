// An advisory lock on a file (flock), for work on files that other processes of the same person
// may do at the same time: two sessions on one home folder each run the application.
#pragma once

#include <filesystem>
#include <optional>

#include "core/failure.hpp"
#include "core/sys.hpp"

namespace tavlin {

// An exclusive flock held on an open lock file for as long as this lives. Every holder opens the
// file anew, so it excludes other processes and other holders in this process alike. The kernel
// drops the lock when the process ends, however it ends, so a crash never leaves it taken.
class FileLock {
public:
    // Opens the lock file (created with mode 0600 when missing, never through a final symbolic
    // link, never kept by a program this process starts), checks that it is a regular file and
    // waits until the exclusive lock is ours. A lock file that is no regular file fails with
    // EINVAL (a folder with EISDIR).
    static sys::IoResult<FileLock> exclusive(const std::filesystem::path& path);

    // The same without waiting: none when another holder has the lock now.
    static sys::IoResult<std::optional<FileLock>> try_exclusive(const std::filesystem::path& path);

    // A shared lock, for reading where the lock file cannot be written (a read-only folder): opens
    // the file read-only, with the same checks, and waits until no exclusive holder is left. Where
    // there is no lock file (and none can be made) this holds nothing: no writer can be at work.
    static sys::IoResult<FileLock> shared(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(sys::Fd fd) : fd_(std::move(fd)) {}
    static sys::IoResult<FileLock> take(const std::filesystem::path& path, int open_flags, int operation);
    void release();
    sys::Fd fd_;
};

}  // namespace tavlin
