// Door requests: the credential client's JSON POSTs to /mcp/credentials/<door>, with the access
// token, the sign-in checks, the device headers of the signed doors, an Idempotency-Key kept for a
// retried call, and at most three repeats (a lost answer, a 401, a 502-504). On top of one request,
// the two ways of waiting for the person's approval: approval polling for the doors, run-watched
// waiting for signing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/answers.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view idempotency_header = "Idempotency-Key";
inline constexpr std::string_view retried_once = "cvn {} on {} — retried once";
inline constexpr std::string_view door_unanswered = "Corvane did not answer the {} door within {} s ({})";
inline constexpr std::string_view approval_timed_out = "approval_timed_out";
inline constexpr std::string_view approval_timed_out_message = "the person did not approve this use in time";
inline constexpr std::string_view run_ended = "run_ended";
inline constexpr std::string_view run_ended_message =
    "the run this approval was for has ended, so it is no longer waited for";
}  // namespace texts

inline constexpr std::chrono::seconds approval_polling_limit{90};

// "/mcp/credentials/issue", ... by door.
std::string_view door_path(Door door);
// Whether the door's requests carry the device headers (release, secret-to-server, sign-in-refused).
bool door_signed(Door door);

// The key a retried call's Idempotency-Key is kept under: "<door>|approval|<id>" when the body
// carries an approval id, else "<door>|body|" and the SHA-256 of the body bytes in hex.
std::string request_key(Door door, const Json& body);

// The device headers when `signed_door` and the client has a signer that signs; else none.
Pairs door_headers(const RemoteCredentialClient& client, bool signed_door, std::string_view url,
                   const Json& body);

// One door request (doors 0 to 4) with its repeats. `asked_once` is shared by every request of one
// operation call: the use of the sign-in is confirmed before the first only.
Result<Json> door_request(RemoteCredentialClient& client, Door door, const Json& body,
                          std::string_view answer_text, bool approval, bool& asked_once);

// One request without an approval id; with one, repeated while Corvane answers that it is still
// pending, at most 90 seconds (the secret-to-server door polls only for a body with "session").
Result<Json> wait_for_approval(RemoteCredentialClient& client, Door door, Json body,
                               std::string_view answer_text, OptText approval_id);

// Repeats `attempt` while it answers pending, at most 90 seconds, and stops once the run ended.
Result<Json> wait_with_run_watch(RemoteCredentialClient& client, const std::function<Result<Json>()>& attempt,
                                 const RunWatch& watch);

}  // namespace tavlin::credentials
