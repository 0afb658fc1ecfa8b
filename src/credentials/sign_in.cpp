/*
 * Signs this computer in through the browser, using OAuth's authorization code flow with PKCE, in
 * two halves. begin_sign_in reuses or registers a client, opens its loopback listener and builds
 * the page's URL; the BegunSignIn it returns carries the listener, the secrets and the mark pinned
 * at the start over to finish_sign_in. That waits for the browser's callback and, given a code,
 * has complete_sign_in exchange it, check the person and replace the kept record. Each half takes
 * the session lock for its own work, but nothing holds it while the person is in the browser. So
 * the later steps check the mark, the client and the kept record afresh.
 */
#include "credentials/sign_in.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/url.hpp"
#include "credentials/loopback.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::credentials {

using namespace std::chrono_literals;

namespace {

Failure sign_in_failed(std::string_view message) {
    return failure(texts::sign_in_failed, message);
}

Failure open_vault_first(std::string_view tail) {
    return failure_with_message(texts::open_vault_first,
                                std::string(texts::open_vault_first_head) + std::string(tail));
}

Failure loopback_busy(std::string message) {
    return failure_with_message(texts::loopback_busy, std::move(message));
}

// True when the mark pinned at the start no longer holds.
bool mark_moved(AgentSession& session, const MarkRead& pinned) {
    return sign_in_changed_since(pinned, session.read_mark());
}

// A listening socket on 127.0.0.1:port (0: the system chooses), or the error of the step that failed.
sys::IoResult<sys::Fd> bind_loopback(std::uint16_t port) {
    sys::Fd socket = TRY(sys::socket(AF_INET, SOCK_STREAM));
    (void)sys::set_reuse_address(socket.get());
    TRY(sys::bind(socket.get(), sys::loopback_address(AF_INET, port)));
    // Connections queue from here on, so a callback that arrives before finish_sign_in starts to
    // accept waits in the backlog instead of being refused.
    TRY(sys::listen(socket.get(), 128));
    return socket;
}

// The listener of a kept client on its own port (retried for a second while the port is in use),
// or on any free port.
Result<std::pair<sys::Fd, std::uint16_t>> bind_listener(AgentSession& session,
                                                        const std::optional<ClientRegistration>& client) {
    // A kept client registered its redirect URI with the port in it, so the listener must be on
    // that very port: a URI ending in ":49152/callback" gives 49152. When that port can't be had
    // the sign-in fails; it does not move to a free port, where the browser's redirect would not
    // arrive.
    std::optional<std::uint16_t> wanted;
    if (client) {
        if (const auto url = parse_url(client->redirect_uri); url && url->port) wanted = *url->port;
    }
    if (wanted) {
        Clock& clock = session.clock();
        const auto give_up = clock.now() + 1s;
        for (;;) {
            auto bound = bind_loopback(*wanted);
            if (bound) return std::pair{std::move(*bound), *wanted};
            // Only a port in use is worth waiting for, since its holder may be about to let go.
            // Tries are 20 ms apart, so there are at most about 50 before the second is over;
            // another error ends the loop at once.
            if (bound.error().code.value() != EADDRINUSE || clock.now() >= give_up)
                return std::unexpected(loopback_busy(fmt::format(fmt::runtime(texts::port_in_use), *wanted)));
            clock.sleep_for(20ms);
        }
    }
    auto bound = bind_loopback(0);
    if (!bound) return std::unexpected(loopback_busy(std::string(texts::no_port_free)));
    // Port 0 let the system choose, so the real number has to be read back from the socket.
    // begin_sign_in puts it in the redirect URI it registers.
    const auto local = sys::local_address(bound->get());
    if (!local) return std::unexpected(loopback_busy(std::string(texts::no_port)));
    return std::pair{std::move(*bound), local->port()};
}

// Adds the pairs to whatever query the URL has and keeps the fragment last. "/auth?x=1#top" loses
// "#top", gets "&" and the pairs, then "#top" again: "/auth?x=1&response_type=code#top". Without a
// query "?" is added instead, and an empty query ("/auth?") needs neither.
std::string with_query_pairs(const Url& url, const Pairs& pairs) {
    std::string base = url.href;
    if (url.fragment) base.resize(base.size() - url.fragment->size() - 1);
    std::string query = url.query.value_or("");
    if (!url.query) base += '?';
    if (!query.empty()) base += '&';
    base += form_urlencode(pairs);
    if (url.fragment) base += "#" + *url.fragment;
    return base;
}

// The error codes OAuth defines for the authorization response. The callback's error value comes
// from outside, so finish_sign_in repeats it in its message only if it is one of these; another
// value shows as "refused".
const std::array<std::string_view, 7> kept_error_words = {
    "access_denied", "invalid_request", "unauthorized_client",     "unsupported_response_type",
    "invalid_scope", "server_error",    "temporarily_unavailable",
};

}  // namespace

