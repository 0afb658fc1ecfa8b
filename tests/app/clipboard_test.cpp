/*
 * Checks that a copied secret leaves the clipboard after a bounded delay, and only if it is still
 * what the clipboard holds. copy_secret_to_clipboard writes at once and leaves the clearing to a
 * BlockingPool thread that waits on a FakeClock, so the tests move time by hand.
 * RecordingClipboard is shared between the test thread and that pool thread and logs the order of
 * operations. A test must see the clearing waiting on the clock before it advances it, and must
 * wait for the logged operations or end the pool before it judges the result.
 */
#include "app/clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavlin::app {
namespace {

using namespace std::chrono_literals;

// A clipboard that writes down what is asked of it and lets a test wait for it.
class RecordingClipboard final : public platform::Clipboard {
public:
    platform::ShellResult write_secret(std::string_view text) override {
        return write("write_secret", text, true);
    }
    platform::ShellResult write_text(std::string_view text) override {
        return write("write_text", text, false);
    }
    platform::ShellValue<std::optional<std::string>> read_text() override {
        std::lock_guard lock(mutex_);
        note("read");
        if (fail_read) return std::unexpected(ShellError{"cannot read"});
        return content;
    }
    platform::ShellResult clear() override {
        std::lock_guard lock(mutex_);
        // The operation is logged before the content goes, but the lock is held for both, so a
        // test woken by this entry cannot see the old text.
        note("clear");
        content.reset();
        concealed = false;
        return {};
    }

    // What the person does meanwhile.
    void person_copies(std::string text) {
        std::lock_guard lock(mutex_);
        content = std::move(text);
        concealed = false;
    }

    std::vector<std::string> ops() const {
        std::lock_guard lock(mutex_);
        return ops_;
    }
    // Waits (in real time, briefly) until `n` operations have been asked for.
    bool wait_for_ops(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The predicate also counts operations logged before the call, so nothing is missed if the
        // clearing was faster. False means ten real seconds passed first.
        return changed_.wait_for(lock, 10s, [&] { return ops_.size() >= n; });
    }
    std::optional<std::string> text() const {
        std::lock_guard lock(mutex_);
        return content;
    }

    std::optional<std::string> content;
    bool concealed = false;
    bool fail_secret_write = false;
    bool fail_plain_write = false;
    bool fail_read = false;

private:
    platform::ShellResult write(const char* op, std::string_view text, bool secret) {
        std::lock_guard lock(mutex_);
        // Logged ahead of the refusal, so a failed attempt shows in ops() too, while content and
        // concealed keep their former values.
        note(op);
        if ((secret && fail_secret_write) || (!secret && fail_plain_write))
            return std::unexpected(ShellError{std::string(op) + " refused"});
        content = std::string(text);
        concealed = secret;
        return {};
    }
    // Call with mutex_ held: it changes ops_, which waiters read under that lock.
    void note(const char* op) {
        ops_.emplace_back(op);
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> ops_;
};

class ClipboardSecret : public ::testing::Test {
protected:
    CommandResult<void> copy(std::string value, std::uint64_t seconds) {
        // Needs a live pool: after finish() the optional is empty, and timers.emplace() must come
        // before another copy.
        return copy_secret_to_clipboard([this]() -> platform::Clipboard& { return board; }, std::move(value),
                                        seconds, clock, *timers);
    }
    // Waits until every clearing scheduled so far has done its work.
    void finish() { timers.reset(); }
    // Lets the clearing waiting on the clock run to its deadline.
    void advance(Clock::duration d) {
        // Without this wait the clock could move before the pool thread had begun to wait on it.
        clock.await_waiters(1);
        clock.advance(d);
    }

