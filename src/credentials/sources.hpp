// How a credential client reaches the agent-tools sign-in: a SessionSource gives the server
// origin, access tokens with the sign-in they were confirmed for, a forced refresh, a peek at the
// current sign-in and the agent's standing. Inside the desktop application the agent session is
// the source; a bridge process asks the running application first and falls back to a session
// of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::credentials {

class AgentSession;
struct BegunSignIn;

// An access token and the sign-in identifiers it was confirmed for. When the sign-in is pinned
// to an agent-tools mark, `sign_in` is its id and `detail` the id it had before the pin; when
// no mark is pinned, `sign_in` is absent and `detail` holds its id.
struct SignedToken {
    std::string token;
    std::optional<std::string> sign_in;
    std::optional<std::string> detail;

    friend bool operator==(const SignedToken&, const SignedToken&) = default;
};

// Which sign-in is current, answered without waiting.
struct PeekedSignIn {
    enum class Kind : std::uint8_t { current, expired, unknown };
    Kind kind = Kind::unknown;
    std::string sign_in;  // current only

    friend bool operator==(const PeekedSignIn&, const PeekedSignIn&) = default;
};

// Whether an agent connection may go on, for one sign-in identifier.
enum class Standing : std::uint8_t {
    allowed,
    no_token,     // nothing usable kept, or another sign-in is current
    not_allowed,  // blocked, or the refresh refused for good
    unknown,
};

// The sign-in may not be used: no token for it, or not allowed.
inline bool standing_refused(Standing standing) {
    return standing == Standing::no_token || standing == Standing::not_allowed;
}

class SessionSource {
public:
    virtual ~SessionSource() = default;

    virtual const std::string& origin() const = 0;
    virtual Result<std::string> token_text() = 0;
    // Forces the next token to be a new one.
    virtual void refresh() = 0;
    virtual Result<SignedToken> token_with_details() = 0;
    virtual PeekedSignIn peek() = 0;
    virtual Standing standing(std::string_view sign_in) = 0;
};

// The agent session as a source (inside the desktop application, and a bridge's own fallback).
std::shared_ptr<SessionSource> agent_session_source(std::shared_ptr<AgentSession> session);

// ---- the bridge's own session -----------------------------------------------------------------

// Makes the bridge's own agent session for `origin`, registering its client under `client_name`;
// none when it cannot be made.
std::function<std::shared_ptr<AgentSession>()> bridge_session_maker(std::string origin,
                                                                    std::string client_name);

// A begun sign-in and its session, held until the sign-in is finished: calling it runs
// finish_sign_in once (a second call fails as a sign-in that could not wait); dropping it closes
// the listener and lets the session go.
std::move_only_function<Result<void>()> finish_sign_in_later(std::shared_ptr<AgentSession> session,
                                                             BegunSignIn begun);

// ---- token claims -----------------------------------------------------------------------------

// The claims of a JWT-shaped access token: three parts separated by ".", the middle one (at most
// 16384 characters) base64url without padding of a JSON object. None for anything else.
std::optional<Json> token_claims(std::string_view token);

// A claim's string with white space trimmed from both ends, when that is 1 to 400 bytes long.
std::optional<std::string> claim_text(const Json& claims, std::string_view name);

// The "sub" and "sid" claims joined by a line feed; none when either is missing.
std::optional<std::string> token_mark(std::string_view token);

}  // namespace tavlin::credentials
