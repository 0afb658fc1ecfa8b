/*
 * Checks what happens to local terminals when the vault locks or the unlock window closes, along
 * with the session table, the tray texts and the opt-in file. The fixture puts a channel and a
 * host into a headless App, which the functions under test take as their argument. Each clearing
 * of the switches raises switch_generation by one, and the tests count clearings through it, since
 * a second clearing would not show in switches that are already off. Watcher threads run against
 * the channel's unlock watch and are joined before their effects are counted.
 */
#include "terminal/terminal_host.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"
#include "terminal/terminal_relay.hpp"
#include "terminal/terminal_upkeep.hpp"

namespace tavlin::terminal {
namespace {

// A file that cannot be opened reads as empty text, so comparisons with expected contents fail
// instead of throwing.
std::string read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TerminalHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_.manage(channel_);
        app_.manage(host_);
        // Both switches start on, so a test can see them go off. The 0 is the generation of a new
        // host, and setting a switch does not raise it.
        host_->set_local_allowed(0, true);
        host_->set_palavine_offered(0, true);
    }

    // The switches as (generation, local allowed, Palavine offered).
    std::tuple<std::uint64_t, bool, bool> switches() {
        return {host_->switch_generation.load(), host_->local_allowed(), host_->palavine_offered()};
    }

    platform::App app_{std::make_shared<platform::headless::HeadlessShell>()};
    std::shared_ptr<agent_channel::Channel> channel_ = std::make_shared<agent_channel::Channel>();
    std::shared_ptr<terminal::TerminalHost> host_ = std::make_shared<terminal::TerminalHost>();
};

TEST_F(TerminalHostTest, LockTurnsBothSwitchesOffWhateverTheReason) {
    for (const char* reason : {"\"manual\"", "\"quit\"", "\"sleep\"", "\"screen_lock\""}) {
        // Read anew in each round because the lock before it raised the generation. From the
        // second round on the switches are already off, and the lock must still count.
        const auto [generation, local, palavine] = switches();
        terminal::terminals_on_lock(app_, reason);
        EXPECT_EQ(switches(), std::make_tuple(generation + 1, false, false)) << reason;
    }
}

