/*
 * Carries a browser sign-in from raw JSON arguments to a logged answer. The arguments are checked
 * first, then choose_address settles on a DevTools address or finds that the application can start
 * its own browser. With an address the sign-in handler runs at once; without one, start_path
 * obtains a release, turns it into evidence, has the browser started and passes the same release
 * on to the handler. Approval requests from either route are reshaped into one answer form that
 * names this tool. The fill tool shares only the logging texts and hands its arguments on unread.
 */
#include "ssh_run/browser_calls.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/files.hpp"
#include "core/text.hpp"
#include "credentials/answers.hpp"
#include "credentials/call_control.hpp"

namespace tavlin::ssh_run {

namespace t = browser_texts;

namespace {

Failure invalid(std::string_view message) {
    return failure(t::invalid_arguments, message);
}

// A null pointer, a non-string and an empty string all fail, so callers may pass the result of
// member() unchecked. The limit is in bytes and inclusive: with most at 128, 128 bytes pass and
// 129 fail.
bool text_of_size(const Json* value, std::size_t most) {
    return value && value->is_string() && !value->get_ref<const std::string&>().empty() &&
           value->get_ref<const std::string&>().size() <= most;
}

// Accepts 1 to 128 bytes of visible ASCII. Space (32) is below the range, so "ab 1" fails, and so
// does any byte of a multi-byte UTF-8 character.
bool printable_id(std::string_view text) {
    return !text.empty() && text.size() <= 128 &&
           std::ranges::all_of(text, [](char c) { return c >= 33 && c <= 126; });
}

// Keeps the address twice: url is the caller's exact text, used for the release and the handler,
// while parsed supplies the host for the start path.
struct SignInArguments {
    std::string item_id;
    std::string url;
    std::optional<std::string> approval_id;
    Url parsed;
};

Result<SignInArguments> read_arguments(BrowserSide& side, const Json& arguments) {
    const Json* item = member(arguments, "item_id");
    if (!text_of_size(item, 128)) return std::unexpected(invalid(t::item_id_rule));
    const Json* url = member(arguments, "url");
    if (!text_of_size(url, 2048)) return std::unexpected(invalid(t::url_rule));
    const Json* approval = member(arguments, "approval_id");
    std::optional<std::string> approval_id;
    // An explicit null counts as no approval id, but an empty string is refused by text_of_size.
    if (approval && !approval->is_null()) {
        if (!text_of_size(approval, 128)) return std::unexpected(invalid(t::approval_rule));
        approval_id = approval->get<std::string>();
    }
    Url parsed = TRY(side.parse_sign_in_url(url->get_ref<const std::string&>()));
    return SignInArguments{item->get<std::string>(), url->get<std::string>(), std::move(approval_id),
                           std::move(parsed)};
}

// The host as written: an IPv6 address without its brackets.
std::string bare_host(const Url& url) {
    std::string host = url.host;
    // The size test comes first because front() and back() need a non-empty string. "[::1]"
    // becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// The host the start is asked for: an IPv6 address in brackets, an explicit port kept.
std::string start_host(const Url& url) {
    std::string host = bare_host(url);
    // The brackets are removed and put back so that both spellings of an IPv6 host give one
    // result. They also keep the port apart from the address: "::1" with port 8443 becomes
    // "[::1]:8443".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (url.port) host += ":" + std::to_string(*url.port);
    return host;
}

// What the app's answer chose.
struct Choice {
    std::optional<std::string> address;
    std::optional<std::string> note;
    // Can be true only from the application's own answer; the bridge's fallback choice leaves it
    // false.
    bool startable = false;
};

// The app's "address": null or a text; anything else is unreadable.
Result<std::optional<std::string>> app_address(const Json& answer) {
    const Json* address = member(answer, "address");
    // A missing member is an error, whereas null is a valid answer meaning no address is set.
    if (!address || !(address->is_null() || address->is_string()))
        return std::unexpected(failure(t::code_unreadable, t::unreadable));
    if (address->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(address->get<std::string>());
}

// Such an answer is treated by choose_address as if no application had answered.
bool unknown_ask(const Json& answer) {
    const std::string* code = text_member(answer, "code");
    return code && *code == "unknown_ask";
}

// Asks the application up to twice. A bad first answer ends the call through TRY, while a bad
// second one is kept in saved and given to pick_address, which decides what it means. Only the
// address is taken from a second answer; its note and startable flag are not read.
Result<Choice> choose_address(BrowserSide& side, const std::filesystem::path& data_dir,
                              const std::optional<std::string>& environment) {
    if (const auto asked = side.ask_agent_browser(); asked && !unknown_ask(*asked)) {
        const Json answer = TRY(side.check_app_answer(*asked));
        Choice choice;
        choice.address = TRY(app_address(answer));
        if (const std::string* note = text_member(answer, "note")) choice.note = clean_text(*note, 400);
        choice.startable = is_true(answer, "startable");
        // The environment address steps in only when the application gave neither an address nor a
        // note. It also clears startable: with a null address, startable true and the variable
        // set, the sign-in uses the variable's browser and nothing is started. If a note came
        // along, the variable is ignored.
        if (!choice.address && !choice.note && environment) {
            choice.address = TRY(side.check_devtools_address(*environment));
            choice.startable = false;
        }
        return choice;
    }
    // No app answered: once more, then the bridge's own choice.
    Result<std::optional<std::string>> saved = std::optional<std::string>();
    if (const auto again = side.ask_agent_browser(); again && !unknown_ask(*again)) {
        const auto checked = side.check_app_answer(*again);
        saved = checked ? app_address(*checked)
                        : Result<std::optional<std::string>>(std::unexpected(checked.error()));
    } else {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link still counts as a saved file.
        const bool exists = std::filesystem::symlink_status(data_dir / "agent-browser.vault", error).type() !=
                            std::filesystem::file_type::not_found;
        // Only plain absence lets the fallback go on with nothing saved. Any other error, such as
        // a directory that may not be searched, is handled as if a file were there, so a saved
        // browser is not silently passed over.
        if (exists || (error && error != std::errc::no_such_file_or_directory))
            saved = std::unexpected(failure(t::code_needs_app, t::needs_app));
    }
    const BrowserChoice picked = TRY(side.pick_address(saved, environment));
    return Choice{picked.address, picked.note, false};
}

void log_outcome(BrowserSide& side, std::string_view tool, const Result<Json>& answer) {
    if (!answer) {
        side.warn(fmt::format(fmt::runtime(t::refused_line), tool, failure_text(answer.error())));
        return;
    }
    if (is_true(*answer, "approval_required")) {
        side.warn(fmt::format(fmt::runtime(t::waits_line), tool, text_or(*answer, "approval_id", "?")));
        return;
    }
    side.warn(fmt::format(fmt::runtime(t::sign_in_line), text_or(*answer, "result", "pending")));
}

// Failures and non-object answers pass through untouched; an existing "note" member is
// overwritten.
Result<Json> with_note(Result<Json> answer, const std::optional<std::string>& note) {
    if (answer && answer->is_object() && note) (*answer)["note"] = *note;
    return answer;
}

// Runs in a fixed order: confirm use, check the time, get the release, build the evidence, start
// the browser, sign in. Nothing is started until a release has yielded evidence.
Result<Json> start_path(credentials::CredentialClient& client, BrowserSide& side, const SignInArguments& args,
                        const std::optional<std::string>& note) {
    const std::string host = start_host(args.parsed);
    TRY(client.confirm_use());
    const std::optional<Clock::duration> left = credentials::time_left(client.hooks().call_control);
    // A call without a time limit skips this test. With one, 44 seconds left is refused and
    // exactly 45 goes on.
    if (left && *left < start_time_needed)
        return std::unexpected(failure(t::code_out_of_time, t::out_of_time));
    credentials::OptText approval;
    if (args.approval_id) approval = *args.approval_id;
    Json release = TRY(client.release_url(args.item_id, "browser_sign_in", args.url, approval,
                                          credentials::OptText("start_agent_browser"), left.has_value()));
    if (release.is_object() &&
        (is_true(release, "approval_required") || is_true(release, "approval_pending"))) {
        std::string id(text_or(release, "approval_id", ""));
        // The release may omit the id on a repeated call. The caller's id is then written back
        // into release too, since the answer below is built from both.
        if (id.empty() && args.approval_id) {
            id = *args.approval_id;
            release["approval_id"] = id;
        }
        Json answer = credentials::approval_required_answer(
            release, fmt::format("sign in to {} \u2014 {}", host, t::will_start), id, "sign_in_browser");
        answer["show"] =
            fmt::format("{} ({} for this sign-in to {}.)", text_or(answer, "show", ""), t::will_start, host);
        return with_note(std::move(answer), note);
    }
    // Evidence needs an approval id from the caller, so a release granted on a call without one
    // ends in the failure below and no browser is started.
    const auto evidence =
        browser_start_evidence(release, args.item_id, host, args.approval_id, side.unix_now());
    if (!evidence) return std::unexpected(failure(t::code_evidence_missing, t::evidence_missing));
    const std::string address = TRY(side.start_agent_browser(host, *evidence));
    side.warn(fmt::format(fmt::runtime(t::started_line), host));
    // The release moves into the sign-in so the handler can use it instead of requesting another.
    // The evidence holds its own copies of the strings, and release must not be read after this.
    BrowserSignIn sign_in{address, args.item_id, args.url, args.approval_id, std::move(release)};
    return with_note(browser_approval_answer(side.sign_in(client, sign_in), args.url, args.approval_id),
                     note);
}

}  // namespace

std::optional<StartEvidence> browser_start_evidence(const Json& release, std::string_view item_id,
                                                    std::string_view host,
                                                    const std::optional<std::string>& approval_id,
                                                    std::uint64_t now) {
    // A release still waiting in any of these three ways proves nothing yet, so it is rejected
    // before its members are read.
    if (!release.is_object() || is_true(release, "approval_required") ||
        is_true(release, "approval_pending") || is_true(release, "call_pending"))
        return std::nullopt;
    const std::string* operation = text_member(release, "operation");
    if (!operation || *operation != "browser_sign_in") return std::nullopt;
    const std::string* item = text_member(release, "item_id");
    // The release must name the very item asked for; one for another login cannot start a browser
    // for this one.
    if (!item || *item != item_id || !printable_id(item_id)) return std::nullopt;
    const std::string* receipt = text_member(release, "receipt");
    // Here a truthy result from check_plain_name means the receipt is rejected. Its length must be
    // 1 to 4096 bytes.
    if (!receipt || receipt->empty() || receipt->size() > 4096 || check_plain_name(*receipt))
        return std::nullopt;
    if (!approval_id || !printable_id(*approval_id) || host.empty()) return std::nullopt;
    return StartEvidence{
        "browser_sign_in", std::string(item_id), std::string(host), *approval_id, *receipt, now};
}

Result<Json> browser_approval_answer(Result<Json> outcome, std::string_view url,
                                     const std::optional<std::string>& approval_id) {
    if (!outcome || !outcome->is_object() ||
        (!is_true(*outcome, "approval_required") && !is_true(*outcome, "approval_pending")))
        return outcome;
    std::string id(text_or(*outcome, "approval_id", ""));
    // The id in the outcome wins; the caller's own id fills in when that is missing or empty.
    if (id.empty()) id = approval_id.value_or("");
    std::string host;
    // If the address does not parse, host stays empty and the answer is still built. Unlike the
    // start path, the text shows the host without its port.
    if (const auto parsed = parse_url(url)) host = bare_host(*parsed);
    return credentials::approval_required_answer(*outcome, fmt::format("sign in to {}", host), id,
                                                 "sign_in_browser");
}

Result<Json> sign_in_browser_call(credentials::CredentialClient& client, BrowserSide& side,
                                  const Json& arguments) {
    // The steps sit in a lambda so that every early return, TRY included, still reaches
    // log_outcome.
    const Result<Json> answer = [&]() -> Result<Json> {
        // Bad arguments are answered before the application is asked anything.
        const SignInArguments args = TRY(read_arguments(side, arguments));
        const auto data_dir = side.data_dir();
        if (!data_dir) return std::unexpected(failure(t::code_unreadable, t::unreadable));
        const bool allowed = side.own_browser_allowed();
        const std::optional<std::string> environment = side.environment_address();
        const Choice choice = TRY(choose_address(side, *data_dir, environment));
        // With no address, startable alone leads to the start path. The allowed flag only selects
        // the refusal when startable is false: true gives not_started, false gives not_configured.
        if (!choice.address && allowed && !choice.startable)
            return std::unexpected(failure(t::code_not_started, t::not_started));
        if (!choice.address && choice.startable) return start_path(client, side, args, choice.note);
        if (!choice.address)
            return std::unexpected(failure_with_message(
                t::code_not_configured, fmt::format(fmt::runtime(t::not_configured), t::environment_name)));
        BrowserSignIn sign_in{*choice.address, args.item_id, args.url, args.approval_id, std::nullopt};
        return with_note(browser_approval_answer(side.sign_in(client, sign_in), args.url, args.approval_id),
                         choice.note);
    }();
    log_outcome(side, "sign_in_browser", answer);
    return answer;
}

Result<Json> fill_in_my_chrome_call(credentials::CredentialClient& client, BrowserSide& side,
                                    const Json& arguments) {
    Result<Json> answer = side.fill_in_my_chrome(client, arguments);
    // Failure is tested first because the later branches dereference answer.
    if (!answer)
        side.warn(
            fmt::format(fmt::runtime(t::refused_line), "fill_in_my_chrome", failure_text(answer.error())));
    else if (is_true(*answer, "approval_required"))
        side.warn(fmt::format(fmt::runtime(t::waits_line), "fill_in_my_chrome",
                              text_or(*answer, "approval_id", "?")));
    else
        side.warn(fmt::format(fmt::runtime(t::fill_line), text_or(*answer, "host", "?"),
                              text_or(*answer, "result", "pending")));
    return answer;
}

}  // namespace tavlin::ssh_run
