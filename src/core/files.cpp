#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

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

IoResult<void> RealFileOps::sync_file(const fs::path& path) { return sync_path(path, O_WRONLY); }

IoResult<void> RealFileOps::rename_file(const fs::path& from, const fs::path& to) { return sys::rename(from, to); }

IoResult<void> RealFileOps::sync_dir(const fs::path& path) { return sync_path(path, O_RDONLY | O_DIRECTORY); }

IoResult<void> RealFileOps::create_dirs(const fs::path& path) { return sys::mkdir_p(path, 0777); }

IoResult<void> RealFileOps::remove_file(const fs::path& path) { return sys::unlink(path); }

ReplaceOutcome replace_file_atomically(FileOps& ops, const fs::path& target, std::string_view bytes) {
    auto hex = random_hex16();
    if (!hex) return NotReplaced{hex.error()};
    fs::path temp = target;
    temp.replace_extension("json." + *hex + ".tmp");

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
    (void)sync_path(directory_of(target), O_RDONLY | O_DIRECTORY);
    return {};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    if (since < decltype(since)::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::uint64_t unix_now_callback() { return unix_now(); }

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