TEST_F(TerminalHostTest, ClosingTheUnlockWindowClearsTheSwitchesOnlyWhenItEmpties) {
    // The subscription is made in the capture, on the test's thread, so it exists before anything
    // is sent even if the new thread starts late.
    std::jthread watch([app = app_, unlock = channel_->unlocked_until.subscribe()] {
        terminal::watch_channel_for_terminals(app, unlock);
    });
    auto relay_locks = std::make_shared<TerminalLockCounter>(0);
    // Subscribed before the sends as well, so that the wait below cannot miss the count going up.
    auto seen = relay_locks->subscribe();
    std::jthread follow([unlock = channel_->unlocked_until.subscribe(), relay_locks] {
        terminal::follow_channel_lock_for_relay(unlock, relay_locks);
    });

    // A time far in the future, so the window counts as open. The empty value after it is the
    // closing.
    channel_->unlocked_until.send(std::uint64_t{4'000'000'000});
    channel_->unlocked_until.send(std::nullopt);
    // Blocks until the relay watcher has counted, while the channel is still open: the count must
    // come from the closing itself and not from the end of the watch.
    ASSERT_EQ(seen.changed(), TerminalLockCounter::Wait::Changed);
    EXPECT_EQ(relay_locks->get(), 1u) << "an unlock is not a lock";

    // Both watchers end when the watch closes; their threads join here.
    channel_->unlocked_until.close();
    // The switch watcher has no signal of its own to wait for, so its results are read after its
    // thread has ended.
    watch.join();
    follow.join();
    EXPECT_EQ(std::get<1>(switches()), false);
    EXPECT_EQ(std::get<2>(switches()), false);
    // From 0 to 1: the unlock did not clear anything, and neither did the end of the watch.
    EXPECT_EQ(std::get<0>(switches()), 1u);
    EXPECT_EQ(relay_locks->get(), 1u) << "one closing is one lock";
}

// The window moves on a few times and then closes, quickly, as a busy session that ends in a
// lock would: whatever moment the closing meets the watchers at, they clear the switches once
// and count one lock, never two. Each round has a watch of its own, so that nothing sent later
// can hide a second action.
TEST_F(TerminalHostTest, EachClosingIsActedOnOnceHoweverTheSendsFall) {
    constexpr std::uint64_t kRounds = 500;
    constexpr std::uint64_t kMoves = 8;
    auto relay_locks = std::make_shared<TerminalLockCounter>(0);
    for (std::uint64_t round = 1; round <= kRounds; ++round) {
        // Declared before the threads and joined within the round, so it outlives the watchers
        // subscribed to it.
        agent_channel::UnlockWatch unlocked(std::nullopt);
        // The sends start once both watchers run, so they meet busy loops, not threads still
        // starting.
        std::latch running(2);
        std::jthread watch([app = app_, unlock = unlocked.subscribe(), &running] {
            running.count_down();
            terminal::watch_channel_for_terminals(app, unlock);
        });
        std::jthread follow([unlock = unlocked.subscribe(), relay_locks, &running] {
            running.count_down();
            terminal::follow_channel_lock_for_relay(unlock, relay_locks);
        });
        running.wait();
        for (std::uint64_t until = 1; until <= kMoves; ++until) {
            unlocked.send(4'000'000'000 + until);
            // Gives the watchers a chance to run between sends, so that they meet different values
            // from round to round.
            std::this_thread::yield();
        }
        // The end of the watch follows at once, so a watcher may find both together. It still has
        // to act on the empty value, and must not act again because the watch ended.
        unlocked.send(std::nullopt);
        unlocked.close();
        watch.join();
        follow.join();
        // The counter and the host are shared by the rounds, so both totals must equal the round
        // number: after round 3, three locks and generation 3. One missed or doubled action stops
        // the test in the round where it happened.
        ASSERT_EQ(relay_locks->get(), round);
        ASSERT_EQ(std::get<0>(switches()), round);
    }
}

TEST_F(TerminalHostTest, SessionTableIsNoneUntilInstalled) {
    EXPECT_EQ(terminal::session_table(app_), nullptr);
    // The table has no calls object, which is enough here because it holds no session whose end
    // could be reported.
    auto table = std::make_shared<terminal::SessionTable>(std::nullopt, nullptr);
    terminal::install_session_table(app_, table);
    EXPECT_EQ(terminal::session_table(app_), table);
    // Ending every session with a table that has none is harmless.
    end_all_terminals(app_, EndCause::quit);
}

TEST(LocalShellTray, TextsFollowTheNumberOfShells) {
    // No shells means no tray entry at all. One shell is worded without a number, and from there
    // on the number is written out.
    EXPECT_EQ(terminal::local_shell_tray_for(0), std::nullopt);
    EXPECT_EQ(terminal::local_shell_tray_for(1),
              (app_base::LocalShellTray{"Palavine is using a shell on this computer",
                                        "Palavine is using a shell on this computer \u2014 End"}));
    EXPECT_EQ(terminal::local_shell_tray_for(3),
              (app_base::LocalShellTray{"Palavine is using 3 shells on this computer",
                                        "Palavine is using 3 shells on this computer \u2014 End"}));
}

TEST(LocalShellOptIn, SwitchingOffRemovesTheFileAndOnlyThat) {
    test_support::TempDir dir("opt-in-");
    const auto path = dir.path() / "palavine-local-shell.json";
    EXPECT_TRUE(terminal::write_local_shell_opt_in(path, false, std::nullopt))
        << "a missing file is already off";
    { std::ofstream(path) << "{}"; }
    EXPECT_TRUE(terminal::write_local_shell_opt_in(path, false, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(path));
    { std::ofstream(path) << "{}"; }
    // The identity has a device but no person, which is what unpaired means here. The refusal
    // comes before the file is touched.
    const auto refused = terminal::write_local_shell_opt_in(path, true, OptInIdentity{"dev-1", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "this computer is not paired to an account");
    EXPECT_EQ(read_file_text(path), "{}") << "a refused write leaves the file";
}

TEST(LocalShellOptIn, TheFileBindsThisPairing) {
    test_support::TempDir dir("opt-in-");
    // The folder "sub" does not exist yet, so the write has to create it.
    const auto path = dir.path() / "sub" / "palavine-local-shell.json";
    const OptInIdentity me{"dev-1", std::string("ab12")};
    ASSERT_TRUE(terminal::write_local_shell_opt_in(path, true, me));
    EXPECT_EQ(read_file_text(path), R"({"device_id":"dev-1","on":true,"person":"ab12"})");
    // The file is for its owner alone: read and write, nothing for group or others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(read_local_shell_opt_in(path, me));
    // Both parts must match the current pairing. A file left from another device or another person
    // does not count as an opt-in, nor does any file when there is no identity to compare with.
    EXPECT_FALSE(read_local_shell_opt_in(path, OptInIdentity{"dev-2", std::string("ab12")}));
    EXPECT_FALSE(read_local_shell_opt_in(path, OptInIdentity{"dev-1", std::string("cd34")}));
    EXPECT_FALSE(read_local_shell_opt_in(path, std::nullopt));
    { std::ofstream(path) << R"({"device_id":"dev-1","on":"true","person":"ab12"})"; }
    EXPECT_FALSE(read_local_shell_opt_in(path, me)) << "a string is not the value true";
    { std::ofstream(path) << R"({"device_id":"dev-1","on":true,"person":"ab12","extra":1})"; }
    EXPECT_TRUE(read_local_shell_opt_in(path, me)) << "extra keys are ignored";
    EXPECT_EQ(palavine_status_body(true).dump(), R"({"palavine_local":true})");
}

}  // namespace
}  // namespace tavlin::terminal
