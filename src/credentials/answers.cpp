/*
 * Turns an HTTP status and a decoded body into an object the caller can act on, or into a Failure.
 * Door answers enter through read_agent_fill_answer, which settles a status other than 200 first,
 * then approval asks and pending answers, and only then the members a finished answer of that door
 * must have. Signing answers enter through read_sign_answer, which handles the same two approval
 * forms. Apart from the door answers passed on whole, results are built anew from checked or named
 * members, so that others in the body go no further. No state is kept between calls.
 */
#include "credentials/answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/encoding.hpp"
#include "core/text.hpp"

namespace tavlin::credentials {
namespace {

constexpr std::size_t server_text_characters = 300;

// `name` is put into the general sentences about a door; `not_enabled` is the whole sentence given
// for a 404.
struct DoorTexts {
    std::string_view name;
    std::string_view not_enabled;
};

// Looked up by the value of Door without a range check, so the rows must stay in the enum's order
// and a new door needs its row here.
constexpr std::array<DoorTexts, 6> doors = {{
    {"issue", "the issue door is not enabled on this Corvane (its secrets engine is off)"},
    {"release", "the credential release is not enabled on this Corvane"},
    {"execute", "running SSH commands is not enabled on this Corvane"},
    {"secret-to-server", "sending a stored secret to a server is not enabled on this Corvane"},
    {"extension-fill", "signing in through the person's own Chrome is not enabled on this Corvane"},
    {"sign-in-refused", "reporting a refused sign-in is not served by this Corvane"},
}};

// read_fill_answer refuses a result outside this list. A word added here without a branch there is
// passed on with no message, as "signed_in" is.
constexpr std::array<std::string_view, 9> fill_result_words = {
    "signed_in",       "mfa_required",         "needs_person", "host_not_allowed",    "page_left_host",
    "no_matching_tab", "filled_not_confirmed", "not_filled",   "tab_under_automation"};

Failure unexpected(std::string_view message) {
    return failure(texts::unexpected_answer_code, message);
}

// `template_text` may have a place for one argument, the door's name. As a runtime format string
// it is checked only when used, and one that asks for more throws.
Failure unexpected_for(std::string_view template_text, Door door) {
    return failure_with_message(texts::unexpected_answer_code,
                                fmt::format(fmt::runtime(template_text), door_name(door)));
}

// A failure code Corvane may name itself: 1 to 64 characters, each a-z, 0-9 or '_'.
bool server_code(std::string_view code) {
    // all_of holds for an empty text, so emptiness has to be ruled out separately.
    return !code.empty() && code.size() <= 64 && std::ranges::all_of(code, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Lets a digest come back in another letter case: "AB12" equals "ab12".
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// For a status other than 200. The order decides: 401 gets its fixed sentence whatever the body
// says, then a usable code in `detail` wins over the status, and only after that is the status
// itself put into words.
Failure refused_status(Door door, std::uint16_t status, const std::optional<Json>& answer) {
    if (status == 401) return failure(texts::unauthorized_code, texts::unauthorized_message);
    if (answer) {
        if (const Json* detail = member(*answer, "detail"); detail && detail->is_object()) {
            const std::string* code = text_member(*detail, "code");
            // A code of the wrong form is ignored together with its message, and the status speaks
            // instead. With a good code, a missing message gives an empty sentence, not a failure.
            if (code && server_code(*code)) {
                const std::string* message = text_member(*detail, "message");
                return failure_with_message(*code, message ? clean_server_text(*message) : std::string());
            }
        }
    }
    const auto name = door_name(door);
    if (status == 403)
        return failure_with_message(texts::forbidden_code,
                                    fmt::format(fmt::runtime(texts::refused_the_door), name));
    if (status == 404)
        return failure(texts::not_enabled_code, doors[static_cast<std::size_t>(door)].not_enabled);
    if (status == 429)
        return failure_with_message(texts::rate_limited_code,
                                    fmt::format(fmt::runtime(texts::rate_limited_message), name));
    // Takes what is left below 500, so 409 becomes the code "http_409"; 503 falls through to the
    // general code, with the number in its sentence.
    if (status < 500)
        return failure_with_message(fmt::format(fmt::runtime(texts::http_status_code), status),
                                    fmt::format(fmt::runtime(texts::refused_the_door), name));
    return failure_with_message(texts::cvn_error_code,
                                fmt::format(fmt::runtime(texts::failed_to_answer), status));
}

// Reads a 200 answer of the extension-fill door once the approval forms are ruled out: either the
// fill is still pending, or `result` holds one of the known words and picks the message and the
// extra members.
Result<Json> read_fill_answer(const Json& answer) {
    std::optional<std::string> approval_id;
    // An empty id or one above 64 bytes counts as absent. A pending answer then fails, while a
    // finished one merely goes without it.
    if (const std::string* id = text_member(answer, "approval_id"); id && !id->empty() && id->size() <= 64)
        approval_id = *id;

    // The agent is told to call again with this id, so a pending answer without one would leave it
    // nothing to call with.
    if (is_true(answer, "call_pending")) {
        if (!approval_id) return std::unexpected(unexpected(texts::fill_pending_without_id));
        return Json{{"call_pending", true},
                    {"completed", false},
                    {"approval_id", *approval_id},
                    {"instruction", std::string(texts::fill_pending_instruction)}};
    }

    const std::string* word = text_member(answer, "result");
    if (!word || std::ranges::find(fill_result_words, *word) == fill_result_words.end())
        return std::unexpected(unexpected(texts::fill_not_a_result_word));

    Json result = {{"result", *word}};
    // A host that is missing or not plain is left out without failing the answer, which keeps free
    // text from reaching the agent as a host.
    if (const Json* host = member(answer, "host"); host && plain_host(*host)) result["host"] = *host;
    if (approval_id) result["approval_id"] = *approval_id;

    const auto say = [&](std::string_view text) { result["message"] = std::string(text); };
    if (*word == "not_filled") {
        say(texts::fill_not_filled);
    } else if (*word == "mfa_required") {
        const std::string* method = text_member(answer, "method");
        // A missing or unknown method counts as "code"; only "push" brings a message.
        const bool push = method && *method == "push";
        result["method"] = push ? "push" : "code";
        if (push) say(texts::fill_mfa_push);
    } else if (*word == "needs_person") {
        // An unknown reason is dropped, and the message is given without it.
        if (const std::string* why = text_member(answer, "why");
            why && (*why == "passkey" || *why == "bot_check"))
            result["why"] = *why;
        say(texts::fill_needs_person);
    } else if (*word == "page_left_host") {
        say(texts::fill_page_left_host);
    } else if (*word == "no_matching_tab") {
        say(texts::fill_no_matching_tab);
    } else if (*word == "host_not_allowed") {
        // Stays "another host" unless the answer names a plain one, since the name is written into
        // a sentence the agent reads.
        std::string where(texts::fill_another_host);
        if (const Json* to = member(answer, "redirected_to"); to && plain_host(*to)) {
            result["redirected_to"] = *to;
            where = to->get<std::string>();
        }
        result["message"] = fmt::format(fmt::runtime(texts::fill_host_not_allowed), where);
    } else if (*word == "filled_not_confirmed") {
        if (is_true(answer, "timed_out")) {
            result["timed_out"] = true;
            say(texts::fill_timed_out);
        } else {
            say(texts::fill_not_confirmed);
        }
    } else if (*word == "tab_under_automation") {
        say(texts::fill_under_automation);
    }
    return result;
}

}  // namespace

// `door` must be one of the enumerators: a value cast from a larger number would index past the
// table.
std::string_view door_name(Door door) {
    return doors[static_cast<std::size_t>(door)].name;
}

std::string clean_server_text(std::string_view text) {
    return clean_text(text, server_text_characters);
}

bool plain_host(const Json& value) {
    if (!value.is_string()) return false;
    // get_ref throws on a value that is not a string, so the type check must stay ahead of it.
    const std::string& s = value.get_ref<const std::string&>();
    return !s.empty() && s.size() <= 253 && std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':';
    });
}

// `approval` matters only for pending answers, and `answer_text` only for the doors other than
// execute and extension_fill.
Result<Json> read_agent_fill_answer(Door door, std::uint16_t status, const std::optional<Json>& answer,
                                    std::string_view answer_text, bool approval) {
    if (status != 200) return std::unexpected(refused_status(door, status, answer));
    if (!answer || !answer->is_object())
        return std::unexpected(unexpected_for(texts::answer_not_object, door));
    const Json& a = *answer;
    // Both approval forms are settled before the door's own checks, which look for the members of
    // a finished answer and would refuse these.
    if (is_true(a, "approval_required")) return read_approval_ask(a);
    // The empty digest list is never looked at: with "approval_pending" true, read_sign_answer
    // returns before it reaches the signatures.
    if (is_true(a, "approval_pending")) return read_sign_answer(a, {}, approval);

    // Port 0 or 65536, an empty host, or "admitted" not being true all end in the same failure. A
    // good answer is passed on whole.
    if (door == Door::execute) {
        const auto port_value = number_member<std::int64_t>(a, "port");
        const std::string* host = text_member(a, "host");
        if (port_value && *port_value >= 1 && *port_value <= 65535 && host && !host->empty() &&
            is_true(a, "admitted"))
            return a;
        return std::unexpected(unexpected(texts::no_usable_host));
    }
    if (door == Door::extension_fill) return read_fill_answer(a);

    // The other doors must name the operation the caller asked for, so that an answer to a
    // different request is not taken for this one.
    const std::string* operation = text_member(a, "operation");
    if (operation && *operation == answer_text) return a;
    return std::unexpected(unexpected_for(texts::other_operation, door));
}

// Gives back a finished answer only if each digest sent has its signature at the same position;
// one bad entry fails the whole batch.
Result<Json> read_sign_answer(const Json& answer, std::span<const std::string> digests, bool approval) {
    if (is_true(answer, "approval_required")) return read_approval_ask(answer);
    if (is_true(answer, "approval_pending")) {
        // Pending is accepted only when the request carried an approval id, as before that there
        // was no approval to wait for.
        if (!approval) return std::unexpected(unexpected(texts::pending_to_first_call));
        // Keeps the wait between 1 and 5 seconds: a missing value gives 1, 0.2 is raised to 1 and
        // 30 is cut to 5.
        const double retry = number_member<double>(answer, "retry_after_seconds").value_or(1.0);
        return Json{{"approval_pending", true}, {"retry_after_seconds", std::clamp(retry, 1.0, 5.0)}};
    }

    // Stands in for a `signatures` that is missing or no array. Being empty, it fails the count
    // check below unless no digests were sent.
    static const Json none = Json::array();
    const Json* listed = member(answer, "signatures");
    const Json& signatures = listed && listed->is_array() ? *listed : none;
    if (signatures.size() != digests.size())
        return std::unexpected(unexpected(texts::not_one_signature_per_digest));

    Json out = Json::array();
    // Entries are matched by position, not searched for: for digests a, b an answer listing b, a
    // is refused.
    for (std::size_t i = 0; i < digests.size(); ++i) {
        const Json& entry = signatures[i];
        const std::string* digest = text_member(entry, "digest");
        const std::string* signature = text_member(entry, "signature");
        if (!digest || !equal_ignoring_ascii_case(*digest, digests[i]) || !signature)
            return std::unexpected(unexpected(texts::sign_answer_other_digest));
        // Decoded only to prove that it is base64 and not empty; the text itself is what is passed
        // on.
        auto decoded = base64_decode(*signature);
        if (!decoded || decoded->empty()) return std::unexpected(unexpected(texts::sign_answer_other_digest));
        // The caller's own spelling of the digest is returned, so it can be compared exactly even
        // if the answer used other letter case.
        out.push_back({{"digest", digests[i]}, {"signature", *signature}});
    }

    // A missing member becomes null, so the reader of the result finds each of these keys.
    const auto copy = [&](std::string_view key) {
        const Json* v = member(answer, key);
        return v ? *v : Json(nullptr);
    };
    return Json{{"algorithm", copy("algorithm")},
                {"key_version", copy("key_version")},
                {"batch_id", copy("batch_id")},
                {"label", copy("label")},
                {"signatures", std::move(out)}};
}

// ---- approval asks ----------------------------------------------------------------------------

std::string show_text(std::optional<std::int64_t> display_number) {
    if (!display_number) return std::string(texts::approve_it);
    return fmt::format(fmt::runtime(texts::tap_number), *display_number);
}

Result<Json> read_approval_ask(const Json& answer) {
    const std::string* id = text_member(answer, "approval_id");
    if (!id || id->empty()) return std::unexpected(unexpected(texts::ask_without_id));

    std::optional<std::int64_t> number;
    // Missing and null both mean an ask without a number. Any other value that cannot be read as
    // an integer is refused, as the person would be told to tap nothing in particular.
    if (const Json* n = member(answer, "display_number"); n && !n->is_null()) {
        number = number_member<std::int64_t>(answer, "display_number");
        if (!number) return std::unexpected(unexpected(texts::display_number_not_number));
    }

    // For 42 this is the "Tap 42" sentence; it is given alone and also inside the instruction, so
    // both agree.
    const std::string show = show_text(number);
    Json ask = {{"approval_required", true},
                {"approval_id", *id},
                {"display_number", number ? Json(*number) : Json(nullptr)},
                {"show", show},
                {"instruction", fmt::format(fmt::runtime(texts::ask_instruction), show)}};
    // What the person is asked to approve, when Corvane words it: the sends show it.
    if (const std::string* words = text_member(answer, "words")) ask["words"] = *words;
    copy_expires_at(answer, ask);
    return ask;
}

std::string approval_show(const Json& answer) {
    if (const std::string* show = text_member(answer, "show")) return *show;
    if (auto number = number_member<std::int64_t>(answer, "display_number")) return show_text(number);
    return show_text(std::nullopt);
}

// `approval_answer` may be an ask or a pending answer. The pending form built by read_sign_answer
// has neither an id nor a "show" text, hence the separate `approval_id` and the sentence without a
// number.
Json approval_required_answer(const Json& approval_answer, std::string_view words,
                              std::string_view approval_id, std::string_view tool) {
    const std::string* show = text_member(approval_answer, "show");
    Json out = {{"approval_required", true},
                {"approval_id", std::string(approval_id)},
                {"show", show ? *show : std::string(texts::approve_it)},
                {"words", std::string(words)},
                {"instruction", fmt::format(fmt::runtime(texts::answer_instruction), tool)}};
    if (is_true(approval_answer, "approval_pending")) out["approval_pending"] = true;
    copy_expires_at(approval_answer, out);
    return out;
}

// An "expires_at" that is not a text counts as missing, and `into` is left as it was.
void copy_expires_at(const Json& from, Json& into) {
    if (const std::string* at = text_member(from, "expires_at")) into["expires_at"] = *at;
}

}  // namespace tavlin::credentials
