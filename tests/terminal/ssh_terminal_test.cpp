/*
 * Checks how a terminal holds an unlocked session and how a change to a server's host trust is
 * cancelled and run. Time is passed in as plain seconds, so each expiry is tested to the second
 * without waiting. The session and the certificates live in the same Terminal, and clearing the
 * first empties the second. The two host trust helpers need no Terminal: one works on a shared
 * flag, the other wraps a piece of work and returns its result.
 */
#include "terminal/ssh_terminal.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app_base/diag.hpp"
#include "support/temp_home.hpp"

namespace tavlin::terminal {
namespace {

TEST(TerminalSession, HandOverExpiryAndClearing) {
    Terminal terminal;
    EXPECT_EQ(current_terminal_session(terminal, 1000), std::nullopt);
    // Given at 1000 for 600 seconds, it is good through 1599 and gone at 1600.
    set_terminal_session(terminal, "s1", 600, 1000);
    EXPECT_EQ(current_terminal_session(terminal, 1599), std::optional<std::string>("s1"));
    EXPECT_EQ(current_terminal_session(terminal, 1600), std::nullopt);  // at the second of expiry
    // 200000 seconds is cut to one day, 86400.
    set_terminal_session(terminal, "s1", 200000, 1000);
    EXPECT_EQ(current_terminal_session(terminal, 1000 + 86399), std::optional<std::string>("s1"));
    EXPECT_EQ(current_terminal_session(terminal, 1000 + 86400), std::nullopt);
    // Zero seconds, an empty id and no id each clear the session. A good s2 is set first, so an
    // ignored hand-over would leave it in place and fail the check.
    for (const auto& [session, seconds] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
             {"s1", 0}, {"", 600}, {std::nullopt, 600}}) {
        set_terminal_session(terminal, "s2", 600, 1000);
        set_terminal_session(terminal, session, seconds, 1000);
        EXPECT_EQ(current_terminal_session(terminal, 1001), std::nullopt);
    }
}

TEST(TerminalSession, UnlockCheckNeedsTheSameSession) {
    Terminal terminal;
    set_terminal_session(terminal, "s1", 600, 1000);
    EXPECT_TRUE(unlock_check(terminal, "s1", 1001));
    // A different session gets the same failure as a locked vault, though the terminal itself is
    // unlocked.
    const auto other = unlock_check(terminal, "s2", 1001);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "vault_locked");
    EXPECT_EQ(
        other.error().message,
        "Your vault was locked (or its unlocked time ended) before this was given, so nothing more was sent. "
        "Unlock it, then try again.");
    EXPECT_FALSE(unlock_check(terminal, "s1", 1600));
    EXPECT_FALSE(unlock_check(terminal, "", 1001));
}

TEST(HostTrustCancel, TooLateOnceCommitted) {
    using ssh::TrustRunState;
    ssh::CancelFlag flag(TrustRunState::running);
    EXPECT_EQ(cancel_host_trust(flag).dump(), "{\"cancelled\":true}");
    EXPECT_EQ(flag.load(), TrustRunState::cancelled);
    // Cancelling twice gives the same answer as cancelling once.
    EXPECT_EQ(cancel_host_trust(flag).dump(), "{\"cancelled\":true}");
    // Once committed, the flag stays as it is and the caller is told that it came too late.
    flag.store(TrustRunState::committed);
    EXPECT_EQ(cancel_host_trust(flag).dump(), "{\"cancelled\":false,\"too_late\":true}");
    EXPECT_EQ(flag.load(), TrustRunState::committed);
}

TEST(HostTrustJob, WorkThatThrowsEndsUnexpectedlyWithItsLine) {
    // The job writes its line to the log, so the temporary home has to be in place before it runs.
    test_support::TempHome home("trust-job-");
    // The exception does not get out of the job. It becomes a fixed text that leaves out "boom".
    const auto thrown = run_host_trust_job([]() -> Result<OrderedJson> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().text(), "unexpected_end: Tavlin Zuzid could not change the server. Try again.");
    const auto dir = app_base::diag_log_dir();
    ASSERT_TRUE(dir);
    std::ifstream log(*dir / "tavlin-vault.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("ssh trust ended unexpectedly"), std::string::npos) << text.str();
    // Results and ordinary failures pass through unchanged.
    EXPECT_EQ(run_host_trust_job([]() -> Result<OrderedJson> {
                  return OrderedJson{{"outcome", "installed"}};
              }),
              (OrderedJson{{"outcome", "installed"}}));
    EXPECT_EQ(run_host_trust_job([]() -> Result<OrderedJson> { return std::unexpected(failure("a", "b")); })
                  .error()
                  .text(),
              "a: b");
}

TEST(TerminalSession, CheckNeedsANonEmptyCurrentSessionAndClearingEmptiesTheCertificates) {
    Terminal terminal;
    // With no session set, an empty id must not count as a match.
    EXPECT_EQ(failure_text(check_terminal_session(terminal, "", 1000).error()),
              "vault_locked: Unlock your vault to use the terminal.");
    set_terminal_session(terminal, "s1", 600, 1000);
    EXPECT_TRUE(check_terminal_session(terminal, "s1", 1001));
    EXPECT_FALSE(check_terminal_session(terminal, "", 1001));
    EXPECT_FALSE(check_terminal_session(terminal, "s2", 1001));
    // A null entry is enough, since only the number of entries is read.
    terminal.certificates->entries["item-1"] = nullptr;
    set_terminal_session(terminal, "s1", 600, 1000);
    EXPECT_EQ(terminal.certificates->entries.size(), 1u) << "a new hand-over keeps them";
    set_terminal_session(terminal, std::nullopt, 0, 1000);
    EXPECT_TRUE(terminal.certificates->entries.empty());
}

}  // namespace
}  // namespace tavlin::terminal
