/*
 * Turns bridge operations into one-line JSON asks on a Unix socket and chooses between the
 * application's answer and this process's own session or device key. ask_app folds "no
 * application" and "failed exchange" into one empty result, while call_app keeps them apart, so
 * that a slow application does not make a check switch to the other session. check_app_answer
 * turns a refusal into a failure, which is passed on without a fallback. The token, refresh and
 * standing functions are wrapped as a session source, and that source plus the request signer make
 * up the credential client. They share one BridgeContext, whose joined flag sign_in_via_app sets
 * before session_or_sign_in reads it.
 */
#include "bridge/borrow.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "app_base/state.hpp"
#include "bridge/mcp.hpp"
#include "bridge/open_in_browser.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "credentials/https.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_in.hpp"
#include "credentials/sign_in_mark.hpp"
#include "credentials/sign_out.hpp"
#include "credentials/standing.hpp"
#include "credentials/tokens.hpp"
#include "device_key/device_key.hpp"
#include "platform/paths.hpp"
#include "ssh/credential_calls.hpp"

namespace tavlin::bridge {

// ---- the door client -------------------------------------------------------------------------

Result<std::filesystem::path> door_socket_path() {
    return platform::socket_path_for(TRY(platform::data_dir()), texts::door_socket_name);
}

namespace {

// Both the stack buffer's size and the cap on one receive, so the two must stay the same value.
constexpr std::size_t read_chunk = 8192;

// One line: up to and including the first line feed, or to the end of the stream, never more
// than the answer limit. None for a read error or the receive limit.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char buffer[read_chunk];
    while (line.size() < door_answer_limit) {
        // Near the limit the request shrinks: with 262,000 bytes held, 144 are left, so at most
        // 144 are asked for and the line cannot pass 262,144.
        const std::size_t room = std::min(read_chunk, door_answer_limit - line.size());
        const auto n = sys::recv(fd, {buffer, room});
        if (!n) return std::nullopt;
        // End of stream is not an error here: what has arrived so far is returned, and the
        // caller's JSON parse decides whether it is a whole answer.
        if (*n == 0) break;
        const std::string_view got(buffer, *n);
        if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
            // Bytes after the line feed are dropped, which loses nothing the caller wants because
            // a connection carries one ask and one answer.
            line.append(got.substr(0, lf + 1));
            break;
        }
        line.append(got);
    }
    return line;
}

}  // namespace

// The result kind decides what callers do next. no_app means nobody serving this bridge was
// reached, so the own session may step in; failed means the exchange broke down, and call_app's
// callers then report an unknown state instead of falling back.
AppCallResult DoorChannel::app_channel_call(const Json& ask, std::chrono::seconds limit) {
    using Kind = AppCallResult::Kind;
    const auto address = sys::unix_address(path_);
    if (!address) return {Kind::no_app, nullptr};

    // A zero limit would mean "wait forever" to the socket layer.
    if (limit <= std::chrono::seconds::zero()) return {Kind::failed, nullptr};
    auto opened = sys::socket(AF_UNIX, SOCK_STREAM);
    if (!opened) return {Kind::failed, nullptr};
    // Owns the descriptor from here on, so each early return below closes the connection.
    const sys::Fd socket = std::move(*opened);
    // Set before the connect: it also bounds a connect to a door whose backlog is full.
    if (!sys::set_send_timeout(socket.get(), std::min(limit, door_send_limit)))
        return {Kind::failed, nullptr};
    // A connect that fails for whatever reason, a timeout included, counts as no application.
    if (!sys::connect(socket.get(), *address)) return {Kind::no_app, nullptr};
    if (!sys::set_receive_timeout(socket.get(), limit)) return {Kind::failed, nullptr};

    std::string line = credentials::json_bytes(ask);
    if (line.empty()) return {Kind::failed, nullptr};
    // The line feed marks the end of the ask, just as read_line looks for one at the end of the
    // answer.
    line.push_back('\n');
    // A door that went away gives EPIPE, never a SIGPIPE that would end the bridge.
    const auto sent = sys::send_all(socket.get(), line);
    // A door that refuses a stranger answers at once, reads nothing and leaves: its refusal may be
    // waiting although the ask found the door gone. Only that refusal is taken from it.
    const bool door_left = !sent && sent.error().code.value() == EPIPE;
    // Other send errors, such as running into the send limit, end the exchange without looking for
    // an answer.
    if (!sent && !door_left) return {Kind::failed, nullptr};

    const auto answer_line = read_line(socket.get());
    // The bytes are checked as UTF-8 before parsing, so no text from a malformed answer gets into
    // messages or headers.
    if (!answer_line || !utf8_valid(*answer_line)) return {Kind::failed, nullptr};
    auto answer = parse_json<Json>(trim_space(*answer_line));
    if (!answer) return {Kind::failed, nullptr};
    if (answer->is_object()) {
        // This refusal is reported as no_app, so a bridge the door turns away works from its own
        // session as if no application were running.
        const auto code = answer->find("code");
        if (code != answer->end() && code->is_string() && *code == "not_this_app")
            return {Kind::no_app, nullptr};
    }
    // The ask was not fully written, so whatever else the door sent cannot be an answer to it.
    if (door_left) return {Kind::failed, nullptr};
    return {Kind::answer, std::move(*answer)};
}

