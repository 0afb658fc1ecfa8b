/*
 * Tests how a call is started before its deadline, tied to one sign-in, and confirmed just before
 * use. A fake client carries the call's hooks (control, sign-in pin, pinned mark) and a fake
 * session source hands out whatever token answer the test has set. Each test sets those fields
 * first, then calls the free function under test and compares the failure it returns. Time moves
 * only when a test advances the FakeClock, so limits of 55 and 7 seconds are checked to the step
 * without real waiting. The later groups build on the earlier ones: confirming a use goes through
 * the mark check, the pin and, if the pin knows no id, a token fetch.
 */
#include "credentials/call_control.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/encoding.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;

// An access token shaped as Corvane's: three parts, the middle one base64url JSON claims.
std::string token_with(const Json& claims) {
    // Only the middle part depends on the claims; the outer two are the same in every token.
    const std::string payload = claims.dump();
    return "e30." + base64url_encode(to_bytes(payload)) + ".c2ln";
}

// Two ids of equal length that differ in every character. They serve both as mark ids and as the
// sign-in named by a token.
const std::string id_a = std::string(32, 'a');
const std::string id_b = std::string(32, 'b');

// With `first` left false, the mark counts as a switch for a client that was pinned when nothing
// was there.
MarkRead mark(std::string id, bool first = false) {
    return MarkRead{MarkRead::Kind::valid, first, std::move(id)};
}

// Not the same as a default MarkRead, which stands for a missing file: a client pinned to nothing
// accepts the missing file but refuses this one.
const MarkRead unreadable{MarkRead::Kind::invalid, false, ""};

// `sign_in` has no default, so each test has to say whether its token names a sign-in.
SignedToken signed_token(std::string token, std::optional<std::string> sign_in,
                         std::optional<std::string> detail = std::nullopt) {
    return SignedToken{std::move(token), std::move(sign_in), std::move(detail)};
}

// A session source whose token answers the test sets; a blocked one waits until released.
class FakeSource final : public SessionSource {
public:
    const std::string& origin() const override { return origin_; }
    // Goes through token_with_details, so this call is counted in `asked` and held by `block` as
    // well.
    Result<std::string> token_text() override {
        auto t = token_with_details();
        if (!t) return std::unexpected(t.error());
        return t->token;
    }
    void refresh() override {}
    Result<SignedToken> token_with_details() override {
        // Counted before the wait, so a call that is still blocked already shows in `asked`.
        ++asked;
        // A default-made shared_future has no state and must not be waited on, hence the valid()
        // test. `answer` is read only once the wait is over.
        if (block.valid()) block.wait();
        return answer;
    }
    PeekedSignIn peek() override { return {}; }
    Standing standing(std::string_view) override { return Standing::unknown; }

    // Names no sign-in by default; a test that needs an id must replace it.
    Result<SignedToken> answer = signed_token("t", std::nullopt);
    std::shared_future<void> block;
    // Atomic because the source may be called on a worker thread while the test thread looks at
    // the count.
    std::atomic<int> asked{0};

private:
    std::string origin_ = "https://api.tavlin.ai";
};

class FakeClient final : public CallClient {
public:
    FakeClient() : hooks_(new_bridge_slots()), source(std::make_shared<FakeSource>()) {}

    const ClientHooks& hooks() const override { return hooks_; }
    std::shared_ptr<SessionSource> session_source() const override { return source; }
    bool go_on() const override { return going_on; }
    std::optional<Result<void>> unlock_guard_check() const override { return guard; }
    // Records the question, runs the test's hook, then answers. The hook comes before the return
    // so that a test can change the mark while the question is still open. The id is copied into a
    // string, so the record does not depend on the caller's buffer.
    SameSignIn sign_in_still_same(std::string_view sign_in) const override {
        asked_same.emplace_back(sign_in);
        if (during_same) during_same();
        return same;
    }

    // Pins the client to `id` and lets the test change the current mark.
    void pin_mark(std::optional<std::string> id) {
        // An empty `id` still sets a pin, one that says nothing was there. That differs from never
        // calling this, where no mark check takes place.
        hooks_.pinned_mark = PinnedMark{std::move(id)};
        // Reads `current` afresh at every call, so later assignments are seen. It holds `this`, so
        // the client must stay where it is once it is pinned.
        hooks_.mark_source = std::make_shared<const MarkSource>([this] { return current; });
    }

