/*
 * Finds out whether one sign-in may still be used, by taking a token for it from the session and
 * asking the server, with a growing wait between attempts. pick_token reads and changes the shared
 * session state, so it runs under the session lock; attempt holds that lock only for this step and
 * lets it go before the network call. A peek uses the same state when the lock is free, and the
 * store when it is not.
 */
#include "credentials/standing.hpp"

#include <array>
#include <limits>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::credentials {

using namespace std::chrono_literals;

namespace {

// The token for the asked sign-in, no token, or a failure.
struct Picked {
    // Both members empty means there is no token for the sign-in, which attempt reports as
    // no_token.
    std::optional<std::string> token;
    std::optional<Failure> failure;
};

// A token that is not pinned has no sign_in, and an empty optional equals no string, so such a
// token never matches.
std::optional<std::string> token_for(const std::optional<SignedToken>& token, std::string_view sign_in) {
    if (token && token->sign_in == sign_in) return token->token;
    return std::nullopt;
}

Picked pick_token(AgentSession& session, SessionState& state, std::string_view sign_in,
                  const std::optional<std::string>& refused) {
    settle_unsaved(session, state, false);
    const auto peeked = peek_kept_sign_in(session, state);
    if (!peeked) return {std::nullopt, peeked.error()};
    std::optional<std::string> current_id, current_mark;
    if (*peeked) {
        current_id = (*peeked)->sign_in;
        current_mark = (*peeked)->agent_tools_mark;
    } else if (state.cached) {
        // The store keeps nothing but memory holds a token, so the token's own identifiers say
        // which sign-in is current.
        current_id = state.cached->sign_in;
        current_mark = state.cached->agent_tools_mark;
    }
    // Leaving here spends no refresh on a sign-in that is not pinned or is not the one asked
    // about.
    if (!current_id || !current_mark || *current_id != sign_in) return {};

    // The lock was free during the request, so another thread may have cached a newer token; only
    // the one the server turned down is dropped.
    if (refused && state.cached && state.cached->token == *refused) state.cached.reset();
    if (auto token = token_for(cached_token(session, state, 60), sign_in)) return {token, std::nullopt};
    const auto refreshed = refresh_access(session, state, true);
    if (!refreshed) {
        // A token that passes with 0 instead of 60 is still used after a failed refresh; the
        // failure is reported only when there is none.
        const auto cached = cached_token(session, state, 0);
        if (cached) return {token_for(cached, sign_in), std::nullopt};
        return {std::nullopt, refreshed.error()};
    }
    switch (*refreshed) {
        case RefreshOutcome::refreshed:
            return {
                token_for(cached_token(session, state, -std::numeric_limits<double>::infinity()), sign_in),
                std::nullopt};
        case RefreshOutcome::no_sign_in:
            return {};
        case RefreshOutcome::in_doubt: {
            const auto cached = cached_token(session, state, 0);
            // A failure, not an empty answer: an empty one would become no_token, which
            // standing_refused counts as a refusal.
            if (!cached) return {std::nullopt, failure(texts::refresh_unavailable, texts::kept_unreadable)};
            return {token_for(cached, sign_in), std::nullopt};
        }
    }
    return {};
}

bool invalid_token_answer(const HttpAnswer& answer) {
    if (answer.status != 401 || !answer.body || !answer.body->is_object()) return false;
    const Json& body = *answer.body;
    const auto error = body.find("error");
    if (error == body.end() || *error != "invalid_token") return false;
    // One further member is tolerated, a string error_description;
    // {"error":"invalid_token","scope":"x"} is therefore not taken as a refused token.
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (it.key() == "error") continue;
        if (it.key() == "error_description" && it->is_string()) continue;
        return false;
    }
    return true;
}

