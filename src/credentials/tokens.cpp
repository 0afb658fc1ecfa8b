/*
 * Trades a stored refresh token for short-lived access tokens and takes sign-ins out of use once
 * they no longer apply. A token request first settles any write left over from before, then tries
 * the cached token, and only then refreshes over the network. A refresh runs under a per-origin
 * file lock: it marks the stored record as sent, posts the token, then swaps in the new record.
 * Store changes are compare-and-swap, so a record changed elsewhere is noticed and not
 * overwritten. The session state holds the cached token, the write still to be saved and the last
 * email claim, and is used under the session's lock.
 */
#include "credentials/tokens.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/paths.hpp"

namespace tavlin::credentials {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pattern is looked up at run time, so the compiler does not check it. Its placeholders must
// fit the arguments passed, or fmt::format throws instead of producing a Failure.
template <class... Args>
Failure failure_of(std::string_view code, std::string_view pattern, Args&&... args) {
    return failure_with_message(code, fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...));
}

Failure kept_unreadable() {
    return failure(texts::refresh_unavailable, texts::kept_unreadable);
}
Failure changed_meanwhile() {
    return failure(texts::refresh_unavailable, texts::changed_meanwhile);
}
Failure sign_in_required() {
    return failure("sign_in_required", texts::sign_in_required_message);
}

// Gives nothing both when no client text is kept and when the text cannot be read, so callers
// treat the two alike, as a record without a known client.
std::optional<std::string> client_id_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto client = read_client(*text);
    if (!client) return std::nullopt;
    return std::move(client->client_id);
}

