// The login-fill engine: signs a stored login in on one tab of the agent browser for an agent
// that never sees a value. It works the tab through a PageDriver, which answers booleans, role
// names and the page's address only, and takes the values from Corvane's release of the URL.
// Released values stay in wiping memory inside the engine and are dropped when the final check
// begins or the engine ends; no answer, failure or standard-error line carries one.
//
// Every step that could type, press or release something first proves that the page is still
// the one identified, that it has not moved to another host, that the call still has time and
// that this computer's agent sign-in is still the same one. When one of these fails nothing more
// is typed or pressed, and whatever secret was typed is cleared from the page.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/page_driver.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/call_control.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::browser {

namespace login_fill_texts {
inline constexpr std::string_view code_page_moved = "page_moved";
inline constexpr std::string_view moved_before =
    "the page changed before anything was typed into it, so nothing was typed or pressed. Try again once the "
    "page has settled, with the same arguments (and the approval_id, if there is one: within 2 minutes it "
    "can "
    "still be used, at this same address).";
inline constexpr std::string_view moved_while_filled =
    "the page moved on while it was being filled, so nothing more was typed or pressed. What had been typed "
    "may have been sent: look at the page before you do anything else.";
// Part of the login was in when the page took away, on the same page, the field the fill was about to
// type into or press from.
inline constexpr std::string_view field_changed =
    "the page hid, covered or replaced the {} field while the login was being filled, so nothing more was "
    "typed or pressed. Look at the page before you try again.";
inline constexpr std::string_view code_left_host = "page_left_host";
inline constexpr std::string_view left_host = "the page moved to another host before the fill";
inline constexpr std::string_view code_not_https = "page_not_https";
inline constexpr std::string_view not_https =
    "the page moved from https to plain http before the fill, so nothing was released, typed or pressed: a "
    "login is only filled on the secure page it was asked for. Tell the person the site sent the sign-in "
    "to an unencrypted page.";
inline constexpr std::string_view code_no_login_fields = "no_login_fields";
inline constexpr std::string_view no_login_fields =
    "no password or one-time-code field was found on the page";
inline constexpr std::string_view code_load_timeout = "page_load_timeout";
inline constexpr std::string_view load_timeout = "the page did not finish loading in time";
inline constexpr std::string_view code_out_of_time = "call_out_of_time";
inline constexpr std::string_view out_of_time =
    "there was not enough time left in this call to fill the page safely";
inline constexpr std::string_view too_long_for_value = "the page took too long to be ready for this value";
inline constexpr std::string_view codes_lapsed = "each one-time code lapsed before it could be used";
inline constexpr std::string_view code_code_lapsed = "code_lapsed";
inline constexpr std::string_view code_lapsed = "this one-time code lapsed while its use was checked";
inline constexpr std::string_view code_not_focusable = "field_not_focusable";
inline constexpr std::string_view not_focusable = "the {} field could not be focused";
inline constexpr std::string_view not_password_field = "the password field is not a password field any more";
inline constexpr std::string_view focus_taken =
    "the page took the focus from the {} field, so nothing was typed into it";
inline constexpr std::string_view code_not_in_field = "value_not_in_field";
inline constexpr std::string_view not_in_field =
    "what was typed is not in the {} field: it may have gone to another field or page, or the page took it "
    "out again. Nothing more was typed or pressed, and what was typed was cleared where it could be. Look at "
    "the page before you do anything else.";
inline constexpr std::string_view code_password_needed = "password_needed_but_not_stored";
inline constexpr std::string_view password_needed = "the page asks for a password and this login stores none";
inline constexpr std::string_view code_username_needed = "username_needed_but_not_stored";
inline constexpr std::string_view username_needed =
    "the page asks for a username first and this login stores none";
inline constexpr std::string_view code_otp_needed = "otp_needed_but_not_stored";
inline constexpr std::string_view otp_needed = "the page asks for a one-time code and this login stores none";
inline constexpr std::string_view host_not_allowed =
    "The site sent the sign-in from {} on to {}. {} is outside what the person approved for this login, "
    "so "
    "nothing was released or typed. Tell the person the site went to {}.";

inline constexpr std::string_view passkey =
    "The site asks for a passkey or security key: only the person can give it, in the agent browser.";
inline constexpr std::string_view bot_check =
    "The site shows a check that a person is there (a bot check): only the person can answer it, in the "
    "agent "
    "browser.";
inline constexpr std::string_view mfa_code =
    "The page asks for a one-time code and this login stores no authenticator key: ask the person to type "
    "the "
    "code, or to add the authenticator key to the login in Tavlin Zuzid.";
inline constexpr std::string_view mfa_push =
    "Approve the sign-in on your phone (the site sent it), then call sign_in_browser again with the same "
    "arguments.";
inline constexpr std::string_view mfa_other =
    "The site asks for a second step Tavlin Zuzid can't do for this login: ask the person to finish it in "
    "the "
    "agent browser.";
}  // namespace login_fill_texts

