/*
 * Starts named threads through pthreads and runs queued tasks on pools of them. A pool's post puts
 * a task in a queue and starts a thread when the waiting ones are too few; that thread loops in
 * run_worker, taking tasks from the front until the pool closes or its idle time runs out. Queue,
 * counters and closing flag live in one State that the pool and its workers share under one mutex.
 * Pool threads are detached, so the destructor waits for the live count to reach zero instead of
 * joining them.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

namespace tavlin {

// The 15 bytes of "tavlin-work-100" stay whole, while "tavlin-work-1000", one byte longer, becomes
// "work-1000".
std::string short_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;
    constexpr std::string_view kPrefix = "tavlin-";
    if (name.size() <= kMax) return std::string(name);
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    if (name.size() <= kMax) return std::string(name);
    // name[cut] is the first byte dropped; while it is a UTF-8 continuation byte the cut moves
    // back, so a two-byte character at bytes 14 and 15 goes whole and 14 bytes remain.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
    if (this != &other) {
        // Joined first, which may block: overwriting the handle would lose a running thread that
        // nobody could join any more.
        if (joinable()) join();
        handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
}

NativeThread::~NativeThread() {
    if (joinable()) join();
}

void NativeThread::join() {
    assert(joinable());
    pthread_join(*handle_, nullptr);
    handle_.reset();
}

void NativeThread::detach() {
    assert(joinable());
    pthread_detach(*handle_);
    handle_.reset();
}

namespace {

void note_escaped(std::string_view thread) noexcept {
    std::fprintf(stderr, "tavlin: a job of the thread %.*s ended with an unexpected error\n",
                 static_cast<int>(thread.size()), thread.data());
}

struct ThreadStart {
    std::string name;
    std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
    // An exception escaping a thread's work ends that thread only (it must never unwind into the
    // C library): one faulty job does not take the whole application down.
    try {
        start->body();
    } catch (...) {
        note_escaped(start->name);
    }
    return nullptr;
}

}  // namespace

Result<NativeThread> start_thread(std::string_view name, std::size_t stack_size,
                                  std::move_only_function<void()> body) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{short_thread_name(name), std::move(body)});
    pthread_t thread{};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        if (stack_size != 0) rc = pthread_attr_setstacksize(&attr, stack_size);
#ifdef TAVLIN_TEST_HOOKS
        // The system refusing a thread, which no test can bring about otherwise.
        if (const char* refused = std::getenv("TAVLIN_TEST_REFUSE_THREAD");
            rc == 0 && refused && name == refused)
            rc = EAGAIN;
#endif
        if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, start.get());
        pthread_attr_destroy(&attr);
    }
    if (rc != 0)
        return std::unexpected(failure_with_message(
            "thread_not_started",
            "A thread could not be started: " + io_error_text(io_error_from_errno(rc)) + "."));
    start.release();  // now owned by the thread
    return NativeThread(thread);
}

// Each worker holds its own reference, so the mutex and condition variables outlast the pool while
// the last worker is still unlocking.
struct ThreadPool::State {
    Options options;
    mutable std::mutex mutex;
    std::condition_variable work_ready;  // a task was queued, or the pool is closing
    std::condition_variable all_ended;   // live reached 0
    std::deque<std::move_only_function<void()>> queue;
    std::size_t live = 0;
    std::size_t idle = 0;
    std::size_t next_index = 1;
    bool closing = false;
};

ThreadPool::ThreadPool(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->work_ready.notify_all();
    // The wait gives up the mutex so that workers can drain the queue. Run from one of the pool's
    // own tasks it would never end, since that worker is counted in live.
    state_->all_ended.wait(lock, [&] { return state_->live == 0; });
}

bool ThreadPool::post(std::move_only_function<void()> task) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.closing) return false;
    s.queue.push_back(std::move(task));
    // With two idle workers a second queued task starts no thread but a third does, up to
    // max_threads.
    if (s.queue.size() > s.idle && s.live < s.options.max_threads) {
        // Started under the lock: the new thread just waits for it before looking at the queue.
        auto thread = start_thread(s.options.name + "-" + std::to_string(s.next_index), 0,
                                   [state = state_] { run_worker(state); });
        if (thread) {
            ++s.next_index;
            ++s.live;
            // Counted in the pool's live threads, which the pool's end waits out.
            thread->detach();
        } else if (s.live == 0) {
            // No worker would ever take it. The lock is still held, so the back is the task just
            // pushed; with a live worker it stays queued instead.
            s.queue.pop_back();
            return false;
        }
    }
    s.work_ready.notify_one();
    return true;
}

void ThreadPool::run_worker(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (!s.queue.empty()) {
            auto task = std::move(s.queue.front());
            s.queue.pop_front();
            lock.unlock();
            // A task that throws is over; the worker goes on serving the queue.
            try {
                task();
            } catch (...) {
                note_escaped(s.options.name);
            }
            task = nullptr;  // whatever the task holds is released outside the lock
            lock.lock();
            continue;
        }
        // Looked at only once the queue is empty, so closing lets accepted tasks run first.
        if (s.closing) break;
        ++s.idle;
        auto ready = [&] { return !s.queue.empty() || s.closing; };
        bool woke = true;
        if (s.options.idle_timeout) {
            Clock& clock = *s.options.clock;
            woke = clock.wait_until(lock, s.work_ready, clock.now() + *s.options.idle_timeout, ready);
        } else {
            s.work_ready.wait(lock, ready);
        }
        --s.idle;
        // Idle and live both drop before the mutex is released, so post never counts on a worker
        // that is leaving.
        if (!woke) break;
    }
    --s.live;
    s.all_ended.notify_all();
}

std::size_t ThreadPool::live_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

WorkerPool::WorkerPool(std::size_t threads)
    : ThreadPool(Options{.name = "tavlin-work", .max_threads = threads, .idle_timeout = std::nullopt}) {}

std::size_t WorkerPool::default_threads() {
    // hardware_concurrency may answer 0 when the count is unknown, which gives 2 here.
    return std::max(2u, std::thread::hardware_concurrency());
}

// The clock is kept by address and must outlive the pool.
BlockingPool::BlockingPool(Clock& clock, std::size_t max_threads)
    : ThreadPool(Options{.name = "tavlin-blk",
                         .max_threads = max_threads,
                         .idle_timeout = std::chrono::seconds(10),
                         .clock = &clock}) {}

}  // namespace tavlin
