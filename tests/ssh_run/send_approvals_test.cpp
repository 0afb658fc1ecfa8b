/*
 * Pins how long a kept approval and its one-time key can be used, which failure a caller hears
 * otherwise, and which entries give way when the table is full. An approval goes in through
 * keep_send_approval with a key and the text naming its send, and comes out once through
 * use_kept_send_approval, which also compares the client's sign-in. Later tests cover the reporter
 * that sends one outcome per release, the claim that keeps its approval in that table between two
 * calls to Corvane, and the send that asks and then waits. A fake clock gives the ages, so the
 * limits are tested to the second.
 */
#include "ssh_run/send_approvals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/encoding.hpp"
#include "ssh/fake_calls.hpp"
#include "ssh_run/env_run.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace std::chrono_literals;

// The same text goes into the call and into the expected messages, which shows that the table ends
// its refusals with the caller's own advice.
constexpr std::string_view start_over =
    "Call put_secret_in_env_file again with the same arguments and WITHOUT approval_id: the person is asked "
    "once "
    "more.";

// Each call makes a fresh key pair, so equal public keys in a test mean the very same key came
// back.
ssh::OneTimeKey new_key() {
    return std::move(x25519_generate().value());
}

// One text answers for an id never kept, one already used, one aged out of the table and one asked
// for by another sign-in with another send.
std::string not_held() {
    return "This computer does not hold that approval: Tavlin Zuzid's agent connection started after it was "
           "raised, "
           "or another computer raised it. " +
           std::string(start_over);
}

class SendApprovalsTest : public ::testing::Test {
protected:
    // Matches the sign-in that keep() files entries under; a test changes client.bound to act as a
    // computer whose sign-in changed or can't be confirmed.
    void SetUp() override { client.bound = "sign-in-1"; }

    // The expiry is text for the timed-out message. With or without it the key is gone after 600
    // s; leaving it out only drops the time from the message.
    void keep(std::string_view approval, std::string_view send,
              std::optional<std::string> expires = std::nullopt) {
        table.keep_send_approval(std::string("sign-in-1"), approval, new_key(), send, expires);
    }
    // Goes through the fixture's client, so the sign-in compared is whatever client.bound holds at
    // the moment of use.
    Result<ssh::OneTimeKey> use(std::string_view approval, std::string_view send) {
        return table.use_kept_send_approval(client, approval, send, start_over);
    }

    // Declared before the table, which is built from it: members are constructed in the order they
    // are declared.
    FakeClock clock;
    SendApprovals table{clock};
    ssh::testing::FakeCalls client;
};

// Fixes the edge of the key's life: usable at an age of 599 s, timed out at 600 s. ap-2 and ap-3
// are kept after the first advance, so the second one makes them exactly 600 s old.
TEST_F(SendApprovalsTest, TheKeyLivesFor599Seconds) {
    ssh::OneTimeKey key = new_key();
    // Copied now because the key itself is moved into the table on the next line.
    const Bytes public_key = key.public_key;
    table.keep_send_approval(std::string("sign-in-1"), "ap-1", std::move(key), "send-a", std::nullopt);
    clock.advance(599s);
    const auto used = use("ap-1", "send-a");
    ASSERT_TRUE(used.has_value()) << used.error().message;
    EXPECT_EQ(used->public_key, public_key);
    // Used once.
    EXPECT_EQ(use("ap-1", "send-a").error(), failure_with_message("approval_invalid", not_held()));

    keep("ap-2", "send-a", std::string("2026-12-18T05:00:00Z"));
    keep("ap-3", "send-b");
    clock.advance(600s);
    EXPECT_EQ(
        use("ap-2", "send-a").error(),
        failure_with_message("approval_timed_out",
                             "That approval expired at 2026-12-18T05:00:00Z before this send used it. " +
                                 std::string(start_over)));
    // ap-3 was kept without an expiry, so the message can name no time.
    EXPECT_EQ(use("ap-3", "send-b").error(),
              failure_with_message("approval_timed_out", "That approval expired before this send used it. " +
                                                             std::string(start_over)));
}

