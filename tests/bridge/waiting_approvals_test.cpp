/*
 * Checks how the bridge remembers approvals that a person has yet to answer, when it withdraws
 * them, and what a finished call leaves behind. Bridge joins a real McpServerState to a fake host,
 * so a call goes through handle_tools_call to a worker, and its effects show in the waiting list,
 * the host's withdrawals and the notes. Registry skips the worker and builds one pending call by
 * hand, so that finish_tool_call can be tried on its own. Shared state is read under its lock, and
 * Bridge::call waits for the worker before a test looks at results.
 */
#include "bridge/waiting_approvals.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/calls.hpp"
#include "support/fake_bridge_host.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;
using test_support::FakeBridgeHost;
using Withdrawal = FakeBridgeHost::Withdrawal;

const std::string sign_in_a(32, 'a');
const std::string sign_in_b(32, 'b');

// Created once and never deleted, so the states and call controls that refer to it can use it
// until the process ends.
FakeClock& test_clock() {
    static auto* clock = new FakeClock();
    return *clock;
}

// Gives the same object twice, as text in content and as structuredContent, so both forms name the
// same approval.
Json approval_answer(std::string_view id) {
    const Json structured = {{"approval_id", std::string(id)}, {"approval_required", true}, {"show", "12"}};
    return {{"content", Json::array({Json{{"text", structured.dump()}, {"type", "text"}}})},
            {"isError", false},
            {"structuredContent", structured}};
}

struct Bridge {
    Bridge() {
        state = std::make_shared<McpServerState>(
            "1.2.3", host, std::make_shared<McpWriter>([](std::string_view) {}), test_clock());
        // The line may come from a worker thread, hence the mutex. The callback points to this
        // Bridge, which therefore must not be copied or moved.
        state->note = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            notes.emplace_back(line);
        };
        // No directory can be created under /proc, so these tests leave no lock files there.
        state->work_lock_dir = "/proc/no-such-dir/tavlin";
    }
    // mutex and notes are declared after state and are destroyed before it, so a worker still
    // running could write a note into a list that is gone. The wait is limited to 10 seconds so
    // that a stuck call cannot hang the tests.
    ~Bridge() {
        std::unique_lock lock(state->running_mutex);
        state->running_changed.wait_for(lock, 10s, [this] { return state->running_calls == 0; });
    }

    // One tools/call answered by Corvane with `answer`; waits until its worker is done.
    void call(const Json& id, const Json& arguments, Result<Json> answer) {
        {
            // The answer must be queued before the call starts, as the worker may ask for it at
            // once. The block releases the host's mutex before that.
            std::lock_guard lock(host->mutex);
            host->tool_answers.push_back(std::move(answer));
        }
        (void)handle_tools_call(state, id, "ssh_run", arguments);
        // running_calls falls to 0 when the worker is done; only then do the waiting list and
        // notes show the effect of this call.
        std::unique_lock lock(state->running_mutex);
        state->running_changed.wait_for(lock, 10s, [this] { return state->running_calls == 0; });
    }

    // Copies the ids in the order of the list, oldest first, so tests can compare without holding
    // the lock.
    std::vector<std::string> approval_ids() {
        std::lock_guard lock(state->waiting_approvals_lock);
        std::vector<std::string> out;
        for (const WaitingApproval& e : state->waiting_approvals) out.push_back(e.approval_id);
        return out;
    }

    std::shared_ptr<FakeBridgeHost> host = std::make_shared<FakeBridgeHost>();
    std::shared_ptr<McpServerState> state;
    std::mutex mutex;
    std::vector<std::string> notes;
};

TEST(WaitingApprovals, ANewerApprovalForTheSameCallSupersedesTheFirst) {
    Bridge b;
    const Json args = {{"item_id", "i1"}, {"command", "uptime"}};
    b.call(1, args, approval_answer("A"));
    EXPECT_EQ(b.approval_ids(), std::vector<std::string>{"A"});
    EXPECT_TRUE(b.host->withdrawals.empty());

    // Only the request id differs, 2 instead of 1. Equal arguments make it the same call, so B
    // takes the place of A, and A is withdrawn under the sign-in it was made with.
    b.call(2, args, approval_answer("B"));
    EXPECT_EQ(b.approval_ids(), std::vector<std::string>{"B"});
    EXPECT_EQ(b.host->withdrawals, (std::vector<Withdrawal>{{"A", "superseded", sign_in_a}}));
    EXPECT_EQ(b.notes, std::vector<std::string>{"approval A withdrawn (superseded)"});

    // Shutdown's withdrawal takes the rest.
    withdraw_waiting_approvals(*b.state, take_waiting_approvals(*b.state), texts::reason_agent_ended, nullptr);
    EXPECT_EQ(b.notes.back(), "approval B withdrawn (agent_ended)");
    EXPECT_TRUE(b.approval_ids().empty());
}