// The count is in random bytes, not characters: base64url carries 6 bits per character, so 16
// bytes give 22 characters and 32 give 43.
Result<std::string> random_token(std::size_t count) {
    return base64url_encode(TRY(random_bytes(count)));
}

Result<BegunSignIn> begin_sign_in(AgentSession& session) {
    // Read before anything else and handed on in the result, so a change of the mark at any later
    // moment of the sign-in shows up when finish_sign_in compares.
    const MarkRead pinned = session.read_mark();
    const auto& device_person = session.settings().device_person;
    // A valid mark is enough by itself. Without one there must be a device person, and an unset
    // device_person function counts as having none.
    if (pinned.kind != MarkRead::Kind::valid && !(device_person && device_person()))
        return std::unexpected(open_vault_first(texts::open_vault_first_begin));

    auto locked = session.lock();
    SessionState& state = locked.state();
    // This tidying comes before the kept record is read, so the choice of client below rests on
    // what it left behind. The results of the two retire calls are dropped because a failure there
    // need not stop a new sign-in.
    settle_unsaved(session, state, false);
    (void)retire_stale_sign_in(session, state, 100ms);
    (void)retire_ending_clients(session);
    const KeptRead read = TRY(read_kept_sign_in(session));

    // The kept client is reused when the record holds no sign-in, or holds a usable one that is
    // not another person's. In the remaining cases, such as a stale sign-in, client stays empty
    // and a new one is registered below.
    std::optional<ClientRegistration> client;
    if (read.state == KeptState::none ||
        (read.state == KeptState::usable && !sign_in_of_another(session, state, read.kept.sign_in))) {
        if (read.kept.client) client = read_client(*read.kept.client);
    }
    if (client) {
        const auto retired = client_retired(session.markers(), client->client_id);
        // A marker that can't be checked counts as retired: registering a new client costs one
        // request, while reusing a retired one would tie the new sign-in to a client being
        // revoked.
        if (!retired || *retired) client.reset();
    }
    // Assigned even when empty, so a client rejected above doesn't stay in memory if a later step
    // fails.
    state.client = client;

    const ServerMetadata metadata = TRY(server_metadata(session, state));
    // The listener must be open before registration, because a new client's redirect URI contains
    // the port it got.
    auto [listener, port] = TRY(bind_listener(session, client));

    if (!client) {
        const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
        const std::string client_id = TRY(register_client(session, metadata, redirect_uri));
        client = ClientRegistration{client_id, redirect_uri};
        // Kept, so that the next sign-in reuses it and its port even when this one fails.
        if (const auto lock = take_refresh_lock(session, 1s)) {
            // Read again under the refresh lock, since another process may have stored a sign-in
            // after the first read. Only a record without a sign-in is replaced. If the lock or
            // the write fails, this sign-in still goes on with the client held in memory.
            if (const auto now = read_kept_sign_in(session); now && now->state == KeptState::none) {
                KeptSignIn only_client;
                only_client.client = client_text(*client);
                (void)session.store().replace_if(session.origin(), now->kept, only_client);
            }
        }
        state.client = client;
    }

    BegunSignIn begun;
    // The verifier stays in this process until the code exchange; the URL carries only its SHA-256
    // as the challenge. Whoever sees the URL or the code therefore can't redeem the code. 32 bytes
    // give 43 characters, the shortest verifier PKCE accepts.
    begun.code_verifier = TRY(random_token(32));
    begun.state = TRY(random_token(16));
    const std::string challenge = base64url_encode(TRY(sha256(to_bytes(begun.code_verifier))));
    const auto page = parse_url(metadata.authorization_endpoint);
    if (!page) return std::unexpected(failure(texts::discovery_failed, texts::no_sign_in_page));
    begun.authorization_url = with_query_pairs(*page, {
                                                          {"response_type", "code"},
                                                          {"client_id", client->client_id},
                                                          {"redirect_uri", client->redirect_uri},
                                                          {"scope", metadata.scope},
                                                          {"resource", metadata.resource},
                                                          {"code_challenge", challenge},
                                                          {"code_challenge_method", "S256"},
                                                          {"state", begun.state},
                                                      });
    begun.client_id = client->client_id;
    begun.redirect_uri = client->redirect_uri;
    begun.pinned_mark = pinned;
    begun.listener = std::move(listener);
    return begun;
}

