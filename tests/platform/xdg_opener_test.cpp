#include "platform/xdg_opener.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_xdg_open.hpp"

namespace tavlin::platform {
namespace {

using namespace std::chrono_literals;
using test_support::Child;
using test_support::children;
using test_support::FakeXdgOpen;

// The diagnostic lines the opener wrote.
struct Notes {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
};

// Waits (in real time, at most 10 s) until this process has no child left, and answers what
// remains: a child that ended but stayed unreaped shows as a zombie here.
std::vector<Child> children_after_they_end() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    auto left = children();
    while (!left.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
        left = children();
    }
    return left;
}

TEST(XdgOpener, AnswersWithXdgOpensExit) {
    struct Case {
        std::string then;
        std::string target;
        std::optional<std::string> error;  // none: opened
        std::optional<std::string> note;
    };
    const std::vector<Case> cases = {
        {"exit 0", "https://example.com/a%20b?c#d", std::nullopt, std::nullopt},
        {"exit 4", "https://example.com/", "Nothing on this computer could open the link.",
         "open: xdg-open exited with code 4"},
        {"exit 3", "/tmp/tavlin-download-x/tavlin-vault_9.0.0_amd64.deb",
         "Nothing on this computer could open the file.", "open: xdg-open exited with code 3"},
        {"kill -9 $$", "https://example.com/", "Nothing on this computer could open the link.",
         "open: xdg-open ended by signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.then);
        FakeXdgOpen fake(c.then);
        Notes notes;
        XdgOpener opener;
        opener.set_note(notes.sink());
        auto opened = opener.open(c.target);
        EXPECT_EQ(fake.argument(), c.target);
        if (c.error) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().text, *c.error);
        } else {
            EXPECT_TRUE(opened) << opened.error().text;
        }
        EXPECT_EQ(notes.lines, c.note ? std::vector<std::string>{*c.note} : std::vector<std::string>{});
        // The answer came after the child was reaped: nothing is left, not even a zombie.
        EXPECT_TRUE(children().empty());
    }
}

TEST(XdgOpener, StillRunningAfterThreeSecondsIsHandedOverAndReapedLater) {
    FakeXdgOpen fake("exec sleep 10");
    FakeClock clock;
    XdgOpener opener(clock);
    auto opened = std::async(std::launch::async, [&] { return opener.open("https://example.com/"); });
    clock.await_waiters(1);
    clock.advance(kOpenerWait - 1ms);
    EXPECT_EQ(opened.wait_for(100ms), std::future_status::timeout);
    clock.advance(1ms);
    auto answer = opened.get();
    EXPECT_TRUE(answer) << answer.error().text;

    const auto running = children();
    ASSERT_EQ(running.size(), 1u);
    EXPECT_NE(running[0].state, 'Z');
    // It ends long after the answer, and is reaped all the same.
    ASSERT_EQ(::kill(running[0].pid, SIGKILL), 0);
    EXPECT_TRUE(children_after_they_end().empty());
}

// On the event loop's thread nothing waits for xdg-open: its outcome is not known to the caller,
// and the child is still reaped.
TEST(XdgOpener, ACallerThatMayNotWaitIsAnsweredAtOnce) {
    FakeXdgOpen fake("exit 4");
    FakeClock clock;
    XdgOpener opener(clock, [] { return false; });
    EXPECT_TRUE(opener.open("https://example.com/"));
    EXPECT_EQ(clock.waiters(), 0u);
    EXPECT_TRUE(children_after_they_end().empty());
    EXPECT_EQ(fake.argument(), "https://example.com/");
}

TEST(XdgOpener, RefusesWhatCannotBeAnArgumentAndSaysWhenXdgOpenIsMissing) {
    XdgOpener opener;
    EXPECT_EQ(opener.open("").error().text, "nothing to open");
    EXPECT_EQ(opener.open(std::string_view("a\0b", 3)).error().text, "the address to open holds a NUL byte");

    test_support::EnvGuard path("PATH", "/nonexistent");
    Notes notes;
    opener.set_note(notes.sink());
    auto opened = opener.open("https://example.com/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "xdg-open could not be started: No such file or directory");
    EXPECT_EQ(notes.lines,
              std::vector<std::string>{"open: xdg-open could not be started: No such file or directory"});
}

}  // namespace
}  // namespace tavlin::platform
