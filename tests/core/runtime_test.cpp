#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavlin {
namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Spins (without sleeping) until `done` holds; threads that end on their own give no other signal.
template <class F>
bool eventually(F done) {
    auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(Runtime, ShortThreadNames) {
    struct Case {
        std::string name, expected;
    };
    const Case cases[] = {
        {"tavlin-work-1", "tavlin-work-1"},
        {"exactly-15-byte", "exactly-15-byte"},
        // Names that differ only in their tail stay apart.
        {"tavlin-terminal-relay", "terminal-relay"},
        {"tavlin-terminal-clock", "terminal-clock"},
        {"tavlin-agent-browser-end", "agent-browser-e"},
        {"someone-elses-long-name", "someone-elses-l"},
        // A character is never cut in half.
        {"aaaaaaaaaaaaaa\xC3\xA9", "aaaaaaaaaaaaaa"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(short_thread_name(c.name), c.expected) << c.name;
        EXPECT_LE(short_thread_name(c.name).size(), 15u);
    }
}

TEST(Runtime, StartThreadWithNameAndStack) {
    std::string name;
    std::size_t stack = 0;
    auto thread = start_thread("tavlin-config-builder", 8 << 20, [&] {
        name = current_thread_name();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(name, "config-builder");
    EXPECT_GE(stack, std::size_t{8} << 20);

    // A stack the system cannot give is a Failure, not a crash, and the body never runs.
    bool ran = false;
    auto refused = start_thread("tavlin-tiny", 1, [&] { ran = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "thread_not_started");
    EXPECT_FALSE(ran);
}

TEST(Runtime, WorkerPoolRunsEveryTaskOnNamedThreads) {
    std::atomic<int> count = 0;
    std::atomic<bool> names_ok = true;
    {
        WorkerPool pool(4);
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(pool.post([&] {
                if (!current_thread_name().starts_with("tavlin-work-")) names_ok = false;
                ++count;
            }));
        auto answer = pool.submit([] { return 42; });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->get(), 42);
        EXPECT_LE(pool.live_threads(), 4u);
    }
    // Dropping the pool ran everything it had accepted.
    EXPECT_EQ(count, 1000);
    EXPECT_TRUE(names_ok);
}

// A job that throws ends alone: the worker that ran it goes on with the queue, and a thread of
// its own ends without taking the process with it.
TEST(Runtime, AThrowingJobEndsAloneAndTheWorkerServesOn) {
    std::atomic<int> count = 0;
    {
        WorkerPool pool(1);
        ASSERT_TRUE(pool.post([] { throw std::runtime_error("a faulty job"); }));
        ASSERT_TRUE(pool.post([&] { ++count; }));
        auto answer = pool.submit([] { return 7; });
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->get(), 7);
        EXPECT_EQ(pool.live_threads(), 1u);
    }
    EXPECT_EQ(count, 1);

    std::atomic<bool> after = false;
    auto thread = start_thread("tavlin-faulty", 0, [&] {
        after = true;
        throw std::logic_error("a faulty thread");
    });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_TRUE(after);
}

TEST(Runtime, PoolNeverExceedsItsThreads) {
    std::atomic<int> running = 0, most = 0, done = 0;
    std::latch gate(1);
    {
        ThreadPool pool({.name = "tavlin-test", .max_threads = 3, .idle_timeout = std::nullopt});
        for (int i = 0; i < 30; ++i)
            pool.post([&] {
                int now = ++running;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                gate.wait();
                --running;
                ++done;
            });
        ASSERT_TRUE(eventually([&] { return running == 3; }));
        EXPECT_EQ(pool.live_threads(), 3u);
        gate.count_down();
    }
    EXPECT_EQ(most, 3);
    EXPECT_EQ(done, 30);
}

// Blocking work that waits on other blocking work must not starve: the pool grows until every
// task runs at once. Threads left idle for 10 seconds then end, and the pool starts new ones.
TEST(Runtime, BlockingPoolGrowsAndShrinks) {
    FakeClock clock;
    BlockingPool pool(clock);
    constexpr int kTasks = 16;
    std::latch all_running(kTasks);
    for (int i = 0; i < kTasks; ++i) pool.post([&] { all_running.arrive_and_wait(); });
    all_running.wait();
    EXPECT_EQ(pool.live_threads(), std::size_t{kTasks});

    clock.await_waiters(kTasks);
    clock.advance(9s);
    EXPECT_EQ(pool.live_threads(), std::size_t{kTasks});
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return pool.live_threads() == 0; }));

    auto again = pool.submit([] { return current_thread_name(); });
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->get().starts_with("tavlin-blk-"));
}

