// Putting files on disk safely, reading them back, and telling the time. No file is ever
// written in place: a temporary file beside the target is written, synced and renamed over it, so
// a reader (or a crash) sees the old file or the new one, never a part of either. Files are read
// through one door, read_regular_file, which opens once and checks what it opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/sys.hpp"

namespace tavlin {

namespace file_texts {
// "{name} in {folder} is {what}, not a regular file, so it was not opened"
inline constexpr std::string_view not_regular = "{} in {} is {}, not a regular file, so it was not opened";
inline constexpr std::string_view a_symbolic_link = "a symbolic link";
inline constexpr std::string_view a_folder = "a folder";
inline constexpr std::string_view a_named_pipe = "a named pipe";
inline constexpr std::string_view a_socket = "a socket";
inline constexpr std::string_view a_device = "a device";
inline constexpr std::string_view something_else = "something else";
}  // namespace file_texts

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
    virtual sys::IoResult<void> rename_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) = 0;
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
    sys::IoResult<void> rename_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to) override;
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
// directory. A failed step removes the temporary file. The directory is held (a shared flock)
// while the temporary file exists, so remove_leftover_temporaries never takes it for a leftover.
ReplaceOutcome replace_file_atomically(FileOps& ops, const std::filesystem::path& target,
                                       std::string_view bytes);

// Replaces `target` with a file of exactly `mode`, whatever the umask (0600 unless a caller such
// as the installer needs another). The temporary "<name>.<16 random hex digits>.tmp" is created
// exclusively, so concurrent writers of one target never share one; it is synced, renamed over
// the target and removed if any step fails. The directory is synced afterwards; an error of that
// last step is not reported, since the file has been replaced by then. The directory is held as
// replace_file_atomically holds it.
CommandResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode = 0600);

// Deletes, in `dir` itself (not below it), every regular file whose name is that of a temporary
// file of the two writers above, "<name>.<16 lowercase hex digits>.tmp", as a writer killed
// half-way leaves it. Both writers hold a shared lock (flock) on the directory while their
// temporary file exists; the sweep takes the lock exclusively and, when a writer of this or
// another process holds it, deletes nothing this time. Links, folders and every other name are
// left alone; failures are ignored.
void remove_leftover_temporaries(const std::filesystem::path& dir);

// True for "<name>.<16 lowercase hex digits>.tmp" with a name of at least one byte.
bool is_leftover_temporary_name(std::string_view name);

// ---- reading a file once ------------------------------------------------------------------

// Why a file could not be read: it could not be opened or read, it is no regular file (a
// symbolic link where links are refused, a folder, a pipe, a socket, a device), or it holds more
// than the limit.
enum class ReadRefusal { unreadable, not_regular, too_large };
struct FileReadFailure {
    ReadRefusal why;
    IoError error;
    // For not_regular, what stands at the path: its S_IFMT bits (S_IFLNK, S_IFDIR, S_IFIFO, ...).
    mode_t type = 0;
};

// Whether a symbolic link as the path's last part is followed (a file the person chose) or
// refused (a file of the application's own folders, which it never makes a link).
enum class FinalLink { refuse, follow };

// A regular file opened once, with what fstat said of the open descriptor.
struct OpenedFile {
    sys::Fd fd;
    struct stat st;
};

// Opens `path` for reading with the care read_regular_file takes (never blocking, close-on-exec, a
// final link refused unless followed) and checks through the descriptor that a regular file was
// opened. A caller that judges the file by its mode or size judges what it opened, and then reads
// that same descriptor with read_opened_file: a file swapped in between cannot slip past.
std::expected<OpenedFile, FileReadFailure> open_regular_file(const std::filesystem::path& path,
                                                             FinalLink link = FinalLink::refuse);

// Reads the rest of an opened file with read_regular_file's limits.
std::expected<Bytes, FileReadFailure> read_opened_file(const OpenedFile& file, std::uint64_t max_bytes);

// Reads the whole file at `path`: opened once (never blocking on a pipe or a device,
// close-on-exec), checked through the open descriptor to be a regular file, refused unread when
// it is larger than `max_bytes`, and never read past `max_bytes` (and one byte to see that there
// is more) should it grow meanwhile. A file swapped after it was chosen cannot slip past the
// check, and no file in our place can hang a read. The bytes hold what may be a secret: nothing
// else of them is left in memory.
std::expected<Bytes, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes,
                                                        FinalLink link = FinalLink::refuse);

// Opens a file of ours for appending, creating it with `mode` (before the umask) when missing,
// with the same care: a final link refused, never blocking, only a regular file.
std::expected<sys::Fd, FileReadFailure> open_regular_file_for_append(const std::filesystem::path& path,
                                                                     mode_t mode);

// The sentence for a failure of the two above: for something that is no regular file,
// "<name> in <folder> is <what>, not a regular file, so it was not opened"; otherwise the
// system's text of the error.
std::string file_failure_text(const std::filesystem::path& path, const FileReadFailure& failure);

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
