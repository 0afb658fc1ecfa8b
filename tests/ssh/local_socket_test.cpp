#include "ssh/local_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ssh/private_dir.hpp"

namespace tavlin::ssh {
namespace {

// With a pause of an hour, the loop can only get through this test by being woken: a waiting
// connection is taken at once, and a stop with its wake ends the loop at once. A loop that slept
// its pause would hang here until the test's time limit.
TEST(AcceptUntilStopped, TakesAConnectionAtOnceAndEndsWhenWoken) {
    auto dir = make_private_dir_of_kind("socket-test");
    ASSERT_TRUE(dir);
    const std::filesystem::path path = dir->path() / "test.sock";
    auto listener = listen_private_socket(path);
    ASSERT_TRUE(listener);

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable served_cv;
    int served = 0;
    sys::IoResult<void> ended = std::unexpected(io_error_from_errno(EINVAL));
    std::thread loop([&] {
        ended = accept_until_stopped(listener->get(), stop, std::chrono::hours(1), [&](sys::Fd) {
            std::lock_guard lock(mutex);
            ++served;
            served_cv.notify_all();
        });
    });

    auto client = connect_socket(path);
    ASSERT_TRUE(client);
    {
        std::unique_lock lock(mutex);
        served_cv.wait(lock, [&] { return served == 1; });
    }
    stop.store(true);
    wake_accept_loop(path);
    loop.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(served, 1) << "the wake is not served as a connection";
    remove_private_dir(*dir);
}

TEST(AcceptUntilStopped, AWakeWithNobodyListeningDoesNothing) {
    wake_accept_loop("/nonexistent/tavlin-test.sock");
    wake_accept_loop(std::filesystem::path(std::string(200, 'x')));  // longer than a socket address
}

}  // namespace
}  // namespace tavlin::ssh