    ClientHooks hooks_;
    std::shared_ptr<FakeSource> source;
    bool going_on = true;
    // Empty means there is no guard and the sign-in is asked about; a set value, success or
    // failure, settles the matter alone.
    std::optional<Result<void>> guard;
    SameSignIn same = SameSignIn::same;
    MarkRead current;
    mutable std::vector<std::string> asked_same;
    // Empty unless a test sets it, and calling an empty std::function throws, so it is tested
    // before use.
    std::function<void()> during_same;
};

// ---- the call control -------------------------------------------------------------------------

TEST(CallControl, StartsOnceAndStopsAtItsDeadline) {
    auto clock = std::make_shared<FakeClock>();
    auto control = CallControl::admitted(clock);
    // The clock has not moved since admission, so this is the whole allowance.
    EXPECT_EQ(time_left(control), 55s);

    // A read-only step leaves the call open; a started one stays started past the deadline.
    EXPECT_EQ(settle_call_state(control, false), CallControl::State::open);
    EXPECT_FALSE(call_may_have_started(control));
    EXPECT_EQ(settle_call_state(control, true), CallControl::State::started);
    // 60 s is 5 s past the 55 s allowance. The time left then reads 0 s, not minus 5 s.
    clock->advance(60s);
    EXPECT_EQ(settle_call_state(control, true), CallControl::State::started);
    EXPECT_EQ(time_left(control), 0s);

    // 56 seconds after admission a call that never started is stopped for good.
    auto late = CallControl::admitted(clock);
    // This control was admitted when the clock stood at 60 s, so its allowance ends at 115 s and
    // the clock now shows 116 s. The limit runs from admission, not from the clock's start.
    clock->advance(56s);
    EXPECT_EQ(settle_call_state(late, true), CallControl::State::stopped);
    EXPECT_EQ(settle_call_state(late, true), CallControl::State::stopped);
    // Asking to start is not enough: the step was refused, so nothing can have run.
    EXPECT_FALSE(call_may_have_started(late));
}

TEST(CallControl, WithoutAControlACallCountsAsStartedButNotAsHavingStarted) {
    EXPECT_EQ(settle_call_state(nullptr, false), CallControl::State::started);
    // No value means no limit at all, unlike 0 s, which means the time is used up.
    EXPECT_EQ(time_left(nullptr), std::nullopt);
    EXPECT_FALSE(call_may_have_started(nullptr));
    // A usable clock is given even without a control, so callers need no null check of their own.
    EXPECT_NE(call_clock(nullptr), nullptr);
}

TEST(CallControl, ACancelledCallHasNoTimeLeft) {
    auto clock = std::make_shared<FakeClock>();
    auto control = CallControl::admitted(clock);
    control->cancel();
    // The clock stands still and 55 s would remain; the cancel alone brings it to zero.
    EXPECT_EQ(time_left(control), 0s);
}

TEST(CallControl, StartCallAfterTheDeadlineFailsWithCallStopped) {
    auto clock = std::make_shared<FakeClock>();
    FakeClient client;
    client.hooks_.call_control = CallControl::admitted(clock);
    clock->advance(56s);
    const auto started = start_call(client);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), failure("call_stopped", texts::call_stopped_message));
    // Nothing else here settles the state, so start_call itself must have moved the control from
    // open to stopped.
    EXPECT_EQ(client.hooks_.call_control->state(), CallControl::State::stopped);
}

// ---- the mark check ---------------------------------------------------------------------------

TEST(CheckSignInUnchanged, ASignInChangeReportsWhetherTheCallHadStarted) {
    auto clock = std::make_shared<FakeClock>();
    FakeClient client;
    client.hooks_.call_control = CallControl::admitted(clock);
    client.pin_mark(id_a);
    client.current = mark(id_a);
    ASSERT_TRUE(check_call_may_start(client));  // listing only

    // The check above passed but left the control open, which is why the message can say that the
    // earlier call had not started.
    client.current = mark(id_b);
    auto changed = check_sign_in_unchanged(client);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, "sign_in_changed");
    EXPECT_NE(changed.error().message.find("The earlier call had not started."), std::string::npos);

    client.current = mark(id_a);
    // The mark is back at the pinned id for this step. From here the control is started, so the
    // same change to id_b now ends in the warning that the call may have run.
    ASSERT_TRUE(start_call(client));
    client.current = mark(id_b);
    changed = check_sign_in_unchanged(client);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message,
              "the Tavlin sign-in on this computer changed since this was first called, or it could not be "
              "confirmed that it is the same one and may still be used. Nothing from the earlier call is "
              "given, and nothing more was run. The earlier call may have started: check what it did before "
              "you call this again. When you call this again, leave approval_id out.");
}

