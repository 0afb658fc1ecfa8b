// Hands work to the GTK main thread. GTK and WebKit may only be touched there, while the rest of
// the program calls the shell from worker threads; everything that crosses goes through here.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tavlin::platform::gtk {

class MainThread {
public:
    // The calling thread is the main thread from now on.
    MainThread();

    bool is_current() const { return std::this_thread::get_id() == main_id_; }

    // Queues `task` for the main loop, also when called on the main thread (so a caller holding
    // a lock never has the task run under it). False, and the task is dropped, once the loop has
    // ended.
    bool post(std::function<void()> task);

    // Runs `task` at once on the main thread, else queues it. False once the loop has ended.
    bool run_or_post(std::function<void()> task);

    // Runs `task` on the main thread and waits for its value; `ended` when the loop has ended.
    template <class T>
    T call(std::function<T()> task, T ended) {
        if (is_current()) return has_ended() ? std::move(ended) : task();
        std::promise<T> promise;
        auto future = promise.get_future();
        if (!post([&] { promise.set_value(task()); })) return ended;
        return future.get();
    }

    bool has_ended() const;

    // On the main thread, after its loop returned: refuses new work and runs what was queued,
    // so no caller waits for ever on a task that will not run.
    void end();

private:
    std::thread::id main_id_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::size_t queued_ = 0;  // attached to the main context, not yet run or dropped
};

}  // namespace tavlin::platform::gtk
