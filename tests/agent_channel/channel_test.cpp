/*
 * Checks the unlock window of the agent channel, which is held as an optional deadline in unix
 * seconds that subscribers can watch. agent_channel_lock_state() sets or clears the deadline,
 * unlocked_at() compares a given time with it, and vault_unlocked() answers the same question for
 * the channel managed by an app.
 */
#include "agent_channel/channel.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/files.hpp"
#include "platform/headless/headless_shell.hpp"

namespace tavlin::agent_channel {
namespace {

TEST(ChannelLockState, OpensAWindowOfAtMostAnHourOrClosesIt) {
    struct Case {
        bool unlocked;
        std::uint64_t seconds;
        std::optional<std::uint64_t> span;  // the deadline's distance from now; none: locked
    };
    // Requests are cut to 3600 s, so 86400 and the largest 64-bit number both give an hour, and
    // the latter cannot overflow when added to the current time. Zero still stores a deadline,
    // namely now, whereas locking stores none and ignores its 600.
    for (const Case& c :
         {Case{true, 120, 120}, Case{true, 86400, 3600}, Case{true, 3600, 3600},
          Case{true, 18446744073709551615u, 3600}, Case{true, 0, 0}, Case{false, 600, std::nullopt}}) {
        Channel channel;
        channel.unlocked_until.send(1);  // whatever was there before is replaced
        // The clock may tick during the call, so the deadline is checked against readings taken
        // before and after it, not against one exact value.
        const std::uint64_t before = unix_now();
        ASSERT_TRUE(agent_channel_lock_state(c.unlocked, c.seconds, channel).has_value());
        const std::uint64_t after = unix_now();
        const auto deadline = channel.unlocked_until.get();
        if (!c.span) {
            EXPECT_FALSE(deadline.has_value()) << c.seconds;
            continue;
        }
        ASSERT_TRUE(deadline.has_value()) << c.seconds;
        EXPECT_GE(*deadline, before + *c.span) << c.seconds;
        EXPECT_LE(*deadline, after + *c.span) << c.seconds;
    }
}

TEST(ChannelLockState, UnlockedOnlyStrictlyBeforeTheDeadline) {
    Channel channel;
    // A new channel has no deadline, which counts as locked at any time.
    EXPECT_FALSE(unlocked_at(channel, 100));
    channel.unlocked_until.send(100);
    EXPECT_TRUE(unlocked_at(channel, 99));
    EXPECT_FALSE(unlocked_at(channel, 100));
    // A window opened for 0 seconds is already shut.
    ASSERT_TRUE(agent_channel_lock_state(true, 0, channel).has_value());
    EXPECT_FALSE(unlocked_at(channel, unix_now()));
}

TEST(ChannelLockState, LockListenerClosesTheWindowAndWakesSubscribers) {
    platform::App app(std::make_shared<platform::headless::HeadlessShell>());
    EXPECT_FALSE(vault_unlocked(app)) << "an unmanaged channel counts as locked";
    auto channel = std::make_shared<Channel>();
    app.manage(channel);
    ASSERT_TRUE(agent_channel_lock_state(true, 600, *channel).has_value());
    EXPECT_TRUE(vault_unlocked(app));

    // Subscribed after the unlock, so has_changed() below can only report the clearing.
    auto watcher = channel->unlocked_until.subscribe();
    clear_channel_unlock(app, "\"manual\"");
    EXPECT_FALSE(vault_unlocked(app));
    EXPECT_TRUE(watcher.has_changed());
    EXPECT_FALSE(watcher.get().has_value());
}

}  // namespace
}  // namespace tavlin::agent_channel
