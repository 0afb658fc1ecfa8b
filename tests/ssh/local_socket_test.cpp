#include "ssh/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// A watcher woken by the socket file's creation looks at its mode at once, with the umask at
// nothing: a bind that set the mode only afterwards shows a file anyone could connect to.
TEST(ListenPrivateSocket, TheFileIsTheOwnersAloneFromItsCreation) {
    auto dir = make_private_dir_of_kind("socket-test");
    ASSERT_TRUE(dir);
    const mode_t saved_umask = ::umask(0);
    std::vector<mode_t> seen;
    for (int round = 0; round < 100; ++round) {
        const std::filesystem::path path = dir->path() / ("s" + std::to_string(round) + ".sock");
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir->path().c_str(), IN_CREATE), 0);
        std::thread watcher([&] {
            alignas(inotify_event) char events[4096];
            if (::read(watch, events, sizeof events) <= 0) return;
            // The first file made, whatever its name: the listener binds under another name, then
            // moves the file to the path.
            const auto* event = reinterpret_cast<const inotify_event*>(events);
            struct stat info {};
            if (::stat((dir->path() / event->name).c_str(), &info) == 0 || ::stat(path.c_str(), &info) == 0)
                seen.push_back(info.st_mode & 07777);
        });
        auto listener = listen_private_socket(path);
        watcher.join();
        ::close(watch);
        ASSERT_TRUE(listener);
    }
    ::umask(saved_umask);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](mode_t m) { return m != 0600; }), 0);
    EXPECT_EQ(seen.size(), 100u);
    remove_private_dir(*dir);
}

// A client that keeps trying the path while the listener opens meets no socket file, then one that
// takes it: a file bound in place refuses connections until listen has run, which is how a bridge
// or ssh started beside a listener that is just opening meets "connection refused".
TEST(ListenPrivateSocket, TheFileAppearsOnlyOnceItTakesConnections) {
    auto dir = make_private_dir_of_kind("socket-test");
    ASSERT_TRUE(dir);
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        const std::filesystem::path path = dir->path() / ("s" + std::to_string(round) + ".sock");
        const sockaddr_un address = *sys::unix_address(path);
        std::atomic<bool> trying{false};
        std::thread client([&] {
            for (;;) {
                sys::Fd fd = *sys::socket(AF_UNIX, SOCK_STREAM);
                trying.store(true);
                const auto connected = sys::connect(fd.get(), address);
                if (connected) return;
                if (connected.error().code.value() == ECONNREFUSED) ++refused;
            }
        });
        while (!trying.load()) std::this_thread::yield();
        auto listener = listen_private_socket(path);
        client.join();
        ASSERT_TRUE(listener);
    }
    EXPECT_EQ(refused, 0);
    for (const auto& entry : std::filesystem::directory_iterator(dir->path()))
        EXPECT_TRUE(entry.path().filename().string().ends_with(".sock"))
            << entry.path() << " was left behind";
    remove_private_dir(*dir);
}

TEST(AcceptUntilStopped, AWakeWithNobodyListeningDoesNothing) {
    wake_accept_loop("/nonexistent/tavlin-test.sock");
    wake_accept_loop(std::filesystem::path(std::string(200, 'x')));  // longer than a socket address
}

}  // namespace
}  // namespace tavlin::ssh
