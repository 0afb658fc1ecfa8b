// The small shared objects that let every step of an agent's call answer three questions
// honestly: may this step still start, has the call started anything yet, and is this
// computer's agent sign-in still the one the call began with.
//
// A CallControl carries the call's deadline on its clock, the agent's cancel flag and whether
// anything may have started. A SignInPin remembers the sign-in a client (or one request) saw in
// its first access token; later tokens must belong to the same one. confirm_use_now is the full
// confirmation, made before a secret is given out, that the sign-in is the same, still active and
// usable. A blocking check is run as a one-shot worker answer: on a thread of its own, abandoned
// at its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "credentials/client_hooks.hpp"
#include "credentials/sources.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view call_stopped = "call_stopped";
inline constexpr std::string_view call_stopped_message =
    "this call was stopped before anything was asked, sent or run";
inline constexpr std::string_view sign_in_changed = "sign_in_changed";
inline constexpr std::string_view sign_in_changed_template =
    "the Tavlin sign-in on this computer changed since this was first called, or it could not be "
    "confirmed that it is the same one and may still be used. Nothing from the earlier call is "
    "given, and nothing more was run. {} When you call this again, leave approval_id out.";
inline constexpr std::string_view earlier_call_may_have_started =
    "The earlier call may have started: check what it did before you call this again.";
inline constexpr std::string_view earlier_call_not_started = "The earlier call had not started.";
inline constexpr std::string_view sign_in_changed_without_control =
    "Agent tools were turned off since this began, or the Tavlin sign-in on this computer changed, so "
    "this stops here. What came before it may already have been sent or run, and a command that had "
    "started was not stopped. Check what it did before you run it again.";
inline constexpr std::string_view sign_in_unknown = "sign_in_unknown";
inline constexpr std::string_view sign_in_unknown_with_control =
    "this computer cannot tell which Tavlin sign-in it is using, so it cannot keep an approval for "
    "your next call. Nothing was run. Ask the person to quit Tavlin Zuzid and open it again, then call "
    "this again without approval_id. If a request is on their phone, they can ignore it.";
inline constexpr std::string_view sign_in_unknown_without_control =
    "this computer cannot tell which Tavlin sign-in it is using, so this stops here. What came before "
    "it may already have been sent or run. Quit Tavlin Zuzid and open it again, and check what this "
    "did before you run it again.";
inline constexpr std::string_view use_not_confirmed = "use_not_confirmed";
inline constexpr std::string_view use_not_confirmed_message =
    "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is still "
    "active and may be used, so this was not given. Anything given before it cannot be taken back, "
    "and a command that had started was not stopped: check what was done before you call this again.";
inline constexpr std::string_view sign_in_required = "sign_in_required";
}  // namespace texts

// The clock of calls: the monotonic clock, which does not advance while the computer sleeps, so
// a deadline means time the computer was awake.
std::shared_ptr<Clock> uptime_clock();

// How long a call may run from its admission.
inline constexpr std::chrono::seconds call_deadline{55};

// The control of one call, shared by the thread that admitted it, its worker and its checks.
class CallControl {
public:
    enum class State : std::uint8_t { open, started, stopped };

    CallControl(std::shared_ptr<Clock> clock, Clock::time_point deadline)
        : clock_(std::move(clock)), deadline_(deadline) {}

    // A control for a call admitted now: its deadline 55 seconds ahead.
    static std::shared_ptr<CallControl> admitted(std::shared_ptr<Clock> clock);

    const std::shared_ptr<Clock>& clock() const { return clock_; }
    Clock::time_point deadline() const { return deadline_; }

    // Leaves the open state for stopped once the deadline has passed, else for started when
    // `start` is set; answers the state after that. The state never changes once it left open.
    State settle(bool start);
    State state() const;

    // Stops a call that has not started: it will never start. Answers the state after that.
    State stop();

    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }

private:
    std::shared_ptr<Clock> clock_;
    Clock::time_point deadline_;
    mutable std::mutex mutex_;
    State state_ = State::open;
    std::atomic<bool> cancelled_{false};
};

// settle() of the control; started when there is none.
CallControl::State settle_call_state(const std::shared_ptr<CallControl>& control, bool start);
// True when the control's state is started; false without one.
bool call_may_have_started(const std::shared_ptr<CallControl>& control);
// None without a control; otherwise the time to the deadline, zero once it passed or the agent
// cancelled.
std::optional<Clock::duration> time_left(const std::shared_ptr<CallControl>& control);
// The control's clock, or a new uptime clock without one.
std::shared_ptr<Clock> call_clock(const std::shared_ptr<CallControl>& control);