// Drops the difference between no_app and failed: callers of this form see an empty result for
// both and treat a timeout like an absent application.
std::optional<Json> DoorChannel::app_channel_ask(const Json& ask, std::chrono::seconds limit) {
    AppCallResult result = app_channel_call(ask, limit);
    if (result.kind != AppCallResult::Kind::answer) return std::nullopt;
    return std::move(result.answer);
}

std::shared_ptr<AppChannel> make_app_channel() {
    auto path = door_socket_path();
    if (!path) {
        // Without this line a home too deep for a socket would look like an application that is
        // not running.
        std::fprintf(stderr, "tavlin: %s\n", path.error().message.c_str());
        // A null channel is a valid state: ask_app, call_app and the request signer each check for
        // it and go on without the application.
        return nullptr;
    }
    return std::make_shared<DoorChannel>(std::move(*path));
}

Json build_ask(const BridgeContext& context, std::string_view op, Json extra) {
    Json ask = extra.is_object() ? std::move(extra) : Json::object();
    // Set after the caller's members, so an "op" or "origin" inside extra is overwritten and
    // cannot change which operation or server the ask names.
    ask["op"] = op;
    ask["origin"] = context.server_origin;
    return ask;
}

std::optional<Json> ask_app(const BridgeContext& context, std::string_view op, Json extra,
                            std::chrono::seconds limit) {
    Json ask = build_ask(context, op, std::move(extra));
    if (!context.app_channel) return std::nullopt;
    return context.app_channel->app_channel_ask(ask, limit);
}

// Strict about success: "ok" has to be the boolean true, so 1 or "true" counts as a refusal. Code
// and message are filled in separately; {"ok": false, "code": "busy"} fails with the code "busy"
// and the default message.
Result<Json> check_app_answer(const Json& answer) {
    if (answer.is_object()) {
        if (const auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>())
            return answer;
    }
    std::string code(texts::app_answer_unavailable);
    std::string message(texts::app_answer_unexpected);
    if (answer.is_object()) {
        if (const auto it = answer.find("code"); it != answer.end() && it->is_string())
            code = it->get<std::string>();
        if (const auto it = answer.find("message"); it != answer.end() && it->is_string())
            message = it->get<std::string>();
    }
    return std::unexpected(failure_with_message(code, std::move(message)));
}

// ---- the sign-in through the application -------------------------------------------------------

namespace {

void note_to_stderr(std::string_view text) {
    std::string line;
    // Nine is the eight characters of "tavlin: " plus the line feed. The line is assembled first
    // so that it goes out in one write_all call.
    line.reserve(text.size() + 9);
    line.append(texts::note_prefix).append(text).push_back('\n');
    (void)sys::write_all(STDERR_FILENO, line);
}

}  // namespace

