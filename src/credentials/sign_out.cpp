#include "credentials/sign_out.hpp"

#include <optional>

#include "credentials/disconnect_lock.hpp"
#include "credentials/discovery.hpp"
#include "credentials/session.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::credentials {

namespace {

Failure unfinished() {
    return failure(texts::sign_out_unfinished, texts::sign_out_unfinished_message);
}

// The sign-out's outcome and the ending whose revocation starts once the locks are let go.
struct Outcome {
    Result<bool> newer_kept;
    std::optional<Ending> revoke;
};

// After a compare-and-replace that found the record changed: success when it holds no sign-in
// now or another one (newer_kept), a failure when the same sign-in is still there.
Result<bool> after_refused_replace(AgentSession& session, const KeptSignIn& expected) {
    const auto now = session.store().read(session.origin());
    if (!now) return std::unexpected(unfinished());
    if (!now->client && !now->refresh) return false;
    if (same_sign_in(expected, *now)) return std::unexpected(unfinished());
    return true;
}

// The caller holds the session lock.
Outcome sign_out_locked(AgentSession& session, SessionState& state, const std::string& before) {
    const auto taken = take_disconnect_lock(session, before);
    if (!taken) return {std::unexpected(unfinished()), std::nullopt};

    if (taken->changed) {
        // Another process refreshed or signed in meanwhile: nothing is ended.
        const auto peeked = peek_kept_sign_in(session, state);
        const bool found = !peeked || peeked->has_value();
        return {state.cached.has_value() || found, std::nullopt};
    }

    state.client.reset();
    state.cached.reset();
    const auto record = session.store().read(session.origin());
    if (!record) return {std::unexpected(unfinished()), std::nullopt};
    if (!record->client && !record->refresh) return {false, std::nullopt};

    const auto client = record->has_sign_in() ? read_client(*record->client) : std::nullopt;
    bool retired_already = false;
    if (client) {
        const auto retired = client_retired(session.markers(), client->client_id);
        retired_already = retired && *retired;
    }
    Outcome outcome{false, std::nullopt};
    Result<bool> replaced = false;
    if (client && !retired_already) {
        if (!retire_client(session.markers(), client->client_id))
            return {std::unexpected(unfinished()), std::nullopt};
        const Ending ending{*record->client, *record->refresh};
        replaced = session.store().replace_if_and_end(session.origin(), *record, KeptSignIn{}, ending);
        outcome.revoke = ending;  // whatever the replace gave
    } else {
        replaced = session.store().replace_if(session.origin(), *record, KeptSignIn{});
    }
    if (!replaced)
        outcome.newer_kept = std::unexpected(unfinished());
    else if (*replaced)
        outcome.newer_kept = false;
    else
        outcome.newer_kept = after_refused_replace(session, *record);
    return outcome;
    // The refresh lock is let go here, before the session lock.
}

}  // namespace

Result<bool> sign_out_session(AgentSession& session) {
    const std::string before = refresh_lock_content(session);
    ++session.sign_out_count;
    Outcome outcome{false, std::nullopt};
    {
        auto locked = session.lock();
        outcome = sign_out_locked(session, locked.state(), before);
    }
    --session.sign_out_count;
    if (outcome.revoke) spawn_revocation(session, *outcome.revoke);
    return outcome.newer_kept;
}

}  // namespace tavlin::credentials