TEST(CheckSignInUnchanged, FollowsTheMarkComparison) {
    struct Case {
        std::optional<std::string> pinned;
        MarkRead current;
        bool passes;
    };
    // A pinned id passes only while the same id is read. With nothing pinned, a valid mark passes
    // only if its `first` flag is set: id_a with true holds, the same id_a with false does not.
    const std::vector<Case> cases = {
        {id_a, mark(id_a), true},
        {id_a, mark(id_b), false},
        {id_a, MarkRead{}, false},                 // the file went missing
        {std::nullopt, MarkRead{}, true},          // nothing pinned, nothing there
        {std::nullopt, mark(id_a, true), true},    // made for tools already on
        {std::nullopt, mark(id_a, false), false},  // switched since
        {std::nullopt, unreadable, false},
    };
    for (const auto& c : cases) {
        FakeClient client;
        client.pin_mark(c.pinned);
        client.current = c.current;
        const auto checked = check_sign_in_unchanged(client);
        EXPECT_EQ(checked.has_value(), c.passes) << c.pinned.value_or("none") << " / " << c.current.id;
        if (!checked) {
            // These clients have no call control, so the text cannot say whether an earlier call
            // started.
            EXPECT_EQ(checked.error(), failure("sign_in_changed", texts::sign_in_changed_without_control));
        }
    }
    FakeClient unchecked;  // made without a mark check
    EXPECT_TRUE(check_sign_in_unchanged(unchecked));
}

// ---- the pin ----------------------------------------------------------------------------------

TEST(SignInPin, AnIdOnceSeenIsTheOnlyOneAccepted) {
    SignInPin pin;
    EXPECT_TRUE(pin.check("a", std::nullopt, std::nullopt));
    EXPECT_EQ(pin.key(), "a");
    // Once the id is known and matches, a detail and a mark never seen before do not matter.
    EXPECT_TRUE(pin.check("a", "x", "m"));
    EXPECT_FALSE(pin.check("b", std::nullopt, std::nullopt));
    // Broken for good, even for the first id again.
    EXPECT_FALSE(pin.check("a", std::nullopt, std::nullopt));
    // Breaking the pin also clears its key, so no later step can go on using the old id.
    EXPECT_EQ(pin.key(), std::nullopt);
}

TEST(SignInPin, ATokenWithoutAnIdIsJudgedByItsDetailOrMark) {
    // The first three fields are the arguments of check in order, `{}` being an absent one.
    // `key_after` stays empty until an id is accepted and is empty again after a refusal.
    struct Step {
        std::optional<std::string> id, detail, mark;
        bool holds;
        std::optional<std::string> key_after;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // A detail outranks the mark: with d then e the id is refused although both steps carry m. In
    // the last case the step with n holds, yet n does not take the place of m, so x arriving with
    // n is still refused. Once an id is learnt, a token without one breaks the pin even when its
    // mark matches.
    const std::vector<Case> cases = {
        {"mark then id with the same mark", {{{}, {}, "m", true, {}}, {"x", {}, "m", true, "x"}}},
        {"mark then id with another mark", {{{}, {}, "m", true, {}}, {"x", {}, "n", false, {}}}},
        {"detail then id with the same detail", {{{}, "d", {}, true, {}}, {"x", "d", {}, true, "x"}}},
        {"detail then id with another detail", {{{}, "d", "m", true, {}}, {"x", "e", "m", false, {}}}},
        {"detail then no detail: forgotten",
         {{{}, "d", {}, true, {}}, {{}, {}, {}, true, {}}, {"x", "e", {}, false, {}}}},
        {"details differ without ids", {{{}, "d", {}, true, {}}, {{}, "e", {}, false, {}}}},
        {"learnt id then a token without one",
         {{{}, {}, "m", true, {}}, {"x", {}, "m", true, "x"}, {{}, {}, "m", false, {}}}},
        {"learnt id then another id",
         {{{}, {}, "m", true, {}}, {"x", {}, "m", true, "x"}, {"y", {}, "m", false, {}}}},
        {"another mark without id forgets the mark",
         {{{}, {}, "m", true, {}}, {{}, {}, "n", true, {}}, {"x", {}, "n", false, {}}}},
    };
    for (const auto& c : cases) {
        // One pin serves all steps of a case, since each verdict depends on what came before; a
        // new case needs a new pin.
        SignInPin pin;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(pin.check(s.id, s.detail, s.mark), s.holds) << c.name << " step " << i;
            EXPECT_EQ(pin.key(), s.key_after) << c.name << " step " << i;
        }
    }
}

