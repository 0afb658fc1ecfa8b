/*
 * Ends a kept sign-in in a fixed order: retires its client on this computer, asks the server to
 * revoke the refresh token, then marks the client ended and removes the stored record.
 * disconnect_agents takes the session lock, then the refresh lock, and disconnect_locked works
 * under both. Without a value in shown this is Disconnect; with a fingerprint it is End, which
 * goes ahead only if that same sign-in is still kept.
 */
#include "credentials/disconnect.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "credentials/disconnect_lock.hpp"
#include "credentials/discovery.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::credentials {

namespace t = disconnect_texts;

Failure end_failure(std::string_view code) {
    std::string_view reason = t::end_unsaved_reason;
    std::string_view used = t::end_unsaved;
    if (code == t::end_busy) {
        reason = t::end_busy_reason;
        used = t::end_busy;
    } else if (code == t::end_unread) {
        reason = t::end_unread_reason;
        used = t::end_unread;
    } else if (code == t::end_unreached) {
        reason = t::end_unreached_reason;
        used = t::end_unreached;
    }
    return failure(used, fmt::format(fmt::runtime(t::end_again), reason));
}

Failure disconnect_failure(std::string_view code) {
    struct Row {
        std::string_view code, text;
    };
    static constexpr Row rows[] = {
        {t::disconnect_busy, t::disconnect_busy_text},
        {t::disconnect_unsaved, t::disconnect_unsaved_text},
        {t::disconnect_unsure, t::disconnect_unsure_text},
        {t::disconnect_unavailable, t::disconnect_unavailable_text},
        {t::disconnect_unconfirmed, t::disconnect_unconfirmed_text},
        {t::disconnect_unfinished, t::disconnect_unfinished_text},
        {t::disconnect_unreadable, t::disconnect_unreadable_text},
        {t::disconnect_lost, t::disconnect_lost_text},
        {t::end_unsure, t::end_unsure_text},
        {t::end_unconfirmed, t::end_unconfirmed_text},
        {t::end_left, t::end_left_text},
        {t::sign_in_not_shown, t::sign_in_not_shown_text},
    };
    // The four codes that end_failure words itself are not in the table and fall through to it, so
    // pick can send the codes of both modes here.
    for (const Row& row : rows)
        if (row.code == code) return failure(row.code, row.text);
    return end_failure(code);
}

namespace {

// One failure for both modes: the End code or the Disconnect code.
Failure pick(bool end, std::string_view end_code, std::string_view disconnect_code) {
    return end ? disconnect_failure(end_code) : disconnect_failure(disconnect_code);
}

void forget_access(SessionState& state) {
    state.cached.reset();
    state.client.reset();
}

}  // namespace

// Hashes a JSON array so that the borders between fields count: client ab with id c differs from
// client a with id bc. With a sign_in present the refresh token is left out, so a new token for
// the same sign-in keeps the fingerprint.
std::string sign_in_fingerprint(const AgentSession& session, const KeptSignIn& kept) {
    const std::string client = kept.client.value_or("");
    const Json array = kept.sign_in ? Json::array({client, "id", *kept.sign_in})
                                    : Json::array({client, "token", kept.refresh.value_or("")});
    const auto text = write_json(array);
    Bytes input(session.fingerprint_key().begin(), session.fingerprint_key().end());
    if (text) input.insert(input.end(), text->begin(), text->end());
    const auto digest = sha256(input);
    // The buffer holds the session key and perhaps a refresh token.
    wipe(input);
    return digest ? hex_encode(*digest) : std::string();
}

std::optional<std::string> kept_fingerprint(const AgentSession& session, const KeptSignIn& kept) {
    if (!kept.has_sign_in()) return std::nullopt;
    return sign_in_fingerprint(session, kept);
}

ApartResult find_apart_sign_in(AgentSession& session, SessionState& state) {
    recheck_email_claim(session, state);
    const auto read = read_kept_sign_in(session);
    if (!read) return {};
    if (read->state == KeptState::unpinned_changed)
        return {ApartResult::Status::unshown, sign_in_fingerprint(session, read->kept)};
    if (read->state == KeptState::usable && sign_in_of_another(session, state, read->kept.sign_in))
        return {ApartResult::Status::anothers, sign_in_fingerprint(session, read->kept)};
    return {};
}

// Swaps the record for an empty one only if the store still holds it. Otherwise a second read
// decides: no sign-in gives false, the same one still there is a failure, and a different one is
// left alone and gives true.
Result<bool> remove_kept_sign_in(AgentSession& session, const KeptSignIn& record,
                                 const std::optional<std::string>& shown) {
    const bool end = shown.has_value();
    if (!record.client && !record.refresh) return false;
    const auto replaced = session.store().replace_if(session.origin(), record, KeptSignIn{});
    if (!replaced) return std::unexpected(pick(end, t::end_left, t::disconnect_unfinished));
    if (*replaced) return false;
    const auto now = session.store().read(session.origin());
    if (!now) return std::unexpected(pick(end, t::end_left, t::disconnect_unfinished));
    if (!now->has_sign_in()) return false;
    if (same_sign_in(record, *now)) return std::unexpected(pick(end, t::end_left, t::disconnect_unfinished));
    return true;
}

