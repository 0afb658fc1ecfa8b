/*
 * Decides whether a call may still start and holds it to one sign-in. A CallControl leaves the
 * open state once, for started or stopped, and a SignInPin takes its identity from the first token
 * and breaks on one that does not fit. The client functions combine the two: they compare the
 * client's sign-in mark first, then settle the control or check a token against the pins. Both
 * classes guard their state with their own mutex, so threads may share them. A null control means
 * a call that nothing stops and that has no deadline.
 */
#include "credentials/call_control.hpp"

#include <fmt/format.h>

namespace tavlin::credentials {

std::shared_ptr<Clock> uptime_clock() {
    // The shared steady clock has no state and is never destroyed.
    return std::shared_ptr<Clock>(&SteadyClock::shared(), [](Clock*) {});
}

std::shared_ptr<CallControl> CallControl::admitted(std::shared_ptr<Clock> clock) {
    // Worked out before the next line moves `clock` away; within one argument list the move could
    // come first.
    const auto deadline = clock->now() + call_deadline;
    return std::make_shared<CallControl>(std::move(clock), deadline);
}

// Reads and decides under one lock, so a start and a stop cannot both win: the first holds and
// later calls get it back. An open call at its deadline becomes stopped even if `start` is true.
// With `start` false a call still in time stays open, and a started call is not touched by the
// deadline.
CallControl::State CallControl::settle(bool start) {
    std::lock_guard lock(mutex_);
    if (state_ == State::open) {
        if (clock_->now() >= deadline_)
            state_ = State::stopped;
        else if (start)
            state_ = State::started;
    }
    return state_;
}

// The result tells whether the stop came in time: a call already started stays so and is returned
// as started.
CallControl::State CallControl::stop() {
    std::lock_guard lock(mutex_);
    if (state_ == State::open) state_ = State::stopped;
    return state_;
}

CallControl::State CallControl::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Without a control nothing can hold the call back, so callers that test for stopped go on.
CallControl::State settle_call_state(const std::shared_ptr<CallControl>& control, bool start) {
    if (!control) return CallControl::State::started;
    return control->settle(start);
}

// A null control gives false here, although settle_call_state answers started for it.
bool call_may_have_started(const std::shared_ptr<CallControl>& control) {
    return control && control->state() == CallControl::State::started;
}

// No value means no limit, while zero means no time is left. With the deadline at 30 s, a clock at
// 22 s gives 8 s, and at 30 s or later the answer is zero, not a negative time.
std::optional<Clock::duration> time_left(const std::shared_ptr<CallControl>& control) {
    if (!control) return std::nullopt;
    if (control->cancelled()) return Clock::duration::zero();
    const auto now = control->clock()->now();
    if (now >= control->deadline()) return Clock::duration::zero();
    return control->deadline() - now;
}

std::shared_ptr<Clock> call_clock(const std::shared_ptr<CallControl>& control) {
    if (control) return control->clock();
    return uptime_clock();
}

// ---- the pin ----------------------------------------------------------------------------------

std::shared_ptr<SignInPin> SignInPin::only(std::string sign_in) {
    auto pin = std::make_shared<SignInPin>();
    // No lock is needed, as nobody else holds the new pin yet.
    pin->state_ = Only{std::move(sign_in)};
    return pin;
}

// Compares a token with the pin and also updates the pin, so the order of calls matters. A
// mismatch breaks it for good: a broken pin matches no branch below and reaches the final false.
bool SignInPin::check(const std::optional<std::string>& sign_in, const std::optional<std::string>& detail,
                      const std::optional<std::string>& mark) {
    std::lock_guard lock(mutex_);
    const auto broken = [&] {
        state_ = Broken{};
        return false;
    };
    // The first token is accepted whatever it carries. A sign-in id is enough alone; without one,
    // detail and mark are kept so that a later token can be tied to them.
    if (std::holds_alternative<Empty>(state_)) {
        if (sign_in)
            state_ = Only{*sign_in};
        else
            state_ = Full{detail, mark, std::nullopt};
        return true;
    }
    // Here only the id counts. A token without one breaks the pin even if its detail or mark would
    // fit.
    if (const auto* only = std::get_if<Only>(&state_)) {
        if (sign_in && *sign_in == only->sign_in) return true;
        return broken();
    }
    if (auto* full = std::get_if<Full>(&state_)) {
        // A pin without an id can learn one, if the token is tied to it by the held detail or,
        // lacking that, by the mark. Pinned with detail d1, a token with id s1 and detail d1 is
        // accepted and s1 is kept; a later token without an id then breaks the pin.
        if (sign_in) {
            if (full->sign_in && *full->sign_in != *sign_in) return broken();
            if (full->detail) {
                if (!detail || *detail != *full->detail) return broken();
            } else if (!full->mark || !mark || *mark != *full->mark) {
                return broken();
            }
            full->sign_in = *sign_in;
            return true;
        }
        // From here on the token has no id, and a pin that has learned one does not fall back to
        // weaker evidence.
        if (full->sign_in) return broken();
        // A mark that differs or is missing is forgotten rather than held against the token, so a
        // later id can be tied only to a mark that the tokens so far have shared.
        if (!(full->mark && mark && *mark == *full->mark)) full->mark.reset();
        // Two different details break the pin, but one missing on either side only drops the
        // detail.
        if (full->detail && detail) {
            if (*full->detail != *detail) return broken();
        } else {
            full->detail.reset();
        }
        return true;
    }
    return false;
}

// No value can mean an empty pin, a broken one, or one made from a token without an id.
std::optional<std::string> SignInPin::key() const {
    std::lock_guard lock(mutex_);
    if (const auto* only = std::get_if<Only>(&state_)) return only->sign_in;
    if (const auto* full = std::get_if<Full>(&state_)) return full->sign_in;
    return std::nullopt;
}

// Unlike key(), gives nothing for an id that was learned after the pin was made from detail and
// mark.
std::optional<std::string> SignInPin::only_key() const {
    std::lock_guard lock(mutex_);
    if (const auto* only = std::get_if<Only>(&state_)) return only->sign_in;
    return std::nullopt;
}

bool SignInPin::empty() const {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<Empty>(state_);
}

void SignInPin::break_pin() {
    std::lock_guard lock(mutex_);
    state_ = Broken{};
}

bool SignInPin::broken() const {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<Broken>(state_);
}

std::shared_ptr<SignInPin> new_sign_in_pin() {
    return std::make_shared<SignInPin>();
}

bool check_sign_in_pin(SignInPin& pin, const std::optional<std::string>& sign_in,
                       const std::optional<std::string>& detail, const std::optional<std::string>& mark) {
    return pin.check(sign_in, detail, mark);
}

std::optional<std::string> pinned_sign_in_key(const std::shared_ptr<SignInPin>& pin) {
    if (!pin) return std::nullopt;
    return pin->key();
}

std::optional<std::string> sign_in_id_if_only(const std::shared_ptr<SignInPin>& pin) {
    if (!pin) return std::nullopt;
    return pin->only_key();
}

// ---- failures ---------------------------------------------------------------------------------

Failure sign_in_changed_failure(bool started) {
    return failure_with_message(
        texts::sign_in_changed,
        fmt::format(fmt::runtime(texts::sign_in_changed_template),
                    started ? texts::earlier_call_may_have_started : texts::earlier_call_not_started));
}

Failure sign_in_unknown_failure(const std::shared_ptr<CallControl>& control) {
    return failure(texts::sign_in_unknown,
                   control ? texts::sign_in_unknown_with_control : texts::sign_in_unknown_without_control);
}

Failure use_not_confirmed_failure(bool may_repeat) {
    Failure f = failure(texts::use_not_confirmed, texts::use_not_confirmed_message);
    f.may_repeat = may_repeat;
    return f;
}

namespace {

// "sign_in_changed" as the client's call sees it.
Failure changed_for(const CallClient& client) {
    // Only a control can tell whether the earlier call may have started, so without one a
    // different sentence is used.
    const auto& control = client.hooks().call_control;
    if (control) return sign_in_changed_failure(call_may_have_started(control));
    return failure(texts::sign_in_changed, texts::sign_in_changed_without_control);
}

// The token fetch's check against the client itself: its own mark and pin.
Result<void> check_client_sign_in(const CallClient& client, const SignedToken& token,
                                  const std::optional<std::string>& mark) {
    // Must come before the pin check, which changes the pin: a client whose mark has changed
    // returns here and leaves the pin alone.
    TRY(check_sign_in_unchanged(client));
    const auto& pin = client.hooks().sign_in_pin;
    if (pin && !pin->check(token.sign_in, token.detail, mark)) return std::unexpected(changed_for(client));
    return {};
}

}  // namespace

// A client without a pinned mark passes. If it has one but no means to read the current mark, the
// read is passed on as invalid instead of being skipped, and the comparison decides.
Result<void> check_sign_in_unchanged(const CallClient& client) {
    const ClientHooks& hooks = client.hooks();
    if (!hooks.pinned_mark) return {};
    MarkRead current;
    if (hooks.mark_source && *hooks.mark_source)
        current = (*hooks.mark_source)();
    else
        current.kind = MarkRead::Kind::invalid;
    if (!counts_as_changed(compare_sign_in_mark(hooks.pinned_mark->id, current))) return {};
    return std::unexpected(changed_for(client));
}

// The last gate before the call: once it succeeds, stop() has no effect. The mark is compared
// first because a control already set to started would make that failure say that the call may
// have started.
Result<void> start_call(const CallClient& client) {
    TRY(check_sign_in_unchanged(client));
    if (settle_call_state(client.hooks().call_control, true) == CallControl::State::stopped)
        return std::unexpected(failure(texts::call_stopped, texts::call_stopped_message));
    return {};
}

// The same checks without starting: the call can still be stopped afterwards, though a passed
// deadline stops it here.
Result<void> check_call_may_start(const CallClient& client) {
    TRY(check_sign_in_unchanged(client));
    if (settle_call_state(client.hooks().call_control, false) == CallControl::State::stopped)
        return std::unexpected(failure(texts::call_stopped, texts::call_stopped_message));
    return {};
}

// Checks the token against two pins, the request's `pin` and the client's own. An empty `pin` is
// fixed by the first token, and the token fetched after a refresh is measured against it.
Result<SignedToken> fetch_call_token(const CallClient& client, SignInPin& pin, bool after_refresh) {
    SignedToken token = TRY(client.session_source()->token_with_details());
    const auto mark = token_mark(token.token);
    // Both checks run before either result is used, so each pin has seen the token whichever way
    // the function returns.
    const bool request_pin_holds = pin.check(token.sign_in, token.detail, mark);
    const auto own = check_client_sign_in(client, token, mark);
    if (!after_refresh) {
        if (!own) return std::unexpected(own.error());
        return token;
    }
    // After a refresh either mismatch ends the call, and with a control the failure says that it
    // may have started without asking the control's state.
    if (!own || !request_pin_holds) {
        if (client.hooks().call_control) return std::unexpected(sign_in_changed_failure(true));
        return std::unexpected(failure(texts::sign_in_changed, texts::sign_in_changed_without_control));
    }
    return token;
}

// Succeeds only if the sign-in is confirmed at this moment, by the unlock guard when it gives an
// answer, otherwise by asking about the pinned id.
Result<void> confirm_use_now(const CallClient& client) {
    if (!client.go_on()) return std::unexpected(use_not_confirmed_failure(false));
    TRY(check_sign_in_unchanged(client));
    if (auto guard = client.unlock_guard_check()) {
        TRY(std::move(*guard));
        // The mark is compared again because the sign-in may have changed while the guard was at
        // work.
        return check_sign_in_unchanged(client);
    }
    const auto& hooks = client.hooks();
    auto key = pinned_sign_in_key(hooks.sign_in_pin);
    if (!key) {
        constexpr auto limit = std::chrono::seconds(7);
        auto source = client.session_source();
        auto clock = call_clock(hooks.call_control);
        // The lambda holds its own copy of `source`, so a fetch that outlasts the 7 seconds does
        // not reach into this frame.
        auto answer = one_shot_answer<Result<SignedToken>>(*clock, limit,
                                                           [source] { return source->token_with_details(); });
        if (!answer) return std::unexpected(use_not_confirmed_failure(true));
        if (!*answer) {
            Failure f = std::move(answer->error());
            // A required sign-in is not marked as repeatable here; other failures of the fetch
            // are.
            if (f.code != texts::sign_in_required) f.may_repeat = true;
            return std::unexpected(std::move(f));
        }
        TRY(check_client_sign_in(client, **answer, token_mark((*answer)->token)));
        // The check above may have put the token's id into the pin. Without a pin, or with a token
        // that has no id, there is nothing to ask about.
        key = pinned_sign_in_key(hooks.sign_in_pin);
        if (!key) return std::unexpected(sign_in_unknown_failure(hooks.call_control));
    }
    const SameSignIn same = client.sign_in_still_same(*key);
    if (same == SameSignIn::same) return {};
    // A changed mark is the more exact reason, so it is looked for before the general failure,
    // which may be repeated unless the answer was a definite change.
    TRY(check_sign_in_unchanged(client));
    return std::unexpected(use_not_confirmed_failure(same != SameSignIn::changed));
}

}  // namespace tavlin::credentials
