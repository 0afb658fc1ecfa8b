// Waiting for the person's tap on the phone for an ssh certificate or a host-trust change: Corvane
// is asked again until it answers with something other than "pending", within a budget bounded by
// Corvane's own expiry; on a cancel or when the wait gives up the request is withdrawn, so a late
// tap changes nothing (unless that tap won the race, and then its answer is used).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::terminal {

namespace texts::approval {
inline constexpr std::string_view withdraw_path = "/vault/desktop/ssh/withdraw";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view cancelled_message =
    "You cancelled it, so your phone's request was withdrawn and can no longer approve it.";
inline constexpr std::string_view timed_out = "approval_timed_out";
inline constexpr std::string_view timed_out_message =
    "Your phone was not answered in time, so the request was withdrawn: a late tap changes nothing.";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view asked_again = "Corvane asked for approval again";
inline constexpr std::string_view reason_cancelled = "cancelled";
inline constexpr std::string_view reason_gave_up = "gave_up";
inline constexpr std::string_view approval_answered = "approval_answered";
inline constexpr std::string_view withdrawn_line = "ssh ask withdrawn {}";
inline constexpr std::string_view withdraw_failed_line = "ssh ask withdraw {} answered {}";
}  // namespace texts::approval

// What the caller of the wait supplies.
struct ApprovalWaiter {
    std::function<bool()> cancelled;
    std::function<double()> clock;  // wall time in Unix seconds
};

// The calls the wait makes; production posts through the desktop client and sleeps for real.
struct ApprovalCalls {
    std::function<Result<Json>(std::string_view path, const Json& body)> post;
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<void(std::string_view line)> diag;
};

// Unix seconds of an RFC 3339 time (a space or "t" may separate date and time; no zone is UTC);
// none when the text does not read.
std::optional<double> read_expiry(std::string_view text);

// The approved answer, or the failure of the wait.
Result<Json> await_ssh_approval(const ApprovalCalls& calls, std::string_view path, const Json& body,
                                const std::optional<std::string>& expires_at, const ApprovalWaiter& waiter);

// Withdraws the request of `body` ("approval_id") for `reason` and gives `failure`, or the late
// approval when the person's tap won the race.
Result<Json> withdraw_ssh_approval(const ApprovalCalls& calls, std::string_view path, const Json& body,
                                   std::string_view reason, Failure failure);

// How a tap notice calls for the person: the certificate requests of ssh tabs through the
// attention throttle, host trust (started from the window) by bringing the window forward.
enum class TapNoticeMode : std::uint8_t { throttled = 0, show_window = 1 };

// The notice that an approval waits on the phone: calls for attention with the reason "tap:" and
// the text, then emits "person-tap" with the text.
using TapNotice = std::function<void(std::string_view text)>;
TapNotice new_tap_notice(platform::App app, TapNoticeMode mode);

}  // namespace tavlin::terminal
