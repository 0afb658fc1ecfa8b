#include "platform/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavlin_config.hpp"

namespace tavlin::platform {
namespace {

constexpr std::string_view home_unknown = "home_dir_unknown";

Result<std::filesystem::path> home_from_passwd() {
    const uid_t uid = geteuid();
    const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0) {
        return std::unexpected(failure_with_message(
            home_unknown, fmt::format("HOME is unset and the user database could not be read: {}",
                                      io_error_text(io_error_from_errno(rc)))));
    }
    if (found == nullptr) {
        return std::unexpected(failure_with_message(
            home_unknown,
            fmt::format("HOME is unset and the user database has no entry for user id {}", uid)));
    }
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::unexpected(failure_with_message(
            home_unknown, fmt::format("HOME is unset and user id {} has no home directory", uid)));
    }
    return std::filesystem::path(found->pw_dir);
}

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

std::optional<std::filesystem::path> running_program_link() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> own_program_path() {
    auto path = running_program_link();
    if (!path || path->native().ends_with(" (deleted)")) return std::nullopt;
    return path;
}

}  // namespace tavlin::platform
