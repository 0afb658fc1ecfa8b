#include "browser/login_fill.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <thread>
#include <utility>

#include "core/url.hpp"

namespace tavlin::browser {

namespace t = login_fill_texts;
using namespace std::chrono_literals;

void ThreadPageClock::sleep_first(Clock::duration d) {
    std::this_thread::sleep_for(d);
}
void ThreadPageClock::sleep_second(Clock::duration d) {
    std::this_thread::sleep_for(d);
}
void ThreadPageClock::sleep_between_polls(Clock::duration d) {
    std::this_thread::sleep_for(d);
}

namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    bool parsed = false;
};

UrlParts url_parts(std::string_view text) {
    UrlParts parts;
    auto url = parse_url(text);
    if (!url) return parts;
    parts.scheme = url->scheme;
    parts.host = url->host;
    parts.port = url->port;
    parts.path = url->path;
    while (!parts.path.empty() && parts.path.back() == '/') parts.path.pop_back();
    if (parts.path.empty()) parts.path = "/";
    parts.parsed = true;
    return parts;
}

bool origin_equal(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

constexpr std::array<std::string_view, 17> second_step_words = {
    "mfa",           "2fa",      "2sv",    "two-factor",   "two_factor", "twofactor",
    "second-factor", "otp",      "totp",   "verify-otp",   "webauthn",   "passkey",
    "challenge",     "two-step", "2-step", "multi-factor", "multifactor"};

bool is_true(const OrderedJson& state, std::string_view key) {
    auto it = state.find(key);
    return it != state.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> text_of(const OrderedJson& state, std::string_view key) {
    auto it = state.find(key);
    if (it == state.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The identity in an answer's "at"; none without frame, loader or url.
std::optional<PageAt> read_at(const OrderedJson& state) {
    auto it = state.find("at");
    if (it == state.end() || !it->is_object()) return std::nullopt;
    const auto frame = text_of(*it, "frame");
    const auto loader = text_of(*it, "loader");
    const auto url = text_of(*it, "url");
    if (!frame || !loader || !url || frame->empty() || loader->empty() || url->empty()) return std::nullopt;
    PageAt at{*frame, *loader, *url, text_of(*it, "origin")};
    return at;
}

bool is_login_state(const OrderedJson& state) {
    return is_true(state, "password") || is_true(state, "otp") ||
           (is_true(state, "username") && is_true(state, "username_strong"));
}

bool polled_again(const Failure& f) {
    return f.code == "cdp_error" || f.code == "page_script_failed" || f.code == "cdp_timeout";
}

std::string_view view_of(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.view().data()), bytes.size()};
}

std::optional<SecretBytes> take_secret(Json& answer, std::string_view key) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool answer_is_true(const Json& answer, std::string_view key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

Failure fail(std::string_view code, std::string_view message) {
    return failure(code, message);
}

// The template with each "{}" in turn replaced by the next text.
std::string fill_holes(std::string_view tmpl, std::initializer_list<std::string_view> texts) {
    std::string out;
    auto next = texts.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next != texts.end()) {
            out += *next++;
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

Failure fail_role(std::string_view code, std::string_view message, std::string_view role) {
    return failure_with_message(code, fill_holes(message, {role}));
}

enum class SubmitEnd { done, held_back };

class Engine {
public:
    explicit Engine(FillSession& s) : s_(s) {}

    Result<FillOutcome> run();

private:
    // ---- checks ----
    Clock::time_point now() const { return s_.clock->now(); }
    std::optional<Clock::duration> left() const { return credentials::time_left(s_.control); }

    Result<void> time_check(Clock::duration n) {
        TRY(credentials::check_client_sign_in_unchanged(*s_.sign_in));
        if (auto l = left(); l && *l < n) return std::unexpected(fail(t::code_out_of_time, t::out_of_time));
        return {};
    }
    Result<void> step_check(Clock::duration n) {
        TRY(time_check(n + 10s));
        TRY(s_.sign_in->confirm_sign_in());
        return time_check(n);
    }
    Result<void> call_may_start() {
        TRY(credentials::check_client_sign_in_unchanged(*s_.sign_in));
        if (credentials::settle_call_state(s_.control, false) == credentials::CallControl::State::stopped)
            return std::unexpected(
                failure(credentials::texts::call_stopped, credentials::texts::call_stopped_message));
        return {};
    }

    Failure page_moved() const {
        return fail(t::code_page_moved,
                    s_.typing_role || s_.pressed ? t::moved_while_filled : t::moved_before);
    }
    std::string first_url() const { return s_.first_page_url ? *s_.first_page_url : s_.url; }

    // A login is released for, and filled on, the origin the agent asked for alone (scheme, host
    // and port): a page that moved to another port or host, or fell from https to http, gets
    // nothing, whatever Corvane's own host rule would allow.
    Result<void> on_asked_origin(std::string_view address) const {
        const UrlParts asked = url_parts(s_.url);
        const UrlParts here = url_parts(address);
        if (asked.scheme == "https" && here.scheme == "http")
            return std::unexpected(fail(t::code_not_https, t::not_https));
        if (!origin_equal(asked, here)) return std::unexpected(fail(t::code_left_host, t::left_host));
        return {};
    }

    // A moved answer of a field step that still names the page the fill works on: the page stayed
    // where it was, but the field is no longer the one checked (hidden, covered or replaced).
    static bool field_gone_in_place(const OrderedJson& answer, const PageAt& at) {
        const auto there = read_at(answer);
        return there && same_page(*there, at);
    }
    // The page took away the field of `role` while part of the login was in: the fill stops, and
    // the passes do not go on as though the page had moved on from what was typed.
    Failure field_changed(std::string_view role) {
        field_changed_ = true;
        return fail_role(t::code_page_moved, t::field_changed, role);
    }

    // A field step found the page moved (or on another origin) before a value went in. Where the
    // tab went decides between page_left_host and page_moved. A page that leaves on the field's
    // focus still shows its old document until the next one arrives, so while the answer names
    // the document the value was meant for, the engine waits for the tab to land before judging.
    // Once a value went in, a page that kept its place but took this field away changed the form
    // under the fill.
    Failure moved_before_typing(const OrderedJson& answer, const PageAt& at, std::string_view role) {
        if (s_.typing_role) return field_gone_in_place(answer, at) ? field_changed(role) : page_moved();
        std::string url = text_of(answer, "url").value_or("");
        if (auto there = read_at(answer);
            there && same_document(*there, at) && same_origin(url, first_url())) {
            if (auto landed = wait_landed(at)) url = landed->url;
        }
        if (!same_origin(url, first_url())) return fail(t::code_left_host, t::left_host);
        return page_moved();
    }
    // The tab's next document once it shows one, within the load wait and the call's time.
    std::optional<PageAt> wait_landed(const PageAt& at) {
        const auto start = now();
        for (;;) {
            if (auto top = s_.driver->frame_tree(); top && !same_document(*top, at)) return *top;
            if (now() - start >= s_.timing.load_wait) return std::nullopt;
            if (auto l = left(); l && *l < 4s) return std::nullopt;
            s_.page_clock->sleep_between_polls(s_.timing.poll_interval);
        }
    }

    // ---- polling ----
    struct Polled {
        std::optional<OrderedJson> last;
        bool met = false;
    };
    template <class Op, class Cond>
    Result<Polled> wait_for(Clock::duration limit, Op op, Cond cond) {
        Polled polled;
        const auto start = now();
        for (;;) {
            auto answer = op();
            if (!answer) {
                if (!polled_again(answer.error())) return std::unexpected(std::move(answer).error());
            } else {
                polled.last = std::move(*answer);
                if (cond(*polled.last)) {
                    polled.met = true;
                    return polled;
                }
            }
            if (now() - start >= limit) return polled;
            if (auto l = left(); l && *l < 4s) return polled;
            s_.page_clock->sleep_between_polls(s_.timing.poll_interval);
        }
    }
    Result<Polled> wait_ready() {
        return wait_for(
            s_.timing.load_wait, [&] { return s_.driver->probe(); },
            [](const OrderedJson& st) { return text_of(st, "ready") == "complete"; });
    }
    Result<Polled> wait_login(Clock::duration limit) {
        return wait_for(
            limit, [&] { return s_.driver->detect(true); }, is_login_state);
    }

    // ---- steps ----
    Result<void> place_tab();
    Result<std::optional<ApprovalAnswer>> release(const PageAt& at, bool fresh_code);
    Result<std::optional<ApprovalAnswer>> fill(const OrderedJson& state, std::string& last_role);
    Result<std::optional<ApprovalAnswer>> code_flow();
    Result<void> type_value(std::string_view role, std::string_view value);
    Result<SubmitEnd> submit(std::string_view role);
    Result<OrderedJson> final_check();
    std::string classify(const OrderedJson& state);
    bool left_sign_in(const OrderedJson& state) const;
    void clean_up(const Failure* failed);
    void drop_values() {
        s_.values.reset();
        if (s_.kept_release) {
            wipe_json(s_.kept_release->answer);
            s_.kept_release.reset();
        }
    }
    void warn(const std::string& line) {
        if (s_.warn)
            s_.warn(line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    }

    // A step of the submit found a moved answer. A code field commonly sends itself once the code
    // is in and goes away while the site checks it: the page has moved on. A password or user-name
    // field cannot tell when it is complete, so one the page took away in place between its value
    // and the press is the form changed under the fill.
    Failure moved_while_pressing(const OrderedJson& answer, const PageAt& at, std::string_view role) {
        if (role != "otp" && field_gone_in_place(answer, at)) return field_changed(role);
        return fail(t::code_page_moved, t::moved_while_filled);
    }

    FillSession& s_;
    bool reacted_ = false;
    bool field_changed_ = false;
};

Result<void> Engine::place_tab() {
    const PageAt top = TRY(s_.driver->frame_tree());
    const UrlParts here = url_parts(top.url);
    const UrlParts asked = url_parts(s_.url);
    auto same_place = [](const UrlParts& a, const UrlParts& b) {
        return origin_equal(a, b) && a.path == b.path;
    };
    bool stay = false;
    if (s_.approval_page_url) stay = same_place(here, url_parts(*s_.approval_page_url));
    if (!stay) stay = same_place(here, asked);
    if (!stay && !s_.approval_page_url && origin_equal(here, asked)) {
        const OrderedJson state = TRY(s_.driver->probe());
        stay = is_true(state, "otp") && !is_true(state, "password");
    }
    if (stay) return {};
    TRY(call_may_start());
    TRY(s_.driver->navigate(s_.url));
    const std::string before = top.loader;
    const Polled loaded = TRY(wait_for(
        s_.timing.load_wait, [&] { return s_.driver->location(); },
        [&](const OrderedJson& st) {
            auto at = read_at(st);
            return text_of(st, "ready") == "complete" && at && at->loader != before;
        }));
    if (!loaded.met) return std::unexpected(fail(t::code_load_timeout, t::load_timeout));
    return {};
}

Result<std::optional<ApprovalAnswer>> Engine::release(const PageAt& at, bool fresh_code) {
    TRY(on_asked_origin(at.url));
    TRY(s_.sign_in->confirm_use());
    if (!TRY(s_.driver->origin(at))) return std::unexpected(page_moved());
    const std::string current = at.url;
    std::optional<std::string> approval = s_.approval_id;
    if (approval) {
        if (s_.approval_page_url) {
            const UrlParts was = url_parts(*s_.approval_page_url);
            const UrlParts now_at = url_parts(current);
            if (!(origin_equal(was, now_at) && was.path == now_at.path)) {
                if (!s_.values) return std::unexpected(page_moved());
                approval.reset();
            }
        } else {
            s_.approval_page_url = current;
        }
    }
    s_.last_page_url = current;

    Json answer;
    // A kept answer's code has been running out since it was released, not since now.
    Clock::time_point released_at{};
    if (s_.kept_release) {
        if (!same_origin(current, s_.url)) return std::unexpected(fail(t::code_left_host, t::left_host));
        answer = std::move(s_.kept_release->answer);
        released_at = s_.kept_release->at;
        s_.kept_release.reset();
    } else {
        const credentials::OptText approval_text =
            approval ? credentials::OptText(*approval) : credentials::OptText();
        Result<Json> got;
        if (!left()) {
            got = s_.releases->release_url_waiting(s_.item_id, "browser_sign_in", current, approval_text);
        } else {
            if (!s_.released && approval) TRY(time_check(45s));
            if (s_.released) TRY(time_check(30s));
            got = s_.releases->release_url_once(s_.item_id, "browser_sign_in", current, approval_text);
        }
        if (!got) {
            Failure f = std::move(got).error();
            const std::string page_host = url_parts(current).host;
            const std::string asked_host = url_parts(s_.url).host;
            if (f.code == "host_not_allowed" && !page_host.empty() && page_host != asked_host)
                f.message = fill_holes(t::host_not_allowed, {asked_host, page_host, page_host, page_host});
            return std::unexpected(std::move(f));
        }
        answer = std::move(*got);
        released_at = now();
    }
    WipeAtExit wipe(answer);
    if (answer.is_object() &&
        (answer_is_true(answer, "approval_required") || answer_is_true(answer, "approval_pending"))) {
        Json approval_answer = answer;
        if (!approval_answer.contains("approval_id") && s_.approval_id)
            approval_answer["approval_id"] = *s_.approval_id;
        return ApprovalAnswer{std::move(approval_answer)};
    }
    if (!answer.is_object()) answer = Json::object();
    TRY(time_check(8s));
    if (!s_.first_page_url) s_.first_page_url = current;

    LoginValues fresh;
    fresh.username = take_secret(answer, "username");
    fresh.password = take_secret(answer, "password");
    fresh.otp = take_secret(answer, "otp");
    if (auto it = answer.find("otp_valid_for_seconds"); it != answer.end() && it->is_number())
        fresh.otp_valid_for_seconds = std::max(0.0, it->get<double>());

    std::optional<Clock::time_point> deadline;
    if (fresh.otp_valid_for_seconds)
        deadline = released_at + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(*fresh.otp_valid_for_seconds));
    const bool same_code =
        s_.values && s_.values->otp && fresh.otp && view_of(*s_.values->otp) == view_of(*fresh.otp);
    if (same_code && deadline && s_.code_deadline) deadline = std::min(*deadline, *s_.code_deadline);
    s_.code_deadline = deadline;

    if (fresh_code && s_.values) {
        s_.values->otp = std::move(fresh.otp);
        s_.values->otp_valid_for_seconds = fresh.otp_valid_for_seconds;
    } else {
        s_.values = std::move(fresh);
    }
    s_.released = true;
    return std::optional<ApprovalAnswer>();
}

Result<void> Engine::type_value(std::string_view role, std::string_view value) {
    const auto began = now();
    TRY(step_check(8s));
    const PageAt at = *s_.page;
    // The origin the browser confirmed for the page, not only its address, is the one asked for.
    TRY(on_asked_origin(at.origin.value_or("")));
    auto moved_failure = [&](const OrderedJson& answer) { return moved_before_typing(answer, at, role); };
    const OrderedJson focused = TRY(s_.driver->focus(role, true, at));
    if (is_true(focused, "moved") || !same_origin(text_of(focused, "url").value_or(""), first_url()))
        return std::unexpected(moved_failure(focused));
    if (!is_true(focused, "focused"))
        return std::unexpected(fail_role(t::code_not_focusable, t::not_focusable, role));
    if (role == "password" && text_of(focused, "type") != "password")
        return std::unexpected(fail(t::code_not_focusable, t::not_password_field));
    if (std::find(s_.typed_roles.begin(), s_.typed_roles.end(), role) == s_.typed_roles.end())
        s_.typed_roles.emplace_back(role);
    TRY(credentials::check_client_sign_in_unchanged(*s_.sign_in));
    if (now() - began > 2s) return std::unexpected(fail(t::code_out_of_time, t::too_long_for_value));
    const auto margin = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(s_.timing.code_margin_seconds));
    if (role == "otp" && s_.code_deadline && *s_.code_deadline - now() <= margin)
        return std::unexpected(fail(t::code_code_lapsed, t::code_lapsed));
    const OrderedJson looked = TRY(s_.driver->look(role, at));
    if (is_true(looked, "moved")) return std::unexpected(moved_failure(looked));
    if (!is_true(looked, "focused") || (role == "password" && text_of(looked, "type") != "password"))
        return std::unexpected(fail_role(t::code_not_focusable, t::focus_taken, role));

    s_.typing_role = std::string(role);
    s_.cleanup_at = at;
    s_.clear_all = true;
    // The value goes into the checked field itself; a field that is no longer that one (gone,
    // covered, replaced) gets nothing, and neither does whatever the page gave the focus to.
    const OrderedJson put = TRY(s_.driver->insert_text(role, value, at));
    if (is_true(put, "moved")) {
        s_.clear_all = false;
        return std::unexpected(moved_failure(put));
    }
    if (!is_true(put, "set")) {
        s_.clear_all = false;
        return std::unexpected(fail_role(t::code_not_focusable, t::focus_taken, role));
    }
    const OrderedJson held = TRY(s_.driver->held(role, at));
    if (is_true(held, "held")) {
        s_.clear_all = false;
        return {};
    }
    if (is_true(held, "moved")) {
        if (auto other = read_at(held); other && !same_page(*other, at)) s_.clear_all = false;
        return std::unexpected(page_moved());
    }
    return std::unexpected(fail_role(t::code_not_in_field, t::not_in_field, role));
}

Result<std::optional<ApprovalAnswer>> Engine::code_flow() {
    if (!s_.values || !s_.values->otp) return std::unexpected(fail(t::code_otp_needed, t::otp_needed));
    const auto margin = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(s_.timing.code_margin_seconds));
    while (s_.code_deadline && *s_.code_deadline - now() <= margin) {
        if (s_.fresh_codes >= 2) return std::unexpected(fail(t::code_out_of_time, t::codes_lapsed));
        if (s_.fresh_codes == 1) {
            const auto wait =
                std::max(Clock::duration::zero(), *s_.code_deadline - now()) + s_.timing.poll_interval;
            TRY(time_check(wait + 30s));
            s_.page_clock->sleep_between_polls(wait);
        }
        ++s_.fresh_codes;
        warn(fill_holes(
            "tavlin: sign_in_browser: item={} the released code is about to expire; asking for a fresh one",
            {s_.item_id}));
        auto approval = TRY(release(*s_.page, true));
        if (approval) return approval;
        if (!s_.values->otp) return std::unexpected(fail(t::code_otp_needed, t::otp_needed));
    }
    TRY(type_value("otp", view_of(*s_.values->otp)));
    return std::optional<ApprovalAnswer>();
}

Result<std::optional<ApprovalAnswer>> Engine::fill(const OrderedJson& state, std::string& last_role) {
    LoginValues& v = *s_.values;
    if (is_true(state, "password")) {
        if (is_true(state, "username") && is_true(state, "username_editable") && v.username)
            TRY(type_value("username", view_of(*v.username)));
        if (!v.password) return std::unexpected(fail(t::code_password_needed, t::password_needed));
        TRY(type_value("password", view_of(*v.password)));
        last_role = "password";
        if (is_true(state, "otp") && is_true(state, "otp_editable")) {
            auto approval = TRY(code_flow());
            if (approval) return approval;
            last_role = "otp";
        }
    } else if (is_true(state, "otp")) {
        auto approval = TRY(code_flow());
        if (approval) return approval;
        last_role = "otp";
    } else {
        if (!v.username) return std::unexpected(fail(t::code_username_needed, t::username_needed));
        TRY(type_value("username", view_of(*v.username)));
        last_role = "username";
    }
    return std::optional<ApprovalAnswer>();
}

Result<SubmitEnd> Engine::submit(std::string_view role) {
    TRY(step_check(4s));
    const PageAt at = *s_.page;
    const auto margin = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(s_.timing.code_margin_seconds));
    if (role == "otp" && s_.code_deadline && *s_.code_deadline - now() <= margin) {
        const OrderedJson looked = TRY(s_.driver->look("otp", at));
        if (is_true(looked, "moved")) return std::unexpected(fail(t::code_page_moved, t::moved_while_filled));
        return SubmitEnd::held_back;
    }
    s_.pressed = true;
    const OrderedJson clicked = TRY(s_.driver->submit(role, at));
    if (is_true(clicked, "moved")) return std::unexpected(moved_while_pressing(clicked, at, role));
    if (is_true(clicked, "clicked")) return SubmitEnd::done;
    OrderedJson last = TRY(s_.driver->focus(role, false, at));
    if (is_true(last, "focused")) last = TRY(s_.driver->look(role, at));
    if (is_true(last, "moved")) return std::unexpected(moved_while_pressing(last, at, role));
    if (is_true(last, "focused")) TRY(s_.driver->press_enter(at));
    return SubmitEnd::done;
}

bool page_reacted(const OrderedJson& before, const OrderedJson& after) {
    const auto url_before = text_of(before, "url");
    const auto url_after = text_of(after, "url");
    if (url_before ? url_after != url_before : url_after.has_value()) return true;
    const bool password = is_true(before, "password");
    const bool otp = is_true(before, "otp");
    if (password) return !is_true(after, "password") || (is_true(after, "otp") && !otp);
    if (otp) return !is_true(after, "otp");
    return is_true(after, "password") || is_true(after, "otp") ||
           (is_true(before, "username") && !is_true(after, "username"));
}

bool Engine::left_sign_in(const OrderedJson& state) const {
    if (!reacted_ || is_true(state, "password") || is_true(state, "otp")) return false;
    const UrlParts here = url_parts(text_of(state, "url").value_or(""));
    const UrlParts sign_in = url_parts(first_url());
    return !(origin_equal(here, sign_in) && here.path == sign_in.path);
}

std::string Engine::classify(const OrderedJson& state) {
    if (is_true(state, "otp")) return "code";
    auto factor = s_.driver->factor();
    if (!factor) return "not_read";
    const std::string word = text_of(*factor, "factor").value_or("");
    for (std::string_view known : {"push", "passkey", "bot_check", "code"})
        if (word == known) return word;
    if (has_second_step_word(text_of(state, "url").value_or(""))) return "second_factor";
    return "signed_in";
}

OrderedJson outcome_answer(std::string_view how) {
    OrderedJson answer;
    if (how == "signed_in") {
        answer["result"] = "signed_in";
    } else if (how == "passkey" || how == "bot_check") {
        answer["result"] = "needs_person";
        answer["why"] = how;
        answer["message"] = how == "passkey" ? t::passkey : t::bot_check;
    } else if (how == "code" || how == "second_factor" || how == "push") {
        answer["result"] = "mfa_required";
        answer["method"] = how;
        answer["message"] = how == "code" ? t::mfa_code : how == "push" ? t::mfa_push : t::mfa_other;
    } else {
        answer["result"] = "filled";
    }
    return answer;
}

Result<OrderedJson> Engine::final_check() {
    drop_values();
    const Polled ready = TRY(wait_ready());
    if (!ready.last || !left_sign_in(*ready.last)) return outcome_answer("filled");
    std::string how = classify(*ready.last);
    if (how == "push") {
        Clock::duration limit = s_.timing.push_wait;
        if (auto l = left()) limit = std::max(Clock::duration::zero(), std::min(limit, *l - 8s));
        const auto url_before = text_of(*ready.last, "url");
        const bool had_code = is_true(*ready.last, "otp");
        const Polled after = TRY(wait_for(
            limit, [&] { return s_.driver->probe(); },
            [&](const OrderedJson& st) {
                return text_of(st, "url") != url_before || (had_code && !is_true(st, "otp"));
            }));
        if (after.met && left_sign_in(*after.last)) how = classify(*after.last);
    }
    return outcome_answer(how);
}

void Engine::clean_up(const Failure* failed) {
    drop_values();
    if (!s_.cleanup_at) return;
    std::vector<std::string> roles;
    if (s_.clear_all) {
        roles = {"username", "password", "otp"};
    } else {
        for (const auto& role : s_.typed_roles)
            if (role == "password" || role == "otp") roles.push_back(role);
    }
    if (roles.empty()) return;
    PageAt at = *s_.cleanup_at;
    const bool as_is = failed && (failed->code == t::code_page_moved || failed->code == t::code_left_host ||
                                  failed->code == t::code_not_https ||
                                  failed->code == page_driver_texts::code_not_confirmed);
    if (!as_is) {
        if (auto top = s_.driver->frame_tree(); top && top->origin == at.origin) at = *top;
    }
    if (auto cleared = s_.driver->clear(roles, at); !cleared)
        warn(fill_holes("tavlin: sign_in_browser: item={} could not clear the typed fields ({})",
                        {s_.item_id, failure_text(cleared.error())}));
}

Result<FillOutcome> Engine::run() {
    auto passes = [&]() -> Result<FillOutcome> {
        TRY(place_tab());
        const Polled first = TRY(wait_login(s_.timing.first_detect_wait));
        if (!first.met) {
            if (first.last) {
                auto at = read_at(*first.last);
                if (at && !at->origin)
                    return std::unexpected(
                        fail(page_driver_texts::code_not_confirmed, page_driver_texts::not_confirmed));
            }
            return std::unexpected(fail(t::code_no_login_fields, t::no_login_fields));
        }
        OrderedJson state = *first.last;
        for (int pass = 0; pass < 4; ++pass) {
            if (pass > 0) {
                TRY(wait_ready());
                const Polled next = TRY(wait_login(s_.timing.later_detect_wait));
                if (!next.met) break;
                state = *next.last;
            }
            if (!is_true(state, "password") && !is_true(state, "otp") &&
                !is_true(state, "username_editable")) {
                if (pass == 0) return std::unexpected(fail(t::code_no_login_fields, t::no_login_fields));
                break;
            }
            const auto at = read_at(state);
            if (!at || !at->origin)
                return std::unexpected(
                    fail(page_driver_texts::code_not_confirmed, page_driver_texts::not_confirmed));
            s_.page = *at;
            TRY(on_asked_origin(at->url));
            if (!s_.values) {
                auto approval = TRY(release(*at, false));
                if (approval) return FillOutcome(std::move(*approval));
            }
            const OrderedJson again = TRY(s_.driver->probe());
            if (auto now_at = read_at(again); !now_at || !same_page(*now_at, *at))
                return std::unexpected(page_moved());

            auto fill_and_submit = [&]() -> Result<std::optional<FillOutcome>> {
                std::string last_role;
                auto approval = TRY(fill(state, last_role));
                if (approval) return FillOutcome(std::move(*approval));
                SubmitEnd end = TRY(submit(last_role));
                if (end == SubmitEnd::held_back) {
                    if (auto cleared =
                            s_.driver->clear(s_.typed_roles, s_.cleanup_at ? *s_.cleanup_at : *s_.page);
                        !cleared)
                        warn(fill_holes(
                            "tavlin: sign_in_browser: item={} could not clear the typed fields ({})",
                            {s_.item_id, failure_text(cleared.error())}));
                    approval = TRY(fill(state, last_role));
                    if (approval) return FillOutcome(std::move(*approval));
                    end = TRY(submit(last_role));
                    if (end == SubmitEnd::held_back)
                        return std::unexpected(fail(t::code_out_of_time, t::codes_lapsed));
                }
                return std::optional<FillOutcome>();
            };
            auto done = fill_and_submit();
            if (!done) {
                if (!(done.error().code == t::code_page_moved && s_.typing_role && !field_changed_))
                    return std::unexpected(done.error());
            } else if (*done) {
                return std::move(**done);
            }
            const OrderedJson began = state;
            const Polled react = TRY(wait_for(
                s_.timing.submit_wait, [&] { return s_.driver->probe(); },
                [&](const OrderedJson& st) { return page_reacted(began, st); }));
            reacted_ = react.met;
            if (!react.met) break;
        }
        return FillOutcome(TRY(final_check()));
    };
    auto outcome = passes();
    clean_up(outcome ? nullptr : &outcome.error());
    return outcome;
}

}  // namespace

bool same_spot(std::string_view a, std::string_view b) {
    const UrlParts x = url_parts(a), y = url_parts(b);
    return origin_equal(x, y) && x.path == y.path;
}

bool same_origin(std::string_view a, std::string_view b) {
    return origin_equal(url_parts(a), url_parts(b));
}

bool has_second_step_word(std::string_view url) {
    const UrlParts parts = url_parts(url);
    std::string_view path = parts.path;
    while (!path.empty()) {
        const auto slash = path.find('/');
        std::string segment(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        std::transform(segment.begin(), segment.end(), segment.begin(),
                       [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
        for (auto word : second_step_words)
            if (segment == word) return true;
    }
    return false;
}

Result<FillOutcome> run_login_fill(FillSession& session) {
    return Engine(session).run();
}

}  // namespace tavlin::browser
