#include "core/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin {
namespace fs = std::filesystem;
using sys::IoResult;

namespace {

IoResult<std::string> random_hex16() {
    std::array<std::uint8_t, 8> bytes{};
    TRY(sys::random_bytes(bytes));
    return hex_encode(bytes);
}

// Opens `path` with `flags`, flushes it to the disk and closes it.
IoResult<void> sync_path(const fs::path& path, int flags) {
    auto fd = TRY(sys::open(path, flags));
    TRY(sys::fsync(fd.get()));
    return fd.close();
}

fs::path directory_of(const fs::path& target) {
    fs::path dir = target.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// A writer's hold on the directory of its temporary file: shared with other writers, exclusive
// of remove_leftover_temporaries. Without a directory that can be opened there is nothing to
// hold, and the write goes on all the same.
sys::Fd hold_directory_for_writing(const fs::path& dir) {
    auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return {};
    while (::flock(fd->get(), LOCK_SH) != 0) {
        if (errno != EINTR) return {};
    }
    return std::move(*fd);
}

IoResult<void> sync_fd(const sys::Fd& fd) {
    if (!fd.valid()) return std::unexpected(io_error_from_errno(EBADF));
    return sys::fsync(fd.get());
}

std::unexpected<FileReadFailure> refused(ReadRefusal why, int err, mode_t type = 0) {
    return std::unexpected(FileReadFailure{why, io_error_from_errno(err), type});
}

std::unexpected<FileReadFailure> not_regular(mode_t mode) {
    const mode_t type = mode & S_IFMT;
    return refused(ReadRefusal::not_regular, S_ISDIR(mode) ? EISDIR : S_ISLNK(mode) ? ELOOP : EINVAL, type);
}

// Opens `path` with `flags` (O_NOFOLLOW added when links are refused) and checks that a regular
// file was opened. Things that are no file and cannot be opened at all (a socket, a link where
// links are refused) are told apart from a file that could not be opened.
std::expected<OpenedFile, FileReadFailure> open_regular(const fs::path& path, int flags, mode_t mode,
                                                        FinalLink link) {
    flags |= O_NONBLOCK | O_NOCTTY | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
    auto fd = sys::open(path, flags, mode);
    struct stat st {};
    if (!fd) {
        const int looked = link == FinalLink::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (looked == 0 && !S_ISREG(st.st_mode)) return not_regular(st.st_mode);
        return std::unexpected(FileReadFailure{ReadRefusal::unreadable, fd.error()});
    }
    if (::fstat(fd->get(), &st) != 0) return refused(ReadRefusal::unreadable, errno);
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    return OpenedFile{std::move(*fd), st};
}

// One read(2), repeated when interrupted.
IoResult<std::size_t> read_some(int fd, std::uint8_t* out, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, out, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return sys::last_error();
    }
}

// Makes `bytes` `size` long, wiping the buffer it leaves behind.
void grow_wiping(Bytes& bytes, std::size_t size) {
    Bytes grown(size);
    std::copy(bytes.begin(), bytes.end(), grown.begin());
    wipe(bytes);
    bytes = std::move(grown);
}

}  // namespace

RealFileOps& RealFileOps::shared() {
    // Never destroyed, like the shared clock: a worker may still write a file during exit.
    static auto* ops = new RealFileOps();
    return *ops;
}

IoResult<void> RealFileOps::write_file(const fs::path& path, std::string_view bytes) {
    auto fd = TRY(sys::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    TRY(sys::write_all(fd.get(), bytes));
    return fd.close();
}

IoResult<void> RealFileOps::sync_file(const fs::path& path) {
    return sync_path(path, O_WRONLY);
}

IoResult<void> RealFileOps::rename_file(const fs::path& from, const fs::path& to) {
    return sys::rename(from, to);
}

IoResult<void> RealFileOps::sync_dir(const fs::path& path) {
    return sync_path(path, O_RDONLY | O_DIRECTORY);
}

IoResult<void> RealFileOps::create_dirs(const fs::path& path) {
    // Folders of this program hold its files alone.
    return sys::mkdir_p(path, 0700);
}

IoResult<void> RealFileOps::remove_file(const fs::path& path) {
    return sys::unlink(path);
}

ReplaceOutcome replace_file_atomically(FileOps& ops, const fs::path& target, std::string_view bytes) {
    auto hex = random_hex16();
    if (!hex) return NotReplaced{hex.error()};
    fs::path temp = target;
    temp.replace_extension("json." + *hex + ".tmp");

    // Held until the temporary file is renamed or removed, so a start-up sweep leaves it be.
    const sys::Fd held = hold_directory_for_writing(directory_of(target));
    auto moved = [&]() -> IoResult<void> {
        TRY(ops.write_file(temp, bytes));
        TRY(ops.sync_file(temp));
        return ops.rename_file(temp, target);
    }();
    if (!moved) {
        // Straight to the file system: the ops that just failed may fail again.
        (void)sys::unlink(temp);
        return NotReplaced{moved.error()};
    }
    if (auto synced = ops.sync_dir(directory_of(target)); !synced) return ReplacedNotSynced{synced.error()};
    return Replaced{};
}

CommandResult<void> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    auto hex = random_hex16();
    if (!hex) return std::unexpected(CommandError(hex.error()));
    fs::path temp = target;
    temp += "." + *hex + ".tmp";

    // Held until the temporary file is renamed or removed, so a start-up sweep leaves it be; the
    // same descriptor syncs the directory at the end.
    const sys::Fd dir = hold_directory_for_writing(directory_of(target));
    auto fd = sys::open(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!fd) return std::unexpected(CommandError(fd.error()));
    auto moved = [&]() -> IoResult<void> {
        // The umask may have taken bits off at the open; the file gets exactly `mode` before a
        // byte is written, so the rename never puts a file in place with other permissions.
        if (::fchmod(fd->get(), mode) != 0) return sys::last_error();
        TRY(sys::write_all(fd->get(), bytes));
        TRY(sys::fsync(fd->get()));
        TRY(fd->close());
        return sys::rename(temp, target);
    }();
    if (!moved) {
        (void)sys::unlink(temp);
        return std::unexpected(CommandError(moved.error()));
    }
    if (!sync_fd(dir)) (void)sync_path(directory_of(target), O_RDONLY | O_DIRECTORY);
    return {};
}