TEST(WaitingApprovals, ACallMadeWithTheApprovalUsesItUpEvenWhenItFails) {
    Bridge b;
    b.call(1, {{"item_id", "i1"}}, approval_answer("A"));
    b.call(2, {{"item_id", "i2"}}, approval_answer("C"));
    // The call names A and fails, yet A leaves the list, because it was used. It is not withdrawn
    // for the same reason, and C, which belongs to other arguments, stays.
    b.call(3, {{"item_id", "i1"}, {"approval_id", "A"}}, std::unexpected(failure("http_503", "down")));
    EXPECT_EQ(b.approval_ids(), std::vector<std::string>{"C"});
    EXPECT_TRUE(b.host->withdrawals.empty());
}

TEST(WaitingApprovals, AnotherSignInIsNotAskedToWithdrawAndIsLookedUpOnce) {
    Bridge b;
    const std::vector<WaitingApproval> entries = {{"A", "k1", sign_in_a}, {"B", "k2", sign_in_a}, {"C", "k3", sign_in_b}};
    // The host reports sign_in_b as current, so of the three entries only C may still be
    // withdrawn. A and B share one lookup and C needs another, which makes two.
    b.host->peek = {PeekedSignIn::Kind::current, sign_in_b};
    withdraw_waiting_approvals(*b.state, entries, "agent_ended", nullptr);
    EXPECT_EQ(b.host->peeks.load(), 2);  // once for each sign-in
    EXPECT_EQ(b.notes, (std::vector<std::string>{"approval A was not withdrawn (sign_in_changed)",
                                                 "approval B was not withdrawn (sign_in_changed)",
                                                 "approval C withdrawn (agent_ended)"}));
    EXPECT_EQ(b.host->withdrawals, (std::vector<Withdrawal>{{"C", "agent_ended", sign_in_b}}));
}

TEST(WaitingApprovals, WhatCorvaneAnswersToAWithdrawalIsReported) {
    struct Case {
        Result<Json> answer;
        std::string line;
    };
    // An answer with isError means the approval could no longer be withdrawn, while a failed call
    // is reported with its own code and message. In both cases the outcome is only noted.
    for (const Case& c : std::vector<Case>{
             {Json{{"isError", true}}, "approval A was not withdrawn (already answered or ended)"},
             {std::unexpected(failure("http_503", "Corvane refused the call")),
              "approval A was not withdrawn (http_503: Corvane refused the call)"},
             {Json{{"isError", false}}, "approval A withdrawn (superseded)"},
         }) {
        Bridge b;
        b.host->withdraw_answer = c.answer;
        withdraw_waiting_approvals(*b.state, {{"A", "k", sign_in_a}}, "superseded", nullptr);
        EXPECT_EQ(b.notes, std::vector<std::string>{c.line});
    }
}

TEST(WaitingApprovals, The33rdPushesTheFirstOutWithoutAWithdrawal) {
    Bridge b;
    // An empty owner joined to a plain pointer gives a shared_ptr that never deletes the clock,
    // which belongs to test_clock.
    const auto control = credentials::CallControl::admitted(std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &test_clock()));
    for (int i = 1; i <= 33; ++i) {
        const auto superseded = note_waiting_approval(*b.state, "key" + std::to_string(i), std::nullopt,
                                                      approval_answer("ap" + std::to_string(i)), *control, sign_in_a);
        // Every key is new, so nothing is superseded. The entry pushed out by the 33rd is not
        // returned either, so the caller has nothing to withdraw.
        EXPECT_TRUE(superseded.empty());
    }
    const auto ids = b.approval_ids();
    // 33 went in and 32 remain, ap2 to ap33: the oldest is the one that goes.
    ASSERT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids.front(), "ap2");
    EXPECT_EQ(ids.back(), "ap33");

    // No sign-in behind the call, or a stopped call: nothing is remembered.
    EXPECT_TRUE(note_waiting_approval(*b.state, "key1", std::nullopt, approval_answer("x"), *control, std::nullopt).empty());
    (void)control->stop();
    // The key and the used approval both match the entry ap2, so a running call would change the
    // list; a stopped one must leave it as it is.
    const auto stopped = credentials::CallControl::admitted(std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &test_clock()));
    (void)stopped->stop();
    (void)note_waiting_approval(*b.state, "key2", "ap2", approval_answer("y"), *stopped, sign_in_a);
    EXPECT_EQ(b.approval_ids(), ids);
}

