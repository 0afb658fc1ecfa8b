// A run's wrapper directory: where it is made, its locked "live" file, its shims and the sweep of
// directories that no run owns any more.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ssh/failure_printer.hpp"
#include "ssh/wrapper.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using test_support::EnvGuard;
using test_support::TempDir;
namespace fs = std::filesystem;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A stale-looking wrapper directory in `base`, with or without "live".
std::string stale_dir(const std::string& base, const std::string& suffix, bool live, mode_t mode = 0700) {
    const std::string dir = base + "/tavlin-ssh-wrap-" + suffix;
    ::mkdir(dir.c_str(), 0700);
    if (live) std::ofstream(dir + "/live") << "";
    ::chmod(dir.c_str(), mode);
    return dir;
}

void age(const std::string& path, std::time_t seconds) {
    const std::time_t then = std::time(nullptr) - seconds;
    const struct utimbuf times { then, then };
    ::utime(path.c_str(), &times);
}

TEST(WrapperRunDir, MadeUnderTmpdirWithItsShims) {
    TempDir tmp("tvz-wraprun-");
    test_support::ProgramDir bin("tvz-wrapbin-");
    for (const char* tool : {"ssh", "git"}) {
        const std::string path = (bin.path() / tool).string();
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), 0755);
    }
    EnvGuard env("TMPDIR", tmp.path().string());
    std::string path;
    {
        auto dir = make_run_wrapper_dir(bin.path().string());
        ASSERT_TRUE(dir) << failure_text(dir.error());
        path = dir->path();
        EXPECT_EQ(fs::path(path).parent_path(), tmp.path());
        EXPECT_TRUE(fs::path(path).filename().string().starts_with("tavlin-ssh-wrap-" +
                                                                   std::to_string(::getpid()) + "-"));
        EXPECT_TRUE(check_wrapper_dir(path));
        for (const char* entry : {"ssh", "git", "run", "refused/ssh", "live"})
            EXPECT_TRUE(exists(path + "/" + entry)) << entry;
        for (const char* entry : {"scp", "sftp", "rsync", "new"})
            EXPECT_FALSE(exists(path + "/" + entry)) << entry;
        EXPECT_TRUE(is_executable(dir->run_shim()));
        EXPECT_EQ(wrapped_command_line(dir->run_shim(), {"git", "pull"}),
                  (std::vector<std::string>{path + "/run", "git", "pull"}));

        // Another open file of this very process cannot take the lock: a sweep by another tool
        // call leaves a live run's directory alone.
        sweep_wrapper_dirs(tmp.path().string(), std::time(nullptr) + 10 * 86400);
        EXPECT_TRUE(exists(path + "/live"));
    }
    EXPECT_FALSE(exists(path));
}

TEST(WrapperRunDir, SshMustBeOnPath) {
    TempDir empty("tvz-wrapbin-");
    auto dir = make_run_wrapper_dir(empty.path().string());
    EXPECT_EQ(dir.error(), failure(texts::ssh_wrapper_unavailable, texts::ssh_not_found));
}

// A folder of the person's own that PATH names first (Debian's ~/.local/bin) may hold a program
// another program of theirs put there: no shim ever leads to it, and a bare tool the directory
// has no shim for is not left to PATH to find there.
TEST(WrapperRunDir, ToolsComeOnlyFromFoldersRootAloneMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives a folder to another user: runs as root, as CI does";
    TempDir tmp("tvz-wraprun-");
    TempDir planted("tvz-planted-");
    test_support::ProgramDir bin("tvz-wrapbin-");
    const auto program = [](const fs::path& at) {
        std::ofstream(at) << "#!/bin/sh\n";
        ::chmod(at.c_str(), 0755);
    };
    for (const char* tool : {"ssh", "git", "rsync"}) program(planted.path() / tool);
    for (const char* tool : {"ssh", "git"}) program(bin.path() / tool);
    ASSERT_EQ(::chown(planted.path().c_str(), 65534, 65534), 0);
    EnvGuard env("TMPDIR", tmp.path().string());
    const std::string path_value = planted.path().string() + ":" + bin.path().string();
    const auto shim_text = [](const std::string& shim) {
        std::ifstream in(shim);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    auto dir = make_run_wrapper_dir(path_value);
    ASSERT_TRUE(dir) << failure_text(dir.error());
    for (const char* tool : {"ssh", "git"}) {
        SCOPED_TRACE(tool);
        const std::string text = shim_text(dir->path() + "/" + tool);
        EXPECT_NE(text.find("'" + (bin.path() / tool).string() + "'"), std::string::npos) << text;
        EXPECT_EQ(text.find(planted.path().string()), std::string::npos) << text;
    }
    EXPECT_EQ(shim_text(dir->path() + "/run").find(planted.path().string()), std::string::npos);
    EXPECT_FALSE(exists(dir->path() + "/rsync")) << "rsync is only in the planted folder";
    EXPECT_EQ(find_real_program(dir->path(), "ssh", path_value), (bin.path() / "ssh").string());

    // "run rsync" with no rsync shim: refused, naming the folder it was passed over in.
    auto rsync = run_wrapped_tool(dir->path(), {"rsync", "-a", "x", "h:y"}, path_value);
    ASSERT_FALSE(rsync);
    EXPECT_EQ(rsync.error().code, "program_not_trusted");
    EXPECT_NE(rsync.error().message.find("(" + planted.path().string() + ")"), std::string::npos);
    // "run git" goes to the directory's own shim.
    auto git = run_wrapped_tool(dir->path(), {"git", "pull"}, path_value);
    ASSERT_TRUE(git) << failure_text(git.error());
    EXPECT_EQ(git->program, "git");

    // No ssh in any folder root alone may change: no directory, and why.
    auto none = make_run_wrapper_dir(planted.path().string());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "program_not_trusted");
    EXPECT_NE(none.error().message.find("(" + planted.path().string() + ")"), std::string::npos);
}

