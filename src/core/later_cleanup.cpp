#include "core/later_cleanup.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>

#include "core/runtime.hpp"

namespace tavlin {
namespace {

// A process that never queued anything has nothing to wait for, and starts no thread at its end.
std::atomic<bool> queued_any{false};

ThreadPool& cleaner() {
    // One thread, so the work runs in the order it came. Never destroyed: the process's end waits
    // for the queue through atexit, and threads that end with the process may still post to it.
    static ThreadPool* const pool = [] {
        auto* made = new ThreadPool(ThreadPool::Options{
            .name = "tavlin-cleanup", .max_threads = 1, .idle_timeout = std::chrono::seconds(10)});
        std::atexit(wait_for_later_cleanup);
        return made;
    }();
    return *pool;
}

}  // namespace

void clean_up_later(std::move_only_function<void()> work) {
    if (!work) return;
    queued_any.store(true);
    // A refused post drops the task, so the work is shared with it: refused, it runs here instead.
    auto shared = std::make_shared<std::move_only_function<void()>>(std::move(work));
    if (!cleaner().post([shared] { (*shared)(); })) (*shared)();
}

void wait_for_later_cleanup() {
    if (!queued_any.load()) return;
    std::promise<void> done;
    std::future<void> reached = done.get_future();
    if (!cleaner().post([&done] { done.set_value(); })) return;
    reached.wait();
}

}  // namespace tavlin