void abandon_new_sign_in(AgentSession& session, SessionState& state, const KeptSignIn& kept,
                         const ClientRegistration& client, const std::optional<std::string>& new_refresh) {
    // Without a refresh token there is nothing to list or revoke. Otherwise the order matters: the
    // client is marked retired first, then the ending is added to the record, whose sign-in stays
    // as it was (kept is both the expected and the new value), and last the worker starts. Both
    // callers in complete_sign_in hold the session lock and the refresh lock.
    if (!new_refresh) return;
    if (!retire_client(session.markers(), client.client_id)) return;
    state.client.reset();
    const Ending ending{client_text(client), *new_refresh};
    (void)session.store().replace_if_and_end(session.origin(), kept, kept, ending);
    spawn_revocation(session, ending);
}

namespace {

// Everything after a valid code came back: the exchange, the checks and the store.
Result<void> complete_sign_in(AgentSession& session, const BegunSignIn& begun, const std::string& code) {
    const Failure turned_off = sign_in_failed(texts::turned_off_meanwhile);
    // The mark is compared four times: here before any lock, after the waits for locks and
    // metadata, right before the code is spent, and after the exchange. The first three can just
    // return; by the fourth the server may have granted a refresh token, which has to be
    // abandoned.
    if (mark_moved(session, begun.pinned_mark)) return std::unexpected(turned_off);

    auto locked = session.lock();
    SessionState& state = locked.state();
    recheck_email_claim(session, state);
    const ServerMetadata metadata = TRY(server_metadata(session, state));
    auto lock = take_refresh_lock(session, 10s);
    if (!lock) return std::unexpected(sign_in_failed(texts::other_process_busy));
    if (mark_moved(session, begun.pinned_mark)) return std::unexpected(turned_off);
    // The client may have been retired while the browser was open. As in begin_sign_in, a marker
    // that can't be checked counts as retired.
    const auto retired = client_retired(session.markers(), begun.client_id);
    if (!retired || *retired) {
        state.client.reset();
        return std::unexpected(sign_in_failed(texts::begun_client_ended));
    }
    // Asked for before the exchange, so a draining process doesn't obtain tokens it has no time to
    // write. The guard lives until the function returns, which makes a drain wait for the store as
    // well.
    auto work = session.pending().enter();
    if (!work) return std::unexpected(sign_in_failed(texts::closing_or_updating));

    const auto read = session.store().read(session.origin());
    if (!read) return std::unexpected(sign_in_failed(texts::kept_unreadable));
    // This copy is what the store must still hold when the new record is written; replace_if takes
    // it as the expected value.
    const KeptSignIn kept = *read;
    const auto& person_source = session.settings().device_person;
    const std::optional<std::string> device_person = person_source ? person_source() : std::nullopt;

    // The previous sign-in, when it is to be ended.
    std::optional<KeptSignIn> previous;
    bool previous_is_anothers = false;
    if (const auto state_now = read_kept_sign_in(session)) {
        if (state_now->state == KeptState::stale) {
            previous = state_now->kept;
        } else if (state_now->state == KeptState::usable &&
                   sign_in_of_another(session, state, state_now->kept.sign_in)) {
            previous = state_now->kept;
            previous_is_anothers = true;
        }
    }
    if (previous) {
        const auto old = previous->client ? read_client(*previous->client) : std::nullopt;
        // Ending a sign-in retires its client. If the old sign-in used the client of this one,
        // ending it would retire the new sign-in too, so it is simply replaced.
        if (old && old->client_id == begun.client_id) previous.reset();
    }

    // The code exchange.
    if (mark_moved(session, begun.pinned_mark)) return std::unexpected(turned_off);
    if (session.read_mark().kind != MarkRead::Kind::valid && !device_person)
        return std::unexpected(open_vault_first(texts::open_vault_first_finish));
    const ClientRegistration client{begun.client_id, begun.redirect_uri};
    const TokenAnswer answer =
        post_token_request(*session.settings().http, metadata.token_endpoint,
                           authorization_code_pairs(code, begun.code_verifier, client, metadata));
    // From here on a refresh token may exist at the server that no record names yet, which is why
    // the refusals that follow consider abandoning it.
    if (answer.kind != TokenAnswerClass::granted)
        return std::unexpected(sign_in_failed(answer.refusal.message));
    const TokenGrant grant = TRY(read_token_answer(answer.body, session.unix_now()));

    const std::string sign_in = TRY(new_sign_in_id());
    if (mark_moved(session, begun.pinned_mark)) {
        abandon_new_sign_in(session, state, kept, client, grant.refresh_token);
        return std::unexpected(turned_off);
    }

    // Approved by this computer's person?
    const auto email = email_claim(grant.access_token);
    const auto& check = session.settings().person_check;
    const auto person = email && check ? check(*email) : app_base::PersonMatch::unknown;
    if (email && person == app_base::PersonMatch::differs) {
        // Retiring the client would also end a kept sign-in that uses it.
        const auto kept_client = kept.has_sign_in() ? read_client(*kept.client) : std::nullopt;
        if (!(kept_client && kept_client->client_id == begun.client_id))
            abandon_new_sign_in(session, state, kept, client, grant.refresh_token);
        return std::unexpected(failure(texts::sign_in_other_person, texts::other_person_message));
    }
    // Another person's sign-in is ended only for a token this computer's person approved, and only
    // while it still counts as another's.
    if (previous_is_anothers &&
        !(person == app_base::PersonMatch::matches && sign_in_of_another(session, state, previous->sign_in)))
        previous.reset();

    recheck_email_claim(session, state);
    // Dropped before the store is tried, so a failed write doesn't leave the previous sign-in's
    // access token in use.
    state.cached.reset();
    if (email)
        state.email_claim = EmailClaimRecord{*email, sign_in, device_person};
    else
        state.email_claim.reset();

    const MarkRead current = session.read_mark();
    KeptSignIn next;
    next.client = client_text(client);
    // Without a refresh token the record keeps only the client. The sign-in then lives in
    // state.cached alone, with backed false, and is gone when the process ends.
    if (grant.refresh_token) {
        next.refresh = grant.refresh_token;
        next.sign_in = sign_in;
        if (current.kind == MarkRead::Kind::valid) next.agent_tools_mark = current.id;
    }
    std::optional<Ending> ending;
    if (previous) {
        ending = Ending{previous->client.value_or(""), previous->refresh.value_or("")};
        const auto old = previous->client ? read_client(*previous->client) : std::nullopt;
        if (old) {
            if (const auto was_retired = client_retired(session.markers(), old->client_id);
                was_retired && *was_retired)
                (void)retire_client(session.markers(), old->client_id);
        }
    }
    const bool stored = TRY(ending ? session.store().replace_if_and_end(session.origin(), kept, next, *ending)
                                   : session.store().replace_if(session.origin(), kept, next));
    if (!stored) return std::unexpected(sign_in_failed(texts::sign_in_changed_meanwhile));

    // Other processes learn from the lock file's content that the kept sign-in changed.
    if (const auto stamp = random_token(16)) (void)sys::pwrite(lock->fd(), *stamp, 0);
    // The worker starts only after the store has accepted the ending and the old client is marked
    // retired, so the revocation is on record even if this process stops midway.
    if (ending) {
        if (const auto old = read_client(ending->client)) {
            if (retire_client(session.markers(), old->client_id)) spawn_revocation(session, *ending);
        }
    }
    state.client = client;
    state.cached =
        CachedAccess{grant.access_token,
                     client.client_id,
                     sign_in,
                     current.kind == MarkRead::Kind::valid ? std::optional(current.id) : std::nullopt,
                     std::nullopt,
                     grant.expiry,
                     grant.refresh_token.has_value()};
    return {};
}

}  // namespace

