/*
 * Checks where the program keeps its folders and its socket. The data, cache and log folders are
 * derived from HOME, or from the passwd entry when HOME gives nothing, and the XDG variables must
 * not move them. Private folders must end up with mode 0700, and a socket path too long for a Unix
 * address must move to the runtime folder or fail. The tests change the process environment
 * through guards and work in temporary folders.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::platform {
namespace {

namespace fs = std::filesystem;

using test_support::EnvGuard;
using test_support::TempDir;

// The expected home, looked up by effective user. The entry lies in storage that getpwuid may
// reuse, so the path is copied out at once. EXPECT is used because ASSERT cannot return from a
// function with a result.
fs::path passwd_home() {
    const passwd* entry = getpwuid(geteuid());
    EXPECT_NE(entry, nullptr);
    return entry ? fs::path(entry->pw_dir) : fs::path();
}

// Pairs each resolving function with the place its folder must have under the home folder, so one
// loop can check all three.
struct Folder {
    const char* name;
    Result<fs::path> (*resolve)();
    const char* under_home;
};

const Folder folders[] = {
    {"data", data_dir, ".local/share/ai.tavlin.vault"},
    {"cache", cache_dir, ".cache/ai.tavlin.vault"},
    {"log", log_dir, ".local/state/ai.tavlin.vault"},
};

// Every mode must land in the same folders whatever environment started it, so the XDG
// variables pointing elsewhere must change nothing.
void point_xdg_elsewhere(EnvGuard& env) {
    // Each variable gets a path of its own, so a wrong result would show which one was followed.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
        env.set(name, std::string("/elsewhere/") + name);
    }
}

TEST(Paths, FoldersLieUnderHomeAndIgnoreXdg) {
    EnvGuard env;
    const TempDir made("tavlin-paths-");
    const fs::path home = made.path();
    ASSERT_FALSE(home.empty());
    env.set("HOME", home.string());
    point_xdg_elsewhere(env);

    ASSERT_EQ(home_dir(), home);
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.name);
        auto path = folder.resolve();
        ASSERT_TRUE(path) << failure_text(path.error());
        EXPECT_EQ(*path, home / folder.under_home);
        EXPECT_FALSE(fs::exists(*path)) << "resolving must not create the folder";
    }
}

// An empty HOME counts as unset and does not lead to paths relative to the current folder.
TEST(Paths, WithoutHomeThePasswdEntryDecides) {
    const fs::path expected = passwd_home();
    for (const std::optional<std::string>& home :
         {std::optional<std::string>{}, std::optional<std::string>("")}) {
        // Tests whether there is a value at all, not whether it is empty.
        SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
        EnvGuard env;
        env.set("HOME", home);
        point_xdg_elsewhere(env);

        EXPECT_EQ(home_dir(), expected);
        for (const auto& folder : folders) {
            SCOPED_TRACE(folder.name);
            EXPECT_EQ(folder.resolve(), expected / folder.under_home);
        }
    }
}

TEST(Paths, RelativeHomeIsRefused) {
    EnvGuard env;
    env.set("HOME", "relative/home");
    auto home = home_dir();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().code, "home_dir_unknown");
    EXPECT_EQ(home.error().message, "HOME is not an absolute path");
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.name);
        // The folders pass on the error of the home lookup unchanged, and do not turn to the
        // passwd entry instead.
        EXPECT_EQ(folder.resolve(), std::unexpected(home.error()));
    }
}

// The mask keeps the set-id and sticky bits along with the permissions, so equality with 0700
// rules those out too.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Paths, PrivateFoldersAreMadeAndNarrowedTo0700) {
    const TempDir made("tavlin-private-");
    // None of these three levels exists yet, and the parents made on the way must be as private as
    // the last one.
    const fs::path fresh = made.path() / "a" / "b" / "ai.tavlin.vault";
    ASSERT_TRUE(make_private_folder(fresh));
    for (const fs::path& folder : {made.path() / "a", made.path() / "a" / "b", fresh})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    // One an older version left open: narrowed; one already private stays as it is.
    const fs::path open = made.path() / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    // mkdir's mode is narrowed by the umask. Under a umask of 077 the folder would already be 0700
    // and the test would show nothing, so the mode is set again.
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    ASSERT_TRUE(make_private_folder(open));
    EXPECT_EQ(mode_of(open), 0700u);
    ASSERT_TRUE(make_private_folder(open));
    EXPECT_EQ(mode_of(open), 0700u);
    // A file in the way is no folder.
    ASSERT_EQ(::close(::open((made.path() / "file").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    EXPECT_FALSE(make_private_folder(made.path() / "file" / "below"));
}

TEST(Paths, ASocketTooDeepForItsAddressMovesToTheRuntimeFolder) {
    EnvGuard env;
    const TempDir runtime("tavlin-rt-");
    // The runtime folder is accepted only while others cannot enter it; the end of the test opens
    // it up to see it refused.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    const std::string name = "agent-bridge.sock";

    // Short enough: in the data folder, whatever the runtime folder.
    const fs::path shallow = "/home/p/.local/share/ai.tavlin.vault";
    EXPECT_EQ(socket_path_for(shallow, name), shallow / name);
    // Builds the longest path that fits. The name has 17 characters, so with max - 19 letters the
    // sum is 1 for the root slash, max - 19, 1 for the separator and 17, which is exactly max.
    const fs::path fits = fs::path("/") / std::string(max_socket_path - 1 - name.size() - 1, 'h');
    EXPECT_EQ(socket_path_for(fits, name), fits / name);
    EXPECT_EQ((fits / name).native().size(), max_socket_path);

    // One byte more: a name of the data folder's own in the runtime folder, the same for every
    // spelling of the folder, another for another folder.
    const fs::path deep = fs::path("/") / std::string(max_socket_path - name.size() - 1, 'h');
    const auto moved = socket_path_for(deep, name);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->parent_path(), runtime.path());
    EXPECT_TRUE(moved->filename().native().starts_with("ai.tavlin.vault-")) << *moved;
    EXPECT_TRUE(moved->filename().native().ends_with("-agent-bridge.sock")) << *moved;
    // Only the length of the sample text counts: 16 characters stand between the two dashes,
    // however long the data folder's path is.
    EXPECT_EQ(moved->filename().native().size(),
              std::string("ai.tavlin.vault-0123456789abcdef-").size() + name.size());
    // relative_path drops the root, because joining an absolute path would replace "/x/.." instead
    // of extending it.
    EXPECT_EQ(socket_path_for(fs::path("/x/..") / deep.relative_path(), name), moved);
    EXPECT_NE(socket_path_for(deep / "x", name), moved);

    // A runtime folder others may enter, or none at all, is no place for it: a clear failure.
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
    const auto open = socket_path_for(deep, name);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().code, "socket_path_too_long");
    EXPECT_NE(open.error().message.find("longer than a Unix socket allows"), std::string::npos)
        << open.error().message;
    // The message must name the refused folder, so that a person can see which one to look at.
    EXPECT_NE(open.error().message.find(runtime.path().native()), std::string::npos) << open.error().message;
    env.set("XDG_RUNTIME_DIR", "relative");
    // A relative runtime folder is refused like a missing one.
    EXPECT_FALSE(socket_path_for(deep, name));
}

}  // namespace
}  // namespace tavlin::platform