// The entry outlasts its key so that a late caller still hears the true reason. At 4199 s the id
// answers approval_timed_out although its key went at 600 s; at 4200 s nothing is left, and the
// same id answers like one never held.
TEST_F(SendApprovalsTest, TheEntryLivesFor4199Seconds) {
    keep("ap-1", "send-a");
    clock.advance(4199s);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(use("ap-1", "send-a").error().code, "approval_timed_out");
    clock.advance(1s);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(use("ap-1", "send-a").error(), failure_with_message("approval_invalid", not_held()));
}

// The entry remembers which send it was raised for, and an id offered for a different one gets its
// own message. The person approved one secret, file, variable and server, so the approval must not
// carry over to others.
TEST_F(SendApprovalsTest, AnApprovalOfAnotherSendIsNamedSo) {
    keep("ap-1", "send-a");
    EXPECT_EQ(
        use("ap-1", "send-b").error(),
        failure_with_message("approval_invalid",
                             "That approval was raised for another send (another secret, file, variable or "
                             "server). Call again with exactly the arguments it was raised for, or: " +
                                 std::string(start_over)));
    EXPECT_EQ(use("ap-9", "send-a").error(), failure_with_message("approval_invalid", not_held()));
    // Under another sign-in it is simply not held.
    client.bound = "sign-in-2";
    // The send differs as well here. With another sign-in and a different send, the caller learns
    // only that nothing is held; with the matching send, as in AnotherSignInDropsTheEntry, it
    // hears that the sign-in changed.
    EXPECT_EQ(use("ap-1", "send-b").error(), failure_with_message("approval_invalid", not_held()));
}

// Kept at 0 s and again at 500 s, then used at 1000 s. Counted from the second keep the age is 500
// s, under the 600 s limit; counted from the first the key would be long gone. The size of 1 shows
// that the same id replaces its entry instead of adding one.
TEST_F(SendApprovalsTest, KeepingAgainRestartsTheAge) {
    keep("ap-1", "send-a");
    clock.advance(500s);
    keep("ap-1", "send-a");
    EXPECT_EQ(table.size(), 1u);
    clock.advance(500s);
    EXPECT_EQ(table.latest_kept_send_approval("send-a"), std::optional<std::string>("ap-1"));
    EXPECT_TRUE(use("ap-1", "send-a").has_value());
}

TEST_F(SendApprovalsTest, LatestIsTheNewestWithItsKey) {
    keep("ap-1", "send-a");
    // Gives ap-1 and ap-2 different ages, so which of them is newest doesn't hang on a tie.
    clock.advance(1s);
    keep("ap-2", "send-a");
    keep("ap-3", "send-b");
    // ap-3 was kept last but belongs to send-b, so the search has to look at the send before the
    // age.
    EXPECT_EQ(table.latest_kept_send_approval("send-a"), std::optional<std::string>("ap-2"));
    EXPECT_EQ(table.latest_kept_send_approval("send-c"), std::nullopt);
    // ap-2 is now 600 s old and ap-1 601 s. Their entries live on until 4199 s, but without a key
    // they can't serve a repeat, so neither is offered.
    clock.advance(600s);
    EXPECT_EQ(table.latest_kept_send_approval("send-a"), std::nullopt);
}

// The keys are kept one second apart, so the oldest is at most 33 s old at the end and age plays
// no part. Keeping ap-32 makes 33 keys, one over the limit of 32, and ap-0 loses its key. Every
// entry has a send of its own, so each lookup can find only one id.
TEST_F(SendApprovalsTest, The33rdKeyPushesOutTheOldest) {
    for (int i = 0; i < 33; ++i) {
        keep("ap-" + std::to_string(i), "send-" + std::to_string(i));
        clock.advance(1s);
    }
    EXPECT_EQ(table.size_with_key(), 32u);
    EXPECT_EQ(table.latest_kept_send_approval("send-0"), std::nullopt);
    EXPECT_EQ(table.latest_kept_send_approval("send-1"), std::optional<std::string>("ap-1"));
    EXPECT_EQ(table.latest_kept_send_approval("send-32"), std::optional<std::string>("ap-32"));
}

