/*
 * Checks an exclusive lock kept on a file: how long it is held, who has to wait for it, and which
 * paths it refuses. Each test works on one path inside a temporary folder of its own, and releases
 * a lock by destroying its FileLock. The waiting test sets a forked process and a thread against a
 * holder, and the last test covers the form that reports a busy lock instead of waiting.
 */
#include "core/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "support/file_bytes.hpp"
#include "support/file_lock_probe.hpp"
#include "support/temp_home.hpp"

namespace tavlin {
namespace {

namespace fs = std::filesystem;
using test_support::file_lock_held;

// The test framework builds a fresh fixture for each test, so no lock file carries over. The
// fixture creates only the folder; the lock file itself appears when a lock is first taken.
class FileLockTest : public testing::Test {
protected:
    fs::path lock_path() const { return dir_.path() / "store.lock"; }
    test_support::TempDir dir_{"tavlin-file-lock-"};
};

TEST_F(FileLockTest, HeldUntilDroppedAndMadePrivate) {
    {
        auto lock = FileLock::exclusive(lock_path());
        ASSERT_TRUE(lock) << io_error_text(lock.error());
        EXPECT_TRUE(file_lock_held(lock_path()));
        struct stat st {};
        ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The moved-from object lives on until the end of the block, and must not release the lock
        // that now belongs to this one.
        FileLock moved = std::move(*lock);
        EXPECT_TRUE(file_lock_held(lock_path())) << "a moved lock is still held";
    }
    EXPECT_FALSE(file_lock_held(lock_path()));
    EXPECT_TRUE(fs::exists(lock_path())) << "the file stays for the next holder";
}

// Another holder waits, whether it is another process or a thread of this one (with its own
// open of the file).
TEST_F(FileLockTest, ASecondHolderWaitsForTheFirst) {
    // The other process is forked before any lock or thread exists, and asks for the lock once
    // told to through the pipe.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        // If the parent stops early, its end of the pipe closes, the read returns 0 and the child
        // ends with 2 instead of lingering. It leaves through _exit so that the fixture's
        // destructors do not run a second time in the copy.
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        ::_exit(FileLock::exclusive(lock_path()) ? 0 : 1);
    }
    ::close(go[0]);

    auto taken_first = FileLock::exclusive(lock_path());
    ASSERT_TRUE(taken_first);
    // An optional lets the lock be dropped in the middle of the test by a reset.
    std::optional<FileLock> first(std::move(*taken_first));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    std::atomic<bool> taken = false;
    std::thread thread([&] { taken = FileLock::exclusive(lock_path()).has_value(); });

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken) << "taken while the first holder still held it";
    int status = 0;
    // With WNOHANG, 0 means the child is still running, so it has not got the lock.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the other process did not wait";

    // The release has to come before the join, since the thread ends only once it has had the
    // lock. The two waiters may get it in either order, as each drops it straight away.
    first.reset();
    thread.join();
    EXPECT_TRUE(taken);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileLockTest, OnlyARegularFileServes) {
    const fs::path target = dir_.path() / "elsewhere";
    test_support::write_bytes(target, "x");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::errc error;
    };
    const std::vector<Case> cases = {
        {"symbolic link", [&] { fs::create_symlink(target, lock_path()); },
         std::errc::too_many_symbolic_link_levels},
        {"dangling link", [&] { fs::create_symlink(dir_.path() / "none", lock_path()); },
         std::errc::too_many_symbolic_link_levels},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0); },
         std::errc::invalid_argument},
        {"folder", [&] { fs::create_directory(lock_path()); }, std::errc::is_a_directory},
        {"missing folder", [&] { ASSERT_TRUE(test_support::remove_tree(lock_path())); },
         std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left at the lock's path, or the next arrangement would
        // find the name taken.
        ASSERT_TRUE(test_support::remove_tree(lock_path()));
        c.arrange();
        // Only this case locks elsewhere, below a folder that was never made.
        const fs::path path =
            std::string(c.name) == "missing folder" ? dir_.path() / "none" / "store.lock" : lock_path();
        auto lock = FileLock::exclusive(path);
        ASSERT_FALSE(lock);
        EXPECT_TRUE(lock.error().code == c.error) << io_error_text(lock.error());
    }
    EXPECT_EQ(test_support::read_bytes(target), "x") << "the link's target is untouched";
}

TEST_F(FileLockTest, TryExclusiveNeverWaits) {
    // Two holders in one process exclude each other: each opens the file anew.
    auto first = FileLock::try_exclusive(lock_path());
    ASSERT_TRUE(first && *first);
    auto second = FileLock::try_exclusive(lock_path());
    // There are two layers: the outer result says whether the attempt worked, the inner optional
    // whether the lock was won. A busy lock is thus a success holding nothing, whereas the missing
    // folder at the end is a failure.
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_TRUE(file_lock_held(lock_path()));
    first->reset();
    auto third = FileLock::try_exclusive(lock_path());
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
    auto link = FileLock::try_exclusive(dir_.path() / "none" / "store.lock");
    ASSERT_FALSE(link);
}

}  // namespace
}  // namespace tavlin
