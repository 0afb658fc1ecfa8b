// A blocking HTTPS GET over libcurl: one easy handle per call, https only, no redirects, the
// answer's size capped while it arrives, and time limits on connecting, on a stalled transfer
// and optionally on the whole call. The system's trust store decides which servers are trusted.
//
// Test-hook builds also read two environment variables, so whole-program tests can point the
// maker's host names at servers on 127.0.0.1 with a test CA; a release build never reads them:
//   TAVLIN_TEST_CA_FILE   a PEM file of the CAs to trust instead of the system's
//   TAVLIN_TEST_HOST_MAP  "host=127.0.0.1:port[,host=127.0.0.1:port...]": connections to a listed
//                         host go to that address, while TLS still checks the certificate
//                         against the host's name
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tavlin::app {

// Failure codes.
inline constexpr std::string_view kHttpFailed = "http_failed";       // no answer (transport, TLS, time)
inline constexpr std::string_view kHttpTooLarge = "http_too_large";  // the body passed its cap

struct HttpGetOptions {
    // A body longer than this fails the call with kHttpTooLarge, before it is all read.
    std::size_t max_body_bytes = 1024 * 1024;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // Fewer than one byte a second for this long ends the call.
    std::chrono::seconds stall_timeout = std::chrono::seconds(60);
    // The whole call, connection to last byte; zero for no limit (long downloads).
    std::chrono::milliseconds total_timeout = std::chrono::milliseconds::zero();
};

struct HttpResponse {
    long status = 0;
    // The reason phrase of the status line; empty when the server sent none (HTTP/2 sends none).
    std::string reason;
    std::string body;
};

// Any status is an answer; the caller decides what a 404 or a 302 means (a redirect is never
// followed). Fails with kHttpFailed (the message says why) or kHttpTooLarge.
Result<HttpResponse> http_get(const std::string& url, const HttpGetOptions& options = {});

// "404 Not Found": the status and its reason phrase, the standard phrase when the server sent none.
std::string http_status_text(const HttpResponse& response);

}  // namespace tavlin::app
