/*
 * Sends one notice through every outlet a RunNotifier has: the desktop, the told hook, the
 * progress hook and the slot. A recording desktop notifier is installed for the whole process and
 * removed at the end, and TAVLIN_NOTIFY is changed between notices to see when the desktop stays
 * silent.
 */
#include "ssh_run/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavlin::ssh_run {
namespace {

// Records what would have been shown on the desktop.
class RecordingNotifier final : public platform::Notifier {
public:
    platform::ShellResult notify(std::string_view title, std::string_view body) override {
        // The lock and the signal let a notice arrive from another thread while the test waits for
        // it.
        std::lock_guard lock(mutex);
        shown.emplace_back(std::string(title) + "|" + std::string(body));
        changed.notify_all();
        return {};
    }
    // Returns what has been shown after at most five seconds, so a lost notice fails the
    // comparison and does not hang the test. With 0 it returns at once and is simply a locked
    // read.
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return shown.size() >= n; });
        return shown;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> shown;
};

TEST(RunNotifier, EveryWayOfTellingThePerson) {
    auto desktop = std::make_shared<RecordingNotifier>();
    set_desktop_notifier(desktop);
    std::vector<std::optional<std::string>> told;
    std::vector<std::string> progress;
    auto slot = std::make_shared<NoticeSlot>();
    const RunNotifier notifier([&](const std::optional<std::string>& text) { told.push_back(text); },
                               std::make_shared<const std::function<void(std::string_view)>>(
                                   [&](std::string_view t) { progress.emplace_back(t); }),
                               slot);

    // Just the exact value "0" turns the desktop off; "00", "false" and an empty value still show
    // the notice.
    for (const char* on : {"00", "false", ""}) {
        ::setenv("TAVLIN_NOTIFY", on, 1);
        desktop->shown.clear();
        notifier.notify_run("Tap 4 \"now\"\\\nplease");
        EXPECT_EQ(desktop->wait_for(1), std::vector<std::string>{"Tavlin|Tap 4 \"now\"\\\nplease"}) << on;
    }
    ::setenv("TAVLIN_NOTIFY", "0", 1);
    desktop->shown.clear();
    notifier.notify_run("second");
    // Nothing signals that a notice was left out, so a stray one gets 100 ms to arrive before the
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(desktop->wait_for(0).empty()) << "TAVLIN_NOTIFY=0 shows nothing";
    EXPECT_EQ(told.back(), "second");
    EXPECT_EQ(progress.back(), "second");
    EXPECT_EQ(slot->get(), "second") << "the last notice stays in the slot";

    // Each outlet may be null and is then skipped; this call only has to return.
    const RunNotifier bare(nullptr, nullptr, nullptr);
    bare.notify_run("no hook, no slot");
    set_desktop_notifier(nullptr);
}

}  // namespace
}  // namespace tavlin::ssh_run
