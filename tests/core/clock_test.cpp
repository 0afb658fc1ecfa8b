#include "core/clock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/files.hpp"

namespace tavlin {
namespace {

using namespace std::chrono_literals;

TEST(Clock, FakeTimeMovesOnlyWhenAdvanced) {
    FakeClock clock;
    auto start = clock.now();
    EXPECT_EQ(clock.now(), start);
    clock.advance(90s);
    EXPECT_EQ(clock.now(), start + 90s);
    clock.advance(0s);
    EXPECT_EQ(clock.now(), start + 90s);
}

// Sleepers of 90 s, 600 s and 4 h each wake exactly when the clock reaches their deadline, not
// before: each records the time it woke at.
TEST(Clock, FakeSleepersWakeAtTheirDeadlines) {
    FakeClock clock;
    const auto start = clock.now();
    const std::array<Clock::duration, 3> waits = {90s, 600s, 4h};
    std::array<Clock::time_point, 3> woke{};
    std::array<std::thread, 3> sleepers;
    for (std::size_t i = 0; i < waits.size(); ++i)
        sleepers[i] = std::thread([&, i] {
            clock.sleep_for(waits[i]);
            woke[i] = clock.now();
        });
    clock.await_waiters(3);

    for (std::size_t i = 0; i < waits.size(); ++i) {
        // Stop a second short first: the sleeper is woken, finds it early and sleeps on.
        clock.advance(start + waits[i] - 1s - clock.now());
        clock.advance(1s);
        sleepers[i].join();
    }
    for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(woke[i], start + waits[i]) << i;
    EXPECT_EQ(clock.waiters(), 0u);
}

TEST(Clock, FakeWaitEndsOnConditionOrDeadline) {
    FakeClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;

    // The condition, set by another thread, ends the wait without any advance.
    std::thread setter([&] {
        clock.await_waiters(1);
        std::lock_guard g(m);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(clock.wait_until(lock, cv, clock.now() + 1h, [&] { return ready; }));
        EXPECT_TRUE(lock.owns_lock());
    }
    setter.join();

    // Without the condition, the deadline ends it, with the lock held again.
    ready = false;
    const auto deadline = clock.now() + 600s;
    std::thread advancer([&] {
        clock.await_waiters(1);
        clock.advance(600s);
    });
    {
        std::unique_lock lock(m);
        EXPECT_FALSE(clock.wait_until(lock, cv, deadline, [&] { return ready; }));
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_EQ(clock.now(), deadline);
    }
    advancer.join();
}

// An advance that comes while the waiter is between reading the time and blocking must not be
// lost. The waiter's condition is slow on purpose, which widens that gap; repeating the hand-over
// many times gives the race its chance.
TEST(Clock, FakeAdvanceIsNeverLost) {
    FakeClock clock;
    std::mutex m;
    std::condition_variable cv;
    auto slow_never = [] {
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        return false;
    };
    for (int i = 0; i < 500; ++i) {
        std::promise<void> woke;
        std::thread waiter([&] {
            std::unique_lock lock(m);
            clock.wait_until(lock, cv, clock.now() + 1s, slow_never);
            woke.set_value();
        });
        clock.await_waiters(1);
        clock.advance(1s);
        // Real time only on failure: a lost wake-up is reported, then freed by a second advance.
        if (woke.get_future().wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "advance " << i << " was lost";
            clock.advance(1s);
        }
        waiter.join();
    }
}

TEST(Clock, SteadyWaitsInRealTime) {
    SteadyClock& clock = SteadyClock::shared();
    auto before = std::chrono::steady_clock::now();
    clock.sleep_for(5ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);

    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    EXPECT_FALSE(clock.wait_until(lock, cv, clock.now() + 5ms, [] { return false; }));
    EXPECT_TRUE(clock.wait_until(lock, cv, clock.now() + 1h, [] { return true; }));
}

// Detached workers keep using the shared clock and file operations while the process runs its
// exit handlers; neither may be torn down under them.
TEST(SharedServices, OutliveTheExitOfTheProcess) {
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<bool> started{false};
            std::thread([&] {
                // Through the interfaces, as the pools and file writers call them.
                Clock& clock = SteadyClock::shared();
                FileOps& files = RealFileOps::shared();
                for (;;) {
                    (void)clock.now();
                    (void)files.create_dirs("/");
                    started = true;
                }
            }).detach();
            while (!started) std::this_thread::yield();
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": " << status;
    }
}

}  // namespace
}  // namespace tavlin