Result<void> finish_sign_in(AgentSession& session, BegunSignIn begun) {
    // Only the listener is moved out of begun; the verifier, client and pinned mark stay in it for
    // complete_sign_in.
    auto listener = open_callback_listener(std::move(begun.listener), begun.state);
    if (!listener) return std::unexpected(sign_in_failed(texts::could_not_wait));
    Clock& clock = session.clock();
    const auto deadline = clock.now() + sign_in_limit;

    // The mark is read at most every 250 ms; between two reads the last answer holds.
    bool stopped = false;
    std::optional<Clock::time_point> looked;
    const auto cancel = [&] {
        const auto now = clock.now();
        // The first call reads the mark because looked is empty. After a read at 0 ms, calls at
        // 100 and 200 ms return the stored answer and one at 250 ms reads again.
        if (!looked || now - *looked >= 250ms) {
            looked = now;
            stopped = mark_moved(session, begun.pinned_mark);
        }
        return stopped;
    };
    auto callback = wait_for_callback(**listener, clock, deadline, cancel);
    if (!callback) {
        // The wait ends without a callback both on cancel and at the deadline; stopped tells which
        // of the two to report.
        if (stopped) return std::unexpected(failure(texts::sign_in_ended, texts::turned_off_meanwhile));
        return std::unexpected(failure(texts::sign_in_timed_out, texts::not_finished_in_time));
    }
    auto& [connection, request] = *callback;

    Result<void> outcome;
    std::string page;
    if (request.kind == CallbackRequest::Kind::error) {
        const bool known = std::ranges::find(kept_error_words, request.value) != kept_error_words.end();
        outcome = std::unexpected(failure_with_message(
            texts::sign_in_failed,
            fmt::format(fmt::runtime(texts::not_approved), known ? request.value : "refused")));
        page = html_answer(loopback_texts::ok, texts::refused_page);
    } else {
        // Runs before the browser gets its answer, so the page shows how the sign-in really ended,
        // not just that a code arrived.
        outcome = complete_sign_in(session, begun, request.value);
        page = outcome ? html_answer(loopback_texts::ok, loopback_texts::close_tab_page)
                       : html_answer(loopback_texts::bad_request, texts::unfinished_page);
    }
    send_answer(std::move(connection), page);
    answer_late_callbacks(std::move(*listener), page);
    return outcome;
}

}  // namespace tavlin::credentials
