// Threads of the program: named threads with a chosen stack, the pools that run page commands
// and blocking work, and Watch, a value whose subscribers are woken when it changes.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/failure.hpp"

namespace tavlin {

// Linux keeps 15 bytes of a thread name. Longer names lose the "tavlin-" prefix that every
// thread of ours shares, then their tail, never splitting a UTF-8 character.
std::string short_thread_name(std::string_view name);

// A joinable thread made with pthread attributes, because std::thread cannot be given a stack
// size. Dropping a joinable one joins it, as std::jthread does.
class NativeThread {
public:
    NativeThread() = default;
    NativeThread(NativeThread&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
    NativeThread& operator=(NativeThread&& other) noexcept;
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;
    ~NativeThread();

    bool joinable() const { return handle_.has_value(); }
    void join();
    void detach();

private:
    friend Result<NativeThread> start_thread(std::string_view, std::size_t, std::move_only_function<void()>);
    explicit NativeThread(pthread_t t) : handle_(t) {}
    std::optional<pthread_t> handle_;
};

// Starts `body` on a new thread named `name` (shortened as above; empty leaves it unnamed) with
// a stack of `stack_size` bytes (0: the system's default). Fails with "thread_not_started" when
// the system refuses the thread.
Result<NativeThread> start_thread(std::string_view name, std::size_t stack_size,
                                  std::move_only_function<void()> body);

// Runs `f` on a thread of its own and answers the future of its result; where no thread can be
// started, runs it at once on the calling thread. For work made ready beside what the caller
// waits for, which must be there either way.
template <class F>
std::future<std::invoke_result_t<F&>> beside_or_at_once(F f) {
    try {
        return std::async(std::launch::async, f);
    } catch (const std::system_error&) {
        std::promise<std::invoke_result_t<F&>> made;
        made.set_value(f());
        return made.get_future();
    }
}

// Runs tasks on threads named "<name>-<n>", started on demand up to `max_threads`. With an idle
// timeout, a thread that found no work for that long ends; without one, threads stay until the
// pool is dropped. Dropping the pool runs every task already accepted, then waits for its threads.
class ThreadPool {
public:
    struct Options {
        std::string name;
        std::size_t max_threads = 1;
        std::optional<Clock::duration> idle_timeout;
        Clock* clock = &SteadyClock::shared();
    };

    explicit ThreadPool(Options options);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the task. False when the pool is closing, or when it has no thread and none could be
    // started (the task is then dropped without running).
    bool post(std::move_only_function<void()> task);

    // Queues `f` and answers a future of its result.
    template <class F>
    Result<std::future<std::invoke_result_t<F>>> submit(F&& f) {
        std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(f));
        auto future = task.get_future();
        if (!post([t = std::move(task)]() mutable { t(); }))
            return std::unexpected(failure("pool_closed", "The work could not be started."));
        return future;
    }

    std::size_t live_threads() const;

private:
    struct State;
    static void run_worker(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

// The pool for asynchronous page commands: a fixed ceiling of long-lived threads.
class WorkerPool : public ThreadPool {
public:
    explicit WorkerPool(std::size_t threads = default_threads());
    static std::size_t default_threads();
};

// The pool for work that blocks (file and key-store calls, waits for the person): it grows so that
// a long wait never holds up other work, and lets threads idle for 10 seconds end.
class BlockingPool : public ThreadPool {
public:
    explicit BlockingPool(Clock& clock = SteadyClock::shared(), std::size_t max_threads = 512);
};

// A value with subscribers. Every send wakes the subscribers, even when the new value equals the
// old one: a send means "look again", so a lock that is repeated is still seen by each of them.
// Dropping or closing the Watch ends the waits of its receivers once they have seen the last value.
template <class T>
class Watch {
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        std::mutex mutex;
        std::condition_variable cv;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
    };

public:
    enum class Wait { Changed, TimedOut, Closed };

    class Receiver {
    public:
        // The current value; reading it does not count as seeing a change.
        T get() const {
            std::lock_guard g(state_->mutex);
            return state_->value;
        }
        bool has_changed() const {
            std::lock_guard g(state_->mutex);
            return state_->version != seen_;
        }
        // Waits for a send this receiver has not seen yet and marks it seen.
        Wait changed() { return changed_impl(nullptr, {}, nullptr); }
        Wait changed(Clock& clock, Clock::time_point deadline) {
            return changed_impl(&clock, deadline, nullptr);
        }

        // Waits as changed() does and answers the value that came with the change, read under the
        // same lock. A follower that reads it with get() in a second step can find a later send's
        // value there, then meet that send again as a change of its own and act on the same value
        // twice (one lock counted as two). Nothing once the watch is closed and every send seen.
        std::optional<T> next() {
            std::optional<T> value;
            changed_impl(nullptr, {}, &value);
            return value;
        }

    private:
        friend class Watch;
        explicit Receiver(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

        Wait changed_impl(Clock* clock, Clock::time_point deadline, std::optional<T>* value) {
            std::unique_lock lock(state_->mutex);
            auto ready = [&] { return state_->version != seen_ || state_->closed; };
            if (clock)
                clock->wait_until(lock, state_->cv, deadline, ready);
            else
                state_->cv.wait(lock, ready);
            if (state_->version != seen_) {
                seen_ = state_->version;
                if (value) value->emplace(state_->value);
                return Wait::Changed;
            }
            return state_->closed ? Wait::Closed : Wait::TimedOut;
        }

        std::shared_ptr<State> state_;
        std::uint64_t seen_;
    };

    explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { close(); }

    T get() const {
        std::lock_guard g(state_->mutex);
        return state_->value;
    }

    void send(T value) {
        modify([&](T& v) { v = std::move(value); });
    }

    // Changes the value in place under the watch's lock (for read-modify-write such as a counter
    // that several writers raise) and wakes the subscribers.
    template <class F>
    void modify(F&& change) {
        {
            std::lock_guard g(state_->mutex);
            std::forward<F>(change)(state_->value);
            ++state_->version;
        }
        state_->cv.notify_all();
    }

    void close() {
        {
            std::lock_guard g(state_->mutex);
            state_->closed = true;
        }
        state_->cv.notify_all();
    }

    // A receiver that sees every send made after this call.
    Receiver subscribe() const {
        std::lock_guard g(state_->mutex);
        return Receiver(state_, state_->version);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace tavlin