namespace {

// The work of disconnect_agents with both locks held.
Result<bool> disconnect_locked(AgentSession& session, SessionState& state,
                               const std::optional<std::string>& shown, const DisconnectLock& taken) {
    const bool end = shown.has_value();
    ApartResult apart;
    if (end) apart = find_apart_sign_in(session, state);

    // When the lock reports a change, Disconnect ends nothing and only answers whether a sign-in
    // is in place. Cached access or a failed peek counts as yes.
    if (!end && taken.changed) {
        const auto peeked = peek_kept_sign_in(session, state);
        return state.cached.has_value() || !peeked || peeked->has_value();
    }

    const auto record = session.store().read(session.origin());
    if (!record)
        return std::unexpected(end ? end_failure(t::end_unread)
                                   : failure(texts::refresh_unavailable, texts::kept_unreadable));

    // find_apart_sign_in did its own read, so the record just read is checked against shown as
    // well. If A was shown and B is kept now, nothing is ended.
    if (end && (taken.changed || apart.status == ApartResult::Status::none || apart.fingerprint != shown ||
                kept_fingerprint(session, *record) != shown))
        return std::unexpected(disconnect_failure(t::sign_in_not_shown));

    const auto client = record->has_sign_in() ? read_client(*record->client) : std::nullopt;
    // Without a readable client there is no client id to retire, so no revoke is asked for and
    // only the local copies go.
    if (!client) {
        forget_access(state);
        return remove_kept_sign_in(session, *record, shown);
    }

    // Read before the marker is made, so a failure here leaves nothing to undo. The state found
    // decides below whether the marker may be taken back.
    const auto read = read_kept_sign_in(session);
    if (!read) return std::unexpected(end ? end_failure(t::end_unread) : read.error());

    // Retiring comes before the revoke, so a marker that cannot be saved stops the work before the
    // server is asked. If the failed marker counts all the same, the answer is unsure instead of
    // unsaved.
    const auto guard = retire_client(session.markers(), client->client_id);
    if (!guard)
        return std::unexpected(
            guard.error().counted_retired
                ? pick(end, t::end_unsure, t::disconnect_unsure)
                : (end ? end_failure(t::end_unsaved) : disconnect_failure(t::disconnect_unsaved)));

    const Ending ending{*record->client, *record->refresh};
    const RevokeResult revoked = revoke_refresh_token(session, state, ending);
    if (revoked == RevokeResult::ended) {
        forget_access(state);
        if (mark_client_ended(session, session.store(), client->client_id, ending) == ClientEndMark::failed)
            return std::unexpected(pick(end, t::end_left, t::disconnect_unfinished));
        return remove_kept_sign_in(session, *record, shown);
    }
    // The marker is taken back only when the revoke reports not_ended and the kept state was
    // usable or none. After a full undo the access in memory stays, as this computer is still
    // connected.
    if (revoked == RevokeResult::not_ended &&
        (read->state == KeptState::usable || read->state == KeptState::none)) {
        switch (undo_retire(*guard)) {
            case UndoneRetire::removed:
                return std::unexpected(end ? end_failure(t::end_unreached)
                                           : disconnect_failure(t::disconnect_unavailable));
            case UndoneRetire::removed_not_durable:
                return std::unexpected(pick(end, t::end_unsure, t::disconnect_unsure));
            case UndoneRetire::not_removed:
                break;  // the marker stays: as an unconfirmed end
        }
    }
    // The record is left in the store here, so another try still has the token to send.
    forget_access(state);
    return std::unexpected(pick(end, t::end_unconfirmed, t::disconnect_unconfirmed));
}

}  // namespace

Result<bool> disconnect_agents(AgentSession& session, const std::optional<std::string>& shown) {
    // Noted before waiting for either lock, so that a change made during the wait can be noticed.
    const std::string before = refresh_lock_content(session);
    // The count stays above zero from before the wait until both locks are released. A return
    // added before the matching fetch_sub would leave it raised.
    session.sign_out_count.fetch_add(1);
    Result<bool> answer = false;
    {
        auto locked = session.lock();
        auto taken = take_disconnect_lock(session, before);
        if (!taken)
            answer =
                std::unexpected(shown ? end_failure(t::end_busy) : disconnect_failure(t::disconnect_busy));
        else
            answer = disconnect_locked(session, locked.state(), shown, *taken);
        // The refresh lock goes with `taken`, before the session lock.
    }
    session.sign_out_count.fetch_sub(1);
    return answer;
}

}  // namespace tavlin::credentials