TEST_F(SendApprovalsTest, AtMost128EntriesTheKeylessGoFirst) {
    // 100 entries whose keys aged out (25 at a time, so the 32-key limit never takes them).
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 25; ++i) keep("old-" + std::to_string(round) + "-" + std::to_string(i), "send");
        // Four rounds make the first entries 2400 s old, past the life of a key but well under the
        // 4199 s of an entry, so all 100 are still counted below.
        clock.advance(600s);
    }
    EXPECT_EQ(table.size(), 100u);
    EXPECT_EQ(table.size_with_key(), 0u);
    // 100 old entries and 40 new ones would make 140, so 12 have to go to stay at 128. The new
    // ones also pass the key limit: the first 8 lose their keys and 32 keep them.
    for (int i = 0; i < 40; ++i) {
        keep("new-" + std::to_string(i), "send-" + std::to_string(i));
        clock.advance(1s);
    }
    EXPECT_EQ(table.size(), 128u);
    // Still the full 32: the limit on entries took none that held a key, since enough keyless ones
    // were there to go.
    EXPECT_EQ(table.size_with_key(), 32u);
}

// An entry is matched against a sign-in when it is used. Without one there would be nothing to
// compare, so the call leaves the table empty.
TEST_F(SendApprovalsTest, NothingIsKeptWithoutASignIn) {
    table.keep_send_approval(std::nullopt, "ap-1", new_key(), "send-a", std::nullopt);
    EXPECT_EQ(table.size(), 0u);
}

// Id and send both match and only the sign-in differs. The entry is removed at once, so going back
// to the first sign-in would not revive it.
TEST_F(SendApprovalsTest, AnotherSignInDropsTheEntry) {
    keep("ap-1", "send-a");
    client.bound = "sign-in-2";
    EXPECT_EQ(use("ap-1", "send-a").error(), credentials::sign_in_changed_failure(false));
    EXPECT_EQ(table.size(), 0u);
}

// Having no sign-in to compare is not the same as having a different one. The use is refused, but
// the entry stays, unlike in the test above, so the same approval can be tried again.
TEST_F(SendApprovalsTest, AnUnconfirmedSignInKeepsTheEntry) {
    keep("ap-1", "send-a");
    client.bound = std::nullopt;
    const auto refused = use("ap-1", "send-a");
    EXPECT_EQ(refused.error().code, "use_not_asked");
    // The advice to try again with the same approval_id holds only because the entry is still in
    // the table, which the size below checks.
    EXPECT_EQ(refused.error().message,
              "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is "
              "still active "
              "and may be used, so this step was not asked for, and nothing was sent for it. Earlier steps "
              "may have "
              "used their own approvals. Try again in a moment, in exactly the same way (an agent: with its "
              "approval_id, if it has one). If this goes on, quit Tavlin Zuzid and open it again.");
    EXPECT_EQ(table.size(), 1u);
}

// Forwards to a FakeCalls and runs a hook while the sign-in is being checked (outside the table's
// lock), as another thread could.
class CheckingCalls final : public ssh::CredentialCalls {
public:
    // Holds a reference and owns nothing, so the inner client has to outlive this object.
    explicit CheckingCalls(ssh::testing::FakeCalls& inner) : inner_(inner) {}
    std::function<void()> during_check;

