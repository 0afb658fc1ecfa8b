/*
 * Runs await_ssh_approval from its first poll to its end against a scripted server, with no real
 * time passing. Scene hands over callbacks that capture it: the post takes the next scripted
 * answer, the pause moves the clock the waiter reads, and the cancel check reads a plain flag. A
 * test fills the queues, calls run(), and then reads the recorded posts, pauses and lines. The
 * expiry parser that sets the wait's budget is checked on its own as well.
 */
#include "terminal/ssh_approval.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace tavlin::terminal {
namespace {

using namespace std::chrono_literals;

// Corvane's answers in order, a fake wall clock moved by the pauses, and what was posted.
struct Scene {
    std::deque<Result<Json>> answers;
    std::deque<Result<Json>> withdraw_answers;
    double now = 1'000'000;
    bool cancel = false;
    // Runs after the clock has moved, so a test can change the scene between one poll and the next
    // check.
    std::function<void()> on_pause = [] {};
    std::vector<std::pair<std::string, Json>> posts;
    std::vector<long long> pauses;
    std::vector<std::string> lines;

    ApprovalCalls calls() {
        return {[this](std::string_view path, const Json& body) -> Result<Json> {
                    posts.emplace_back(std::string(path), body);
                    // Withdrawals have their own queue, so one never uses up an answer meant for a
                    // poll.
                    auto& queue = path == texts::approval::withdraw_path ? withdraw_answers : answers;
                    // With nothing scripted the request stays pending, so the wait runs until its
                    // budget ends or cancel is set.
                    if (queue.empty()) return Json{{"approval_pending", true}};
                    Result<Json> next = queue.front();
                    queue.pop_front();
                    return next;
                },
                [this](std::chrono::milliseconds wait) {
                    pauses.push_back(wait.count());
                    now += static_cast<double>(wait.count()) / 1000;
                    on_pause();
                },
                [this](std::string_view line) { lines.emplace_back(line); }};
    }
    ApprovalWaiter waiter() {
        return {[this] { return cancel; }, [this] { return now; }};
    }
    Result<Json> run(std::optional<std::string> expiry = std::nullopt) {
        return await_ssh_approval(calls(), "/vault/desktop/ssh/host-trust", Json{{"approval_id", "ap-1"}},
                                  expiry, waiter());
    }
    std::vector<Json> withdrawals() const {
        std::vector<Json> out;
        for (const auto& [path, body] : posts)
            if (path == texts::approval::withdraw_path) out.push_back(body);
        return out;
    }
};

TEST(SshApproval, PollsWithinTheBoundsUntilApproved) {
    Scene scene;
    // The first poll goes out before any pause. Then 0 is raised to 200 ms, 30 is cut to 5000, the
    // text "2" is no number and gives 1000, and 1.5 gives 1500. The fifth answer is not pending,
    // so it ends the wait without a pause.
    scene.answers = {Json{{"approval_pending", true}, {"retry_after_seconds", 0}},
                     Json{{"approval_pending", true}, {"retry_after_seconds", 30}},
                     Json{{"approval_pending", true}, {"retry_after_seconds", "2"}},
                     Json{{"approval_pending", true}, {"retry_after_seconds", 1.5}}, Json{{"claim_id", "c"}}};
    auto answer = scene.run();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["claim_id"], "c");
    EXPECT_EQ(scene.pauses, (std::vector<long long>{200, 5000, 1000, 1500}));
    EXPECT_TRUE(scene.withdrawals().empty());
}

TEST(SshApproval, CancelWithdrawsTheRequest) {
    Scene scene;
    scene.on_pause = [&] { scene.cancel = true; };
    auto answer = scene.run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "cancelled");
    EXPECT_EQ(answer.error().message,
              "You cancelled it, so your phone's request was withdrawn and can no longer approve it.");
    EXPECT_EQ(scene.withdrawals(), (std::vector<Json>{{{"approval_id", "ap-1"}, {"reason", "cancelled"}}}));
    EXPECT_EQ(scene.lines, std::vector<std::string>{"ssh ask withdrawn cancelled"});
}

