/*
 * Passes one notice on to the person and the agent. A notice goes first to standard error, then to
 * the desktop from a detached thread, so a slow desktop does not hold up the run; the application,
 * progress callback and notice slot follow.
 */
#include "ssh_run/notifier.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/sys.hpp"
#include "platform/libnotify_notifier.hpp"

namespace tavlin::ssh_run {
namespace {

std::mutex notifier_mutex;

// Never deleted, so it outlasts static destruction at exit. It returns a reference to shared
// state: hold notifier_mutex while using it.
std::shared_ptr<platform::Notifier>& desktop_notifier() {
    static auto* notifier =
        new std::shared_ptr<platform::Notifier>(std::make_shared<platform::LibnotifyNotifier>());
    return *notifier;
}

}  // namespace

void set_desktop_notifier(std::shared_ptr<platform::Notifier> notifier) {
    std::lock_guard lock(notifier_mutex);
    desktop_notifier() = notifier ? std::move(notifier) : std::make_shared<platform::LibnotifyNotifier>();
}

void notify_person(std::string_view text) {
    std::string line = "tavlin: ";
    line.append(text).push_back('\n');
    (void)sys::write_all(STDERR_FILENO, line);
    const char* off = std::getenv(std::string(texts::notifier::switch_variable).c_str());
    // Only exactly "0" silences the desktop; an empty value or "false" does not.
    if (off && std::string_view(off) == "0") return;
    std::shared_ptr<platform::Notifier> notifier;
    {
        std::lock_guard lock(notifier_mutex);
        notifier = desktop_notifier();
    }
    try {
        // A notice may still be on its way when the run ends; it holds its own notifier.
        std::thread([notifier = std::move(notifier), body = std::string(text)] {
            (void)notifier->notify(texts::notifier::title, body);
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the line on standard error stands alone.
    }
}

void RunNotifier::notify_run(std::string_view text) const {
    notify_person(text);
    tell_app(std::string(text));
    // Both the pointer and the function it holds may be empty.
    if (progress_ && *progress_) (*progress_)(text);
    if (notice_) notice_->set(std::string(text));
}

}  // namespace tavlin::ssh_run