    // Members are destroyed in reverse order, so the pool goes first, while the clock and the
    // clipboard its work refers to still exist.
    FakeClock clock;
    RecordingClipboard board;
    std::optional<BlockingPool> timers{std::in_place};
};

TEST(ClipboardDelay, IsKeptBetweenFiveSecondsAndTwoMinutes) {
    struct Case {
        std::uint64_t requested;
        std::chrono::seconds delay;
    };
    // Below 5 gives 5 and above 120 gives 120. UINT64_MAX guards the order of the steps: turned
    // into signed seconds before the clamp it would be -1 and come out as 5 s instead of 120 s.
    for (const Case c : {Case{0, 5s}, Case{3, 5s}, Case{5, 5s}, Case{30, 30s}, Case{120, 120s},
                         Case{121, 120s}, Case{600, 120s}, Case{UINT64_MAX, 120s}})
        EXPECT_EQ(clipboard_clear_delay(c.requested), c.delay) << c.requested;
}

TEST_F(ClipboardSecret, WritesTheValueMarkedAndClearsItAtTheDeadline) {
    // A request of 3 is held for 5 s: the text is still there after 4 s and gone one second later.
    // The request of 600 does the same at 119 s and 120 s.
    for (auto [requested, delay] : {std::pair{std::uint64_t{3}, 5s}, std::pair{std::uint64_t{600}, 120s}}) {
        ASSERT_TRUE(copy("hunter2", requested));
        EXPECT_EQ(board.text(), "hunter2");
        EXPECT_TRUE(board.concealed);
        advance(delay - 1s);
        clock.await_waiters(1);
        EXPECT_EQ(board.text(), "hunter2") << "cleared before " << delay.count() << " s";
        // The log carries over from the first round, so the wait counts from here: one entry
        // before and three after in round one, four and six in round two.
        const std::size_t before = board.ops().size();
        advance(1s);
        ASSERT_TRUE(board.wait_for_ops(before + 2));
        EXPECT_EQ(board.text(), std::nullopt);
        const auto ops = board.ops();
        EXPECT_EQ(std::vector<std::string>(ops.end() - 2, ops.end()),
                  (std::vector<std::string>{"read", "clear"}));
    }
}

TEST_F(ClipboardSecret, LeavesWhatElseIsOnTheClipboard) {
    struct Case {
        const char* name;
        std::function<void(RecordingClipboard&)> meanwhile;
        std::optional<std::string> left;
    };
    // In all four cases the clearing reads once and does not clear. When the read fails the secret
    // therefore stays, because nothing shows that the text is still the copied one.
    const Case cases[] = {
        {"the person copied other text", [](RecordingClipboard& b) { b.person_copies("my own note"); },
         "my own note"},
        {"a value differing only in the last byte", [](RecordingClipboard& b) { b.person_copies("hunter3"); },
         "hunter3"},
        {"the clipboard was emptied", [](RecordingClipboard& b) { b.content.reset(); }, std::nullopt},
        {"the clipboard cannot be read", [](RecordingClipboard& b) { b.fail_read = true; }, "hunter2"},
    };
    for (const Case& c : cases) {
        RecordingClipboard fresh;
        {
            // A pool for this case alone, so that leaving the block waits for its clearing. The
            // clock is still the fixture's, which is why advance() works here.
            BlockingPool pool;
            auto reach = [&fresh]() -> platform::Clipboard& { return fresh; };
            ASSERT_TRUE(copy_secret_to_clipboard(reach, "hunter2", 30, clock, pool)) << c.name;
            c.meanwhile(fresh);
            advance(30s);
        }  // the clearing has done its work once the pool is gone
        EXPECT_EQ(fresh.ops(), (std::vector<std::string>{"write_secret", "read"})) << c.name;
        EXPECT_EQ(fresh.text(), c.left) << c.name;
    }
}

TEST_F(ClipboardSecret, TheSameSecretTwiceIsClearedOnceAtTheFirstDeadline) {
    ASSERT_TRUE(copy("hunter2", 10));
    clock.await_waiters(1);
    clock.advance(4s);
    ASSERT_TRUE(copy("hunter2", 10));
    // Deadlines are now 10 s and 14 s. At 10 s the first clearing finds the same text and removes
    // it; at 14 s the second reads an empty clipboard and leaves it, hence the lone last read.
    clock.await_waiters(2);
    clock.advance(6s);
    ASSERT_TRUE(board.wait_for_ops(4));  // two writes, the first clearing's read and clear
    EXPECT_EQ(board.text(), std::nullopt);
    advance(4s);
    finish();
    EXPECT_EQ(board.ops(),
              (std::vector<std::string>{"write_secret", "write_secret", "read", "clear", "read"}));
}

TEST_F(ClipboardSecret, FallsBackToPlainTextAndFailsOnlyWhenThatFails) {
    board.fail_secret_write = true;
    ASSERT_TRUE(copy("hunter2", 30));
    EXPECT_EQ(board.text(), "hunter2");
    EXPECT_FALSE(board.concealed);
    advance(30s);
    finish();
    // The refused write_secret comes first in the log, and the plain text that replaced it is
    // cleared on the same schedule.
    EXPECT_EQ(board.ops(), (std::vector<std::string>{"write_secret", "write_text", "read", "clear"}));
    EXPECT_EQ(board.text(), std::nullopt);

    // finish() destroyed the pool, so a new one is needed before the next copy.
    timers.emplace();
    RecordingClipboard broken;
    broken.fail_secret_write = true;
    broken.fail_plain_write = true;
    auto result = copy_secret_to_clipboard([&]() -> platform::Clipboard& { return broken; }, "hunter2", 30,
                                           clock, *timers);
    ASSERT_FALSE(result);
    // With both writes refused, the caller gets the error of the second, plain one.
    EXPECT_EQ(result.error().text(), "write_text refused");
    EXPECT_EQ(clock.waiters(), 0u) << "no clearing is scheduled for a value that was not copied";
}

}  // namespace
}  // namespace tavlin::app