Result<void> PendingSignIn::finish() {
    // The finisher is taken out before it runs, so a second call finds none and fails even if the
    // first one ended in an error.
    Finisher finisher = std::move(finisher_);
    // A moved-from function object is in an unspecified state, so it is emptied explicitly; the
    // test on the next line relies on that.
    finisher_ = nullptr;
    if (!finisher) return std::unexpected(failure(texts::sign_in_failed_code, texts::sign_in_finished_once));
    return finisher();
}

Result<PendingSignIn> sign_in_via_app(BridgeContext& context) {
    // Clears what an earlier sign-in left behind. The own-session path and the failure paths
    // before the store below then leave joined false.
    context.joined.store(false);
    const auto answer = ask_app(context, "sign_in_begin", Json::object(), sign_in_begin_limit);
    if (!answer) {
        // Reached without a channel, without an application and also after a failed exchange,
        // since ask_app does not tell these apart.
        const auto own = context.agent_session();
        if (!own)
            return std::unexpected(failure(texts::sign_in_failed_code, texts::app_did_not_start_sign_in));
        credentials::BegunSignIn begun = TRY(credentials::begin_sign_in(*own));
        // Copied out before begun is moved into the finisher; reading it in the same call would
        // depend on the order in which arguments are evaluated.
        std::string address = begun.authorization_url;
        // No in_window flag is passed, so note_in_window does nothing and in_window() stays false
        // for a sign-in in the own session.
        return PendingSignIn(std::move(address), credentials::finish_sign_in_later(own, std::move(begun)));
    }
    // An application that answers with a refusal ends the attempt here; the own session is not
    // tried.
    const Json started = TRY(check_app_answer(*answer));
    context.joined.store(is_true(started, "joined"));
    // Both pointers lead into started, so it has to outlive their use; the id and the address are
    // copied out of it below.
    const std::string* id = text_member(started, "id");
    const std::string* url = text_member(started, "url");
    if (!id || !url)
        return std::unexpected(failure(texts::sign_in_failed_code, texts::app_did_not_start_sign_in));

    // Built now because the finisher runs later and holds no reference to the context, only the
    // channel and this finished ask.
    Json complete = build_ask(context, "sign_in_complete", Json{{"id", *id}});
    // One flag shared by the PendingSignIn and its finisher. It starts true only when the sign-in
    // was joined and the application says its window holds the approval; for a new sign-in the
    // caller sets it through note_in_window.
    auto in_window =
        std::make_shared<std::atomic<bool>>(is_true(started, "joined") && is_true(started, "in_window"));
    return PendingSignIn(
        *url,
        [channel = context.app_channel, complete = std::move(complete), in_window]() mutable -> Result<void> {
            // Read when the finisher runs, not when it is made, so a note_in_window call between
            // the two still reaches the application.
            if (in_window->load()) complete["in_window"] = true;
            // Waits up to 720 seconds, 12 minutes, because the answer comes after the person has
            // approved.
            const auto done =
                channel ? channel->app_channel_ask(complete, sign_in_complete_limit) : std::nullopt;
            if (!done)
                return std::unexpected(failure(texts::sign_in_failed_code, texts::app_closed_during_sign_in));
            TRY(check_app_answer(*done));
            return {};
        },
        in_window);
}

// The window is tried through ask_connect, whose result tells session_or_sign_in whether the
// browser is needed.
SignInGuidance default_guidance() {
    return SignInGuidance{
        .note = note_to_stderr,
        .hand_to_window =
            [](std::string_view address, std::string_view client_name) {
                return ask_connect(address, client_name, false);
            },
        .open_browser = [](std::string_view address) { open_in_browser(address); },
    };
}

