// What Corvane's door and signing answers mean to the credential client, and how an approval on
// the person's phone is put to an agent.
//
// read_agent_fill_answer reads the answer of any door (status and JSON body); read_sign_answer
// reads a signing answer and the "approval_pending" answers of the doors. Both give either the
// object the caller acts on or a Failure whose code and sentence reach the agent unchanged;
// nothing of a malformed answer is passed on. They do no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view unexpected_answer_code = "unexpected_answer";
inline constexpr std::string_view unauthorized_code = "unauthorized";
inline constexpr std::string_view unauthorized_message =
    "this computer's agent token is not valid for the credential resource; sign the agent tools in again";
inline constexpr std::string_view forbidden_code = "forbidden";
inline constexpr std::string_view refused_the_door = "Corvane refused the {}";
inline constexpr std::string_view not_enabled_code = "not_enabled";
inline constexpr std::string_view rate_limited_code = "rate_limited";
inline constexpr std::string_view rate_limited_message = "Corvane is limiting {}s; try again shortly";
inline constexpr std::string_view http_status_code = "http_{}";
inline constexpr std::string_view cvn_error_code = "cvn_error";
inline constexpr std::string_view failed_to_answer = "Corvane failed to answer ({})";
inline constexpr std::string_view answer_not_object = "Corvane's {} answer is not a JSON object";
inline constexpr std::string_view no_usable_host = "Corvane's execute answer has no usable host";
inline constexpr std::string_view other_operation = "Corvane's {} answer is for another operation";
inline constexpr std::string_view fill_pending_without_id =
    "Corvane's agent-fill answer is pending without an approval_id";
inline constexpr std::string_view fill_not_a_result_word =
    "Corvane's agent-fill answer is not one of its result words";
inline constexpr std::string_view fill_pending_instruction =
    "The person approved; their Chrome has not reported the sign-in yet. Call fill_in_my_chrome again "
    "with the same arguments and this approval_id.";
inline constexpr std::string_view pending_to_first_call = "Corvane answered pending to a first call";
inline constexpr std::string_view not_one_signature_per_digest =
    "Corvane's sign answer does not carry one signature per digest";
inline constexpr std::string_view sign_answer_other_digest = "Corvane's sign answer is for another digest";

inline constexpr std::string_view fill_not_filled =
    "The person's Chrome found no sign-in form it could fill on that tab: nothing was typed.";
inline constexpr std::string_view fill_mfa_push =
    "Ask the person to approve the sign-in on their phone, then check the page.";
inline constexpr std::string_view fill_needs_person = "This step needs the person themself in their Chrome.";
inline constexpr std::string_view fill_page_left_host =
    "The tab left the site while it was being filled, so the fill stopped.";
inline constexpr std::string_view fill_no_matching_tab =
    "No tab in the person's Chrome is on that site. Open the sign-in page there, then ask again without "
    "approval_id.";
inline constexpr std::string_view fill_host_not_allowed =
    "The sign-in page went to {}, which is outside what the person approved, so nothing more was filled. "
    "Stop here.";
inline constexpr std::string_view fill_another_host = "another host";
inline constexpr std::string_view fill_timed_out =
    "The person's Chrome took the sign-in but did not report how it ended in time: not confirmed.";
inline constexpr std::string_view fill_not_confirmed =
    "The sign-in was filled, but the page could not be read afterwards: not confirmed.";
inline constexpr std::string_view fill_under_automation =
    "The tab in the person's Chrome is driven by automation (a debugger or WebDriver), so Tavlin Zuzid "
    "did not fill it: nothing was typed.";

// Approval asks.
inline constexpr std::string_view ask_without_id = "Corvane asked for approval without an approval_id";
inline constexpr std::string_view display_number_not_number =
    "Corvane asked for approval with a display_number that is not a number";
inline constexpr std::string_view tap_number = "Tap {} on your Tavlin Authenticator.";
inline constexpr std::string_view approve_it = "Approve it on your Tavlin Authenticator.";
inline constexpr std::string_view ask_instruction =
    "Tell the person: {} Then call the same tool again with the same arguments plus approval_id.";
inline constexpr std::string_view answer_instruction =
    "Tell the person exactly what `show` says (the number to tap on their Tavlin Authenticator), then "
    "call {} again with the same arguments and this approval_id.";
}  // namespace texts

// The doors of Corvane's credential service, by index.
enum class Door : std::uint8_t {
    issue = 0,
    release = 1,
    execute = 2,
    secret_to_server = 3,
    extension_fill = 4,
    sign_in_refused = 5,
};

// "issue", "release", "execute", "secret-to-server", "extension-fill", "sign-in-refused".
std::string_view door_name(Door door);

// What Corvane writes for the person, made safe to show: characters below U+0020 and from U+007F
// to U+009F dropped, at most 300 characters kept.
std::string clean_server_text(std::string_view text);

// A JSON text of 1 to 253 characters, each an ASCII letter, digit, '-', '.' or ':'.
bool plain_host(const Json& value);

// The answer of one door request: `status` and its body (none when it was not JSON), the name of
// the operation the caller expects back, and whether the request carried an approval id.
Result<Json> read_agent_fill_answer(Door door, std::uint16_t status, const std::optional<Json>& answer,
                                    std::string_view answer_text, bool approval);

// A signing answer for the digests sent, in their order (the doors pass none).
Result<Json> read_sign_answer(const Json& answer, std::span<const std::string> digests, bool approval);

// ---- approval asks ----------------------------------------------------------------------------

// The ask as the agent is given it: {"approval_id", "approval_required", "display_number", "show",
// "instruction", "expires_at"?}.
Result<Json> read_approval_ask(const Json& answer);

// "Tap 42 on your Tavlin Authenticator.", or "Approve it on your Tavlin Authenticator." without a
// number.
std::string show_text(std::optional<std::int64_t> display_number);

// The answer's own "show" text, else show_text of its "display_number" when that is a 64-bit
// integer, else show_text without a number.
std::string approval_show(const Json& answer);

// The approval_required answer of an agent's tool `tool` for `approval_id`.
Json approval_required_answer(const Json& approval_answer, std::string_view words,
                              std::string_view approval_id, std::string_view tool);

// Copies the "expires_at" text of `from` into `into`, when `from` has one.
void copy_expires_at(const Json& from, Json& into);

}  // namespace tavlin::credentials