TEST(SshApproval, TheBudgetFollowsTheExpiry) {
    struct Case {
        std::optional<std::string> expiry;
        double budget;
    };
    // now = 1'000'000 = 1970-01-12T13:46:40Z
    const std::vector<Case> cases = {
        {std::nullopt, 300},
        {"1970-01-12T13:48:40Z", 115},      // 120 s ahead, less 5
        {"1970-01-12T13:47:00Z", 90},       // raised to 90
        {"1970-01-12T15:46:40+02:00", 90},  // the same instant as now
        {"1970-01-12 13:56:40", 300},       // 600 s ahead, cut to 300
        {"1970-13-12T13:48:40Z", 300},      // month 13 does not read
    };
    for (const Case& c : cases) {
        Scene scene;
        auto answer = scene.run(c.expiry);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, "approval_timed_out");
        double waited = 0;
        for (long long pause : scene.pauses) waited += static_cast<double>(pause) / 1000;
        EXPECT_GE(waited, c.budget) << c.expiry.value_or("none");
        // The last pause may begin just inside the budget and run past it, hence about one second
        // of room above.
        EXPECT_LT(waited, c.budget + 1.01) << c.expiry.value_or("none");
        EXPECT_EQ(scene.withdrawals().at(0)["reason"], "gave_up");
    }
}

TEST(SshApproval, ExpiryTexts) {
    // The offset is subtracted, so 10:20:30 at +02:00 is 08:20:30 UTC, and a space may stand for
    // the T. Without a zone the time counts as UTC.
    EXPECT_EQ(read_expiry("2026-05-04 10:20:30+02:00"), read_expiry("2026-05-04T08:20:30Z"));
    EXPECT_EQ(read_expiry("1970-01-01T00:00:00"), std::optional<double>(0));
    // Lower-case letters are read too, and the fraction is dropped: 1.25 gives 1.
    EXPECT_EQ(read_expiry("1970-01-01t00:00:01.25z"), std::optional<double>(1));
    EXPECT_EQ(read_expiry("1970-01-01T01:00:00+0100"), std::optional<double>(0));
    // The seconds are required, and text left over after the time refuses the whole value.
    EXPECT_FALSE(read_expiry("2026-05-04T10:20"));
    EXPECT_FALSE(read_expiry("2026-05-04T10:20:30 UTC"));
}

TEST(SshApproval, ALateTapWinsTheRace) {
    Scene scene;
    // One pause jumps 400 seconds, past the longest budget of 300, so the wait gives up after a
    // single poll.
    scene.on_pause = [&] { scene.now += 400; };
    // A withdrawal refused as already answered means the phone was faster. The waiter must then
    // poll once more instead of reporting a timeout, and that poll takes the second answer below.
    scene.withdraw_answers = {std::unexpected(failure("approval_answered", "answered"))};
    scene.answers = {Json{{"approval_pending", true}}, Json{{"claim_id", "late"}}};
    auto answer = scene.run();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["claim_id"], "late");
}

TEST(SshApproval, UnreachableAndAskedAgain) {
    Scene unreachable;
    unreachable.answers = {std::unexpected(failure("cvn_unreachable", "Corvane did not answer"))};
    auto answer = unreachable.run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "cvn_unreachable");
    EXPECT_EQ(unreachable.withdrawals().at(0)["reason"], "gave_up");

    Scene again;
    // A new demand for approval ends the wait with its own message and withdraws nothing.
    again.answers = {Json{{"approval_required", true}}};
    answer = again.run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Corvane asked for approval again");
    EXPECT_TRUE(again.withdrawals().empty());

    Scene cancelled_first;
    // With the flag set before the wait begins there is one post in all, so no poll goes out ahead
    // of a withdrawal.
    cancelled_first.cancel = true;
    answer = cancelled_first.run();
    EXPECT_EQ(answer.error().code, "cancelled");
    EXPECT_EQ(cancelled_first.posts.size(), 1u);
}

}  // namespace
}  // namespace tavlin::terminal