// The engine's waits and margins; the same for every call.
struct FillTiming {
    // A code with this little validity left, or less, is not typed: a fresh one is fetched.
    double code_margin_seconds = 3.0;
    Clock::duration load_wait = std::chrono::seconds(15);
    Clock::duration first_detect_wait = std::chrono::seconds(5);
    Clock::duration submit_wait = std::chrono::seconds(15);
    Clock::duration later_detect_wait = std::chrono::seconds(2);
    // Between two polls; also added to the wait for the next one-time code.
    Clock::duration poll_interval = std::chrono::milliseconds(250);
    // At most the call's time left minus 8 s.
    Clock::duration push_wait = std::chrono::seconds(25);
};

// The sleeps of the engine's waits. The engine sleeps only through the third.
class PageClock {
public:
    virtual ~PageClock() = default;
    virtual void sleep_first(Clock::duration d) = 0;
    virtual void sleep_second(Clock::duration d) = 0;
    virtual void sleep_between_polls(Clock::duration d) = 0;
};

// Sleeps the calling thread for all three.
class ThreadPageClock final : public PageClock {
public:
    void sleep_first(Clock::duration d) override;
    void sleep_second(Clock::duration d) override;
    void sleep_between_polls(Clock::duration d) override;
};

// The released values the engine types, in wiping memory.
struct LoginValues {
    std::optional<SecretBytes> username;
    std::optional<SecretBytes> password;
    std::optional<SecretBytes> otp;
    // None when Corvane gave no number.
    std::optional<double> otp_valid_for_seconds;
};

// A release answer kept for one later use, and when it came.
struct KeptRelease {
    Json answer;
    Clock::time_point at;
};

// The engine's state for one call, owned by the tool handler for the call's length. The driver,
// the client's two roles and the page clock are not owned and outlive the session.
struct FillSession {
    // The page last confirmed.
    std::optional<PageAt> page;
    // Roles a value was typed into, each once.
    std::vector<std::string> typed_roles;
    // The tab's address at the first successful release: the sign-in page for the final check.
    std::optional<std::string> first_page_url;
    // The role being typed, set just before a value is inserted.
    std::optional<std::string> typing_role;
    std::optional<std::string> last_page_url;
    // Where the person's approval was given.
    std::optional<std::string> approval_page_url;
    // The page identity just before a value was inserted: the fields are cleared there.
    std::optional<PageAt> cleanup_at;
    std::shared_ptr<credentials::CallControl> control;
    FillTiming timing;
    // When the released one-time code stops being valid (on `clock`).
    std::optional<Clock::time_point> code_deadline;
    std::optional<KeptRelease> kept_release;
    std::optional<LoginValues> values;

    PageDriver* driver = nullptr;
    credentials::WebSignIns* releases = nullptr;
    credentials::SignInUse* sign_in = nullptr;
    PageClock* page_clock = nullptr;
    // The uptime clock the deadlines and step times are read on.
    std::shared_ptr<Clock> clock;

    std::string item_id;
    // The address the agent asked for.
    std::string url;
    std::optional<std::string> approval_id;
    // A value may be in a field whose state is unknown: clearing then covers all three roles.
    bool clear_all = false;
    // A submit has begun.
    bool pressed = false;

    // Standard error, one line at a time (without the newline); the tool handler's by default.
    std::function<void(std::string_view)> warn;

    // How many fresh codes were fetched for lapsing ones.
    int fresh_codes = 0;
    // Whether any release gave values yet.
    bool released = false;
};

// Corvane's release answer asking for (or waiting on) the person's approval.
struct ApprovalAnswer {
    Json answer;
};

// The tool answer object, or an approval answer.
using FillOutcome = std::variant<OrderedJson, ApprovalAnswer>;

Result<FillOutcome> run_login_fill(FillSession& session);

// Two addresses by their parts: scheme, host, port and path without a trailing "/". A text that
// does not parse gives all parts empty.
bool same_spot(std::string_view a, std::string_view b);
bool same_origin(std::string_view a, std::string_view b);
// A path segment of the address is one of the words of a second sign-in step.
bool has_second_step_word(std::string_view url);

}  // namespace tavlin::browser