bool is_lower_hex(std::string_view text, std::size_t size) {
    return text.size() == size &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// ---- the refresh lock --------------------------------------------------------------------------

RefreshLock::~RefreshLock() {
    // A flock lock belongs to the open file description, so the explicit unlock frees it even if a
    // duplicated descriptor is still open somewhere.
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
}

// Names the lock after the first 8 digest bytes of the origin, giving 16 hex digits, so each
// origin gets a short name that is valid as a file name. If hashing fails a fixed name is used,
// and origins that hit this then wait for each other.
fs::path refresh_lock_path(const fs::path& data_dir, std::string_view origin) {
    const auto digest = sha256(to_bytes(origin));
    const std::string hex = digest ? hex_encode(ByteView(digest->data(), 8)) : std::string(16, '0');
    return data_dir / fmt::format(fmt::runtime(texts::refresh_lock_file), hex);
}

Result<RefreshLock> take_refresh_lock(const std::optional<fs::path>& data_dir, std::string_view origin,
                                      Clock::duration longest_wait, Clock& clock) {
    const Failure unavailable =
        failure(texts::refresh_lock_unavailable, texts::refresh_lock_unavailable_message);
    // Without a private folder there is no lock, and so no refresh: the failure is returned
    // instead of going on unlocked.
    if (!data_dir || !platform::make_private_folder(*data_dir)) return std::unexpected(unavailable);
    // The lock file is never followed through a link: nothing else may be locked or created in
    // its name. It is the owner's alone: whoever may open it may also hold it and stall every
    // refresh. One an older version left open to others is narrowed.
    auto fd = sys::open(refresh_lock_path(*data_dir, origin), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(unavailable);
    const auto st = sys::fstat(fd->get());
    // Only a file owned by the effective user is narrowed. Mode 0644, for example, gives 0644 &
    // 077 = 044, so it is set to 0600, and a failure to do so counts as no lock.
    if (!st || (st->st_uid == ::geteuid() && (st->st_mode & 077) != 0 && !sys::fchmod(fd->get(), 0600)))
        return std::unexpected(unavailable);
    const auto deadline = clock.now() + longest_wait;
    // flock has no timeout, so the wait is a loop of non-blocking attempts. The first attempt
    // comes before the deadline is looked at, so even a zero wait can succeed.
    for (;;) {
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return RefreshLock(std::move(*fd));
        // A signal says nothing about who holds the lock, so the attempt is repeated at once.
        // Errors other than a held lock end the wait.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(unavailable);
        const auto now = clock.now();
        if (now >= deadline)
            return std::unexpected(failure(texts::refresh_lock_timeout, texts::refresh_lock_timeout_message));
        // The sleep is cut off at the deadline, which leaves one last attempt there. With a wait
        // of 100ms the attempts fall at about 0, 20, 40, 60, 80 and 100ms.
        clock.sleep_until(std::min(now + 20ms, deadline));
    }
}

Result<RefreshLock> take_refresh_lock(const AgentSession& session, Clock::duration longest_wait) {
    return take_refresh_lock(session.settings().data_dir, session.origin(), longest_wait, session.clock());
}

// ---- the kept sign-in --------------------------------------------------------------------------

Result<KeptRead> read_kept_sign_in(AgentSession& session) {
    // Reads the record and sorts it by comparing its mark with the current one and by asking
    // whether its client is retired. A store, mark or marker that cannot be read gives a failure,
    // not a state, so that callers do not mistake a read problem for a sign-in that has ended.
    auto kept = session.store().read(session.origin());
    if (!kept) return std::unexpected(kept_unreadable());
    if (!kept->has_sign_in()) return KeptRead{KeptState::none, std::move(*kept)};
    const MarkCompared compared = compare_sign_in_mark(kept->agent_tools_mark, session.read_mark());
    if (compared == MarkCompared::unreadable) return std::unexpected(kept_unreadable());
    // Kept as a lambda so that the markers are read only on the paths that need them. A record
    // without a readable client counts as not retired, since there is no id to look up.
    const auto retired = [&]() -> Result<bool> {
        const auto id = client_id_of(kept->client);
        if (!id) return false;
        auto r = client_retired(session.markers(), *id);
        if (!r) return std::unexpected(kept_unreadable());
        return *r;
    };
    if (compared == MarkCompared::changed) {
        // A record that carried a mark was bound to it, so a changed mark makes it stale outright.
        // A record without one is stale here only if the origin was left, and otherwise the
        // retired check below decides.
        if (kept->agent_tools_mark || (session.settings().origin_left && session.settings().origin_left()))
            return KeptRead{KeptState::stale, std::move(*kept)};
        const bool gone = TRY(retired());
        return KeptRead{gone ? KeptState::stale : KeptState::unpinned_changed, std::move(*kept)};
    }
    const bool gone = TRY(retired());
    return KeptRead{gone ? KeptState::stale : KeptState::usable, std::move(*kept)};
}

Result<std::optional<KeptSignIn>> usable_kept_sign_in(AgentSession& session, SessionState& state) {
    // This must come before the checks below: it may drop an email claim that no longer holds, and
    // that claim would otherwise make sign_in_of_another turn the record away.
    recheck_email_claim(session, state);
    KeptRead read = TRY(read_kept_sign_in(session));
    if (read.state != KeptState::usable) {
        // A cached token must not outlive the record it came from, so it goes as soon as the
        // record is missing, stale or changed.
        state.cached.reset();
        return std::optional<KeptSignIn>();
    }
    // The cached token is left in place here, because cached_token makes the same check before
    // handing it out.
    if (sign_in_of_another(session, state, read.kept.sign_in)) return std::optional<KeptSignIn>();
    return std::optional<KeptSignIn>(std::move(read.kept));
}

namespace {

std::optional<std::string> device_person_of(AgentSession& session) {
    const auto& source = session.settings().device_person;
    return source ? source() : std::nullopt;
}

SignedToken signed_token_of(const CachedAccess& access) {
    // A sign-in with a mark passes its id and its earlier id. One without a mark leaves the id
    // slot empty and passes its id in the place of the earlier one.
    if (access.agent_tools_mark) return SignedToken{access.token, access.sign_in, access.was};
    return SignedToken{access.token, std::nullopt, access.sign_in};
}

}  // namespace

// Hands out the cached token only if each check passes now, not just when it was stored. The
// margin is in seconds: with an expiry of 1000 and a margin of 60, the token is served before 940
// and refused from 940 on.
std::optional<SignedToken> cached_token(AgentSession& session, SessionState& state, double margin) {
    if (!state.cached) return std::nullopt;
    const CachedAccess& access = *state.cached;
    // Written as a negated "less than" so that an expiry that is not a number is refused as well.
    if (!(session.unix_now() < access.expiry - margin)) return std::nullopt;
    if (counts_as_changed(compare_sign_in_mark(access.agent_tools_mark, session.read_mark())))
        return std::nullopt;
    const auto retired = client_retired(session.markers(), access.client_id);
    // A marker lookup that fails withholds the token just as a retired client does.
    if (!retired || *retired) return std::nullopt;
    if (sign_in_of_another(session, state, access.sign_in)) return std::nullopt;
    if (!access.agent_tools_mark && !device_person_of(session)) return std::nullopt;
    return signed_token_of(access);
}

// ---- tokens ------------------------------------------------------------------------------------

Result<SignedToken> access_token(AgentSession& session) {
    auto locked = session.lock();
    SessionState& state = locked.state();
    // No refresh lock is held yet, so false makes settle_unsaved take it for itself. This comes
    // first because a leftover write may decide which record the steps below read.
    settle_unsaved(session, state, false);
    if (auto token = cached_token(session, state, 60)) return *token;
    // The cached token was withheld because the mark could not be read. Refreshing would meet the
    // same problem, so the read failure is reported instead of asking for a new sign-in.
    if (state.cached &&
        compare_sign_in_mark(state.cached->agent_tools_mark, session.read_mark()) == MarkCompared::unreadable)
        return std::unexpected(kept_unreadable());
    const auto refreshed = refresh_access(session, state, false);
    if (!refreshed) {
        // The refresh failed, but a token inside the 60 second margin is still valid. It is served
        // until its real expiry, and the error is returned only after that.
        if (auto token = cached_token(session, state, 0)) return *token;
        return std::unexpected(refreshed.error());
    }
    switch (*refreshed) {
        case RefreshOutcome::refreshed:
            // An infinite negative margin switches the expiry check off, so a token granted a
            // moment ago is returned even if its lifetime is under 60 seconds. The other checks
            // still apply.
            if (auto token = cached_token(session, state, -std::numeric_limits<double>::infinity()))
                return *token;
            break;
        case RefreshOutcome::no_sign_in:
            break;
        case RefreshOutcome::in_doubt:
            // The refresh token may have been spent without an answer arriving. What is left of
            // the old access token can still be used, and after that a new sign-in is needed.
            if (auto token = cached_token(session, state, 0)) return *token;
            state.cached.reset();
            break;
    }
    return std::unexpected(sign_in_required());
}

// Answers from the cache and the store without asking for a token. The expiry of the cached token
// is left out on purpose of this answer: an expired token still shows a sign-in that can be
// refreshed.
bool is_signed_in(AgentSession& session) {
    auto locked = session.lock();
    SessionState& state = locked.state();
    if (state.cached &&
        !counts_as_changed(compare_sign_in_mark(state.cached->agent_tools_mark, session.read_mark())) &&
        !sign_in_of_another(session, state, state.cached->sign_in))
        return true;
    const auto kept = usable_kept_sign_in(session, state);
    if (!kept || !*kept || !client_id_of((*kept)->client)) return false;
    // A record marked as sent is either in the middle of a refresh or left over from one whose
    // answer was lost. If the mark is this session's own and its replacement waits to be saved,
    // the sign-in still stands.
    if ((*kept)->sent && !(state.unsaved && state.unsaved->expected == **kept)) {
        const auto lock = take_refresh_lock(session, 100ms);
        // refresh_access holds the lock from marking the record to replacing it, so a busy lock
        // suggests a refresh under way, which counts as signed in. Once the lock is free, a mark
        // that is still there belongs to an unfinished attempt.
        if (!lock) return true;
        const auto again = read_kept_sign_in(session);
        return !(again && again->state == KeptState::usable && again->kept.sent);
    }
    return true;
}

namespace {

void unmark_sent(AgentSession& session, SessionState& state, const KeptSignIn& marked,
                 const KeptSignIn& kept) {
    // Only a store error leads to a later try. If the record was found changed, the swap reports
    // false and the newer record is left alone.
    if (!session.store().replace_if(session.origin(), marked, kept))
        keep_unsaved(session, state, marked, kept);
}

CachedAccess access_of(const TokenGrant& grant, const std::string& client_id, const KeptSignIn& record) {
    return CachedAccess{grant.access_token, client_id, record.sign_in, record.agent_tools_mark, record.was,
                        grant.expiry,       true};
}

// These texts are compared whole with the server's error_description, so any difference in wording
// stops a match. A match turns the refusal into invalid_grant, the one code that ends the kept
// sign-in even when refresh_access is called with now set.
const std::array<std::string_view, 7> final_grant_refusals = {
    "unknown refresh token",
    "refresh token revoked",
    "refresh token reuse detected; chain revoked",
    "refresh token expired",
    "the session this grant was issued under was revoked",
    "the session this grant was issued under has expired",
    "consent for this client was withdrawn",
};

}  // namespace

// Runs one refresh from stored record to cached token, in up to two rounds; the second is for a
// record or mark that changed during the first. Success is reported only with a token in the
// cache. In doubt means that the refresh token may have reached the server, so the sent mark stays
// in the store and the token is not posted again.
Result<RefreshOutcome> refresh_access(AgentSession& session, SessionState& state, bool now) {
    // This first read is made without the lock, so that a session with nothing to refresh returns
    // without waiting up to 30 seconds for it.
    const auto first = TRY(usable_kept_sign_in(session, state));
    if (!first) {
        (void)retire_stale_sign_in(session, state, 100ms);
        return RefreshOutcome::no_sign_in;
    }
    const RefreshLock lock = TRY(take_refresh_lock(session, 30s));
    std::optional<PendingWork::Guard> work;
    // Everything is read again inside the loop, because another process may have refreshed or
    // signed out while this one waited for the lock.
    for (int round = 0; round < 2; ++round) {
        const bool last_round = round == 1;
        // The lock is already held, so true is needed: opening the lock file a second time would
        // make this call wait for its own lock and then give up.
        settle_unsaved(session, state, true);
        const auto read = TRY(usable_kept_sign_in(session, state));
        if (!read) return RefreshOutcome::no_sign_in;
        const KeptSignIn kept = *read;
        const auto client = read_client(*kept.client);
        if (!client) return RefreshOutcome::no_sign_in;
        if (!kept.agent_tools_mark && !device_person_of(session))
            return std::unexpected(failure(texts::open_vault, texts::open_vault_message));
        // The server may already have used this refresh token, and posting a used token can get
        // the whole chain revoked. So it is not sent again: either an answer is waiting to be
        // saved, or the outcome is in doubt.
        if (kept.sent) {
            if (state.unsaved && state.unsaved->expected == kept)
                return std::unexpected(failure(texts::refresh_unavailable, texts::could_not_save));
            return RefreshOutcome::in_doubt;
        }
        // Discovery comes before the record is marked, so a failure here leaves the record as it
        // was and a later call can simply try again.
        const auto metadata = discover_metadata(session, state, true);
        if (!metadata)
            return std::unexpected(
                failure_of(now ? texts::refresh_unavailable_now : texts::refresh_unavailable,
                           texts::kept_suffix, metadata.error().message));
        // Work is registered before the mark is written, so a process that is ending stops here
        // with the record still clean of a mark. The guard lives outside the loop and covers both
        // rounds.
        if (!work) {
            auto entered = session.pending().enter();
            if (!entered) return std::unexpected(failure(texts::refresh_unavailable, texts::process_ending));
            work.emplace(std::move(*entered));
        }
        // Read before the request, so that the email claim recorded below is tied to the person
        // present when the token was sent.
        const auto person = device_person_of(session);
        KeptSignIn marked = kept;
        // The mark reaches the store before the token reaches the network. If the process dies in
        // between, the next reader sees the mark and does not post the token again. A fresh random
        // value tells this attempt from others.
        marked.sent = Json(TRY(new_sign_in_id()));
        const auto marked_written = session.store().replace_if(session.origin(), kept, marked);
        if (!marked_written) {
            keep_unsaved(session, state, marked, kept);  // in case the write happened after all
            return std::unexpected(kept_unreadable());
        }
        // The store no longer holds the record that was read, and nothing has been sent yet, so
        // starting over is harmless.
        if (!*marked_written) {
            if (last_round) return std::unexpected(changed_meanwhile());
            continue;
        }

        const TokenAnswer answer = post_token_request(*session.settings().http, metadata->token_endpoint,
                                                      {{"grant_type", "refresh_token"},
                                                       {"refresh_token", *kept.refresh},
                                                       {"client_id", client->client_id},
                                                       {"resource", metadata->resource}});
        switch (answer.kind) {
            case TokenAnswerClass::refused: {
                // With now set, only a final refusal may end the sign-in. For other refusals the
                // mark is taken off, so the same refresh token can be tried later.
                if (now && answer.refusal.code != texts::invalid_grant) {
                    unmark_sent(session, state, marked, kept);
                    Failure f = answer.refusal;
                    f.code = answer.refusal.code == texts::grant_refused ? texts::refresh_unavailable
                                                                         : texts::grant_refused_now;
                    return std::unexpected(std::move(f));
                }
                state.cached.reset();
                const bool client_gone = answer.refusal.code == texts::invalid_client;
                KeptSignIn next;
                // After a refused grant the client registration stays for the next sign-in. It is
                // dropped only when the server no longer knows the client.
                if (!client_gone) next.client = kept.client;
                const auto replaced = session.store().replace_if(session.origin(), marked, next);
                // A failed write also ends as no sign-in. If the old record is still stored, its
                // sent mark keeps the refused token from going out again.
                if (!replaced || *replaced) {
                    if (client_gone) state.client.reset();
                    return RefreshOutcome::no_sign_in;
                }
                if (last_round) return std::unexpected(changed_meanwhile());
                continue;
            }
            case TokenAnswerClass::retry_later: {
                // This class covers answers taken to mean that the token was not used, so the mark
                // comes off and a later call may send it again.
                unmark_sent(session, state, marked, kept);
                Failure f = answer.refusal;
                if (now) f.code = texts::refresh_unavailable_now;
                return std::unexpected(std::move(f));
            }
            case TokenAnswerClass::unknown:
                return RefreshOutcome::in_doubt;
            case TokenAnswerClass::granted:
                break;
        }

        const auto grant = read_token_answer(answer.body, session.unix_now());
        // A 200 answer without a usable token may still have spent the refresh token, so the mark
        // stays in place.
        if (!grant) return RefreshOutcome::in_doubt;
        // The mark is read again because it may have changed during the request. A token granted
        // for a sign-in whose mark has changed is dropped, not stored.
        const MarkRead current = session.read_mark();
        if (compare_sign_in_mark(kept.agent_tools_mark, current) == MarkCompared::changed) {
            state.cached.reset();
            if (last_round) return std::unexpected(changed_meanwhile());
            continue;
        }
        KeptSignIn next;
        next.client = kept.client;
        // Servers may leave out a new refresh token, in which case the old one stays in force.
        next.refresh = grant->refresh_token ? grant->refresh_token : kept.refresh;
        // A sign-in without a mark is bound to the current valid one at its first refresh. It gets
        // a new id, and the old id moves to was so the two can still be linked.
        if (!kept.agent_tools_mark && current.kind == MarkRead::Kind::valid) {
            next.sign_in = TRY(new_sign_in_id());
            next.agent_tools_mark = current.id;
            next.was = kept.sign_in;
        } else {
            next.sign_in = kept.sign_in ? *kept.sign_in : TRY(new_sign_in_id());
            next.agent_tools_mark = kept.agent_tools_mark;
            next.was = kept.was;
        }
        Result<bool> stored = session.store().replace_if(session.origin(), marked, next);
        // The new refresh token exists only in memory at this point and the old one may be spent,
        // so the write gets up to three more attempts, 50ms apart.
        for (int retry = 0; !stored && retry < 3; ++retry) {
            session.clock().sleep_for(50ms);
            stored = session.store().replace_if(session.origin(), marked, next);
        }
        // The grant is good even though it could not be saved. It is served from the cache while
        // the write waits for settle_unsaved.
        if (!stored) {
            keep_unsaved(session, state, marked, next);
            state.cached = access_of(*grant, client->client_id, next);
            if (const auto email = email_claim(grant->access_token))
                state.email_claim = EmailClaimRecord{*email, kept.sign_in, person};
            else
                state.email_claim.reset();
            return RefreshOutcome::refreshed;
        }
        if (*stored) {
            state.cached = access_of(*grant, client->client_id, next);
            return RefreshOutcome::refreshed;
        }
        if (last_round) return std::unexpected(changed_meanwhile());
    }
    return std::unexpected(changed_meanwhile());
}

// Sorts an answer by one question: could the server have used the refresh token? Retry later lets
// the caller take the sent mark off, unknown leaves it on, and refused may end the sign-in.
TokenAnswer classify_token_answer(const HttpResult& answer) {
    const auto outer = [](std::string inner) {
        return failure_of(texts::refresh_unavailable, texts::token_endpoint_outer, inner);
    };
    const auto refused = [](std::string_view code, std::string message) {
        return TokenAnswer{TokenAnswerClass::refused, nullptr,
                           failure_with_message(code, std::move(message))};
    };
    if (!answer) {
        const Transport t = answer.error();
        const std::string word(transport_word(t));
        // These failures come before the request goes out, so the token cannot have been used.
        // Other transport errors, such as a lost answer, leave that open.
        if (t == Transport::connect || t == Transport::builder || t == Transport::runtime)
            return {TokenAnswerClass::retry_later, nullptr,
                    outer(fmt::format(fmt::runtime(texts::was_not_reached), word))};
        return {TokenAnswerClass::unknown, nullptr,
                outer(fmt::format(fmt::runtime(texts::did_not_answer_word), word))};
    }
    const std::uint16_t status = answer->status;
    const bool object = answer->body && answer->body->is_object();
    if (status == 200) {
        if (object) return {TokenAnswerClass::granted, *answer->body, Failure{}};
        return {TokenAnswerClass::unknown, nullptr, outer(std::string(texts::answered_no_json))};
    }
    std::optional<std::string> error, description;
    if (object) {
        if (const auto it = answer->body->find("error"); it != answer->body->end() && it->is_string())
            error = it->get<std::string>();
        if (const auto it = answer->body->find("error_description");
            it != answer->body->end() && it->is_string())
            description = it->get<std::string>();
    }
    const std::string grant_message = fmt::format(fmt::runtime(texts::grant_refused_message), status);
    const std::string answered = fmt::format(fmt::runtime(texts::answered_status_word), status);
    if (status == 400 || status == 401) {
        if (error == texts::invalid_client)
            return refused(texts::invalid_client, std::string(texts::client_unknown));
        if (error == texts::invalid_grant) {
            // An invalid_grant answer without a known final text is passed on under the softer
            // code, which a refresh with now set does not treat as the end.
            const bool final_refusal = description && std::ranges::find(final_grant_refusals, *description) !=
                                                          final_grant_refusals.end();
            return refused(final_refusal ? texts::invalid_grant : texts::grant_refused_now, grant_message);
        }
        return refused(texts::grant_refused, grant_message);
    }
    if (status >= 402 && status <= 499 && (error == texts::invalid_client || error == texts::invalid_grant))
        return refused(texts::grant_refused, grant_message);
    // Must stand before the range check below, which would take in 408 and turn a request that may
    // have been processed into one to be retried.
    if (status == 408 || status == 499) return {TokenAnswerClass::unknown, nullptr, outer(answered)};
    // For example, 429 and 503 are retried later, while 500, 502 and 504 fall through to unknown
    // because the server may have acted before failing.
    if ((status >= 300 && status <= 399) || (status >= 402 && status <= 498) || status == 503)
        return {TokenAnswerClass::retry_later, nullptr, outer(answered)};
    return {TokenAnswerClass::unknown, nullptr, outer(answered)};
}

TokenAnswer post_token_request(BlockingHttp& http, std::string_view token_endpoint, const Pairs& pairs) {
    return classify_token_answer(http.post_form(token_endpoint, pairs));
}

Result<TokenGrant> read_token_answer(const Json& body, double now) {
    TokenGrant grant;
    const auto token = body.find("access_token");
    if (token == body.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
        return std::unexpected(failure(texts::refresh_unavailable, texts::no_access_token));
    grant.access_token = token->get<std::string>();
    // The lifetime falls back to 300 seconds if expires_in is missing, not a number or not above
    // zero. At time 1000, a value of 3600 gives an expiry of 4600, and 0 gives 1300.
    double lasts = 300;
    if (const auto it = body.find("expires_in"); it != body.end() && it->is_number()) {
        const double given = it->get<double>();
        if (given > 0) lasts = given;
    }
    grant.expiry = now + lasts;
    // An empty refresh token counts as absent, so that it cannot replace the one already kept.
    if (const auto it = body.find("refresh_token");
        it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        grant.refresh_token = it->get<std::string>();
    return grant;
}

std::optional<std::string> email_claim(std::string_view token) {
    const auto claims = token_claims(token);
    if (!claims) return std::nullopt;
    return claim_text(*claims, "email");
}

// Sixteen random bytes become 32 hex digits. The same form serves as sign-in id and as the value
// of a sent mark.
Result<std::string> new_sign_in_id() {
    std::array<std::uint8_t, 16> bytes{};
    TRY(random_fill(bytes));
    return hex_encode(bytes);
}

// ---- ending sign-ins ---------------------------------------------------------------------------

bool retire_stale_sign_in(AgentSession& session, SessionState& state, Clock::duration wait) {
    const auto first = read_kept_sign_in(session);
    if (!first) return false;
    if (first->state != KeptState::stale) return true;
    const auto lock = take_refresh_lock(session, wait);
    if (!lock) return false;
    const auto read = read_kept_sign_in(session);
    if (!read) return false;
    if (read->state != KeptState::stale) return true;
    const KeptSignIn& kept = read->kept;
    std::optional<RetireGuard> guard;
    if (const auto id = client_id_of(kept.client)) {
        auto retired = retire_client(session.markers(), *id);
        // The client is retired before its record leaves the store. If that fails the record
        // stays, so the next call finds it and can start over.
        if (!retired) return false;
        guard = std::move(*retired);
        if (state.cached && state.cached->client_id == *id) state.cached.reset();
    }
    state.client.reset();
    if (guard) {
        // The guard is set only when a client id was read from the record, so the client is
        // present here. The guard is held until the function returns, past the store change.
        const Ending ending{*kept.client, *kept.refresh};
        const auto replaced =
            session.store().replace_if_and_end(session.origin(), kept, KeptSignIn{}, ending);
        spawn_revocation(session, ending);
        return replaced && *replaced;
    }
    const auto replaced = session.store().replace_if(session.origin(), kept, KeptSignIn{});
    return replaced && *replaced;
}

// Goes through every listed ending even after one fails, so a single bad entry does not hold up
// the rest. True means that each client is retired; the revocations started here may still be
// running.
bool retire_ending_clients(AgentSession& session) {
    const auto listed = session.store().endings(session.origin());
    if (!listed) return false;
    bool all = true;
    for (const Ending& ending : *listed) {
        const auto id = client_id_of(ending.client);
        if (!id) {
            all = false;
            continue;
        }
        const auto retired = client_retired(session.markers(), *id);
        if (!retired) {
            all = false;
            continue;
        }
        // The refresh lock is needed only to retire a client, so entries already retired skip it.
        // It is released before the revocation is started.
        if (!*retired) {
            const auto lock = take_refresh_lock(session, 100ms);
            if (!lock || !retire_client(session.markers(), *id)) {
                all = false;
                continue;
            }
        }
        spawn_revocation(session, ending);
    }
    return all;
}

// Reports how far the clean-up has come by the deadline. Doubt, such as a busy lock or a list that
// cannot be read, counts as endings left, so the caller is not told that things are settled too
// early.
app_base::AgentToolsState finish_agent_tools_change(AgentSession& session, Clock::time_point deadline) {
    using app_base::AgentToolsState;
    const bool all = retire_ending_clients(session);
    bool none_running = false;
    {
        const auto& revocations = session.revocations();
        // The mutex is released at the end of this block, before the store is read, so revocations
        // that finish later are not held up by the steps below.
        std::unique_lock lock(revocations->mutex);
        none_running = session.clock().wait_until(lock, revocations->changed, deadline,
                                                  [&] { return revocations->running.empty(); });
    }
    if (!all || !none_running) return AgentToolsState::endings_left;
    const auto listed = session.store().endings(session.origin());
    if (!listed) return AgentToolsState::endings_left;
    const RetiredMarkers markers = session.markers();
    // The common case ends here without the file lock. Otherwise the list and the markers are
    // looked at again under the lock, where a refresh or retirement cannot be half done.
    if (listed->empty() && !origin_marker_open(markers)) return AgentToolsState::settled;
    const auto lock = take_refresh_lock(session, 100ms);
    if (!lock) return AgentToolsState::endings_left;
    const auto again = session.store().endings(session.origin());
    if (!again || !again->empty()) return AgentToolsState::endings_left;
    return origin_marker_open(markers) ? AgentToolsState::marker_open : AgentToolsState::settled;
}

// Tells whether a marker of this origin is still open. Whatever cannot be read or recognised
// counts as open; only a marker folder that does not exist counts as proof that there is none.
bool origin_marker_open(const RetiredMarkers& markers) {
    if (!markers.dir) return true;
    std::error_code error;
    fs::directory_iterator it(*markers.dir, error);
    if (error) return error != std::errc::no_such_file_or_directory;
    const std::string own = markers.origin + "\n";
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return true;
        const std::string name = it->path().filename().string();
        // Marker files are named with 32 lowercase hex digits, and other files in the folder are
        // passed over.
        if (!is_lower_hex(name, 32)) continue;
        const auto text = read_marker(it->path());
        if (!text) return true;
        if (*text == texts::ended_marker) continue;
        if (*text == own) return true;
        // A whole line with another https origin belongs to that origin and does not count here.
        // Text that fits no known form, such as a line without its newline, counts as open.
        if (text->size() > 7 && text->starts_with("https://") && text->ends_with('\n')) continue;
        return true;
    }
    // A failed step turns the iterator into the end iterator, which stops the loop before its own
    // check can run, so the error has to be looked at here too.
    return error ? true : false;
}

// ---- unsaved records ---------------------------------------------------------------------------

void keep_unsaved(AgentSession& session, SessionState& state, KeptSignIn expected, KeptSignIn next) {
    // The record carries the store, markers, clock and mark source with it, so it can be saved
    // later without the session.
    auto record = std::make_shared<UnsavedSignIn>(UnsavedSignIn{
        session.origin(), session.settings().data_dir, session.settings().mark_source, session.markers(),
        session.store_ptr(), session.settings().clock, std::move(expected), std::move(next)});
    // A state holds one unsaved record at a time. The earlier one is handed over together with the
    // new one, so the pending list can swap them.
    auto replaced = std::exchange(state.unsaved, record);
    session.pending().keep_unsaved(replaced, std::move(record));
}

// Tries the write again, but only while it still makes sense. Not now keeps the record for another
// attempt; obsolete means the mark, the client or the stored record has moved on and the write
// must be dropped. Callers hold the refresh lock.
UnsavedSave save_unsaved(const UnsavedSignIn& record) {
    MarkRead current;
    if (record.mark_source)
        current = record.mark_source();
    else
        current.kind = MarkRead::Kind::invalid;
    const MarkCompared compared = compare_sign_in_mark(record.next.agent_tools_mark, current);
    if (compared == MarkCompared::changed) return UnsavedSave::obsolete;
    if (compared == MarkCompared::unreadable) return UnsavedSave::not_now;
    if (const auto id = client_id_of(record.next.client)) {
        const auto retired = client_retired(record.markers, *id);
        if (!retired) return UnsavedSave::not_now;
        if (*retired) return UnsavedSave::obsolete;
    }
    const auto replaced = record.store->replace_if(record.origin, record.expected, record.next);
    if (!replaced) return UnsavedSave::not_now;
    if (*replaced) return UnsavedSave::saved;
    // The swap found something other than the expected record. If that is already the wanted one,
    // an earlier write that reported an error did land, and it counts as saved.
    const auto now = record.store->read(record.origin);
    if (!now) return UnsavedSave::not_now;
    return *now == record.next ? UnsavedSave::saved : UnsavedSave::obsolete;
}

UnsavedSave save_unsaved_locked(const UnsavedSignIn& record) {
    Clock& clock = record.clock ? *record.clock : SteadyClock::shared();
    const auto lock = take_refresh_lock(record.data_dir, record.origin, 100ms, clock);
    if (!lock) return UnsavedSave::not_now;
    return save_unsaved(record);
}

// Pass true only while holding the refresh lock for this origin; with false the lock is taken here
// for up to 100ms. A record that cannot be settled yet stays for the next call.
void settle_unsaved(AgentSession& session, SessionState& state, bool lock_held) {
    if (!state.unsaved) return;
    const UnsavedSignIn& record = *state.unsaved;
    const UnsavedSave saved = lock_held ? save_unsaved(record) : save_unsaved_locked(record);
    if (saved == UnsavedSave::not_now) return;
    if (saved == UnsavedSave::saved) {
        // The cached token and the email claim may still carry the ids of the replaced record.
        // Without this step they would no longer match the stored one, and a good token would be
        // dropped.
        if (state.cached && state.cached->sign_in == record.expected.sign_in &&
            state.cached->agent_tools_mark == record.expected.agent_tools_mark) {
            state.cached->sign_in = record.next.sign_in;
            state.cached->agent_tools_mark = record.next.agent_tools_mark;
            state.cached->was = record.next.was;
        }
        if (state.email_claim && state.email_claim->sign_in == record.expected.sign_in)
            state.email_claim->sign_in = record.next.sign_in;
    }
    // record refers into state.unsaved, so the reset has to come last.
    session.pending().forget_unsaved(state.unsaved);
    state.unsaved.reset();
}

// ---- the disconnect check ----------------------------------------------------------------------

void recheck_email_claim(AgentSession& session, SessionState& state) {
    if (!state.email_claim) return;
    const auto& check = session.settings().person_check;
    // The claim is given up only if its email differs from the person and the device person has
    // changed since it was recorded. While that person is the same the claim stays, and
    // sign_in_of_another goes on blocking the sign-in.
    if (!check || check(state.email_claim->email) != app_base::PersonMatch::differs) return;
    if (device_person_of(session) == state.email_claim->device_person) return;
    state.email_claim.reset();
    state.cached.reset();
}

bool sign_in_of_another(AgentSession& session, SessionState& state,
                        const std::optional<std::string>& sign_in) {
    // A claim speaks only for the sign-in it was recorded with, so a newer sign-in with another id
    // is not blocked by it.
    if (!state.email_claim || state.email_claim->sign_in != sign_in) return false;
    const auto& check = session.settings().person_check;
    return check && check(state.email_claim->email) == app_base::PersonMatch::differs;
}

// Reads the kept sign-in without refreshing and brings the cached token and client into line with
// it. If the record cannot be read, the failure is returned before the cached token is compared.
Result<std::optional<KeptSignIn>> peek_kept_sign_in(AgentSession& session, SessionState& state) {
    recheck_email_claim(session, state);
    KeptRead read = TRY(read_kept_sign_in(session));
    std::optional<KeptSignIn> usable;
    if (read.state == KeptState::usable && !sign_in_of_another(session, state, read.kept.sign_in))
        usable = std::move(read.kept);
    if (state.cached) {
        const CachedAccess& access = *state.cached;
        bool drop = false;
        if (!usable) {
            // A backed token falls with its record. One without a record has none to compare, so
            // only a changed mark or a client known to be retired removes it; a failed marker
            // lookup does not.
            if (access.backed) {
                drop = true;
            } else {
                const auto retired = client_retired(session.markers(), access.client_id);
                drop =
                    counts_as_changed(compare_sign_in_mark(access.agent_tools_mark, session.read_mark())) ||
                    (retired && *retired);
            }
        } else if (!access.backed) {
            drop = true;
        } else {
            // Differing ids mean that the store now holds another sign-in than the one the token
            // came from.
            drop = access.sign_in != usable->sign_in || access.agent_tools_mark != usable->agent_tools_mark ||
                   access.was != usable->was;
        }
        if (drop) state.cached.reset();
    }
    if (usable) {
        if (auto client = read_client(*usable->client)) state.client = std::move(*client);
    }
    return usable;
}

}  // namespace tavlin::credentials
