#include "platform/xdg_opener.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "core/process.hpp"
#include "core/runtime.hpp"

namespace tavlin::platform {
namespace {

// One run of xdg-open, shared by the caller and the thread that starts and reaps it, so whichever
// is done first leaves it to the other.
struct Run {
    std::mutex mutex;
    std::condition_variable cv;
    bool tried = false;         // the start has been tried
    int start_error = 0;        // its errno, 0 when the child runs
    bool ended = false;         // the child has been reaped
    std::optional<int> status;  // its wait status; none when the system kept it from us
};

// Standard input on /dev/null, the output streams this process's own.
pid_t start_xdg_open(const std::string& target, int& error) {
    auto child = process::spawn({.argv = {"xdg-open", target},
                                 .environment = process::environment_with({}),
                                 .in = process::Stdio::null,
                                 .out = process::Stdio::inherit,
                                 .err = process::Stdio::inherit});
    error = child ? 0 : child.error().code.value();
    return child ? child->pid : 0;
}

// Starts xdg-open, says so, and then waits for it for as long as it runs: the caller may have
// stopped listening long before, but the child is reaped all the same.
void run_xdg_open(const std::shared_ptr<Run>& run, const std::string& target) {
    int error = 0;
    const pid_t pid = start_xdg_open(target, error);
    {
        std::lock_guard lock(run->mutex);
        run->tried = true;
        run->start_error = error;
    }
    run->cv.notify_all();
    if (error != 0) return;

    const auto status = process::wait(pid);
    {
        std::lock_guard lock(run->mutex);
        run->ended = true;
        if (status) run->status = *status;
    }
    run->cv.notify_all();
}

}  // namespace

XdgOpener::XdgOpener(Clock& clock, std::function<bool()> may_wait)
    : clock_(clock), may_wait_(std::move(may_wait)) {}

void XdgOpener::set_note(std::function<void(std::string_view)> note) {
    std::lock_guard lock(mutex_);
    note_ = std::move(note);
}

void XdgOpener::note(std::string_view line) {
    std::function<void(std::string_view)> note;
    {
        std::lock_guard lock(mutex_);
        note = note_;
    }
    if (note) note(line);
}

ShellResult XdgOpener::open(std::string_view target) {
    if (target.empty()) return std::unexpected(ShellError{"nothing to open"});
    if (target.find('\0') != std::string_view::npos)
        return std::unexpected(ShellError{"the address to open holds a NUL byte"});

    // A thread of its own starts the child and stays to reap it, so no child is left a zombie
    // when the answer comes before it ends.
    auto run = std::make_shared<Run>();
    auto reaper =
        start_thread("tavlin-opener", 0, [run, target = std::string(target)] { run_xdg_open(run, target); });
    if (!reaper) return std::unexpected(ShellError{reaper.error().message});
    // Holds only its own run: it reaps the opener's child, which may outlive the ask.
    reaper->detach();

    std::unique_lock lock(run->mutex);
    run->cv.wait(lock, [&] { return run->tried; });
    if (run->start_error != 0) {
        const std::string text =
            fmt::format("xdg-open could not be started: {}", std::strerror(run->start_error));
        lock.unlock();
        note("open: " + text);
        return std::unexpected(ShellError{text});
    }
    if (may_wait_ && !may_wait_()) return {};

    const bool ended =
        clock_.wait_until(lock, run->cv, clock_.now() + kOpenerWait, [&] { return run->ended; });
    // Still running: xdg-open has found a program and waits for it. Reaped by someone else: its
    // status is lost, and nothing says it failed.
    if (!ended || !run->status) return {};
    const int status = *run->status;
    lock.unlock();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    note(WIFEXITED(status) ? fmt::format("open: xdg-open exited with code {}", WEXITSTATUS(status))
                           : fmt::format("open: xdg-open ended by signal {}", WTERMSIG(status)));
    const bool file = target.starts_with('/');
    return std::unexpected(
        ShellError{std::string(file ? opener_texts::file_not_opened : opener_texts::link_not_opened)});
}

}  // namespace tavlin::platform