bool is_leftover_temporary_name(std::string_view name) {
    constexpr std::string_view tail = ".tmp";
    constexpr std::size_t hex_digits = 16;
    // The name, a dot, the digits, ".tmp".
    if (name.size() < 1 + 1 + hex_digits + tail.size() || !name.ends_with(tail)) return false;
    const std::string_view digits = name.substr(name.size() - tail.size() - hex_digits, hex_digits);
    const bool hex =
        std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    return hex && name[name.size() - tail.size() - hex_digits - 1] == '.';
}

void remove_leftover_temporaries(const fs::path& dir) {
    auto held = sys::open(dir, O_RDONLY | O_DIRECTORY);
    if (!held) return;
    // A writer at work holds the directory; its temporary file is no leftover. The next start
    // sweeps what is left then.
    while (::flock(held->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& path = it->path();
        if (!is_leftover_temporary_name(path.filename().native())) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        (void)sys::unlink(path);
    }
}

// ---- reading a file once ------------------------------------------------------------------

std::expected<OpenedFile, FileReadFailure> open_regular_file(const fs::path& path, FinalLink link) {
    return open_regular(path, O_RDONLY, 0, link);
}

std::expected<Bytes, FileReadFailure> read_regular_file(const fs::path& path, std::uint64_t max_bytes,
                                                        FinalLink link) {
    return read_opened_file(TRY(open_regular_file(path, link)), max_bytes);
}

std::expected<Bytes, FileReadFailure> read_opened_file(const OpenedFile& file, std::uint64_t max_bytes) {
    const sys::Fd& fd = file.fd;
    const struct stat& st = file.st;
    const std::uint64_t limit = std::min<std::uint64_t>(max_bytes, SIZE_MAX - 1);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // A file already past the limit is refused without reading a byte of it.
    if (size > limit) return refused(ReadRefusal::too_large, EFBIG);

    // The whole file in one buffer of the size it has now. Should it grow while it is read, the
    // rest comes through a small buffer, never more than the limit and one byte.
    Bytes out(static_cast<std::size_t>(size));
    std::array<std::uint8_t, 16384> more{};
    std::size_t filled = 0;
    auto failed = [&](std::unexpected<FileReadFailure> why) {
        wipe(out);
        wipe(more);
        return why;
    };
    for (;;) {
        if (filled < out.size()) {
            auto n = read_some(fd.get(), out.data() + filled, out.size() - filled);
            if (!n) return failed(std::unexpected(FileReadFailure{ReadRefusal::unreadable, n.error()}));
            if (*n == 0) break;
            filled += *n;
            continue;
        }
        const std::size_t room = static_cast<std::size_t>(limit) - filled;
        auto n = read_some(fd.get(), more.data(), std::min(more.size(), room + 1));
        if (!n) return failed(std::unexpected(FileReadFailure{ReadRefusal::unreadable, n.error()}));
        if (*n == 0) break;
        if (*n > room) return failed(refused(ReadRefusal::too_large, EFBIG));
        grow_wiping(out, filled + *n);
        std::copy_n(more.begin(), *n, out.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += *n;
    }
    wipe(more);
    // A file that shrank meanwhile: shrinking keeps the buffer, so no copy is left behind.
    out.resize(filled);
    return out;
}

std::expected<sys::Fd, FileReadFailure> open_regular_file_for_append(const fs::path& path, mode_t mode) {
    auto opened = TRY(open_regular(path, O_WRONLY | O_APPEND | O_CREAT, mode, FinalLink::refuse));
    return std::move(opened.fd);
}

std::string file_failure_text(const fs::path& path, const FileReadFailure& failure) {
    namespace texts = file_texts;
    if (failure.why != ReadRefusal::not_regular) return io_error_text(failure.error);
    std::string_view what = texts::something_else;
    switch (failure.type) {
        case S_IFLNK:
            what = texts::a_symbolic_link;
            break;
        case S_IFDIR:
            what = texts::a_folder;
            break;
        case S_IFIFO:
            what = texts::a_named_pipe;
            break;
        case S_IFSOCK:
            what = texts::a_socket;
            break;
        case S_IFCHR:
        case S_IFBLK:
            what = texts::a_device;
            break;
        default:
            break;
    }
    return fmt::format(fmt::runtime(texts::not_regular), path.filename().native(),
                       directory_of(path).native(), what);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    if (since < decltype(since)::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() {
    return unix_seconds(std::chrono::system_clock::now());
}

std::uint64_t unix_now_callback() {
    return unix_now();
}

bool check_plain_name(std::string_view text) {
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_';
        if (!plain) return true;
    }
    return false;
}

void write_port_entry(nlohmann::ordered_json& obj, std::uint16_t port) {
    assert(obj.is_object() || obj.is_null());
    obj["port"] = port;
}

}  // namespace tavlin
