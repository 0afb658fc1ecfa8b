/*
 * Resolves the per-user folders, the path of a Unix socket and the path of the running program,
 * reading the environment, the user database and /proc afresh on each call and keeping nothing
 * between calls. The three application folders are built on one home lookup, which prefers HOME
 * and falls back to the passwd entry, and a failure there is passed on unchanged. These lookups
 * only compute paths; creating a folder and narrowing its mode is a separate step for the caller.
 * The socket lookup takes the data folder as an argument, so it does not consult HOME itself.
 */
#include "platform/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "tavlin_config.hpp"

namespace tavlin::platform {
namespace {

// Shared by every way the home lookup fails, so only the message tells an unreadable database from
// a missing entry or a relative HOME.
constexpr std::string_view home_unknown = "home_dir_unknown";
constexpr std::string_view socket_path_too_long = "socket_path_too_long";

Result<std::filesystem::path> home_from_passwd() {
    const uid_t uid = geteuid();
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated: from
    // 16384 bytes, six doublings reach 1 MiB, where the loop stops and a further ERANGE is
    // reported as an error below.
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0) {
        return std::unexpected(failure_with_message(
            home_unknown, fmt::format("HOME is unset and the user database could not be read: {}",
                                      io_error_text(io_error_from_errno(rc)))));
    }
    // getpwuid_r returns 0 with a null result when the user has no entry, so this case has to be
    // told apart from a failed read.
    if (found == nullptr) {
        return std::unexpected(failure_with_message(
            home_unknown,
            fmt::format("HOME is unset and the user database has no entry for user id {}", uid)));
    }
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::unexpected(failure_with_message(
            home_unknown, fmt::format("HOME is unset and user id {} has no home directory", uid)));
    }
    // pw_dir points into the local buffer; the path built here copies the text before that buffer
    // is freed.
    return std::filesystem::path(found->pw_dir);
}

// `base` must be relative: joining an absolute path with / would drop the home directory.
Result<std::filesystem::path> app_folder(const char* base) {
    auto home = TRY(home_dir());
    return home / base / config::bundle_id;
}

}  // namespace

Result<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return home_from_passwd();
    // A relative HOME would make every folder depend on the directory a mode was started in.
    if (home[0] != '/') return std::unexpected(failure(home_unknown, "HOME is not an absolute path"));
    return std::filesystem::path(home);
}

Result<std::filesystem::path> data_dir() {
    return app_folder(".local/share");
}

Result<std::filesystem::path> cache_dir() {
    return app_folder(".cache");
}

Result<std::filesystem::path> log_dir() {
    return app_folder(".local/state");
}

sys::IoResult<void> make_private_folder(const std::filesystem::path& folder) {
    TRY(sys::mkdir_p(folder, 0700));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
    // A mode of 0755 leaves 055 under the mask and is narrowed, 0700 leaves 0. A folder of another
    // user is left as it is and still counts as success.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        // A folder on a read-only mount cannot be narrowed, and nobody can change what it holds
        // either: it is still read, as before.
        auto narrowed = sys::chmod(folder, 0700);
        if (!narrowed && narrowed.error().code != std::errc::read_only_file_system) return narrowed;
    }
    return {};
}

Result<std::filesystem::path> socket_path_for(const std::filesystem::path& data_dir, std::string_view name) {
    std::filesystem::path in_data = data_dir / name;
    // Counted in bytes, not characters; a path of exactly 107 still fits.
    if (in_data.native().size() <= max_socket_path) return in_data;
    const auto too_long = [&](std::string_view why) {
        return std::unexpected(failure_with_message(
            socket_path_too_long,
            fmt::format("the socket {} would be longer than a Unix socket allows ({} bytes), and {}",
                        in_data.native(), max_socket_path, why)));
    };
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    const std::filesystem::path runtime =
        given != nullptr && *given != '\0' ? std::filesystem::path(given)
                                           : std::filesystem::path(fmt::format("/run/user/{}", ::geteuid()));
    struct stat st {};
    // The order matters: st is only read once stat has succeeded.
    if (!runtime.is_absolute() || ::stat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return too_long(
            fmt::format("{} is no runtime folder of this user's closed to others", runtime.native()));
    // Normalizing first gives spellings such as /a/./b and /a/b the same digest, hence the same
    // socket. Eight bytes of it make 16 hex digits, which keeps the name short while separating
    // data folders that share the runtime folder.
    const auto digest = sha256(byte_view(data_dir.lexically_normal().native()));
    if (!digest) return std::unexpected(digest.error());
    std::filesystem::path short_path =
        runtime / fmt::format("{}-{}-{}", config::bundle_id, hex_encode(ByteView(digest->data(), 8)), name);
    if (short_path.native().size() > max_socket_path)
        return too_long(fmt::format("the runtime folder {} is too deep as well", runtime.native()));
    return short_path;
}

std::optional<std::filesystem::path> running_program_link() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> own_program_path() {
    auto path = running_program_link();
    // The kernel appends this suffix to the link's text, so the path would no longer lead to the
    // running file.
    if (!path || path->native().ends_with(" (deleted)")) return std::nullopt;
    return path;
}

}  // namespace tavlin::platform