// Blocks until the sign-in ends. The context's joined flag and the pending in_window flag choose
// the guidance: joined in the window, joined in the browser, newly handed to the window, or newly
// opened in the browser.
Result<void> session_or_sign_in(BridgeContext& context, const SignInGuidance& guidance) {
    if (auto token = bridge_token_text(context)) {
        // Only the fact that a token exists matters here, so its text is wiped at once.
        wipe(*token);
        return {};
    } else if (token.error().code != "sign_in_required") {
        // Other failures, such as an unavailable application, are handed back as they are; a new
        // sign-in would not answer them.
        return std::unexpected(token.error());
    }
    PendingSignIn pending = TRY(sign_in_via_app(context));
    if (context.joined.load() && pending.in_window()) {
        guidance.note(texts::guidance_joined);
    } else if (context.joined.load()) {
        // Nothing is opened again: the other agent's sign-in is the one the browser shows.
        guidance.note(texts::guidance_joined_browser);
        guidance.note(pending.address());
    } else if (guidance.hand_to_window(pending.address(), context.client_name)) {
        // Has to come before finish(), since the finisher reads the flag when it builds its ask.
        pending.note_in_window();
        guidance.note(JoinedText<texts::guidance_handed_head, texts::where_to_open_app,
                                 texts::guidance_handed_tail>::value);
    } else {
        guidance.note(texts::guidance_browser);
        guidance.note(pending.address());
        guidance.open_browser(pending.address());
    }
    // The guidance is out before this call, which waits for an approval the person could not give
    // without it.
    return pending.finish();
}

// ---- the bridge's session source ----------------------------------------------------------------

