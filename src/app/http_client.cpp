/*
 * Runs one GET on a fresh libcurl easy handle and turns the outcome into a response or a failure.
 * http_get sets the options first; easy_perform then blocks while libcurl calls on_header and
 * on_body, which both write into http_get's Transfer through the user pointer. The size cap is
 * applied twice, by libcurl to an announced length and by on_body to the bytes that arrive.
 * http_status_text stands apart and only formats a finished response.
 */
#include "app/http_client.hpp"

#include <memory>
#include <utility>

#include "core/curl_setup.hpp"

namespace tavlin::app {

namespace {

struct EasyFree {
    void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// What the callbacks share with http_get. The limit must be set before the transfer starts: left
// at 0, it would refuse the first byte of a body.
struct Transfer {
    std::size_t limit = 0;
    bool too_large = false;
    HttpResponse response;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string& body = transfer->response.body;
    // The body never grows past the limit, so this subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, a piece of 3 is refused and a piece of 2 still fits.
    if (n > transfer->limit - body.size()) {
        transfer->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    body.append(data, n);
    return n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found").
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // An interim answer such as 100 Continue has a status line of its own; the final one then
    // overwrites its phrase.
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        std::string reason;
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the phrase starts at 13.
        // Without a second space it stays empty.
        if (const auto first = line.find(' '); first != std::string_view::npos) {
            if (const auto second = line.find(' ', first + 1); second != std::string_view::npos)
                reason = line.substr(second + 1);
        }
        transfer->response.reason = std::move(reason);
    }
    return n;
}

Failure http_failure(std::string message) {
    return failure_with_message(kHttpFailed, std::move(message));
}

}  // namespace

Result<HttpResponse> http_get(const std::string& url, const HttpGetOptions& options) {
    const auto& setup = curl_setup();
    if (!setup)
        return std::unexpected(http_failure("the HTTP library could not be started: " + setup.error()));
    const CurlApi& lib = *setup;
    Easy easy(lib.easy_init());
    if (!easy) return std::unexpected(http_failure("the HTTP library could not make a request"));
    CURL* h = easy.get();

    Transfer transfer;
    transfer.limit = options.max_body_bytes;
    char error[CURL_ERROR_SIZE] = {};

    lib.easy_setopt(h, CURLOPT_URL, url.c_str());
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not work reliably with several
    // threads.
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    lib.easy_setopt(h, CURLOPT_USERAGENT, "tavlin-vault/" TAVLIN_VERSION);
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    lib.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // Refuses at once an answer whose announced length is already too long.
    lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    // The units must match the options: milliseconds for the two _MS ones, seconds for
    // LOW_SPEED_TIME. A total_timeout of zero needs no case of its own, since libcurl reads 0 as
    // no limit.
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    lib.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));

    // A hook that cannot be applied ends the call here, before any connection is made.
    auto hooks = apply_curl_test_hooks(h);
    if (!hooks) return std::unexpected(http_failure(std::move(hooks.error())));
    share_tls_sessions(h);
    close_sockets_on_exec(h);

    const CURLcode code = lib.easy_perform(h);
    // Tested before the general error check: a stop in on_body comes back as a write error, and
    // only the flag tells it from a transport failure.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(failure_with_message(
            kHttpTooLarge, "the answer is larger than " + std::to_string(options.max_body_bytes) + " bytes"));
    // The buffer starts zeroed, so an empty one means libcurl left no detail and the general text
    // for the code is used.
    if (code != CURLE_OK)
        return std::unexpected(http_failure(error[0] != '\0' ? std::string(error) : lib.easy_strerror(code)));
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

std::string http_status_text(const HttpResponse& response) {
    std::string_view reason = response.reason;
    // A phrase from the server wins over this table. Without one, 404 gives "404 Not Found", and a
    // status not listed, such as 418, gives just "418".
    if (reason.empty()) {
        switch (response.status) {
            case 200:
                reason = "OK";
                break;
            case 204:
                reason = "No Content";
                break;
            case 301:
                reason = "Moved Permanently";
                break;
            case 302:
                reason = "Found";
                break;
            case 304:
                reason = "Not Modified";
                break;
            case 307:
                reason = "Temporary Redirect";
                break;
            case 308:
                reason = "Permanent Redirect";
                break;
            case 400:
                reason = "Bad Request";
                break;
            case 401:
                reason = "Unauthorized";
                break;
            case 403:
                reason = "Forbidden";
                break;
            case 404:
                reason = "Not Found";
                break;
            case 408:
                reason = "Request Timeout";
                break;
            case 410:
                reason = "Gone";
                break;
            case 429:
                reason = "Too Many Requests";
                break;
            case 500:
                reason = "Internal Server Error";
                break;
            case 502:
                reason = "Bad Gateway";
                break;
            case 503:
                reason = "Service Unavailable";
                break;
            case 504:
                reason = "Gateway Timeout";
                break;
            default:
                break;
        }
    }
    std::string text = std::to_string(response.status);
    if (!reason.empty()) text += " " + std::string(reason);
    return text;
}

}  // namespace tavlin::app
