// The machine client's exchange with Corvane for one push: the client-credentials sign-in, the
// upload request that describes the file, the polls while the person decides on the phone, and
// the content once approved.
//
// Every call is one request on a connection of its own, closed when the call ends: neither the
// upload request nor the content may ever go out twice, so no connection is kept for a later call
// and nothing is retried apart from the polling itself. Calls run on the calling thread; between
// polls the thread sleeps on the Clock. Each operation answers its result or the message the
// command line prints after "tavlin: ".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace tavlin::vault_cli {

// A result, or the message for the person.
template <class T>
using Outcome = std::expected<T, std::string>;

// The settings of the credentials file.
struct MachineClientConfig {
    std::string api_origin;  // every trailing "/" removed
    std::string token_url;
    std::string client_id;
    SecretText client_secret;  // never printed
    std::string resource;
};

// What the client keeps of an answer: its status and the whole body read as one JSON value (none
// when the body is not JSON).
struct MachineAnswer {
    std::uint16_t status = 0;
    std::optional<Json> body;
};

// Each call's whole time limit in seconds, from connecting to the last byte of the answer.
inline constexpr std::uint64_t token_limit_seconds = 20;
inline constexpr std::uint64_t upload_request_limit_seconds = 30;
inline constexpr std::uint64_t poll_limit_seconds = 20;
inline constexpr std::uint64_t content_limit_seconds = 120;

// The time between two polls.
inline constexpr std::chrono::seconds poll_pause{2};

// A longer answer body breaks the call off ("transport"): every answer relied on is a small
// JSON object.
inline constexpr std::size_t answer_limit_bytes = 1024 * 1024;

enum class Method { get, post, put };

// One request as it goes on the wire. Accept is always "application/json".
struct MachineRequest {
    Method method = Method::get;
    std::string_view url;
    // The whole Authorization value, "Basic ..." or "Bearer ...".
    std::string_view authorization;
    // Empty for a request without a body.
    std::string_view content_type;
    ByteView body;
    std::uint64_t limit_seconds = 0;
};

// An answer as it came: its status and the whole body, which may hold a token, in wiping memory.
struct RawAnswer {
    std::uint16_t status = 0;
    SecretText body;
};

// Sends one request and reads its whole answer, or says why not with one word: "runtime" (the
// HTTP library could not be loaded or set up, or made no handle), "timeout" (the call's limit ran
// out), "connect" (no connection could be made), "transport" (anything else: an address that does
// not parse, a failure to send or to read the body).
class MachineWire {
public:
    virtual ~MachineWire() = default;
    virtual Outcome<RawAnswer> send(const MachineRequest& request) = 0;
};

// The libcurl wire: a handle and a connection of its own for every request, no redirects
// followed, the test hooks applied in test-hook builds. It holds no state.
MachineWire& curl_machine_wire();

// The status and the body read as JSON.
MachineAnswer read_answer(const RawAnswer& raw);

// The access token of a client_credentials grant with HTTP Basic authorization.
Outcome<SecretText> fetch_machine_token(MachineWire& wire, const MachineClientConfig& config);

Outcome<MachineAnswer> create_upload_request(MachineWire& wire, std::string_view url, const SecretText& token,
                                             const Json& body);
Outcome<MachineAnswer> poll_upload(MachineWire& wire, std::string_view url, const SecretText& token);
Outcome<MachineAnswer> put_upload_content(MachineWire& wire, std::string_view url, const SecretText& token,
                                          ByteView bytes);

// The upload id as one path segment: every byte but A-Z a-z 0-9 - . _ ~ percent-encoded, so
// ordinary ids stay as they are and an id holding "/" or "?" still names one upload.
std::string upload_id_segment(std::string_view id);

// "<api_origin>/vault/machine/uploads/<id as one segment>".
std::string upload_address(std::string_view api_origin, std::string_view id);

// What waiting for the phone needs besides its settings: the wire, the clock it measures the wait
// and sleeps between polls on, and where the approval sentence goes (standard error).
struct ApprovalWait {
    MachineWire& wire;
    Clock& clock;
    std::function<void(std::string_view)> err;
};

// Files the upload request at `api_origin` + `path`, prints "<prefix>: " and the approval
// sentence, and polls every two seconds until the person answers or more than `wait_seconds`
// have passed since the sentence was printed. Answers the request's id once approved.
Outcome<std::string> wait_for_phone_approval(const ApprovalWait& io, const MachineClientConfig& config,
                                             const SecretText& token, std::string_view path, const Json& body,
                                             std::string_view id_member, std::uint64_t wait_seconds,
                                             std::string_view prefix);

// The string at "/detail/code" (an empty one too), else "http_" and the status.
std::string answer_code(const MachineAnswer& answer);

// "refused: <code> — <message>" with a non-empty "/detail/message", else "refused: <code>".
std::string error_from_answer(const MachineAnswer& answer);

// Whether `elapsed` is more than `limit_seconds` whole seconds, by any amount. Measured without
// adding the limit to a time, which a limit of up to 2^64-1 seconds would overflow.
bool past_wait_limit(Clock::duration elapsed, std::uint64_t limit_seconds);

}  // namespace tavlin::vault_cli
