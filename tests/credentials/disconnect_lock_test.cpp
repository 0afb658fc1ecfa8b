/*
 * Tests when two kept sign-ins count as the same one, and how taking the disconnect lock tells
 * whether the sign-in changed in the meantime. Two things feed that verdict: the lock file's
 * content against the text the caller read earlier, and, after a wait, the kept record against the
 * one from before. The fixture plays a rival holder that keeps the refresh lock while
 * take_disconnect_lock waits on another thread. Waiting runs on a fake clock, so a test first
 * awaits the waiter and then moves the time.
 */
#include "credentials/disconnect_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "credentials/session_fixture.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;
using testing::id_1;
using testing::id_2;
using testing::SessionFixture;
using testing::test_origin;

TEST(SameSignIn, EveryRule) {
    KeptSignIn with_id;
    with_id.client = "c";
    with_id.refresh = "r1";
    with_id.sign_in = id_1;
    KeptSignIn without_id;
    without_id.client = "c";
    without_id.refresh = "r1";

    // Takes the record by value, so each case edits its own copy and the two base records stay as
    // built.
    auto with = [](KeptSignIn k, auto change) {
        change(k);
        return k;
    };
    struct Case {
        const char* what;
        KeptSignIn old, now;
        bool same;
    };
    const Case cases[] = {
        {"identical", with_id, with_id, true},
        {"refreshed: another token, same id", with_id, with(with_id, [](auto& k) { k.refresh = "r2"; }),
         true},
        {"another client", with_id, with(with_id, [](auto& k) { k.client = "d"; }), false},
        {"another id", with_id, with(with_id, [](auto& k) { k.sign_in = id_2; }), false},
        {"pinned by a refresh: was names the old id", with_id,
         with(with_id,
              [](auto& k) {
                  // With the id alone changed this would be the "another id" case above, which is
                  // false. The old id in was links the two records and turns the answer to true.
                  k.sign_in = id_2;
                  k.was = id_1;
              }),
         true},
        {"the new one has no id", with_id, without_id, false},
        {"no id: the same token", without_id, without_id, true},
        {"no id: another token", without_id, with(without_id, [](auto& k) { k.refresh = "r2"; }), false},
        {"no id, the new one has one", without_id, with_id, false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_sign_in(c.old, c.now), c.same) << c.what;
}

class DisconnectLockTest : public ::testing::Test {
protected:
    SessionFixture f;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Has to share the clock that the tests advance; members initialise in order, so f and clock
    // must stay above it.
    std::shared_ptr<AgentSession> session = f.session_on(clock);

    // Writes from offset 0 without truncating, so a text shorter than the one already there would
    // leave the old tail behind. The lock is let go on return, and the caller can take it again.
    void stamp(std::string_view bytes) {
        auto lock = take_refresh_lock(*session, 0s);
        ASSERT_TRUE(lock);
        ASSERT_EQ(::pwrite(lock->fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    // Holds the lock as another process would, runs `meanwhile` and releases it while
    // take_disconnect_lock waits.
    Result<DisconnectLock> wait_out(const std::string& before, const std::function<void()>& meanwhile) {
        auto held = take_refresh_lock(f.settings().data_dir, test_origin, 0s, *clock);
        EXPECT_TRUE(held);
        auto taking = std::async(std::launch::async, [&] { return take_disconnect_lock(*session, before); });
        // Only once the taker waits on the clock has it found the lock held. Without this step the
        // change could land before its first look, and no wait would be tested.
        clock->await_waiters(1);
        meanwhile();
        // Overwriting the result with an error destroys the held lock and so releases it. This
        // must precede the advance, so that the try woken by the 20 ms step finds the lock free.
        held = std::unexpected(Failure{});
        clock->advance(20ms);
        return taking.get();
    }
};

TEST_F(DisconnectLockTest, AFreeLockIsTakenAtOnceAndItsContentCompared) {
    EXPECT_EQ(refresh_lock_content(*session), "");  // no file yet
    {
        auto taken = take_disconnect_lock(*session, "");
        ASSERT_TRUE(taken);
        EXPECT_FALSE(taken->changed);
        // It is held: nobody else gets it.
        EXPECT_FALSE(take_refresh_lock(*session, 0s));
    }
    stamp("stamp-1");
    EXPECT_EQ(refresh_lock_content(*session), "stamp-1");
    // The temporary result dies at the end of the statement and gives the lock back, which lets
    // the next line take it.
    EXPECT_FALSE(take_disconnect_lock(*session, "stamp-1")->changed);
    // The file still holds "stamp-1", so an earlier reading of "" counts as a change even though
    // nobody had to wait.
    EXPECT_TRUE(take_disconnect_lock(*session, "")->changed);
}

TEST_F(DisconnectLockTest, AfterAWaitTheKeptRecordTellsWhatChanged) {
    const KeptSignIn kept = f.kept();
    KeptSignIn refreshed = kept;
    refreshed.refresh = "refresh-2";
    KeptSignIn other = kept;
    other.sign_in = id_2;
    struct Case {
        const char* what;
        std::optional<KeptSignIn> before;
        KeptSignIn after;
        bool changed;
    };
    // No stamp is written in these cases, so the record alone decides. A record that vanishes is
    // not a change, while one that appears where none was is.
    const Case cases[] = {
        {"a refresh keeps the sign-in", kept, refreshed, false},
        {"another sign-in", kept, other, true},
        {"removed meanwhile", kept, KeptSignIn{}, false},
        {"none before, one after", std::nullopt, kept, true},
    };
    for (const auto& c : cases) {
        f.keep(c.before.value_or(KeptSignIn{}));
        auto taken = wait_out("", [&] { f.keep(c.after); });
        ASSERT_TRUE(taken) << c.what;
        EXPECT_EQ(taken->changed, c.changed) << c.what;
    }
}

TEST_F(DisconnectLockTest, AStampWrittenDuringTheWaitIsAChange) {
    f.keep(f.kept());
    auto taken = wait_out("", [&] {
        // The holder stores the same record but stamps the file, as a new sign-in does.
        const auto path = refresh_lock_path(*f.settings().data_dir, test_origin);
        // wait_out has already taken the lock once, so the file exists and O_CREAT is not needed.
        auto fd = sys::open(path, O_WRONLY);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd->get(), "new", 3, 0), 3);
    });
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->changed);
}

TEST_F(DisconnectLockTest, ALockHeldForThirtySecondsIsAFailure) {
    auto held = take_refresh_lock(*session, 0s);
    ASSERT_TRUE(held);
    auto taking = std::async(std::launch::async, [&] { return take_disconnect_lock(*session, ""); });
    // 1500 steps of 20 ms make 30,000 ms. Each turn first awaits the taker, so it must still be
    // waiting after 1499 steps, at 29,980 ms; giving up earlier would leave the loop without a
    // waiter.
    for (int i = 0; i < 1500; ++i) {
        clock->await_waiters(1);
        clock->advance(20ms);
    }
    auto taken = taking.get();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, "refresh_lock_timeout");
}

}  // namespace
}  // namespace tavlin::credentials
