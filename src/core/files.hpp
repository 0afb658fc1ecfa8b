// Putting files on disk safely, and telling the time. No file is ever written in place: a
// temporary file beside the target is written, synced and renamed over it, so a reader (or a
// crash) sees the old file or the new one, never a part of either.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <variant>

#include "core/failure.hpp"
#include "core/sys.hpp"

namespace tavlin {

// The file operations behind replace_file_atomically, behind an interface so a caller (or a
// test) can supply its own.
class FileOps {
public:
    virtual ~FileOps() = default;
    // Creates or truncates the file (mode 0666 before the umask) and writes every byte.
    virtual sys::IoResult<void> write_file(const std::filesystem::path& path, std::string_view bytes) = 0;
    // Flushes an existing file to the disk.
    virtual sys::IoResult<void> sync_file(const std::filesystem::path& path) = 0;
    // Renames in one step, replacing `to`.
    virtual sys::IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Flushes a directory, which makes a rename inside it durable.
    virtual sys::IoResult<void> sync_dir(const std::filesystem::path& path) = 0;
    // Creates the directory and every missing parent (mode 0777 before the umask).
    virtual sys::IoResult<void> create_dirs(const std::filesystem::path& path) = 0;
    virtual sys::IoResult<void> remove_file(const std::filesystem::path& path) = 0;
};

class RealFileOps final : public FileOps {
public:
    // It has no state, so one instance serves everybody.
    static RealFileOps& shared();

    sys::IoResult<void> write_file(const std::filesystem::path& path, std::string_view bytes) override;
    sys::IoResult<void> sync_file(const std::filesystem::path& path) override;
    sys::IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
    sys::IoResult<void> sync_dir(const std::filesystem::path& path) override;
    sys::IoResult<void> create_dirs(const std::filesystem::path& path) override;
    sys::IoResult<void> remove_file(const std::filesystem::path& path) override;
};

struct Replaced {
    friend bool operator==(const Replaced&, const Replaced&) = default;
};
// The new file is in place, but the directory could not be synced, so a crash might still bring
// back the old one. Callers treat the file as replaced.
struct ReplacedNotSynced {
    IoError error;
    friend bool operator==(const ReplacedNotSynced&, const ReplacedNotSynced&) = default;
};
// The target is untouched; the error is that of the step that failed.
struct NotReplaced {
    IoError error;
    friend bool operator==(const NotReplaced&, const NotReplaced&) = default;
};
using ReplaceOutcome = std::variant<Replaced, ReplacedNotSynced, NotReplaced>;

// Replaces `target` through `ops`: writes "<stem>.json.<16 random hex digits>.tmp" beside it
// (state.json gives state.json.<hex>.tmp), syncs it, renames it over the target, then syncs the
// directory. A failed step removes the temporary file.
ReplaceOutcome replace_file_atomically(FileOps& ops, const std::filesystem::path& target, std::string_view bytes);

// Replaces `target` with a file of exactly `mode`, whatever the umask (0600 unless a caller such
// as the installer needs another). The temporary "<name>.<16 random hex digits>.tmp" is created
// exclusively, so concurrent writers of one target never share one; it is synced, renamed over
// the target and removed if any step fails. The directory is synced afterwards; an error of that
// last step is not reported, since the file has been replaced by then.
CommandResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode = 0600);

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for any earlier time.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_now();
// The same as unix_now, for code that takes the clock as a callback.
std::uint64_t unix_now_callback();

// True when `text` holds a byte other than an ASCII letter, an ASCII digit, '-', '.' or '_'
// (every byte of a multi-byte character counts as such a byte).
bool check_plain_name(std::string_view text);

// Writes the member "port" into the object being written.
void write_port_entry(nlohmann::ordered_json& obj, std::uint16_t port);

}  // namespace tavlin
