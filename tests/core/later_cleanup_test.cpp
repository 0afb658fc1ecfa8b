#include "core/later_cleanup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tavlin {
namespace {

// Work is done in the order it came, on a thread of its own, and not while the caller goes on; the
// wait returns only once all of it is done.
TEST(LaterCleanup, WorkRunsInTurnOffTheCallersThreadAndTheWaitSeesItDone) {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::mutex mutex;
    std::vector<int> done;
    std::vector<std::thread::id> threads;
    clean_up_later([opened] { opened.wait(); });
    for (int i = 1; i <= 3; ++i)
        clean_up_later([&, i] {
            std::lock_guard lock(mutex);
            done.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(done.empty()) << "the caller goes on before the work is done";
    }
    open.set_value();
    wait_for_later_cleanup();
    std::lock_guard lock(mutex);
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A process that ends through exit() does what it queued first: the work here can only start once
// the process has begun to end.
[[noreturn]] void queue_then_exit(const std::filesystem::path& marker) {
    static std::promise<void> ending;
    static std::shared_future<void> ended = ending.get_future().share();
    clean_up_later([marker] {
        ended.wait();
        std::ofstream(marker) << "done";
    });
    // Registered after the clean-up's own handler, so it runs before it.
    std::atexit([] { ending.set_value(); });
    std::exit(0);
}

TEST(LaterCleanup, AProcessThatEndsWithExitFinishesItsWorkFirst) {
    // The child is this program started afresh, so it has no clean-up thread of the parent's; it
    // finds the parent's folder in its environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* folder_variable = "TAVLIN_TEST_LATER_CLEANUP_DIR";
    bool made = false;
    if (std::getenv(folder_variable) == nullptr) {
        char pattern[] = "/tmp/tavlin-later-cleanup-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        ::setenv(folder_variable, pattern, 1);
        made = true;
    }
    const std::filesystem::path dir = std::getenv(folder_variable);
    const std::filesystem::path marker = dir / "marker";
    EXPECT_EXIT(queue_then_exit(marker), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::exists(marker));
    // Only what this test made goes: its marker, then its own (now empty) folder.
    if (made) {
        std::filesystem::remove(marker);
        std::filesystem::remove(dir);
        ::unsetenv(folder_variable);
    }
}

}  // namespace
}  // namespace tavlin
