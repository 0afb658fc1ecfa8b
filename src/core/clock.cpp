#include "core/clock.hpp"

#include <algorithm>
#include <cassert>

namespace tavlin {

void Clock::sleep_until(time_point deadline) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    wait_until(lock, cv, deadline, [] { return false; });
}

SteadyClock& SteadyClock::shared() {
    // Never destroyed: detached workers (the command pool) still read the clock while the
    // process runs its exit handlers, and a destroyed clock is a call through an abstract base.
    static auto* clock = new SteadyClock();
    return *clock;
}

bool SteadyClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             time_point deadline, const std::function<bool()>& pred) {
    return cv.wait_until(lock, deadline, pred);
}

FakeClock::FakeClock(time_point start) : ticks_(start.time_since_epoch().count()) {}

void FakeClock::enlist(Waiter* w) {
    std::lock_guard g(mutex_);
    waiters_.push_back(w);
    waiters_changed_.notify_all();
}

void FakeClock::dismiss(Waiter* w) {
    std::lock_guard g(mutex_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    waiters_changed_.notify_all();
}

bool FakeClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           time_point deadline, const std::function<bool()>& pred) {
    Waiter w{lock.mutex(), &cv};
    for (;;) {
        // advance() holds mutex_ while it takes the waiter's mutex, so the waiter's mutex must
        // never be held while taking mutex_: enlist and dismiss happen with `lock` released.
        lock.unlock();
        enlist(&w);
        lock.lock();
        while (now() < deadline && !pred()) cv.wait(lock);
        lock.unlock();
        dismiss(&w);
        lock.lock();
        if (pred()) return true;
        if (now() >= deadline) return false;
    }
}

void FakeClock::advance(duration d) {
    assert(d >= duration::zero());
    std::lock_guard g(mutex_);
    ticks_ += d.count();
    for (Waiter* w : waiters_) {
        // Taking the waiter's mutex means it is either already blocked in cv.wait (and gets the
        // notification) or has not yet compared the time (and will see the new one).
        { std::lock_guard wl(*w->mutex); }
        w->cv->notify_all();
    }
}

std::size_t FakeClock::waiters() const {
    std::lock_guard g(mutex_);
    return waiters_.size();
}

void FakeClock::await_waiters(std::size_t n) const {
    std::unique_lock lock(mutex_);
    waiters_changed_.wait(lock, [&] { return waiters_.size() >= n; });
}

}  // namespace tavlin