    // Apart from sign_in_has_changed, every override hands its arguments on unchanged, so a
    // different result can come only from the hook.
    Result<Json> call_tool(std::string_view n, const Json& a) override { return inner_.call_tool(n, a); }
    Result<void> confirm_sign_in() override { return inner_.confirm_sign_in(); }
    Result<void> confirm_use() override { return inner_.confirm_use(); }
    Result<Json> report_sign_in_refused(std::string_view s, std::string_view c,
                                        const std::optional<std::string>& k) override {
        return inner_.report_sign_in_refused(s, c, k);
    }
    Result<std::vector<Bytes>> sign_with_vault_key(std::string_view k, std::string_view a,
                                                   const std::vector<Bytes>& d, std::string_view l,
                                                   const std::function<void(std::string_view)>& n,
                                                   bool m) override {
        return inner_.sign_with_vault_key(k, a, d, l, n, m);
    }
    ssh::ClientHooks hooks() override { return inner_.hooks(); }
    Result<void> start_call() override { return inner_.start_call(); }
    Result<void> check_sign_in_unchanged() override { return inner_.check_sign_in_unchanged(); }
    std::optional<std::string> bound_sign_in() override { return inner_.bound_sign_in(); }
    // The hook runs before the inner client answers, that is, after the table first looked at the
    // entry and before it looks again. The hooks used below call the same table, so a check made
    // while holding a plain mutex would hang here. An empty hook is skipped, as calling an empty
    // std::function throws.
    bool sign_in_has_changed(std::string_view s) override {
        if (during_check) during_check();
        return inner_.sign_in_has_changed(s);
    }
    Result<Json> release_key(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                             std::string_view e, std::string_view f) override {
        return inner_.release_key(a, b, c, d, e, f);
    }
    Result<Json> release_key_once(std::string_view a, std::string_view b, std::string_view c,
                                  std::string_view d, std::string_view e, std::string_view f) override {
        return inner_.release_key_once(a, b, c, d, e, f);
    }
    Result<Json> release_key_for(std::string_view a, std::string_view b, std::string_view c,
                                 std::string_view d, std::string_view e,
                                 const std::optional<std::string>& f) override {
        return inner_.release_key_for(a, b, c, d, e, f);
    }
    Result<ssh::OneTimeKey> one_time_key() override { return inner_.one_time_key(); }
    Result<SecretBytes> open_sealed_answer(const ssh::OneTimeKey& k, const Json& s,
                                           std::string_view a) override {
        return inner_.open_sealed_answer(k, s, a);
    }

private:
    ssh::testing::FakeCalls& inner_;
};

// Checking the sign-in leaves a gap in which the table can change, so what was seen before the
// check must not be relied on after it. Both halves change the entry inside that gap: first it is
// replaced, then it is taken.
TEST_F(SendApprovalsTest, TheEntryIsLookedAtAgainAfterTheCheck) {
    keep("ap-1", "send-a");
    CheckingCalls checking(client);
    // While the sign-in is checked, the same approval is kept again for another sign-in.
    checking.during_check = [&] {
        table.keep_send_approval(std::string("sign-in-2"), "ap-1", new_key(), "send-a", std::nullopt);
    };
    // The client is still bound to sign-in-1, so the check itself finds no change. The refusal
    // comes from the second look, which finds the entry now filed under sign-in-2.
    EXPECT_EQ(table.use_kept_send_approval(checking, "ap-1", "send-a", start_over).error(),
              credentials::sign_in_changed_failure(false));
    EXPECT_EQ(table.size_with_key(), 1u);  // the new entry stays for its own sign-in

    // An entry taken by another call while this one checked is not handed out twice.
    keep("ap-2", "send-a");
    // The inner use goes through the plain client. Through the checking one it would run this hook
    // again, without end.
    checking.during_check = [&] { (void)table.use_kept_send_approval(client, "ap-2", "send-a", start_over); };
    EXPECT_EQ(table.use_kept_send_approval(checking, "ap-2", "send-a", start_over).error().code,
              "approval_invalid");
}