// ---- the token of a call ----------------------------------------------------------------------

TEST(FetchCallToken, ChecksTheRequestPinAndTheClientPin) {
    FakeClient client;
    client.hooks_.sign_in_pin = new_sign_in_pin();
    client.source->answer = signed_token(token_with({{"sub", "p"}, {"sid", "s"}}), id_a);
    SignInPin request;
    ASSERT_TRUE(fetch_call_token(client, request, false));
    // The client's pin learns the sign-in named beside the token, id_a, and not the `sid` claim
    // inside it.
    EXPECT_EQ(client.hooks_.sign_in_pin->key(), id_a);

    // Another sign-in: the client's pin refuses it whatever the request's pin says.
    client.source->answer = signed_token("t", id_b);
    SignInPin fresh;
    auto other = fetch_call_token(client, fresh, false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), failure("sign_in_changed", texts::sign_in_changed_without_control));
}

TEST(FetchCallToken, AfterARefreshAChangedRequestPinStopsTheCall) {
    auto clock = std::make_shared<FakeClock>();
    FakeClient client;
    client.hooks_.call_control = CallControl::admitted(clock);
    SignInPin request;
    ASSERT_TRUE(request.check(id_a, std::nullopt, std::nullopt));
    client.source->answer = signed_token("t", id_b);

    // Before a refresh the request's own pin does not decide.
    EXPECT_TRUE(fetch_call_token(client, request, false));

    // A second pin set up like the first, so that the two fetches differ only in their last
    // argument, which says a refresh came before.
    SignInPin again;
    ASSERT_TRUE(again.check(id_a, std::nullopt, std::nullopt));
    const auto refreshed = fetch_call_token(client, again, true);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), sign_in_changed_failure(true));
}

TEST(FetchCallToken, ASourceFailureIsHandedOn) {
    FakeClient client;
    client.source->answer = std::unexpected(failure("sign_in_required", "sign in"));
    SignInPin pin;
    EXPECT_EQ(fetch_call_token(client, pin, false).error().code, "sign_in_required");
}

// ---- confirming the use -----------------------------------------------------------------------

TEST(ConfirmUseNow, AsksWhetherThePinnedSignInIsStillTheSame) {
    struct Case {
        SameSignIn same;
        bool ok;
        bool may_repeat;
    };
    // "Changed" is final, while "cannot tell" may be tried again, so the two refusals must carry
    // different flags.
    for (const Case c : {Case{SameSignIn::same, true, false}, Case{SameSignIn::changed, false, false},
                         Case{SameSignIn::cannot_tell, false, true}}) {
        FakeClient client;
        // This pin knows its id from the start, so no token has to be fetched to learn it.
        client.hooks_.sign_in_pin = SignInPin::only(id_a);
        client.same = c.same;
        const auto confirmed = confirm_use_now(client);
        EXPECT_EQ(confirmed.has_value(), c.ok) << int(c.same);
        if (!confirmed) {
            EXPECT_EQ(confirmed.error(), use_not_confirmed_failure(c.may_repeat));
        }
        EXPECT_EQ(client.asked_same, std::vector<std::string>{id_a});
        EXPECT_EQ(client.source->asked.load(), 0);  // the pin already knew the sign-in
    }
}

TEST(ConfirmUseNow, WithoutAPinnedIdFetchesATokenFirst) {
    FakeClient client;
    client.hooks_.sign_in_pin = new_sign_in_pin();
    client.source->answer = signed_token("t", id_b);
    ASSERT_TRUE(confirm_use_now(client));
    EXPECT_EQ(client.asked_same, std::vector<std::string>{id_b});

    // A token that names no sign-in leaves nothing to confirm.
    FakeClient unknown;
    // The detail is filled in but the sign-in is not: a detail alone cannot be asked about.
    unknown.source->answer = signed_token("t", std::nullopt, id_a);
    const auto answered = confirm_use_now(unknown);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), sign_in_unknown_failure(nullptr));
}