TEST(WrapperRunDir, ATmpdirThatIsNoPlainWordIsPassedOver) {
    TempDir tmp("tvz-wrap run-");
    EnvGuard env("TMPDIR", tmp.path().string());
    auto dir = make_run_wrapper_dir("/usr/bin:/bin");
    ASSERT_TRUE(dir) << failure_text(dir.error());
    EXPECT_EQ(fs::path(dir->path()).parent_path(), "/tmp");
}

TEST(WrapperRunDir, SweepRemovesOnlyDirectoriesNoRunOwns) {
    TempDir base("tvz-wrapsweep-");
    const std::string b = base.path().string();
    const std::string unlocked = stale_dir(b, "1-unlocked", true);
    const std::string young = stale_dir(b, "2-young", false);
    age(young, 2 * 3600);
    const std::string old = stale_dir(b, "3-old", false);
    age(old, 86400 + 60);
    const std::string wide = stale_dir(b, "4-wide", true, 0755);
    const std::string held = stale_dir(b, "5-held", true);
    const int fd = ::open((held + "/live").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string other = b + "/not-a-wrapper";
    ::mkdir(other.c_str(), 0700);

    sweep_wrapper_dirs(b, std::time(nullptr));
    EXPECT_FALSE(exists(unlocked));
    EXPECT_TRUE(exists(young));
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(wide));
    EXPECT_TRUE(exists(held));
    EXPECT_TRUE(exists(other));
    ::close(fd);
    sweep_wrapper_dirs(b, std::time(nullptr));
    EXPECT_FALSE(exists(held));
}

// Run by the ssh_wrapper_noexec entry in a mount namespace of its own, where the folder it names
// (and, for the second test, /tmp too) is a tmpfs mounted noexec; the tests make it TMPDIR.
TEST(WrapperNoexec, TmpdirFallsBackToTmp) {
    const char* noexec = std::getenv("TAVLIN_TEST_NOEXEC_TMP");
    if (!noexec) GTEST_SKIP() << "run by the ssh_wrapper_noexec entry";
    EnvGuard tmpdir("TMPDIR", noexec);
    auto dir = make_run_wrapper_dir("/usr/bin:/bin");
    ASSERT_TRUE(dir) << failure_text(dir.error());
    EXPECT_EQ(fs::path(dir->path()).parent_path(), "/tmp");
    EXPECT_TRUE(fs::is_empty(noexec)) << "the first directory was removed";
}

TEST(WrapperNoexec, BothNoexecNamesTheLastBase) {
    const char* noexec = std::getenv("TAVLIN_TEST_BOTH_NOEXEC");
    if (!noexec) GTEST_SKIP() << "run by the ssh_wrapper_noexec entry";
    EnvGuard tmpdir("TMPDIR", noexec);
    auto dir = make_run_wrapper_dir("/usr/bin:/bin");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().code, texts::ssh_wrapper_unavailable);
    EXPECT_EQ(
        dir.error().message,
        "no program may be started from this computer's temporary folder (/tmp; it may be mounted noexec), "
        "so "
        "nothing was started. Set TMPDIR to a folder of yours where programs may be started, and try again");
}

}  // namespace
}  // namespace tavlin::ssh
