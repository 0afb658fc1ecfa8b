/*
 * Runs one browser sign-in from request to answer. The handler checks the request, opens a page
 * driver, lets the fill engine work on a session, and then reads from that session what was typed,
 * pressed and shown. From this it decides whether something may have gone out, which pages and
 * approval keys to keep, and what the caller is told. ApprovalPages links separate calls: a page
 * noted for an approval is found again when the same approval id and URL come back.
 */
#include "browser/sign_in_browser.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "browser/own_browser.hpp"
#include "core/sys.hpp"
#include "credentials/call_control.hpp"

namespace tavlin::browser {

namespace t = sign_in_texts;

Result<Url> parse_sign_in_url(std::string_view text) {
    auto parsed = parse_url(text);
    if (!parsed) return std::unexpected(failure(t::invalid_arguments, t::not_a_url));
    if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
        return std::unexpected(failure(t::invalid_arguments, t::not_web));
    return std::move(*parsed);
}

std::string url_host_text(std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed) return {};
    std::string host = parsed->host;
    // The size check keeps front, back and the subtraction valid for an empty or one-character
    // host. "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

// ---- ApprovalPages ----------------------------------------------------------------------------

namespace {

// The address without its query, fragment and credentials; none when it does not parse.
std::optional<std::string> bare_page(std::string_view page) {
    const auto parsed = parse_url(page);
    if (!parsed || parsed->host.empty()) return std::nullopt;
    std::string out = parsed->scheme + "://" + parsed->host;
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    return out + parsed->path;
}

}  // namespace

// The caller must hold mutex_. An entry goes as soon as its age reaches `life`, so at exactly 600
// s it is no longer found.
void ApprovalPages::sweep() {
    const auto now = clock_->now();
    std::erase_if(entries_, [&](const Entry& e) { return now - e.created >= life; });
}

void ApprovalPages::record(std::string_view approval_id, std::string_view url, std::string_view page) {
    const auto bare = bare_page(page);
    std::lock_guard lock(mutex_);
    sweep();
    // An unusable address returns before the erase below, so an earlier page kept for the same
    // pair stays.
    if (!bare) return;
    // Dropping the pair's old entry first keeps each pair unique, gives it a new life and moves it
    // to the back.
    std::erase_if(entries_, [&](const Entry& e) { return e.approval_id == approval_id && e.url == url; });
    // New entries go to the back, so the front one is the oldest: with 32 entries held, a new pair
    // pushes that one out.
    if (entries_.size() >= capacity) entries_.erase(entries_.begin());
    entries_.push_back(Entry{std::string(approval_id), std::string(url), *bare, clock_->now()});
}

std::optional<std::string> ApprovalPages::find(const std::optional<std::string>& approval_id,
                                               std::string_view url) {
    std::lock_guard lock(mutex_);
    sweep();
    if (!approval_id) return std::nullopt;
    for (const Entry& e : entries_)
        if (e.approval_id == *approval_id && e.url == url) return e.page;
    return std::nullopt;
}

// Sweeps before counting, so entries past their life are not included.
std::size_t ApprovalPages::size() {
    std::lock_guard lock(mutex_);
    sweep();
    return entries_.size();
}

ApprovalPages& approval_pages() {
    static ApprovalPages pages(credentials::uptime_clock());
    return pages;
}

// ---- the handler ------------------------------------------------------------------------------

namespace {

void write_stderr(std::string_view line) {
    (void)sys::write_all(STDERR_FILENO, line);
}

bool approval_answer(const Json& answer) {
    return is_true(answer, "approval_required") || is_true(answer, "approval_pending");
}

}  // namespace

Result<Json> handle_sign_in_browser(credentials::CredentialClient& client, const SignInRequest& request,
                                    const SignInBrowserEnv& env) {
    if (request.item_id.empty()) return std::unexpected(failure(t::invalid_arguments, t::item_required));
    // Only the check counts here: the parsed URL is dropped, and the text as given is used from
    // here on, also as the key into `pages`.
    TRY(parse_sign_in_url(request.url));
    const std::string address = TRY(check_agent_browser_address(request.address));
    const std::string host = url_host_text(request.url);
    const auto warn = env.warn ? env.warn : std::function<void(std::string_view)>(write_stderr);
    ApprovalPages& pages = env.pages ? *env.pages : approval_pages();

    const std::optional<std::string> found = pages.find(request.approval_id, request.url);
    credentials::ClientHooks hooks = client.hooks();
    // `hooks` is passed as a copy, because its call_control is still needed for the session below.
    auto driver = TRY(env.open(address, request.url, found, hooks));

    ThreadPageClock thread_clock;
    FillSession s;
    s.control = hooks.call_control;
    s.clock = credentials::call_clock(s.control);
    s.timing = request.timing;
    s.approval_page_url = found;
    // The release is stamped with the session's own clock, so s.clock must be set before this
    // line.
    if (request.kept_release) s.kept_release = KeptRelease{*request.kept_release, s.clock->now()};
    // The session only borrows the driver; nothing may use s.driver after driver.reset() below.
    s.driver = driver.get();
    s.releases = &client;
    s.sign_in = &client;
    s.page_clock = env.page_clock ? env.page_clock : &thread_clock;
    s.item_id = request.item_id;
    s.url = request.url;
    s.approval_id = request.approval_id;
    s.warn = [&warn](std::string_view line) { warn(std::string(line) + "\n"); };

    Result<FillOutcome> outcome = run_login_fill(s);
    (void)driver->cleanup();

    // Whether something typed may have gone out: a press began, or the field being typed into
    // cannot be seen any more.
    bool may_have_sent = s.pressed;
    // Only a failed run with no press and a field still being typed into needs this look, and it
    // must come before driver->close(). Doubt counts as sent: no known page, a failed look,
    // "moved" set, or no "focused" member.
    if (!outcome && !may_have_sent && s.typing_role) {
        const std::optional<PageAt> at = s.cleanup_at ? s.cleanup_at : s.page;
        if (!at) {
            may_have_sent = true;
        } else {
            const auto look = driver->look(*s.typing_role, *at);
            may_have_sent = !look || is_true(*look, "moved") || !look->contains("focused");
        }
    }
    driver->close();
    driver.reset();
    if (s.cleanup_at)
        warn(fmt::format(fmt::runtime(t::filled_line), request.item_id, s.cleanup_at->origin.value_or("?")));

    const bool is_object = outcome && std::holds_alternative<OrderedJson>(*outcome);
    if (outcome && std::holds_alternative<ApprovalAnswer>(*outcome)) {
        const Json& asked = std::get<ApprovalAnswer>(*outcome).answer;
        const std::string* id = text_member(asked, "approval_id");
        // A new approval is tied to the page last shown. If the answer repeats the request's own
        // id, the next step takes care of it.
        if (id && (!request.approval_id || *id != *request.approval_id) && s.last_page_url)
            pages.record(*id, request.url, *s.last_page_url);
    }
    // Recording the pair again restarts its 600 s, so a further repeat of the call can still find
    // the page.
    if (request.approval_id && !is_object && s.approval_page_url)
        pages.record(*request.approval_id, request.url, *s.approval_page_url);

    if (request.approval_id) {
        // The approval key is dropped after a finished answer, or after a failure where a role was
        // typed, the server was reached, nothing may have gone out and the call was not stopped.
        // After an approval answer or another failure it is kept, so a repeat with the same id can
        // use it.
        bool forget = is_object;
        if (!outcome) {
            const Failure& f = outcome.error();
            forget = !s.typed_roles.empty() && !credentials::server_not_reached(f.code) && !may_have_sent &&
                     f.code != "call_stopped";
        }
        if (forget) client.forget_approval_key(*request.approval_id);
    }

    if (is_object) {
        // The ordered and the plain JSON are different types, so the answer passes over as text.
        // With exceptions off, a parse error would give a discarded value instead of a throw.
        Json answer = Json::parse(std::get<OrderedJson>(*outcome).dump(), nullptr, false);
        warn(
            fmt::format(fmt::runtime(t::result_line), request.item_id, host, text_or(answer, "result", "?")));
        return answer;
    }
    if (outcome) {
        Json asked = std::get<ApprovalAnswer>(*outcome).answer;
        const bool pending = is_true(asked, "call_pending");
        warn(fmt::format(fmt::runtime(t::approval_line), request.item_id, host,
                         pending ? "out of time" : "approval required"));
        return asked;
    }
    Failure f = std::move(outcome).error();
    // A needed code reaches the caller as an ordinary answer with result mfa_required, not as a
    // failure.
    if (f.code == login_fill_texts::code_otp_needed) {
        warn(fmt::format(fmt::runtime(t::result_line), request.item_id, host, "mfa_required"));
        return Json{{"result", "mfa_required"}, {"method", "code"}, {"message", login_fill_texts::mfa_code}};
    }
    // The longer text is used only when something may have gone out, and its ending depends on
    // whether the request had an approval id. Otherwise the failure goes on unchanged.
    if (f.code == t::code_use_not_confirmed && may_have_sent) {
        Failure replaced = failure_with_message(
            t::code_use_not_confirmed,
            std::string(t::use_not_confirmed) +
                std::string(request.approval_id ? t::again_with_approval : t::again_in_a_moment));
        replaced.may_repeat = true;
        return std::unexpected(std::move(replaced));
    }
    // Codes that kept lapsing are said as such; a call that ran out of time is cut.
    if (f.code == login_fill_texts::code_out_of_time && f.message != login_fill_texts::codes_lapsed &&
        env.cut)
        return env.cut(request.approval_id, may_have_sent);
    return std::unexpected(std::move(f));
}

// Failures and answers that are not objects pass through untouched; a "note" already in the object
// is overwritten.
Result<Json> add_answer_note(Result<Json> answer, const std::optional<std::string>& note) {
    if (answer && answer->is_object() && note) (*answer)["note"] = *note;
    return answer;
}

}  // namespace tavlin::browser