namespace {

// Accepts exactly 32 characters from 0-9 and a-f; 31 characters or an uppercase "A" fail the test.
bool is_sign_in_id(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A member with the wrong shape is treated like a missing one, so callers have a single empty case
// to handle.
std::optional<std::string> sign_in_member(const Json& reply, std::string_view name) {
    const auto it = reply.find(name);
    if (it == reply.end() || !is_sign_in_id(*it)) return std::nullopt;
    return it->get<std::string>();
}

// Uses the code that session_or_sign_in looks for, so having neither an application nor an own
// session leads to a sign-in.
Failure no_own_session() {
    return failure("sign_in_required", credentials::texts::sign_in_required_message);
}

// Adapts the bridge functions to the session-source interface and keeps no state of its own. It
// shares ownership of the context, so a credential client may outlive the code that built it.
class BridgeSource final : public credentials::SessionSource {
public:
    explicit BridgeSource(std::shared_ptr<BridgeContext> context) : context_(std::move(context)) {}

    const std::string& origin() const override { return context_->server_origin; }
    Result<std::string> token_text() override { return bridge_token_text(*context_); }
    void refresh() override { bridge_refresh(*context_); }
    Result<credentials::SignedToken> token_with_details() override {
        return bridge_token_with_details(*context_);
    }
    credentials::PeekedSignIn peek() override { return kept_sign_in_via_app(*context_); }
    credentials::Standing standing(std::string_view sign_in) override {
        return standing_via_app(*context_, sign_in);
    }

private:
    std::shared_ptr<BridgeContext> context_;
};

}  // namespace

// Asks the application first and uses the own session when no answer comes. A refusal is returned
// as a failure, so one call does not mix the two sign-ins.
Result<credentials::SignedToken> bridge_token_with_details(BridgeContext& context) {
    const auto reply = ask_app(context, "token", Json::object(), app_token_limit);
    if (!reply) {
        const auto own = context.agent_session();
        if (!own) return std::unexpected(no_own_session());
        return credentials::access_token(*own);
    }
    (void)TRY(check_app_answer(*reply));
    const auto token = reply->find("access_token");
    // An "ok" answer with a missing, non-text or empty token is still a failure, so callers do not
    // get a blank token.
    if (token == reply->end() || !token->is_string() || token->get_ref<const std::string&>().empty())
        return std::unexpected(failure(credentials::texts::refresh_unavailable, texts::app_gave_no_token));
    credentials::SignedToken signed_token{token->get<std::string>(), std::nullopt, std::nullopt};
    // "confirms" decides where the ids go. When true, "sign_in": A and "was": B give sign_in A and
    // detail B. Otherwise "sign_in": A goes to detail alone and sign_in stays empty, so it is not
    // presented as a confirmed sign-in.
    const auto confirms = reply->find("confirms");
    if (confirms != reply->end() && confirms->is_boolean() && confirms->get<bool>()) {
        signed_token.sign_in = sign_in_member(*reply, "sign_in");
        signed_token.detail = sign_in_member(*reply, "was");
    } else {
        signed_token.detail = sign_in_member(*reply, "sign_in");
    }
    return signed_token;
}

Result<std::string> bridge_token_text(BridgeContext& context) {
    return TRY(bridge_token_with_details(context)).token;
}

void bridge_refresh(BridgeContext& context) {
    // Any answer ends the matter, even a refusal: the application then deals with its own sign-in,
    // and the own session is left alone.
    if (ask_app(context, "unauthorized", Json::object(), app_token_limit)) return;
    if (const auto own = context.agent_session()) credentials::refresh_sign_in(*own);
}

namespace {

// One ask through the door client; none when there is no door client or no application runs.
std::optional<AppCallResult> call_app(BridgeContext& context, std::string_view op, Json fields,
                                      std::chrono::seconds limit) {
    if (!context.app_channel) return std::nullopt;
    AppCallResult call =
        context.app_channel->app_channel_call(build_ask(context, op, std::move(fields)), limit);
    // Only no_app becomes empty. A failed exchange is passed on, so the callers below do not
    // answer for the own session while an application may be holding a different sign-in.
    if (call.kind == AppCallResult::Kind::no_app) return std::nullopt;
    return call;
}

}  // namespace

credentials::PeekedSignIn kept_sign_in_via_app(BridgeContext& context) {
    const auto call = call_app(context, "signed_in", Json{{"which", "kept"}}, std::chrono::seconds(3));
    if (!call) {
        const auto own = context.agent_session();
        return own ? credentials::peek_sign_in(*own) : credentials::PeekedSignIn{};
    }
    // A timeout, a refusal or an odd answer yields the default PeekedSignIn, which claims neither
    // an expired nor a current sign-in.
    if (call->kind != AppCallResult::Kind::answer || !call->answer.is_object() ||
        !is_true(call->answer, "ok"))
        return {};
    // Requires an explicit false; an answer without "signed_in" does not count as expired.
    if (is_false(call->answer, "signed_in")) return {credentials::PeekedSignIn::Kind::expired, ""};
    if (is_true(call->answer, "signed_in")) {
        // Signed in without a well-formed id falls through to the default, since a current sign-in
        // has to be named.
        if (const auto id = sign_in_member(call->answer, "sign_in"))
            return {credentials::PeekedSignIn::Kind::current, *id};
    }
    return {};
}

// Every doubt ends in Standing::unknown, so allowed and not_allowed come from a clear answer or
// from the own session's check.
credentials::Standing standing_via_app(BridgeContext& context, std::string_view sign_in) {
    const auto call =
        call_app(context, "confirm", Json{{"sign_in", std::string(sign_in)}}, std::chrono::seconds(7));
    if (!call) {
        const auto own = context.agent_session();
        return own ? credentials::agent_standing(*own, sign_in) : credentials::Standing::unknown;
    }
    const Json& reply = call->answer;
    if (call->kind != AppCallResult::Kind::answer || !reply.is_object() || !is_true(reply, "ok"))
        return credentials::Standing::unknown;
    const auto id = reply.find("sign_in");
    // The answer has to repeat the id that was asked about, so a reply about another sign-in is
    // not taken for this one.
    if (id == reply.end() || *id != sign_in) return credentials::Standing::unknown;
    const auto standing = reply.find("standing");
    if (standing == reply.end() || !standing->is_string()) return credentials::Standing::unknown;
    // Words other than these three fall through to unknown, so an application that adds a new
    // standing is not misread.
    if (*standing == "active") return credentials::Standing::allowed;
    if (*standing == "ended") return credentials::Standing::no_token;
    if (*standing == "blocked") return credentials::Standing::not_allowed;
    return credentials::Standing::unknown;
}

std::shared_ptr<credentials::SessionSource> bridge_session_source(std::shared_ptr<BridgeContext> context) {
    return std::make_shared<BridgeSource>(std::move(context));
}

// ---- the bridge's credential client ------------------------------------------------------------

namespace {

constexpr auto sign_ask_limit = std::chrono::seconds(40);

// Signs through the application, or with this computer's device key when no answer comes. Signing
// is const, so the key signer made on first need and its once flag are mutable.
class AppRequestSigner final : public credentials::RequestSigner {
public:
    explicit AppRequestSigner(std::shared_ptr<AppChannel> channel) : channel_(std::move(channel)) {}