// The predicate is true for the sign-ins that stay. Both entries are for the same send, so only
// the sign-in can decide which one goes.
TEST_F(SendApprovalsTest, RetainDropsOtherSignIns) {
    keep("ap-1", "send-a");
    table.keep_send_approval(std::string("sign-in-2"), "ap-2", new_key(), "send-a", std::nullopt);
    table.retain([](std::string_view sign_in) { return sign_in == "sign-in-2"; });
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.latest_kept_send_approval("send-a"), std::optional<std::string>("ap-2"));
}

// ---- the one result report -------------------------------------------------------------------

struct Reports {
    // The race test may call the report function from two threads. The tests read the list without
    // the lock, but only once the reporter is gone and any threads are joined.
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> sent;
    // The returned function keeps a pointer to this object, so a Reports must outlive the reporter
    // it is given to. The tests ensure that by ending the reporter in an inner block.
    SendReport report() {
        return [this](std::string_view outcome, const Json& details) {
            std::lock_guard lock(mutex);
            sent.emplace_back(std::string(outcome), details);
            return true;
        };
    }
};

// Each case puts the reporter in a block of its own, because what is tested happens when it is
// destroyed: with nothing reported or marked, it sends "failed" with the reason given at
// construction. A report, mark_given or mark_reported each prevents that, and clear_given brings
// it back.
TEST(SendOutcomeReporter, ExactlyOneReportPerRelease) {
    {
        Reports r;
        { SendOutcomeReporter reporter(r.report(), "refused"); }
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(r.sent[0].first, "failed");
        EXPECT_EQ(r.sent[0].second, (Json{{"reason", "refused"}}));
    }
    {
        Reports r;
        {
            SendOutcomeReporter reporter(r.report(), "ssh_failed");
            EXPECT_TRUE(reporter.report("ran", Json{{"exit_code", 0}}));
            // The first outcome stands: the second is refused with false and never reaches the
            // list, and neither does a default one when the block ends.
            EXPECT_FALSE(reporter.report("failed", Json{{"reason", "x"}}));
        }
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(r.sent[0].first, "ran");
    }
    {
        Reports r;
        {
            SendOutcomeReporter reporter(r.report(), "ssh_failed");
            reporter.mark_given();
        }
        EXPECT_TRUE(r.sent.empty());  // the value was handed over: "may have run" stays unreported
    }
    {
        Reports r;
        {
            SendOutcomeReporter reporter(r.report(), "ssh_failed");
            reporter.mark_given();
            reporter.clear_given();  // the runner could not write it in time
        }
        ASSERT_EQ(r.sent.size(), 1u);
        EXPECT_EQ(r.sent[0].second, (Json{{"reason", "ssh_failed"}}));
    }
    {
        Reports r;
        {
            SendOutcomeReporter reporter(r.report(), "refused");
            // Nothing goes through this reporter at all, yet it stays silent at the end, as the
            // mark says the outcome is already told.
            reporter.mark_reported();
        }
        EXPECT_TRUE(r.sent.empty());
    }
}

// report() and finish() compete for the single report. Either may win, so only the count is
// checked, not the outcome. The destructor runs after both threads have ended and must not add
// another. Many rounds give the two threads a chance to meet in different orders.
TEST(SendOutcomeReporter, ARaceOfReportAndDropSendsOne) {
    for (int round = 0; round < 50; ++round) {
        Reports r;
        {
            SendOutcomeReporter reporter(r.report(), "refused");
            std::thread a([&] { reporter.report("written", Json::object()); });
            std::thread b([&] { reporter.finish(); });
            a.join();
            b.join();
        }
        EXPECT_EQ(r.sent.size(), 1u);
    }
}

// The failure code picks the opening, which says what went wrong; the ending is the same for both.
// It sends the caller back to start without an approval_id, because the approval is already spent.
TEST(SendApprovalsTexts, ClaimNotUsed) {
    EXPECT_EQ(claim_not_used_message("cvn_error"),
              "Corvane gave no answer to a step of this login. The approval for this was already used, so it "
              "can't be "
              "used again. To try again, start again without an approval_id: the person approves it anew.");
    EXPECT_EQ(claim_not_used_message("use_not_asked"),
              "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is "
              "still active "
              "and may be used, so a step of this login was not asked for. The approval for this was already "
              "used, so "
              "it can't be used again. To try again, start again without an approval_id: the person approves "
              "it anew.");
}

