// The monotonic clock every wait and deadline goes through. Production code uses SteadyClock;
// tests use FakeClock, whose time moves only when the test says so, so that waits of minutes or
// hours run in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tavlin {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual time_point now() const = 0;

    // Waits on `cv` until `pred` holds or the clock reaches `deadline`, whichever comes first.
    // `lock` must hold the mutex that guards what `pred` reads; it is held whenever `pred` runs
    // and on return. Answers `pred()` as last seen.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            time_point deadline, const std::function<bool()>& pred) = 0;

    void sleep_until(time_point deadline);
    void sleep_for(duration d) { sleep_until(now() + d); }
};

class SteadyClock final : public Clock {
public:
    // The process's one real clock; it has no state, so sharing it is free.
    static SteadyClock& shared();

    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                    const std::function<bool()>& pred) override;
};

// A clock for tests. Time stands still until advance(); advancing wakes every waiter so it can
// check its deadline. Do not call advance() while holding a mutex that a waiter waits with: the
// clock takes each waiter's mutex before waking it, so no wake-up is lost.
class FakeClock final : public Clock {
public:
    // Starts a day after the clock's zero, so code that subtracts durations stays positive.
    explicit FakeClock(time_point start = time_point(std::chrono::hours(24)));

    time_point now() const override { return time_point(duration(ticks_.load())); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                    const std::function<bool()>& pred) override;

    void advance(duration d);

    // How many threads are inside wait_until or sleep_until right now.
    std::size_t waiters() const;
    // Blocks (in real time) until at least `n` threads wait on this clock, so a test advances
    // only once the code under test has taken its deadline.
    void await_waiters(std::size_t n) const;

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
    };
    void enlist(Waiter* w);
    void dismiss(Waiter* w);

    std::atomic<duration::rep> ticks_;
    mutable std::mutex mutex_;
    mutable std::condition_variable waiters_changed_;
    std::vector<Waiter*> waiters_;
};

}  // namespace tavlin