TEST(ConfirmUseNow, GivesUpOnASilentSourceAfterSevenSeconds) {
    auto clock = std::make_shared<FakeClock>();
    FakeClient client;
    // The call has 55 s, so a stop at 7 s can only come from the limit on the fetch itself.
    client.hooks_.call_control = CallControl::admitted(clock);
    std::promise<void> release;
    client.source->block = release.get_future().share();

    auto confirmed = std::async(std::launch::async, [&] { return confirm_use_now(client); });
    // The clock may move only once the other thread waits on it; moved earlier, the 7 s would be
    // counted from the later time and the steps below would fall short.
    clock->await_waiters(1);
    clock->advance(7s - 1ms);
    clock->await_waiters(1);
    // 6,999 ms have passed and the answer is still out; the next millisecond completes the limit.
    EXPECT_EQ(confirmed.wait_for(0s), std::future_status::timeout);
    clock->advance(1ms);
    const auto answer = confirmed.get();
    release.set_value();  // the abandoned worker ends on its own
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), use_not_confirmed_failure(true));
    // No token came, so there was no id to ask about.
    EXPECT_TRUE(client.asked_same.empty());
}

TEST(ConfirmUseNow, SourceFailuresMayBeRepeatedButSignInRequiredKeepsItsFlag) {
    FakeClient client;
    client.source->answer = std::unexpected(failure("refresh_unavailable", "later"));
    auto answer = confirm_use_now(client);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "refresh_unavailable");
    // A source failure of this kind comes back marked as repeatable, with its own code kept.
    EXPECT_TRUE(answer.error().may_repeat);

    client.source->answer = std::unexpected(failure("sign_in_required", "sign in first"));
    answer = confirm_use_now(client);
    ASSERT_FALSE(answer);
    // Comparing the whole failure shows that this one is handed on just as the source gave it.
    EXPECT_EQ(answer.error(), failure("sign_in_required", "sign in first"));
}

TEST(ConfirmUseNow, RefusesWhenTheHooksSayNoOrTheMarkChanged) {
    FakeClient stopped;
    stopped.going_on = false;
    EXPECT_EQ(confirm_use_now(stopped).error(), use_not_confirmed_failure(false));

    FakeClient changed;
    changed.hooks_.sign_in_pin = SignInPin::only(id_a);
    changed.pin_mark(id_a);
    changed.current = mark(id_b);
    EXPECT_EQ(confirm_use_now(changed).error().code, "sign_in_changed");
    // The mark is checked before the question, so a changed mark ends the matter without asking.
    EXPECT_TRUE(changed.asked_same.empty());

    // The mark is read again after a "no": a change meanwhile is what gets reported.
    FakeClient no;
    no.hooks_.sign_in_pin = SignInPin::only(id_a);
    no.pin_mark(id_a);
    no.current = mark(id_a);
    no.same = SameSignIn::changed;
    EXPECT_EQ(confirm_use_now(no).error().code, "use_not_confirmed");
    // The first mark check still reads id_a and passes; the switch happens during the question, so
    // only the second reading can find id_b.
    no.during_same = [&no] { no.current = mark(id_b); };
    EXPECT_EQ(confirm_use_now(no).error().code, "sign_in_changed");
}

TEST(ConfirmUseNow, AnUnlockGuardDecidesInsteadOfTheServer) {
    FakeClient locked;
    // The guard's own failure comes back under its own code, not as use_not_confirmed.
    locked.guard = Result<void>(std::unexpected(failure("vault_locked", "unlock")));
    EXPECT_EQ(confirm_use_now(locked).error().code, "vault_locked");

    FakeClient unlocked;
    // A success inside the optional, not an empty optional: the guard exists and agrees, so
    // neither the sign-in question nor a token is needed.
    unlocked.guard = Result<void>();
    EXPECT_TRUE(confirm_use_now(unlocked));
    EXPECT_TRUE(unlocked.asked_same.empty());
    EXPECT_EQ(unlocked.source->asked.load(), 0);
}

}  // namespace
}  // namespace tavlin::credentials