// ---- the claim with its kept approval ---------------------------------------------------------

class ClaimFlow : public ::testing::Test {
protected:
    void SetUp() override { client.bound = "sign-in-1"; }

    // The first text names the send and is the one latest_kept_send_approval is asked for below.
    // The builder puts the public key into the request, which lets the tests see which key each
    // call went out with.
    ClaimSpec claim_ask(std::optional<std::string> approval_id = std::nullopt) {
        return ClaimSpec{
            "run|srv|digest|[]", std::move(approval_id),
            "Call ssh_run again with the same arguments and WITHOUT approval_id: the person is asked once "
            "more.",
            [](std::string_view public_key) {
                return Json{{"step", "claim"}, {"public_key", public_key}};
            },
            env_run_approval_answer};
    }
    Result<ClaimOutcome> claim(std::optional<std::string> approval_id = std::nullopt) {
        // The sender records each request with its approval id and plays back the prepared answers
        // in order. The last answer stays in the list and serves further calls. A test whose claim
        // gets as far as sending must fill answers first, as front() on an empty vector is
        // undefined.
        return claim_with_kept_approval(
            client,
            [this](const Json& request, const std::optional<std::string>& approval) -> Result<Json> {
                sent.push_back({request, approval});
                Result<Json> answer = answers.front();
                if (answers.size() > 1) answers.erase(answers.begin());
                return answer;
            },
            table, claim_ask(std::move(approval_id)),
            [this](std::string_view notice) { notices.emplace_back(notice); });
    }

    FakeClock clock;
    SendApprovals table{clock};
    ssh::testing::FakeCalls client;
    std::vector<Result<Json>> answers;
    std::vector<std::pair<Json, std::optional<std::string>>> sent;
    std::vector<std::string> notices;
};

// The first claim is answered with a request for approval, so its key and ap-1 are kept. The
// second gives no id, finds ap-1 by its send and goes out with the same key.
TEST_F(ClaimFlow, ApprovalThenReleaseWithTheFirstCallsKey) {
    answers = {
        Json{{"approval_required", true}, {"approval_id", "ap-1"}, {"show", "Tap 42"}, {"words", "run ls"}}};
    const auto first = claim();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(first->approval_answer.has_value());
    EXPECT_EQ((*first->approval_answer)["operation"], "secret_to_server_run");
    EXPECT_EQ(notices, std::vector<std::string>{"Tap 42 (run ls)"});
    EXPECT_EQ(sent.at(0).second, std::nullopt);
    // A copy, not a reference: the next claim appends to sent, which may move its elements.
    const Json first_key = sent.at(0).first["public_key"];

    // The repeat without approval_id uses the kept approval and its key.
    answers = {Json{{"target", {}}, {"sealed", {}}, {"release_id", "rel-1"}}};
    const auto second = claim();
    ASSERT_TRUE(second.has_value()) << second.error().message;
    ASSERT_TRUE(second->release.has_value());
    EXPECT_EQ(sent.at(1).second, std::optional<std::string>("ap-1"));
    EXPECT_EQ(sent.at(1).first["public_key"], first_key);
    // The request carries the key as base64url text while the release holds its bytes, so they are
    // compared in encoded form. The release needs this very key, as what is sealed to a public key
    // opens only with its private half.
    EXPECT_EQ(base64url_encode(second->release->key.public_key), first_key.get<std::string>());
    EXPECT_EQ(second->release->approval_id, std::optional<std::string>("ap-1"));
    EXPECT_EQ(table.size(), 0u);
}

