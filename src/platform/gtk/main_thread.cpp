#include "platform/gtk/main_thread.hpp"

#include <glib.h>

namespace tavlin::platform::gtk {
namespace {

struct QueuedTask {
    std::function<void()> task;
    std::function<void()> done;
};

gboolean run_queued(gpointer data) {
    static_cast<QueuedTask*>(data)->task();
    return G_SOURCE_REMOVE;
}

void drop_queued(gpointer data) {
    auto* queued = static_cast<QueuedTask*>(data);
    auto done = std::move(queued->done);
    delete queued;
    done();
}

}  // namespace

MainThread::MainThread() : main_id_(std::this_thread::get_id()) {}

bool MainThread::has_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool MainThread::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    ++queued_;
    // An idle source of our own rather than g_main_context_invoke: that one runs the task on the
    // calling thread whenever the main context happens to be free, which is exactly what must
    // not happen to GTK calls.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_queued,
                          new QueuedTask{std::move(task),
                                         [this] {
                                             std::lock_guard done_lock(mutex_);
                                             --queued_;
                                         }},
                          drop_queued);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
}

bool MainThread::run_or_post(std::function<void()> task) {
    if (!is_current()) return post(std::move(task));
    if (has_ended()) return false;
    task();
    return true;
}

void MainThread::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (queued_ == 0) break;
        }
        g_main_context_iteration(g_main_context_default(), TRUE);
    }
}

}  // namespace tavlin::platform::gtk