// One attempt; none when it is worth trying again (the transport failed, Corvane was busy or the
// refresh could not be made just now).
std::optional<Standing> attempt(AgentSession& session, std::string_view sign_in) {
    if (session.sign_out_count.load() != 0) return Standing::unknown;
    std::optional<std::string> refused;
    // The second pass runs only after the first token was refused as invalid, and hands that token
    // to pick_token so that it is not picked again.
    for (int pass = 0; pass < 2; ++pass) {
        Picked picked;
        {
            auto locked = session.lock();
            picked = pick_token(session, locked.state(), sign_in, refused);
        }
        if (picked.failure) {
            if (picked.failure->code == texts::grant_refused_now) return Standing::not_allowed;
            if (picked.failure->code == texts::refresh_unavailable_now) return std::nullopt;
            return Standing::unknown;
        }
        if (!picked.token) return Standing::no_token;

        std::array<std::uint8_t, 16> id_bytes{};
        if (!random_fill(id_bytes)) return Standing::unknown;
        const std::string id = hex_encode(id_bytes);
        const Json request = {
            {"jsonrpc", "2.0"}, {"id", id}, {"method", texts::standing_method}, {"params", {{"version", 1}}}};
        const HttpResult answer = session.settings().http->post_json_small(
            session.origin() + "/mcp/credentials", request, *picked.token,
            {{std::string(texts::protocol_header), std::string(texts::protocol_version)}}, 5);
        if (!answer || answer->status == 429 || answer->status >= 500) return std::nullopt;
        if (answer->status == 200) {
            if (!answer->body) return Standing::unknown;
            // The whole answer must match, including the random id of this request; an extra
            // member or another id ends as unknown.
            const auto expected = [&](std::string_view standing) {
                return Json{
                    {"jsonrpc", "2.0"}, {"id", id}, {"result", {{"version", 1}, {"standing", standing}}}};
            };
            if (json_equal(*answer->body, expected("allowed"))) return Standing::allowed;
            if (json_equal(*answer->body, expected("blocked"))) return Standing::not_allowed;
            return Standing::unknown;
        }
        if (invalid_token_answer(*answer) && pass == 0) {
            refused = picked.token;
            continue;
        }
        return Standing::unknown;
    }
    return Standing::unknown;
}

}  // namespace

// Makes up to four attempts, doubling the wait after each. Starting from 500 ms the pauses are 500
// ms, 1 s and 2 s; if the requests themselves have taken more than 0.5 s before the third pause, 4
// s would be passed and the answer is unknown. The limit is checked before a pause, so it does not
// cut short a running attempt.
Standing agent_standing(AgentSession& session, std::string_view sign_in) {
    Clock& clock = session.clock();
    const auto start = clock.now();
    auto wait = session.settings().standing_wait;
    for (int round = 0; round < 3; ++round) {
        if (const auto answer = attempt(session, sign_in)) return *answer;
        if (clock.now() - start + wait > 4s) return Standing::unknown;
        clock.sleep_for(wait);
        wait *= 2;
    }
    return attempt(session, sign_in).value_or(Standing::unknown);
}

PeekedSignIn peek_sign_in(AgentSession& session) {
    const PeekedSignIn unknown;
    if (session.sign_out_count.load() != 0) return unknown;
    PeekedSignIn answer;
    // A kept sign-in counts as current only with both its id and its mark; otherwise the answer is
    // unknown, not expired.
    const auto current = [](const KeptSignIn& kept) {
        if (kept.sign_in && kept.agent_tools_mark)
            return PeekedSignIn{PeekedSignIn::Kind::current, *kept.sign_in};
        return PeekedSignIn{};
    };
    if (auto locked = session.try_lock()) {
        SessionState& state = locked->state();
        const auto peeked = peek_kept_sign_in(session, state);
        if (!peeked) {
            answer = unknown;
        } else if (*peeked) {
            answer = current(**peeked);
        } else if (state.cached && session.unix_now() < state.cached->expiry) {
            // A sign-in held in memory only is current while its mark still equals the one read
            // now.
            const CachedAccess& access = *state.cached;
            if (!access.agent_tools_mark || !access.sign_in ||
                compare_sign_in_mark(access.agent_tools_mark, session.read_mark()) != MarkCompared::same)
                answer = unknown;
            else
                answer = PeekedSignIn{PeekedSignIn::Kind::current, *access.sign_in};
        } else {
            answer = PeekedSignIn{PeekedSignIn::Kind::expired, ""};
        }
    } else {
        // Another thread holds the lock (a refresh, say): the store answers.
        const auto read = read_kept_sign_in(session);
        answer = read && read->state == KeptState::usable ? current(read->kept) : unknown;
    }
    // A sign-out that began meanwhile makes the answer undecided.
    if (session.sign_out_count.load() != 0) return unknown;
    return answer;
}

// Settling, dropping the cached access and refreshing happen under one lock, so no other thread
// holding it sees the state in between.
void refresh_sign_in(AgentSession& session) {
    auto locked = session.lock();
    settle_unsaved(session, locked.state(), false);
    locked->cached.reset();
    (void)refresh_access(session, locked.state(), false);
}

Result<std::string> session_access_token(AgentSession& session) {
    return TRY(access_token(session)).token;
}

}  // namespace tavlin::credentials
