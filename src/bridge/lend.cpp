/*
 * Answers the JSON asks of bridge processes: serve_door opens the socket and hands its asks to
 * handle_door_ask, which lets them through a series of gates. Announcing and signing come before
 * the check of the server origin, showing a note comes after it, and the rest also needs the agent
 * session and goes through dispatch. Credentials, browser, window and clock are reached through
 * the functions in Lent::env, while the tables shared between asks live in Lent. A sign-in takes
 * two asks: begin_app_sign_in stores an entry under a new id, and complete_app_sign_in finishes it
 * by that id or waits for the completer that is already doing so.
 */
#include "bridge/lend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "agent_channel/channel.hpp"
#include "agent_channel/texts.hpp"
#include "app_base/state.hpp"
#include "app_base/window.hpp"
#include "bridge/borrow.hpp"
#include "bridge/door_listener.hpp"
#include "browser/own_browser.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "credentials/agent_sessions.hpp"
#include "credentials/sign_out.hpp"
#include "credentials/standing.hpp"
#include "credentials/tokens.hpp"
#include "device_key/device_key.hpp"

namespace tavlin::bridge {

using credentials::AgentSession;
using credentials::PeekedSignIn;

namespace {

// ---- reading an ask ----------------------------------------------------------------------------

// The member as clean text of at most n characters, trimmed; none when absent, not a text or
// empty once trimmed.
std::optional<std::string> clean_member(const Json& ask, std::string_view key, std::size_t n) {
    const std::string* text = text_member(ask, key);
    if (text == nullptr) return std::nullopt;
    const std::string cleaned = clean_text(*text, n);
    // The view points into the cleaned text, so it is copied into a string of its own before
    // returning. Trimming follows the cut to n characters, so the result can be shorter than n
    // even when the given text was longer.
    const std::string_view trimmed = trim_space(cleaned);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Exactly 32 lowercase hex digits; an absent text or uppercase digits fail. The ids from
// new_sign_in_id have a prefix and never pass here: those name a pending entry of this
// application, not an agent sign-in.
bool is_sign_in_id(const std::string* text) {
    return text != nullptr && text->size() == 32 && std::all_of(text->begin(), text->end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool is_site_host(const std::string* text) {
    return text != nullptr && agent_channel::is_agent_browser_host(*text);
}

// Folds only A to Z, whatever the locale, and compares other bytes as they are. The sizes are
// compared first because this form of std::equal reads as many characters from b as a has.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

Json refused(std::string_view code, std::string_view message) {
    return answer_refused(code, message);
}

Json agent_tools_off() {
    return refused(texts::agent_tools_off_code, texts::agent_tools_off);
}

// ---- the ops before the origin gate -------------------------------------------------------------

Json announce_bridge(const Json& ask, Lent& lent) {
    // An absent or unusable pid becomes 0 and is refused, so the keys of the table are always 1 or
    // more.
    const std::int32_t pid = number_member<std::int32_t>(ask, "peer_pid").value_or(0);
    if (pid < 1) return refused(texts::bad_request, texts::which_process);

    std::lock_guard lock(lent.bridges_mutex);
    auto& table = lent.bridges;
    // The end of a bridge is announced with the same op; erasing a pid that is not in the table
    // does nothing and still answers ok.
    if (is_true(ask, "ended")) {
        table.erase(pid);
        return answer_ok();
    }
    std::optional<std::string> agent = clean_member(ask, "agent", 80);
    const auto existing = table.find(pid);
    // A repeated announcement that names no agent keeps the agent known for that pid. The version
    // and the stale mark are not carried over: they come from the new ask alone.
    if (!agent && existing != table.end()) agent = existing->second.agent;
    std::uint64_t seq = 1;
    // The new entry gets a number one above the highest in the table, so announcing again also
    // makes a bridge the newest. With entries numbered 3 and 7, the next one gets 8; in an empty
    // table it gets 1.
    for (const auto& [_, entry] : table) seq = std::max(seq, entry.seq + 1);
    // Only a pid that is new to a full table pushes another out, and it is the one with the lowest
    // seq, the bridge that announced itself longest ago. Updating a known pid does not make the
    // table grow, so nothing is dropped for it.
    if (table.size() >= bridge_table_size && existing == table.end()) {
        auto oldest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it->second.seq < oldest->second.seq) oldest = it;
        table.erase(oldest);
    }
    table.insert_or_assign(pid, BridgeEntry{.version = clean_member(ask, "version", 32).value_or(""),
                                            .agent = std::move(agent),
                                            .pid = pid,
                                            .stale = is_true(ask, "stale"),
                                            .seq = seq});
    return answer_ok();
}

Json sign_request(const Json& ask, Lent& lent) {
    if (!lent.env.agent_tools_on()) return agent_tools_off();
    const std::string* method = text_member(ask, "method");
    const std::string* url_text = text_member(ask, "url");
    const std::string url = url_text ? *url_text : std::string();
    const auto parsed = parse_url(url);
    // The method may be in any case, but the path has to equal one of the signed paths exactly and
    // the URL must have no query. So "post" to "/mcp/credentials" passes, while
    // "/mcp/credentials?x=1" or "/mcp/credentials/other" is refused.
    const bool signed_here =
        method != nullptr && equal_ignoring_ascii_case(*method, "POST") && parsed && !parsed->query &&
        std::find(std::begin(signed_paths), std::end(signed_paths), parsed->path) != std::end(signed_paths);
    if (!signed_here) return refused(texts::not_signed_here, texts::signs_only_own);
    const std::string* body_text = text_member(ask, "body");
    // An absent body takes the same way as one that is not valid base64, so both end in the
    // refusal below; a bridge has to state the body even when it means none.
    auto body =
        body_text ? base64_decode(*body_text) : Result<Bytes>(std::unexpected(failure(kInvalidBase64, "")));
    if (!body) return refused(texts::invalid_arguments, texts::names_exact_body);
    // The bridge's client has the device id of an execute request signed with no body; a body
    // there would be an execute the application never approved.
    if (parsed->path == execute_path && !body->empty())
        return refused(texts::not_signed_here, texts::signs_only_own);

    // The headers stay null when there is no signer or it yields no headers. The answer is still
    // ok then, so the bridge must look at the member itself.
    Json headers = nullptr;
    if (auto signer = lent.env.request_signer ? lent.env.request_signer() : nullptr) {
        // Signs the fixed method "POST" whatever case the ask used, with the URL text as it was
        // given and the decoded bytes of the body.
        if (auto pairs = signer->sign_device_request("POST", url, *body)) {
            headers = Json::array();
            // Json::array forces a two-element array; a plain brace list that starts with a string
            // could be read as an object's key and value. An array of pairs also keeps the
            // signer's order and repeated names.
            for (const auto& [name, value] : *pairs) headers.push_back(Json::array({name, value}));
        }
    }
    return answer_ok({{"headers", std::move(headers)}});
}

// ---- "tell" ----------------------------------------------------------------------------------

Json show_agent_tap(const Json& ask, platform::App& app, Lent& lent) {
    // A text that is blank after cleaning counts as none: the event is still emitted, with null,
    // but the window is not asked for and no thread is started. Trimming only serves this test, so
    // spaces around a real note stay.
    std::optional<std::string> text;
    if (const std::string* given = text_member(ask, "text")) {
        std::string cleaned = clean_text(*given, tap_note_chars);
        if (!trim_space(cleaned).empty()) text = std::move(cleaned);
    }
    // The generation is taken before the event goes out and is handed to the thread, so that its
    // later call to end names this note rather than whichever is showing by then.
    const std::uint64_t generation = lent.taps->shown();
    const auto payload = text ? json_string_literal(*text) : Result<std::string>("null");
    (void)app.emit(agent_channel::texts::agent_tap_event, payload ? *payload : std::string("null"));
    if (text) {
        lent.env.show_window(app, std::string(texts::tap_reason) + *text);
        auto ender =
            start_thread("tavlin-agent-tap", 0, [taps = lent.taps, app, clock = lent.env.clock, generation] {
                clock->sleep_for(tap_note_life);
                taps->end(app, generation);
            });
        // Holds only shared state: a note still shown when the process ends goes with it.
        if (ender) ender->detach();
    }
    return answer_ok();
}

// ---- the ops after the connection gate -----------------------------------------------------

Json token(Lent& lent, AgentSession& session) {
    auto signed_token = lent.env.access_token(session);
    if (!signed_token) return answer_failure(signed_token.error());
    Json members{{"access_token", signed_token->token}, {"confirms", true}};
    if (signed_token->sign_in) members["sign_in"] = *signed_token->sign_in;
    if (signed_token->detail) members["was"] = *signed_token->detail;
    return answer_ok(std::move(members));
}

// There is no default case, so a compiler can warn when a standing is added but not handled here.
// Until it is handled, such a value leaves the switch and reads "unknown".
std::string_view standing_word(credentials::Standing standing) {
    switch (standing) {
        case credentials::Standing::allowed:
            return "active";
        case credentials::Standing::no_token:
            return "ended";
        case credentials::Standing::not_allowed:
            return "blocked";
        case credentials::Standing::unknown:
            break;
    }
    return "unknown";
}

Json confirm(const Json& ask, Lent& lent, AgentSession& session) {
    const std::string* sign_in = text_member(ask, "sign_in");
    // The id is checked for its form before it goes to agent_standing, so a malformed one costs no
    // lookup.
    if (!is_sign_in_id(sign_in)) return refused(texts::bad_request, texts::check_names_sign_in);
    return answer_ok(
        {{"sign_in", *sign_in}, {"standing", standing_word(lent.env.agent_standing(session, *sign_in))}});
}

// Answers three questions by the type of "which": the text "kept" asks for the id of the kept
// sign-in without checking it, true asks for an id whose standing is confirmed, and anything else
// asks only yes or no. With the agent tools off it is always no.
Json signed_in(const Json& ask, Lent& lent, AgentSession& session) {
    const auto answer = [](bool yes, std::optional<std::string> id = std::nullopt) {
        Json members{{"signed_in", yes}};
        if (id) members["sign_in"] = std::move(*id);
        return answer_ok(std::move(members));
    };
    if (!lent.env.agent_tools_on()) return answer(false);
    const auto which = ask.find("which");
    const bool kept =
        which != ask.end() && which->is_string() && which->get_ref<const std::string&>() == "kept";
    const bool confirmed = which != ask.end() && which->is_boolean() && which->get<bool>();
    if (!kept && !confirmed) return answer(lent.env.is_signed_in(session));
    const PeekedSignIn peeked = lent.env.peek_sign_in(session);
    switch (peeked.kind) {
        case PeekedSignIn::Kind::expired:
            return answer(false);
        // An unknown state is not taken for signed out: the answer is yes, but without an id,
        // because none could be read.
        case PeekedSignIn::Kind::unknown:
            return answer(true);
        case PeekedSignIn::Kind::current:
            break;
    }
    if (kept) return answer(true, peeked.sign_in);
    const credentials::Standing standing = lent.env.agent_standing(session, peeked.sign_in);
    // Peeks again because the sign-in may change while its standing is looked up. The id is given
    // only if the standing was allowed and the same sign-in is still current. If A was peeked and
    // confirmed but B is current now, the answer is yes without an id; if it has expired
    // meanwhile, it is no.
    const PeekedSignIn again = lent.env.peek_sign_in(session);
    if (again.kind == PeekedSignIn::Kind::expired) return answer(false);
    if (standing == credentials::Standing::allowed && again.kind == PeekedSignIn::Kind::current &&
        again.sign_in == peeked.sign_in)
        return answer(true, peeked.sign_in);
    return answer(true);
}

Json sign_out(Lent& lent, AgentSession& session) {
    auto newer_kept = lent.env.sign_out(session);
    if (!newer_kept) return answer_failure(newer_kept.error());
    // The member is sent only when it is true, so a bridge reads its absence as false.
    return *newer_kept ? answer_ok({{"newer_kept", true}}) : answer_ok();
}

Json sign_in_begin(Lent& lent, AgentSession& session) {
    auto begun = begin_app_sign_in(lent, session);
    if (!begun) return answer_failure(begun.error());
    Json members{{"id", begun->id}, {"joined", begun->joined}, {"url", begun->url}};
    if (begun->joined) members["in_window"] = begun->in_window;
    return answer_ok(std::move(members));
}

Json sign_in_complete(const Json& ask, platform::App& app, Lent& lent, AgentSession& session) {
    const std::string* id = text_member(ask, "id");
    // A missing id is passed on as an empty text, which matches no entry because the ids made here
    // start with "ps-", and so it ends as an expired sign-in.
    auto done = complete_app_sign_in(lent, id ? std::string_view(*id) : std::string_view(), session,
                                     is_true(ask, "in_window"));
    if (!done) return answer_failure(done.error());
    (void)app.emit(agent_tools_event, "null");
    return answer_ok();
}

Json dispatch(std::string_view op, const Json& ask, platform::App& app, Lent& lent, AgentSession& session) {
    // These four come before the check of the agent-tools switch, so signing in and out works
    // while the tools are off; signed_in does that check itself.
    if (op == "sign_out") return sign_out(lent, session);
    if (op == "signed_in") return signed_in(ask, lent, session);
    if (op == "sign_in_begin") return sign_in_begin(lent, session);
    if (op == "sign_in_complete") return sign_in_complete(ask, app, lent, session);
    // Each op handled below has to be in this list. One that is missing from it is refused as
    // unknown, and that refusal comes first, so an unknown op gets the same answer with the tools
    // on or off.
    const bool needs_tools_on = op == "token" || op == "confirm" || op == "unauthorized" ||
                                op == "agent_browser" || op == "agent_browser_start";
    if (!needs_tools_on) return refused(texts::unknown_ask, texts::does_not_answer);
    if (!lent.env.agent_tools_on()) return agent_tools_off();
    if (op == "token") return token(lent, session);
    if (op == "confirm") return confirm(ask, lent, session);
    if (op == "unauthorized") {
        lent.env.refresh_sign_in(session);
        return answer_ok();
    }
    if (op == "agent_browser") {
        auto chosen = lent.env.agent_browser(app);
        if (!chosen) return answer_failure(chosen.error());
        return answer_ok(std::move(*chosen));
    }
    // Only "agent_browser_start" gets this far: the other ops of the list have returned above. An
    // op added to the list needs its own branch before this line.
    const std::string* host = text_member(ask, "host");
    if (!is_site_host(host)) return refused(texts::bad_request, texts::needs_site_host);
    std::optional<Json> evidence;
    // An absent member gives no evidence, while an explicit null is passed on as a JSON null, so
    // the callee can tell the two apart.
    if (const auto it = ask.find("evidence"); it != ask.end()) evidence = *it;
    auto address = lent.env.start_agent_browser(app, *host, evidence);
    if (!address) return answer_failure(address.error());
    return answer_ok({{"address", std::move(*address)}});
}

// ---- sign-ins through the application -----------------------------------------------------------

Result<std::string> new_sign_in_id() {
    // Sixteen random bytes become 32 hex digits, so an id has 35 characters with its prefix. If
    // the random source fails, TRY returns that failure and no id is made.
    std::array<std::uint8_t, 16> bytes{};
    TRY(random_fill(bytes));
    return "ps-" + hex_encode(ByteView(bytes.data(), bytes.size()));
}

bool has_result(AppPendingSignIn& entry) {
    std::lock_guard lock(entry.result_mutex);
    return entry.result.has_value();
}

// Where a sign-in waits for the person: none unless a completer has taken it (its bridge showed
// the address) and no outcome is written yet; else whether it is in the window.
std::optional<bool> waits_in(AppPendingSignIn& entry) {
    bool in_window = false;
    {
        std::lock_guard lock(entry.state_mutex);
        // A begun sign-in that is still here has no completer, so its address may never have been
        // shown and nobody should be joined to it.
        if (entry.begun) return std::nullopt;
        in_window = entry.in_window;
    }
    if (has_result(entry)) return std::nullopt;
    return in_window;
}

// Ends an entry whose agent-tools mark changed: its begun sign-in is dropped, or, when a
// completer runs, waited for a little; then "sign_in_ended" is its outcome unless one is there.
void end_pending_sign_in(AppPendingSignIn& entry, Clock& clock) {
    std::optional<credentials::BegunSignIn> dropped;
    {
        std::lock_guard lock(entry.state_mutex);
        // Taking it out under the lock settles the race with a completer: exactly one side gets
        // the begun sign-in, and the other finds none.
        dropped = std::exchange(entry.begun, std::nullopt);
    }
    if (!dropped) {
        std::unique_lock lock(entry.result_mutex);
        // Returns at once if the outcome is already there, otherwise after the sweep's wait of one
        // second at most. begin_app_sign_in calls this with the table locked, so other begins and
        // lookups are held up as long, which is why the wait is short.
        clock.wait_until(lock, entry.wake, clock.now() + app_sign_in_sweep_wait,
                         [&entry] { return entry.result.has_value(); });
    }
    // The dropped sign-in is destroyed before the outcome is written, so it is gone by the time
    // any waiter wakes.
    dropped.reset();
    settle_pending_sign_in(entry, std::unexpected(failure(credentials::texts::sign_in_ended,
                                                          credentials::texts::turned_off_meanwhile)));
}

}  // namespace

// The members must be an object, because "ok" is set by key; an "ok" already among them is
// overwritten.
Json answer_ok(Json members) {
    members["ok"] = true;
    return members;
}

Json answer_failure(const Failure& f) {
    return answer_refused(f.code, f.message);
}

void settle_pending_sign_in(AppPendingSignIn& entry, const Result<void>& outcome) {
    {
        std::lock_guard lock(entry.result_mutex);
        // The first outcome wins. When a sweep has already written that the sign-in ended, a
        // completer that finishes later changes nothing for the waiters. The lock is released
        // before the notification, so woken threads need not wait for it.
        if (!entry.result) entry.result = outcome;
    }
    entry.wake.notify_all();
}

Result<AppSignInStart> begin_app_sign_in(Lent& lent, AgentSession& session) {
    // Held to the end, also while the new sign-in is begun, so that the sweep, the count and the
    // insertion act on one state of the table and two begins cannot both take the last place.
    std::lock_guard table_lock(lent.sign_ins_mutex);
    auto& table = lent.sign_ins;
    const std::uint64_t now = lent.env.unix_now();
    for (auto it = table.begin(); it != table.end();) {
        AppPendingSignIn& entry = *it->second;
        // An entry created at 1000 is kept at 1689 and swept at 1690. It is erased without an
        // outcome: a completer still at work holds its own shared pointer and can finish or time
        // out by itself.
        if (entry.created + app_sign_in_life <= now) {
            it = table.erase(it);
        } else if (credentials::sign_in_changed_since(entry.pinned_mark, session.read_mark())) {
            // Here the agent-tools mark differs from the one pinned at the begin, so the sign-in
            // is given an outcome before it is erased; otherwise its waiters would sit out their
            // full wait.
            end_pending_sign_in(entry, *lent.env.clock);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    // Joining is tried before the count is checked, so a bridge can still join a waiting sign-in
    // when there is no room for a new one.
    for (const auto& [id, entry] : table)
        if (const auto in_window = waits_in(*entry)) return AppSignInStart{id, entry->url, true, *in_window};
    // With three entries left a fourth may begin; with four the ask is refused. Entries never
    // completed, or finished but not yet swept, count too.
    if (table.size() > app_sign_ins_kept)
        return std::unexpected(failure(texts::sign_in_busy, texts::sign_in_busy_message));

    // Both calls can fail, and nothing has been stored by then, so a failure leaves no half-made
    // entry behind.
    auto begun = TRY(lent.env.begin_sign_in(session));
    const std::string id = TRY(new_sign_in_id());
    auto entry = std::make_shared<AppPendingSignIn>();
    // The address and the mark are copied out before the begun sign-in is moved into the entry;
    // after the move they could no longer be read from it.
    entry->url = begun.authorization_url;
    entry->pinned_mark = begun.pinned_mark;
    entry->created = now;
    entry->begun = std::move(begun);
    // Copied because the entry is moved into the table on the next line.
    const std::string url = entry->url;
    table.insert_or_assign(id, std::move(entry));
    return AppSignInStart{id, url, false};
}

Result<void> complete_app_sign_in(Lent& lent, std::string_view id, AgentSession& session, bool in_window) {
    std::shared_ptr<AppPendingSignIn> entry;
    {
        std::lock_guard lock(lent.sign_ins_mutex);
        // Copies the shared pointer and lets go of the table at once. The entry then outlives a
        // sweep that erases it, and the long steps below do not block other bridges.
        if (const auto it = lent.sign_ins.find(id); it != lent.sign_ins.end()) entry = it->second;
    }
    if (!entry) return std::unexpected(failure(texts::sign_in_expired, texts::sign_in_expired_message));
    std::optional<credentials::BegunSignIn> begun;
    {
        std::lock_guard lock(entry->state_mutex);
        begun = std::exchange(entry->begun, std::nullopt);
        // Set under the same lock that takes the begun sign-in, so waits_in never sees it taken
        // with the flag not yet set. A later completer's value is ignored, because the person is
        // already looking at the first one's page.
        if (begun) entry->in_window = in_window;
    }
    if (begun) {
        // Runs with no lock held, since it may last as long as the person needs. The outcome is
        // then stored for the joined completers, on failure as well as on success.
        Result<void> outcome = lent.env.finish_sign_in(session, std::move(*begun));
        settle_pending_sign_in(*entry, outcome);
        return outcome;
    }
    Clock& clock = *lent.env.clock;
    std::unique_lock lock(entry->result_mutex);
    // Reached when another completer or a sweep took the begun sign-in. An outcome already written
    // is returned without waiting, so completing the same id again gives the same answer while the
    // entry is in the table. Running out of time ends only this ask and writes nothing to the
    // entry.
    if (!clock.wait_until(lock, entry->wake, clock.now() + app_sign_in_wait,
                          [&entry] { return entry->result.has_value(); }))
        return std::unexpected(failure(texts::sign_in_timed_out, texts::sign_in_timed_out_message));
    return *entry->result;
}

std::shared_ptr<AgentSession> saved_origin_context(Lent& lent) {
    return lent.saved_origin.get(lent.env.bridge_state(), lent.env.make_session);
}

Json handle_door_ask(const Json& ask, platform::App& app, Lent& lent) {
    if (!ask.is_object()) return refused(texts::not_this_app, texts::other_tier);
    const std::string* op_text = text_member(ask, "op");
    const std::string_view op = op_text ? std::string_view(*op_text) : std::string_view();
    // These three ops need no matching origin: a bridge connected to another tier can still greet,
    // announce itself and have its requests signed.
    if (op == "hello") return answer_ok();
    if (op == "bridge") return announce_bridge(ask, lent);
    if (op == "sign") return sign_request(ask, lent);

    const std::optional<std::string> app_origin = lent.env.bridge_state().server_origin;
    const std::string* origin = text_member(ask, "origin");
    // The origins are compared as exact texts, and an application with no saved origin refuses as
    // well.
    if (!app_origin || origin == nullptr || *origin != *app_origin)
        return refused(texts::not_this_app, texts::other_tier);
    // A note needs the matching origin but no agent session, so it is handled before one is looked
    // up.
    if (op == "tell") return show_agent_tap(ask, app, lent);

    const auto session = saved_origin_context(lent);
    if (!session) return refused(texts::not_connected_code, texts::not_connected);
    return dispatch(op, ask, app, lent, *session);
}

LendEnv LendEnv::real() {
    // The members not set here, bridge_state, agent_tools_on and make_session, keep the defaults
    // from their declaration.
    LendEnv env;
    env.request_signer = []() -> std::shared_ptr<const credentials::RequestSigner> {
        // Runs on each signing and reads the stored state again, so a device paired or unpaired
        // while the application runs counts from the next ask on.
        auto signer = device_key::device_signer(app_base::load_stored_or_default(), unix_now_callback);
        if (!signer) return nullptr;
        return std::make_shared<credentials::DeviceRequestSigner>(std::move(*signer));
    };
    env.access_token = credentials::access_token;
    env.is_signed_in = credentials::is_signed_in;
    env.peek_sign_in = credentials::peek_sign_in;
    env.agent_standing = credentials::agent_standing;
    env.refresh_sign_in = credentials::refresh_sign_in;
    env.sign_out = credentials::sign_out_session;
    env.begin_sign_in = credentials::begin_sign_in;
    env.finish_sign_in = credentials::finish_sign_in;
    env.agent_browser = browser::agent_browser_door_answer;
    env.start_agent_browser = [](platform::App& app, std::string_view host,
                                 const std::optional<Json>& evidence) {
        return browser::start_own_browser_for_agent(app, host, evidence);
    };
    env.show_window = app_base::show_main_window_for;
    // The clock is a shared object that this pointer does not own, so the deleter does nothing;
    // the default one would delete it.
    env.clock = std::shared_ptr<Clock>(&SteadyClock::shared(), [](Clock*) {});
    env.unix_now = unix_now_callback;
    return env;
}

void serve_door(platform::App app) {
    const auto stopped = [](std::string_view why) {
        std::fprintf(stderr, "%s\n", fmt::format(fmt::runtime(texts::door_did_not_start), why).c_str());
    };
    // The same path the bridges' client computes.
    const auto path = door_socket_path();
    if (!path) {
        stopped(path.error().message);
        return;
    }
    auto lent = app.state<Lent>();
    if (!lent) {
        std::fprintf(stderr, "tavlin: a managed state of the application is missing\n");
        // The application has to register its Lent before it starts the door. Without it no ask
        // could be answered, so this is treated as a programming error rather than as a door that
        // failed.
        std::abort();
    }
    auto listener = open_door(*path);
    if (!listener) {
        stopped(io_error_text(listener.error()));
        return;
    }
    // The handler keeps its own copies of app and lent for as long as the door is served. It is
    // mutable because handle_door_ask takes the application by non-const reference.
    DoorHandler handler = [app, lent](Json ask) mutable { return handle_door_ask(ask, app, *lent); };
    // Blocks here while the door works, so the caller should give it a thread of its own.
    const IoError ended = serve_door_on(listener->get(), std::move(handler), DoorSettings{});
    stopped(io_error_text(ended));
}

CommandResult<OrderedJson> agent_sessions(Lent& lent) {
    return credentials::list_agent_sessions(lent);
}

}  // namespace tavlin::bridge
