/*
 * Supplies what callers need to work with sign-ins: claims read out of a token's text, an
 * AgentSession presented as a SessionSource, and two callables that put off making a session or
 * finishing a sign-in. The token helpers build on each other, from token_claims through claim_text
 * to token_mark, and each gives none when its input does not fit.
 */
#include "credentials/sources.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_in.hpp"
#include "credentials/standing.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::credentials {

// Takes exactly three parts, so "a.b.c" is read while "a.b" and "a.b.c.d" are not. Only the middle
// part is decoded, so the claims are merely what the token says of itself.
std::optional<Json> token_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view middle = token.substr(first + 1, second - first - 1);
    // Checked before decoding, which bounds the JSON to 12288 bytes.
    if (middle.size() > 16384) return std::nullopt;
    const auto bytes = base64url_decode(middle);
    if (!bytes) return std::nullopt;
    auto claims =
        parse_json<Json>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!claims || !claims->is_object()) return std::nullopt;
    return std::move(*claims);
}

std::optional<std::string> claim_text(const Json& claims, std::string_view name) {
    const std::string* text = text_member(claims, name);
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_space(*text);
    // The limit of 400 bytes applies after trimming, and a text of nothing but space counts as
    // missing.
    if (trimmed.empty() || trimmed.size() > 400) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> token_mark(std::string_view token) {
    const auto claims = token_claims(token);
    if (!claims) return std::nullopt;
    const auto sub = claim_text(*claims, "sub");
    const auto sid = claim_text(*claims, "sid");
    if (!sub || !sid) return std::nullopt;
    // Both claims are required. The newline keeps the pairs "ab", "c" and "a", "bc" from giving
    // the same mark.
    return *sub + "\n" + *sid;
}

// ---- the agent session as a source --------------------------------------------------------------

namespace {

// Forwards each call to the session's own functions and shares ownership, so the session lives at
// least as long as the source.
class AgentSessionSource final : public SessionSource {
public:
    explicit AgentSessionSource(std::shared_ptr<AgentSession> session) : session_(std::move(session)) {}

    const std::string& origin() const override { return session_->origin(); }
    Result<std::string> token_text() override { return session_access_token(*session_); }
    void refresh() override { refresh_sign_in(*session_); }
    Result<SignedToken> token_with_details() override { return access_token(*session_); }
    PeekedSignIn peek() override { return peek_sign_in(*session_); }
    Standing standing(std::string_view sign_in) override { return agent_standing(*session_, sign_in); }

private:
    std::shared_ptr<AgentSession> session_;
};

}  // namespace

std::shared_ptr<SessionSource> agent_session_source(std::shared_ptr<AgentSession> session) {
    return std::make_shared<AgentSessionSource>(std::move(session));
}

std::function<std::shared_ptr<AgentSession>()> bridge_session_maker(std::string origin,
                                                                    std::string client_name) {
    return [origin = std::move(origin),
            client_name = std::move(client_name)]() -> std::shared_ptr<AgentSession> {
        // The origin is not moved out of the closure, because the maker can be called repeatedly;
        // each call builds its own session and token store, and gives null when that fails.
        SessionSettings settings = default_session_settings(origin, std::nullopt);
        settings.client_name = client_name;
        auto made = make_agent_session(std::move(settings), make_token_store());
        return made ? *made : nullptr;
    };
}

std::move_only_function<Result<void>()> finish_sign_in_later(std::shared_ptr<AgentSession> session,
                                                             BegunSignIn begun) {
    return [session = std::move(session),
            begun = std::optional<BegunSignIn>(std::move(begun))]() mutable -> Result<void> {
        if (!begun) return std::unexpected(failure(texts::sign_in_failed, texts::could_not_wait));
        BegunSignIn taken = std::move(*begun);
        // A moved-from optional still counts as filled, so without this reset a second call would
        // pass the check above with an emptied sign-in instead of failing.
        begun.reset();
        return finish_sign_in(*session, std::move(taken));
    };
}

}  // namespace tavlin::credentials