    std::optional<credentials::Pairs> sign_device_request(std::string_view method, std::string_view url,
                                                          ByteView body) const override {
        if (channel_) {
            // Built by hand without an "origin", since this class holds a channel and no context.
            // The body goes in base64 because JSON text cannot carry arbitrary bytes.
            const Json ask = {{"op", "sign"},
                              {"method", std::string(method)},
                              {"url", std::string(url)},
                              {"body", base64_encode(body)}};
            // Any answer settles the matter: if its headers are unusable the request gets no
            // signature, and the device key is not tried.
            if (auto reply = channel_->app_channel_ask(ask, sign_ask_limit)) return headers_of(*reply);
        }
        // call_once lets concurrent callers share one signer. If device_signer gives none, own_
        // stays empty and later calls return nothing without asking again.
        std::call_once(once_, [this] {
            if (auto own = device_key::device_signer(app_base::load_stored_or_default(), &unix_now_callback))
                own_.emplace(std::move(*own));
        });
        if (!own_) return std::nullopt;
        return own_->sign_device_request(method, url, body);
    }

private:
    static std::optional<credentials::Pairs> headers_of(const Json& reply) {
        if (!reply.is_object()) return std::nullopt;
        const auto headers = reply.find("headers");
        if (headers == reply.end() || !headers->is_array()) return std::nullopt;
        credentials::Pairs pairs;
        // Entries that are not pairs of text are skipped and elements past the second are ignored,
        // so the count below covers usable pairs only.
        for (const Json& h : *headers)
            if (h.is_array() && h.size() >= 2 && h[0].is_string() && h[1].is_string())
                pairs.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        // Exactly three usable pairs are needed: two or four give none, while three good ones
        // beside a malformed entry pass.
        if (pairs.size() != 3) return std::nullopt;
        return pairs;
    }