// The sign-in identity a client, or one request, saw in its first access token.
class SignInPin {
public:
    SignInPin() = default;
    // A pin that already holds a sign-in id.
    static std::shared_ptr<SignInPin> only(std::string sign_in);

    // True when a token with these details belongs to the pinned sign-in; the pin learns from it.
    // A mismatch breaks the pin for good.
    bool check(const std::optional<std::string>& sign_in, const std::optional<std::string>& detail,
               const std::optional<std::string>& mark);
    // The sign-in id the pin holds, if any.
    std::optional<std::string> key() const;
    // The sign-in id while the pin holds nothing but it (its first token named it).
    std::optional<std::string> only_key() const;
    // True while no token has been checked against the pin.
    bool empty() const;
    bool broken() const;
    // Breaks the pin for good: the sign-in it holds was refused.
    void break_pin();

private:
    struct Empty {};
    struct Only {
        std::string sign_in;
    };
    struct Full {
        std::optional<std::string> detail;
        std::optional<std::string> mark;
        std::optional<std::string> sign_in;
    };
    struct Broken {};

    mutable std::mutex mutex_;
    std::variant<Empty, Only, Full, Broken> state_;
};

std::shared_ptr<SignInPin> new_sign_in_pin();
bool check_sign_in_pin(SignInPin& pin, const std::optional<std::string>& sign_in,
                       const std::optional<std::string>& detail, const std::optional<std::string>& mark);
std::optional<std::string> pinned_sign_in_key(const std::shared_ptr<SignInPin>& pin);
// The sign-in id the pin holds in its Only state; none in every other state and without a pin.
std::optional<std::string> sign_in_id_if_only(const std::shared_ptr<SignInPin>& pin);

// Whether the sign-in with an id is still this computer's, active and usable.
enum class SameSignIn : std::uint8_t { same, changed, cannot_tell };

// What the checks of a call read of the credential client that makes it.
class CallClient {
public:
    virtual ~CallClient() = default;
    virtual const ClientHooks& hooks() const = 0;
    virtual std::shared_ptr<SessionSource> session_source() const = 0;
    // The go-on check of the client's hooks object.
    virtual bool go_on() const = 0;
    // The unlock guard's check; none when the client has no unlock guard.
    virtual std::optional<Result<void>> unlock_guard_check() const = 0;
    virtual SameSignIn sign_in_still_same(std::string_view sign_in) const = 0;
};

Failure sign_in_changed_failure(bool started);
Failure sign_in_unknown_failure(const std::shared_ptr<CallControl>& control);
Failure use_not_confirmed_failure(bool may_repeat);

// Passes when the client makes no mark check or the mark is the same (or nothing was pinned);
// fails with "sign_in_changed" otherwise.
Result<void> check_sign_in_unchanged(const CallClient& client);
// check_sign_in_unchanged, then marks the call started; "call_stopped" once its deadline passed.
Result<void> start_call(const CallClient& client);
// The same without marking the call started (for read-only steps).
Result<void> check_call_may_start(const CallClient& client);

// The access token for one request, checked against that request's pin and the client's own.
// After a refresh (a 401 was answered) a token of another sign-in means the call cannot go on.
Result<SignedToken> fetch_call_token(const CallClient& client, SignInPin& pin, bool after_refresh);

// Confirms that the sign-in may be used now: the same, still active, usable.
Result<void> confirm_use_now(const CallClient& client);

// ---- one-shot worker answer -------------------------------------------------------------------

// Runs `work` on a thread of its own and waits for its answer at most `limit` on `clock`. None
// when the limit passed first or no thread could be started; a worker that finishes later
// stores its answer where nobody reads it, and is not stopped.
template <class T>
std::optional<T> one_shot_answer(Clock& clock, Clock::duration limit, std::function<T()> work) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<T> answer;
    };
    auto slot = std::make_shared<Slot>();
    const auto deadline = clock.now() + limit;
    try {
        // May outlive the wait on purpose: the caller stops waiting at its limit, and the work ends into the
        // shared slot.
        std::thread([slot, work = std::move(work)] {
            T answer = work();
            {
                std::lock_guard lock(slot->mutex);
                slot->answer.emplace(std::move(answer));
            }
            slot->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::unique_lock lock(slot->mutex);
    if (!clock.wait_until(lock, slot->cv, deadline, [&] { return slot->answer.has_value(); }))
        return std::nullopt;
    return std::move(slot->answer);
}

}  // namespace tavlin::credentials