// No answer leaves open whether the approval still stands, so it stays kept and can be sent again.
// A denial is final and removes it. The middle call names ap-1 and the last finds it by its send;
// all three carry the first call's key.
TEST_F(ClaimFlow, ACorvaneThatNeverAnsweredKeepsTheApprovalForARepeat) {
    answers = {Json{{"approval_required", true}, {"approval_id", "ap-1"}}};
    ASSERT_TRUE(claim().has_value());
    answers = {std::unexpected(failure("cvn_unreachable", "no answer"))};
    EXPECT_EQ(claim(std::string("ap-1")).error().code, "cvn_unreachable");
    EXPECT_EQ(table.latest_kept_send_approval("run|srv|digest|[]"), std::optional<std::string>("ap-1"));
    answers = {std::unexpected(failure("approval_denied", "no"))};
    EXPECT_EQ(claim().error().code, "approval_denied");
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(sent.at(1).first["public_key"], sent.at(0).first["public_key"]);
    EXPECT_EQ(sent.at(2).first["public_key"], sent.at(0).first["public_key"]);
}

TEST_F(ClaimFlow, RefusalsBeforeAnythingIsSent) {
    client.bound = std::nullopt;
    client.hooks_answer.has_mark_source = true;
    EXPECT_EQ(claim().error().code, "sign_in_unknown");
    // Without a mark source a missing sign-in no longer stops the claim, which now gets as far as
    // start_call.
    client.hooks_answer.has_mark_source = false;
    client.start_call_answer = std::unexpected(failure("call_stopped", "late"));
    EXPECT_EQ(claim().error().code, "call_stopped");
    client.start_call_answer = {};
    client.bound = "sign-in-1";
    // The table is empty, so the id is refused here and not passed on to Corvane. The answers list
    // is empty too: none of these claims may reach the sender.
    EXPECT_EQ(claim(std::string("ap-x")).error().code, "approval_invalid");
    EXPECT_TRUE(sent.empty());

    // This claim is sent, but without an approval_id the answer gives nothing to keep or to repeat
    // the call with, so it counts as a failure.
    answers = {Json{{"approval_required", true}}};
    EXPECT_EQ(claim().error(), failure("unexpected_answer", "Corvane asked for the tap without naming it"));
}

// The first send carries no id, and the id in its answer goes with the second, which brings the
// release. The notice is shown once, for the request to approve.
TEST(WindowSend, AsksThenWaitsWithCorvanesApprovalId) {
    std::vector<std::optional<std::string>> ids;
    std::vector<Json> answers = {
        Json{{"approval_required", true}, {"approval_id", "ap-7"}, {"show", "Tap 7"}},
        Json{{"target", {}}, {"sealed", {}}}};
    std::vector<std::string> notices;
    const auto send = [&](const Json&, const std::optional<std::string>& id) -> Result<Json> {
        ids.push_back(id);
        Json answer = answers.front();
        // Each answer is used up, unlike in ClaimFlow, so a call may send only as often as there
        // are answers.
        answers.erase(answers.begin());
        return answer;
    };
    const auto notice_for = [](const Json& answer) -> Result<std::string> {
        return answer["show"].get<std::string>() + " (words)";
    };
    const auto notify = [&](std::string_view text) { notices.emplace_back(text); };
    EXPECT_TRUE(ask_and_wait_for_send(send, Json::object(), notify, notice_for).has_value());
    EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{std::nullopt, std::string("ap-7")}));
    EXPECT_EQ(notices, std::vector<std::string>{"Tap 7 (words)"});

    // The second answer still says pending although the send named ap-8. That ends the call with a
    // failure instead of another round of waiting.
    answers = {Json{{"approval_required", true}, {"approval_id", "ap-8"}, {"show", "Tap 8"}},
               Json{{"approval_pending", true}}};
    EXPECT_EQ(ask_and_wait_for_send(send, Json::object(), notify, notice_for).error(),
              failure("unexpected_answer", "Corvane asked for approval again"));
}

}  // namespace
}  // namespace tavlin::ssh_run