    std::shared_ptr<AppChannel> channel_;
    mutable std::once_flag once_;
    mutable std::optional<credentials::DeviceRequestSigner> own_;
};

}  // namespace

std::shared_ptr<const credentials::RequestSigner> sign_request_via_app(std::shared_ptr<AppChannel> channel) {
    return std::make_shared<const AppRequestSigner>(std::move(channel));
}

std::shared_ptr<credentials::RemoteCredentialClient> bridge_credential_client(
    std::shared_ptr<BridgeContext> context, std::shared_ptr<credentials::BlockingHttp> http) {
    // Copied before context is moved into the session source on the next statement; afterwards
    // context is null.
    auto channel = context->app_channel;
    auto client =
        credentials::new_credential_client(bridge_session_source(std::move(context)), std::move(http));
    client->signer = sign_request_via_app(std::move(channel));
    return client;
}

bool agent_status_signed_in(BridgeContext& context) {
    const auto reply = ask_app(context, "signed_in", Json::object(), std::chrono::seconds(40));
    if (!reply) {
        const auto own = context.agent_session();
        return own && credentials::is_signed_in(*own);
    }
    // The answer is read directly without check_app_answer, so a refusal shows up as "not signed
    // in" and not as an error.
    return is_true(*reply, "signed_in");
}

// ---- the command modes --------------------------------------------------------------------------

Result<bool> sign_out_agent_tools(BridgeContext& context) {
    // The result is true when a newer sign-in was kept, not when the sign-out worked; failures
    // travel in the Result.
    const auto answer = ask_app(context, "sign_out", Json::object(), mode_ask_limit);
    if (!answer) {
        const auto own = context.agent_session();
        // With neither an answer nor an own session nothing could be signed out, so this is
        // reported as unfinished and not as success.
        if (!own)
            return std::unexpected(failure(credentials::texts::sign_out_unfinished,
                                           credentials::texts::sign_out_unfinished_message));
        return credentials::sign_out_session(*own);
    }
    const Json done = TRY(check_app_answer(*answer));
    const auto newer = done.find("newer_kept");
    // A missing or non-boolean "newer_kept" counts as false.
    return newer != done.end() && newer->is_boolean() && newer->get<bool>();
}

std::shared_ptr<credentials::RemoteCredentialClient> cli_credential_client(
    std::shared_ptr<BridgeContext> context) {
    auto client = bridge_credential_client(std::move(context), credentials::make_blocking_http());
    // Read once, while the client is built. The mark source below reads the mark afresh whenever
    // it is called, which is what allows a change since this moment to be noticed.
    client->client_hooks.pinned_mark =
        credentials::PinnedMark{credentials::pinned_mark_id(credentials::read_sign_in_mark())};
    client->client_hooks.mark_source =
        std::make_shared<const credentials::MarkSource>([] { return credentials::read_sign_in_mark(); });
    client->client_hooks.sign_in_pin = credentials::new_sign_in_pin();
    return client;
}

ssh::SignerClientMaker signer_client_maker(std::shared_ptr<BridgeContext> context,
                                           std::function<Result<void>()> signed_in) {
    // The context is copied into each client and not moved, so the maker can be called again; each
    // call builds a new client with a newly pinned mark.
    return [context = std::move(context),
            signed_in = std::move(signed_in)]() -> Result<std::shared_ptr<ssh::CredentialCalls>> {
        // An empty signed_in skips the check. A failed check returns here, before any client is
        // made.
        if (signed_in) TRY(signed_in());
        return ssh::credential_calls_for(cli_credential_client(context));
    };
}

// ---- the agent browser -----------------------------------------------------------------------

Result<std::string> ask_app_start_agent_browser(BridgeContext& context, std::string_view host,
                                                const Released& released) {
    const Json evidence = {{"operation", released.operation}, {"item_id", released.item_id},
                           {"host", released.host},           {"approval_id", released.approval_id},
                           {"receipt", released.receipt},     {"released_at", released.released_at}};
    const auto answer =
        ask_app(context, "agent_browser_start", Json{{"host", std::string(host)}, {"evidence", evidence}},
                agent_browser_start_limit);
    // An application that does not know this ask is treated like one that is not running, so both
    // give the same advice to the person.
    const std::string* code = answer ? text_member(*answer, "code") : nullptr;
    if (!answer || (code && *code == "unknown_ask"))
        return std::unexpected(
            failure(texts::agent_browser_not_started, texts::agent_browser_not_started_message));
    const Json started = TRY(check_app_answer(*answer));
    // The address is copied into the result, as the pointer leads into the local answer.
    if (const std::string* address = text_member(started, "address")) return *address;
    return std::unexpected(
        failure(texts::agent_browser_did_not_start, texts::agent_browser_did_not_start_message));
}

// ---- what a run receives ---------------------------------------------------------------------

std::shared_ptr<const RunContext> new_run_context(std::shared_ptr<BridgeContext> bridge,
                                                  std::shared_ptr<McpServerState> server,
                                                  std::shared_ptr<const ProgressHook> progress) {
    return std::make_shared<const RunContext>(
        RunContext{std::move(bridge), std::move(server), std::move(progress)});
}

}  // namespace tavlin::bridge
