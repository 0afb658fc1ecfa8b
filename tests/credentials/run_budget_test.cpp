/*
 * Checks how a run's budget counts approval asks and the time spent waiting for a person, how run
 * scopes nest, and how a program run and a process group end. Each budget is made inside
 * enter_run_scope, and note_approval_wait brings it up to date with the asks and waits seen
 * through the hooks. Time is a fake clock moved by hand, while the process group test forks real
 * children.
 */
#include "credentials/run_budget.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "credentials/credential_client_fakes.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;

struct RunBudgetTest : ::testing::Test {
    FakeClock clock;
    ClientHooks hooks = new_bridge_slots();
};

TEST_F(RunBudgetTest, TwoAsksAreAllowedAndAThirdStopsTheRun) {
    note_approval_ask(hooks, "before");  // asked before the run: not counted
    enter_run_scope(hooks, [&] {
        RunBudget budget = new_run_budget(45s, clock);
        note_approval_ask(hooks, "a1");
        note_approval_ask(hooks, "a2");
        note_approval_wait(budget);
        EXPECT_EQ(budget.stop_message, std::nullopt);
        note_approval_ask(hooks, "a3");
        note_approval_wait(budget);
        EXPECT_EQ(budget.stop_message, std::string(texts::asked_more_than_twice));
        // Pins the length of the message, so an edit that changes it shows up here.
        EXPECT_EQ(budget.stop_message->size(), 133u);
    });
    EXPECT_EQ(current_run_context(), nullptr);
}

TEST_F(RunBudgetTest, ThreeMinutesOfWaitingForThePersonAndNotASecondMore) {
    enter_run_scope(hooks, [&] {
        RunBudget budget = new_run_budget(45s, clock);
        const auto first_deadline = budget.deadline;
        auto waits = approval_waits_of(hooks);
        // A count above zero means that someone is being asked, so the time from here on is
        // waiting.
        ++*waits;
        clock.advance(180s);
        note_approval_wait(budget);
        EXPECT_EQ(budget.stop_message, std::nullopt);
        // Exactly 180 s is still allowed and moves the deadline by as much; the next second goes
        // over the limit.
        EXPECT_EQ(budget.deadline, first_deadline + 180s);  // the run keeps its own 45 seconds
        clock.advance(1s);
        note_approval_wait(budget);
        EXPECT_EQ(budget.stop_message, std::string(texts::waited_more_than_three_minutes));
        EXPECT_EQ(budget.stop_message->size(), 147u);
        --*waits;
    });
}

TEST_F(RunBudgetTest, TimeNotSpentWaitingForThePersonCountsAgainstTheRun) {
    enter_run_scope(hooks, [&] {
        RunBudget budget = new_run_budget(45s, clock);
        const auto deadline = budget.deadline;
        clock.advance(10s);
        note_approval_wait(budget);
        auto waits = approval_waits_of(hooks);
        ++*waits;
        clock.advance(60s);
        note_approval_wait(budget);
        --*waits;
        clock.advance(5s);
        note_approval_wait(budget);
        // Each stretch is noted before the counter changes. The 10 s and 5 s fall while nobody is
        // asked and use up 15 of the 45 seconds; only the 60 s in between move the deadline.
        EXPECT_EQ(budget.deadline, deadline + 60s);
        EXPECT_EQ(budget.approval_wait, Clock::duration(60s));
    });
}

TEST_F(RunBudgetTest, ScopesNestAndEndTheirDoneFlag) {
    ClientHooks inner = new_bridge_slots();
    std::shared_ptr<std::atomic<bool>> outer_flag;
    enter_run_scope(hooks, [&] {
        // Kept outside the scope so that the flag can still be read, and found false, once the
        // scope has ended.
        outer_flag = current_done_flag(hooks);
        EXPECT_TRUE(outer_flag->load());
        enter_run_scope(
            inner, [&] { EXPECT_EQ(current_run_context()->hooks.newest_done_flag, inner.newest_done_flag); });
        // Leaving the inner scope brings back the outer context instead of clearing it.
        ASSERT_NE(current_run_context(), nullptr);
        EXPECT_EQ(current_run_context()->hooks.newest_done_flag, hooks.newest_done_flag);
    });
    EXPECT_FALSE(outer_flag->load());
    EXPECT_FALSE(current_done_flag(inner)->load());
}

TEST(RunInScope, EnvironmentExitCodeAndOutcome) {
    client_fakes::ClientRig rig;
    std::mutex slot_mutex;
    std::optional<ProgramOutcome> slot;
    EnvPairs seen;
    const int code = run_in_scope(
        {{"LANG", "C"}}, "/tmp/agent.sock",
        [&] { return std::static_pointer_cast<CredentialClient>(rig.client); },
        [&](const EnvPairs& env, CredentialClient&) {
            seen = env;
            EXPECT_NE(current_run_context(), nullptr);
            ProgramOutcome outcome;
            outcome.output = "out";
            return outcome;
        },
        slot_mutex, slot);
    // The outcome sets nothing but its output, and the code is then 255.
    EXPECT_EQ(code, 255);
    EXPECT_EQ(seen, (EnvPairs{{"LANG", "C"}, {"SSH_AUTH_SOCK", "/tmp/agent.sock"}}));
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->output, "out");
}

TEST(KillProcessGroup, EndsTheGroupAndNeverSignalsGroupZeroOrLess) {
    const pid_t bystander = ::fork();
    ASSERT_GE(bystander, 0);
    if (bystander == 0) {
        ::pause();
        ::_exit(0);
    }
    // Ids that would reach this process's own group or more are refused outright.
    kill_process_group(0, 0);
    kill_process_group(-3, -3);
    EXPECT_EQ(::kill(bystander, 0), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        ::pause();
        ::_exit(0);
    }
    ::setpgid(child, child);
    // Child and parent both call setpgid, so the group exists by now whichever ran first. A killed
    // child that nobody waited for would still be found by its id, so the failing lookup below
    // shows that this call also collects it.
    kill_process_group(child, child);
    EXPECT_EQ(::kill(child, 0), -1);  // reaped
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

}  // namespace
}  // namespace tavlin::credentials
