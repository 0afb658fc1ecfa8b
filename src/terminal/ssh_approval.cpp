/*
 * Keeps posting one request until its answer is no longer pending, and turns a cancel, a timeout
 * or an unreachable service into a withdrawal. The wait first makes a time budget from the
 * optional expiry text, then alternates a post with a pause that the answer may set. The
 * withdrawal can still end in success: when the tap came first, it posts the original body once
 * more and returns that answer. Posts, pauses, the clock and the cancel test are handed in, and
 * nothing is kept here between calls.
 */
#include "terminal/ssh_approval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app_base/window.hpp"

namespace tavlin::terminal {

namespace t = texts::approval;

namespace {

// Wants exactly `count` ASCII digits, so a sign, a space or text that ends too early gives none
// instead of a shorter number.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to the date, proleptic Gregorian.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March so that a leap day falls at the very end. 1970-01-01 becomes
    // year 1969, era 4, year 369 of the era and day 306, which is 135080 days into the era; 4 *
    // 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::optional<double> read_expiry(std::string_view text) {
    if (text.size() < 19) return std::nullopt;
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    // A fraction needs at least one digit and is then skipped, so the result is in whole seconds.
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return std::nullopt;
    }
    long long offset = 0;
    const std::string_view zone = text.substr(at);
    if (zone.empty() || zone == "Z" || zone == "z") {
    } else if (zone[0] == '+' || zone[0] == '-') {
        // Both "+0200" and "+02:00" are read. Either gives an offset of 7200, which is subtracted
        // below: 12:00 at +02:00 is 10:00 UTC.
        const bool colon = zone.size() == 6 && zone[3] == ':';
        if (zone.size() != (colon ? 6u : 5u)) return std::nullopt;
        const auto oh = digits(zone, 1, 2), om = digits(zone, colon ? 4 : 3, 2);
        if (!oh || !om) return std::nullopt;
        offset = (*oh * 60LL + *om) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const long long days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return static_cast<double>(days * 86400 + *hour * 3600LL + *minute * 60LL + *second - offset);
}

Result<Json> withdraw_ssh_approval(const ApprovalCalls& calls, std::string_view path, const Json& body,
                                   std::string_view reason, Failure failure) {
    const auto id = body.find("approval_id");
    const std::string approval_id =
        id != body.end() && id->is_string() ? id->get<std::string>() : std::string();
    if (approval_id.empty()) return std::unexpected(std::move(failure));
    const Result<Json> withdrawn =
        calls.post(t::withdraw_path, Json{{"approval_id", approval_id}, {"reason", std::string(reason)}});
    if (calls.diag) {
        calls.diag(withdrawn ? fmt::format(fmt::runtime(t::withdrawn_line), reason)
                             : fmt::format(fmt::runtime(t::withdraw_failed_line), reason,
                                           failure_text(withdrawn.error())));
    }
    // The tap won the race. The same body is posted once more to collect its answer; an error or
    // another request to wait still gives the caller's failure.
    if (!withdrawn && withdrawn.error().code == t::approval_answered) {
        Result<Json> again = calls.post(path, body);
        if (!again) return std::unexpected(std::move(failure));
        if (again->is_object() &&
            (is_true(*again, "approval_pending") || is_true(*again, "approval_required")))
            return std::unexpected(std::move(failure));
        return again;
    }
    return std::unexpected(std::move(failure));
}

Result<Json> await_ssh_approval(const ApprovalCalls& calls, std::string_view path, const Json& body,
                                const std::optional<std::string>& expires_at, const ApprovalWaiter& waiter) {
    const double now = waiter.clock();
    // Five seconds are kept back from the expiry, within 90 to 300: an expiry 200 seconds away
    // gives 195, one 60 seconds away gives 90. Without a readable expiry it stays 300.
    double budget = 300;
    if (expires_at) {
        if (const std::optional<double> expiry = read_expiry(*expires_at))
            budget = std::clamp(*expiry - now - 5, 90.0, 300.0);
    }
    const Failure cancelled = failure(t::cancelled, t::cancelled_message);
    if (waiter.cancelled()) return withdraw_ssh_approval(calls, path, body, t::reason_cancelled, cancelled);
    const double deadline = now + budget;
    while (true) {
        Result<Json> answer = calls.post(path, body);
        if (!answer) {
            // The request may still be open on the phone when the connection is lost, so it is
            // withdrawn. Other errors go back as they are.
            if (answer.error().code == "cvn_unreachable")
                return withdraw_ssh_approval(calls, path, body, t::reason_gave_up, answer.error());
            return answer;
        }
        if (!answer->is_object()) return answer;
        if (is_true(*answer, "approval_required"))
            return std::unexpected(failure(t::unexpected_answer, t::asked_again));
        if (!is_true(*answer, "approval_pending")) return answer;
        // Tested after the post, so an approval that arrives with the last answer is still used.
        if (waiter.clock() >= deadline)
            return withdraw_ssh_approval(calls, path, body, t::reason_gave_up,
                                         failure(t::timed_out, t::timed_out_message));
        // Without a number the pause is one second; 0.05 is raised to 0.2 and 60 lowered to 5,
        // which also bounds how long a cancel goes unnoticed in a pause.
        const double wait =
            std::clamp(number_member<double>(*answer, "retry_after_seconds").value_or(1.0), 0.2, 5.0);
        calls.pause(std::chrono::milliseconds(static_cast<long long>(std::llround(wait * 1000))));
        if (waiter.cancelled())
            return withdraw_ssh_approval(calls, path, body, t::reason_cancelled, cancelled);
    }
}

TapNotice new_tap_notice(platform::App app, TapNoticeMode mode) {
    return [app, mode](std::string_view text) mutable {
        const std::string reason = "tap:" + std::string(text);
        if (mode == TapNoticeMode::show_window)
            app_base::show_main_window(app);
        else
            app_base::show_main_window_throttled(app, reason);
        (void)app.emit("person-tap", Json(std::string(text)).dump());
    };
}

}  // namespace tavlin::terminal