TEST(Watch, SubscribersSeeSendsMadeAfterSubscribing) {
    Watch<std::optional<int>> watch(std::nullopt);
    watch.send(1);
    auto rx = watch.subscribe();
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.get(), 1);

    // The same value again is still a change: a repeated lock must reach every subscriber.
    watch.send(1);
    EXPECT_TRUE(rx.has_changed());
    FakeClock clock;
    EXPECT_EQ(rx.changed(clock, clock.now()), Watch<std::optional<int>>::Wait::Changed);
    EXPECT_FALSE(rx.has_changed());

    // Sends not yet seen fold into one change; the receiver reads the latest value.
    watch.send(2);
    watch.send(std::nullopt);
    EXPECT_EQ(rx.changed(clock, clock.now()), Watch<std::optional<int>>::Wait::Changed);
    EXPECT_EQ(rx.get(), std::nullopt);
    EXPECT_EQ(rx.changed(clock, clock.now()), Watch<std::optional<int>>::Wait::TimedOut);
}

TEST(Watch, WaitsEndOnSendOrDeadline) {
    using W = Watch<int>;
    FakeClock clock;
    W watch(0);
    auto a = watch.subscribe();
    auto b = watch.subscribe();

    // One send wakes every waiting subscriber.
    std::optional<W::Wait> got_a, got_b;
    std::thread ta([&] { got_a = a.changed(clock, clock.now() + 1h); });
    std::thread tb([&] { got_b = b.changed(); });
    clock.await_waiters(1);
    watch.send(7);
    ta.join();
    tb.join();
    EXPECT_EQ(got_a, W::Wait::Changed);
    EXPECT_EQ(got_b, W::Wait::Changed);
    EXPECT_EQ(a.get(), 7);

    // Nothing sent: the wait ends when the clock reaches the deadline, not before.
    const auto deadline = clock.now() + 90s;
    std::optional<W::Wait> timed;
    Clock::time_point ended_at;
    std::thread tt([&] {
        timed = a.changed(clock, deadline);
        ended_at = clock.now();
    });
    clock.await_waiters(1);
    clock.advance(89s);
    clock.advance(1s);
    tt.join();
    EXPECT_EQ(timed, W::Wait::TimedOut);
    EXPECT_EQ(ended_at, deadline);
}

TEST(Watch, ClosingEndsWaitsAfterTheLastValue) {
    using W = Watch<int>;
    std::optional<W> watch(std::in_place, 0);
    auto rx = watch->subscribe();
    std::optional<W::Wait> waited;
    std::thread t([&] { waited = rx.changed(); });
    watch->close();
    t.join();
    EXPECT_EQ(waited, W::Wait::Closed);

    auto rx2 = watch->subscribe();
    watch->send(5);
    watch.reset();  // dropping the watch closes it too
    EXPECT_EQ(rx2.changed(), W::Wait::Changed);
    EXPECT_EQ(rx2.get(), 5);
    EXPECT_EQ(rx2.changed(), W::Wait::Closed);
}

TEST(Watch, NextAnswersTheValueThatCameWithTheChange) {
    using W = Watch<std::optional<int>>;
    W watch(std::nullopt);
    auto rx = watch.subscribe();
    struct Step {
        const char* name;
        std::vector<std::optional<int>> sends;
        std::optional<int> answered;
    };
    const Step steps[] = {
        {"one send", {1}, 1},
        {"the same value again", {1}, 1},
        {"unseen sends fold into the latest", {2, std::nullopt}, std::nullopt},
        {"a value after an empty one", {std::nullopt, 3}, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        for (const auto& v : step.sends) watch.send(v);
        const auto got = rx.next();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, step.answered);
        EXPECT_FALSE(rx.has_changed()) << "the answered value marks its change seen";
    }

    // A value sent before closing still comes; after it, the end.
    watch.send(5);
    watch.close();
    EXPECT_EQ(rx.next(), std::optional<std::optional<int>>(5));
    EXPECT_FALSE(rx.next().has_value());
}

// A writer sends rising values while a reader follows: every answer is a newer send than the one
// before, never the same send met twice (once read early with an older change, once as its own).
TEST(Watch, NextNeverAnswersOneSendTwice) {
    constexpr int kSends = 20000;
    Watch<int> watch(0);
    auto rx = watch.subscribe();
    std::vector<int> answers;
    std::thread reader([&] {
        while (const auto v = rx.next()) answers.push_back(*v);
    });
    for (int i = 1; i <= kSends; ++i) {
        watch.send(i);
        // Giving way now and then lets the reader in between sends instead of only after them all.
        if (i % 4 == 0) std::this_thread::yield();
    }
    watch.close();
    reader.join();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back(), kSends);
    EXPECT_EQ(std::adjacent_find(answers.begin(), answers.end(), std::greater_equal<>()), answers.end())
        << "answers must rise strictly";
}

TEST(Watch, ModifyIsOneStepForManyWriters) {
    Watch<int> counter(0);
    auto rx = counter.subscribe();
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) counter.modify([](int& v) { ++v; });
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(counter.get(), 8000);
    EXPECT_TRUE(rx.has_changed());
}

}  // namespace
}  // namespace tavlin
