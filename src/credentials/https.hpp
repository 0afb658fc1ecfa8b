// Blocking HTTPS calls to Corvane: the OAuth calls of the agent tools, the credential JSON-RPC,
// door requests and the desktop API all go through BlockingHttp. A call blocks until the whole
// answer has been read or the call has failed.
//
// Every call runs on the calling thread: there is no asynchronous runtime here that a call would
// have to step out of, so no helper thread is started and joined (that would block the caller
// just the same). One BlockingHttp may be used by any number of threads at once. A call opens a
// connection of its own and closes it at its end, except a repeatable one (post_json_repeatable),
// which may use and leave open a connection no other call is using at the time.
//
// No status is a failure: every answer that arrives comes back with its status, its first
// www-authenticate header and its body read as JSON, and the caller decides what a 401 means.
// Redirects are never followed. A call that gets no usable answer gives one transport word.
//
// Test-hook builds honour TAVLIN_TEST_CA_FILE and TAVLIN_TEST_HOST_MAP (core/curl_setup.hpp):
// URLs keep their real host names, which a test maps to its server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tavlin::credentials {

// Why a call got no usable answer.
enum class Transport : std::uint8_t {
    connect,    // no connection: refused, no route, name not found, TLS refused, connect time-out
    builder,    // the request could not be built: a URL that does not parse, a bad header
    timeout,    // the call's time-out passed before the answer was read in full
    decode,     // the answer body broke off or could not be read to its end
    too_large,  // the answer body is longer than the call's limit
    runtime,    // the per-call HTTP handle could not be made (the library failed to start)
    transport,  // anything else
};

// "connect", "builder", "timeout", "decode", "too_large", "runtime" or "transport".
std::string_view transport_word(Transport t);

struct HttpAnswer {
    std::uint16_t status = 0;
    // The whole body as one JSON document; none when it is empty or not valid JSON.
    std::optional<Json> body;
    // The first www-authenticate header, cut to 400 characters; none when absent or when a byte
    // of it is neither a tab nor visible ASCII or a blank.
    std::optional<std::string> www_authenticate;
    // The first Location header of a 3xx answer (trimmed); none when absent, on another status,
    // or when a byte of it is neither a tab nor visible ASCII. No redirect is ever followed.
    std::optional<std::string> location{};

    friend bool operator==(const HttpAnswer&, const HttpAnswer&) = default;
};

using HttpResult = std::expected<HttpAnswer, Transport>;

// Ordered (name, value) pairs: form fields, or extra headers.
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kSmallAnswerLimit = 262'144;     // 256 KiB
inline constexpr std::size_t kLargeAnswerLimit = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 10;

// The compact JSON bytes of a value, object members in ascending byte order of their keys:
// exactly what a JSON POST sends, and what anyone who signs or hashes a body must use. Empty
// when the value cannot be written (a string that is not UTF-8).
std::string json_bytes(const Json& value);

// The WHATWG application/x-www-form-urlencoded form of the pairs, in their order.
std::string form_urlencode(const Pairs& pairs);

class BlockingHttp {
public:
    virtual ~BlockingHttp() = default;

    // GET with Accept: application/json; 10 s; answer limit 256 KiB.
    virtual HttpResult get_json(std::string_view url) = 0;
    // The same with the caller's time-out in seconds.
    virtual HttpResult get_json_within(std::string_view url, std::uint64_t seconds) = 0;
    // POST of the pairs as application/x-www-form-urlencoded; 10 s; 256 KiB.
    virtual HttpResult post_form(std::string_view url, const Pairs& pairs) = 0;
    // POST of json_bytes(body) with Accept and Content-Type application/json, then
    // "Authorization: Bearer <token>" when a token is given (an empty one too), then the extra
    // headers in order (added, never replacing a header of the same name). Answer limit 64 MiB
    // and 256 KiB.
    virtual HttpResult post_json_large(std::string_view url, const Json& body,
                                       const std::optional<std::string>& bearer, const Pairs& headers,
                                       std::uint64_t seconds) = 0;
    virtual HttpResult post_json_small(std::string_view url, const Json& body,
                                       const std::optional<std::string>& bearer, const Pairs& headers,
                                       std::uint64_t seconds) = 0;
    // post_json_large for a request whose second sending has no second effect: a lookup, or a
    // door request under its Idempotency-Key. It may go on a connection an earlier such call left
    // open, saving the connection's set-up; libcurl sends it once more, on a new connection, when
    // that one turns out to have been closed before any answer came. A client that keeps no
    // connections sends it as post_json_large.
    virtual HttpResult post_json_repeatable(std::string_view url, const Json& body,
                                            const std::optional<std::string>& bearer, const Pairs& headers,
                                            std::uint64_t seconds) {
        return post_json_large(url, body, bearer, headers, seconds);
    }
};

// The libcurl implementation; it holds no state, so one shared handle serves everyone.
std::shared_ptr<BlockingHttp> make_blocking_http();

// The shared JSON POST with its answer limit; post_json_large, post_json_small and
// post_json_repeatable (`repeatable`) call it.
HttpResult post_json(std::string_view url, const Json& body, const std::optional<std::string>& bearer,
                     const Pairs& headers, std::uint64_t seconds, std::size_t limit, bool repeatable = false);

// The connect time-out of a call with a total time-out of `seconds`: half of it rounded down,
// never less than 2 seconds.
std::uint64_t connect_timeout_seconds(std::uint64_t seconds);

}  // namespace tavlin::credentials