// ---- finished calls ------------------------------------------------------------------------------

struct Registry {
    // Sets up the state in the middle of a call: record k is worked on by job 7, and request 1
    // waits for it without an outcome so far.
    Registry() {
        call.hooks.call_control =
            credentials::CallControl::admitted(std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &test_clock()));
        call.hooks.sign_in_pin = credentials::new_sign_in_pin();
        PendingCalls& calls = *b.state->pending_calls;
        auto lock = calls.lock();
        PendingCalls::Record r;
        r.call = call;
        r.job = 7;
        r.waiting = {1};
        calls.requests[1] = PendingCalls::Request{};
        calls.records.emplace("k", std::move(r));
    }
    // Returns a copy made under the lock, so a test sees one moment and later changes do not reach
    // it.
    PendingCalls::Record record() {
        auto lock = b.state->pending_calls->lock();
        return b.state->pending_calls->records.at("k");
    }
    std::optional<CallOutcome> outcome() {
        auto lock = b.state->pending_calls->lock();
        return b.state->pending_calls->requests.at(1).outcome;
    }
    Bridge b;
    CallContext call;
};

TEST(FinishToolCall, HandsTheAnswerToItsWaitersAndKeepsItForRepeats) {
    Registry r;
    const Json answer = {{"content", Json::array()}, {"isError", false}};
    // The record belongs to job 7, so an answer from job 8 must not finish it.
    finish_tool_call(*r.b.state, "k", 8, answer, true);  // another generation: nothing
    EXPECT_FALSE(r.record().finished);

    r.call.hooks.call_control->settle(true);
    finish_tool_call(*r.b.state, "k", 7, answer, true);
    const PendingCalls::Record done = r.record();
    EXPECT_TRUE(done.finished);
    // Job 0 marks that nobody works on the record any more; the answer stays in kept, with its
    // estimated size, for a repeat of the same call.
    EXPECT_EQ(done.job, 0u);
    EXPECT_EQ(done.handed, std::vector<std::uint64_t>{1});
    ASSERT_TRUE(done.kept.has_value());
    EXPECT_EQ(done.kept->size, estimated_size(answer));
    ASSERT_TRUE(r.outcome().has_value());
    EXPECT_EQ(r.outcome()->kind, CallOutcome::Kind::answered);
    EXPECT_EQ(r.outcome()->result, answer);
}

TEST(FinishToolCall, WhatIsNotKept) {
    const Json failed = {{"content", Json::array()}, {"isError", true}};
    const Json fine = {{"content", Json::array()}, {"isError", false}};
    struct Case {
        const char* why;
        // Brings the call's control into the state of the row before the answer arrives.
        std::function<void(credentials::CallControl&)> before;
        Json answer;
        bool keep;
        bool kept;
        CallOutcome::Kind waiters;
    };
    // A failure is kept only once the call had started, which settle(true) stands for; before
    // that, a repeat may try again. A cancelled call still answers its waiters but is not kept. A
    // stopped one gives them the kind none instead of the answer, and keep = false overrides an
    // otherwise good result.
    for (const Case& c : std::vector<Case>{
             {"failed before it started", [](auto&) {}, failed, true, false, CallOutcome::Kind::answered},
             {"failed after it started", [](auto& c) { c.settle(true); }, failed, true, true, CallOutcome::Kind::answered},
             {"cancelled", [](auto& c) { c.settle(true); c.cancel(); }, fine, true, false, CallOutcome::Kind::answered},
             {"stopped", [](auto& c) { c.stop(); }, fine, true, false, CallOutcome::Kind::none},
             {"not to be kept", [](auto& c) { c.settle(true); }, fine, false, false, CallOutcome::Kind::answered},
         }) {
        Registry r;
        c.before(*r.call.hooks.call_control);
        finish_tool_call(*r.b.state, "k", 7, c.answer, c.keep);
        EXPECT_EQ(r.record().kept.has_value(), c.kept) << c.why;
        EXPECT_EQ(r.outcome()->kind, c.waiters) << c.why;
    }
}

}  // namespace
}  // namespace tavlin::bridge
