// The OAuth exchange of the agent tools with the server, as this program sends it: discovery of
// the server's metadata with its host checks, the registered client and its text form, dynamic
// client registration, the code exchange's form and the revocation of a refresh token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/https.hpp"

namespace tavlin::credentials {

class AgentSession;
struct SessionState;
struct Ending;

namespace texts {
inline constexpr std::string_view discovery_failed = "discovery_failed";
inline constexpr std::string_view corvane_did_not_answer = "Corvane did not answer ({})";
inline constexpr std::string_view metadata_answered = "Corvane's metadata answered {}";
inline constexpr std::string_view named_no = "Corvane named no {}";
inline constexpr std::string_view named_outside = "Corvane named a {} outside its own hosts";
inline constexpr std::string_view not_an_issuer = "not an issuer";
inline constexpr std::string_view client_needed = "client_needed";
inline constexpr std::string_view cannot_register_yet =
    "This Tavlin account does not let the app register its agent tools yet.";
inline constexpr std::string_view registration_failed = "registration_failed";
inline constexpr std::string_view registration_did_not_answer =
    "the registration endpoint did not answer ({})";
inline constexpr std::string_view could_not_register = "the app could not register its agent tools ({})";
}  // namespace texts

// The server's OAuth endpoints, each checked to lie on the maker's own hosts.
struct ServerMetadata {
    std::string resource;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string scope;
    std::optional<std::string> registration_endpoint;
    std::optional<std::string> revocation_endpoint;

    friend bool operator==(const ServerMetadata&, const ServerMetadata&) = default;
};

// The public OAuth client this computer registered.
struct ClientRegistration {
    std::string client_id;
    std::string redirect_uri;

    friend bool operator==(const ClientRegistration&, const ClientRegistration&) = default;
};

// {"client_id":...,"redirect_uri":...}, compact, in that order.
std::string client_text(const ClientRegistration& client);
// A JSON object whose "client_id" and "redirect_uri" are strings (others ignored); else none.
std::optional<ClientRegistration> read_client(std::string_view text);

// The value as an https URL on one of `hosts` without a user name (a port is allowed); the
// string as written.
Result<std::string> check_server_url(const Json* value, const std::vector<std::string>& hosts,
                                     std::string_view name);

// The cached metadata, or a discovery when none is cached yet.
Result<ServerMetadata> server_metadata(AgentSession& session, SessionState& state);
// Discovers afresh; a success replaces the cached metadata, a failure leaves it. `quick` uses
// 3-second GETs.
Result<ServerMetadata> discover_metadata(AgentSession& session, SessionState& state, bool quick);

// Registers a public client with this redirect address; answers its client_id.
Result<std::string> register_client(AgentSession& session, const ServerMetadata& metadata,
                                    std::string_view redirect_uri);

// The form of the code exchange, in order.
Pairs authorization_code_pairs(std::string_view code, std::string_view code_verifier,
                               const ClientRegistration& client, const ServerMetadata& metadata);

// The outcome of a revocation.
enum class RevokeResult : std::uint8_t {
    ended = 0,      // the server confirmed
    not_ended = 1,  // refused, or surely never reached the server
    unsure = 2,
};

RevokeResult revoke_refresh_token(AgentSession& session, SessionState& state, const Ending& ending);

}  // namespace tavlin::credentials
