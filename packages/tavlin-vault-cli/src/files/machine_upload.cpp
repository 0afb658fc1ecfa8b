/*
 * Carries the machine client's exchange over HTTP, from the sign-in to the upload of the approved
 * content. Each call fills a MachineRequest with views of the caller's data and hands it to a
 * MachineWire; the answer's body is then read as JSON. The token has to be fetched first, since
 * every later call sends it as a bearer value. wait_for_phone_approval files one upload request
 * and polls it until it is decided, and only the id it answers should be used for sending the
 * content. Failures travel as message text in Outcome, and TRY passes them straight up.
 */
#include "tavlin-vault-cli/src/files/machine_upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/curl_setup.hpp"
#include "core/encoding.hpp"
#include "core/url.hpp"
#include "credentials/answers.hpp"
#include "credentials/https.hpp"
#include "tavlin-vault-cli/src/files/texts.hpp"

namespace tavlin::vault_cli {
namespace {

// ---- the libcurl wire ------------------------------------------------------------------------

struct EasyFree {
    // Handles are released through the same function table that made them. unique_ptr skips this
    // call for a null handle, so a failed easy_init needs no case here.
    void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// What on_body gathers during one transfer. The body sits in wiping memory because a token answer
// passes through here like any other.
struct Received {
    SecretText body;
    bool too_large = false;
};

// libcurl calls this once for each piece of the body as it arrives, so the limit has to be held
// against the running total and not against one piece.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    const std::size_t n = size * count;
    // Comparing with the room left avoids a sum that could overflow, and the subtraction cannot
    // wrap because the body never grows past the limit. With 1,048,000 bytes held, 576 more still
    // fit and 577 end the transfer.
    if (n > answer_limit_bytes - received->body.size()) {
        received->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    received->body.append(std::string_view(data, n));
    return n;
}

// Clamps before multiplying, so a huge limit becomes the largest whole second that fits a long
// instead of overflowing; 20 gives 20000. A limit of 0 stays 0, which libcurl takes as no time
// limit at all, so each request has to set one.
long limit_milliseconds(std::uint64_t seconds) {
    constexpr std::uint64_t most = static_cast<std::uint64_t>(LONG_MAX) / 1000;
    return static_cast<long>(std::min(seconds, most) * 1000);
}

class CurlMachineWire final : public MachineWire {
public:
    // Runs one blocking transfer on the calling thread. An HTTP error status is still an answer
    // here: only a call that could not be completed gives an error, and judging the status is left
    // to the callers.
    Outcome<RawAnswer> send(const MachineRequest& request) override {
        const auto transport = std::unexpected(std::string(texts::transport));
        if (!curl_ready()) return std::unexpected(std::string(texts::runtime));
        // libcurl is given the address as a browser reads it, so what it connects to is what the
        // address rule judged.
        const auto url = parse_url(request.url);
        // Any other scheme is turned away before a handle exists. The https-or-loopback rule
        // itself is applied when the credentials file is read, not here.
        if (!url || (url->scheme != "https" && url->scheme != "http")) return transport;

        // Declared before the handle, so they outlive its clean-up.
        CurlHeaders headers;
        Received received;
        const CurlApi& lib = curl();
        Easy easy(lib.easy_init());
        if (!easy) return std::unexpected(std::string(texts::runtime));
        CURL* h = easy.get();
        const auto hooks = apply_curl_test_hooks(h);
        if (!hooks) return transport;
        wipe_tls_plaintext(h);
        close_sockets_on_exec(h);

        // Once one append fails, the && skips the remaining ones and built stays false, so a
        // single test after the last header covers them all.
        bool built = headers.append("Accept", "application/json");
        if (!request.authorization.empty())
            built = built && headers.append("Authorization", request.authorization);
        if (!request.content_type.empty())
            built = built && headers.append("Content-Type", request.content_type);
        // libcurl would otherwise ask for "100 Continue" before a large body and wait for it.
        if (request.method != Method::get) built = built && headers.append("Expect", "");
        // Going on with an incomplete list could send the request without its Authorization or
        // Content-Type.
        if (!built) return transport;

        lib.easy_setopt(h, CURLOPT_URL, url->href.c_str());
        lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // A 3xx comes back as an ordinary status, which the callers refuse, and neither the
        // Authorization header nor the body is sent on to another address.
        lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
        lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A connection of its own, closed at the end: nothing of this call can carry a later one,
        // and libcurl never sends it again on another connection.
        lib.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        lib.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        if (request.method == Method::get) {
            lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            // The pointer for an empty body must not be null: given a null CURLOPT_POSTFIELDS,
            // libcurl takes the body from its read callback, which by default reads standard
            // input.
            static constexpr char nothing[] = "";
            const char* data =
                request.body.empty() ? nothing : reinterpret_cast<const char*>(request.body.data());
            lib.easy_setopt(h, CURLOPT_POST, 1L);
            // The explicit size lets the body hold zero bytes; without it libcurl would measure
            // the data with strlen and cut a binary file short.
            lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // libcurl keeps this pointer and makes no copy, so the caller's body must stay alive
            // and unchanged until easy_perform returns.
            lib.easy_setopt(h, CURLOPT_POSTFIELDS, data);
            // PUT travels as a POST with another method word: CURLOPT_CUSTOMREQUEST replaces only
            // the word, while the body and its length are still sent the POST way.
            if (request.method == Method::put) lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        }
        lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        lib.easy_setopt(h, CURLOPT_WRITEDATA, &received);
        lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_milliseconds(request.limit_seconds));

        const CURLcode code = lib.easy_perform(h);
        // Tested first so that running out of time keeps its own word. Whatever part of the body
        // had arrived is dropped with it.
        if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string(texts::timeout));
        if (received.too_large || code != CURLE_OK)
            return std::unexpected(std::string(curl_no_connection(code) ? texts::connect : texts::transport));
        long status = 0;
        lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // The clamp keeps the conversion to 16 bits from wrapping an odd value round into a
        // believable status; 200 stays 200, while 65736 would otherwise turn into 200.
        return RawAnswer{static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)),
                         std::move(received.body)};
    }
};

// ---- the calls -------------------------------------------------------------------------------

SecretText bearer(const SecretText& token) {
    // Built in wiping memory, so the token is not copied into an ordinary string. A MachineRequest
    // holds only a view of the result, so callers keep it in a named variable until the call is
    // over.
    SecretText value("Bearer ");
    value.append(token.view());
    return value;
}

// Fails only when the wire does. A body that is not JSON still counts as an answer, with its
// status and no body.
Outcome<MachineAnswer> json_call(MachineWire& wire, const MachineRequest& request) {
    const RawAnswer raw = TRY(wire.send(request));
    return read_answer(raw);
}

std::unexpected<std::string> refusal(std::string_view text) {
    return std::unexpected(std::string(text));
}

}  // namespace

// Made on the first call and never destroyed, so the reference stays valid until the process ends,
// even while other static objects are being torn down.
MachineWire& curl_machine_wire() {
    static CurlMachineWire* const wire = new CurlMachineWire;
    return *wire;
}

// The status survives a body that cannot be parsed, so a 502 with an HTML page can still be
// reported as "http_502". Repeated member names do not make an answer count as unreadable.
MachineAnswer read_answer(const RawAnswer& raw) {
    MachineAnswer answer{raw.status, std::nullopt};
    if (auto parsed = parse_json<Json>(raw.body.view(), JsonReadOptions{.allow_duplicate_members = true}))
        answer.body = std::move(*parsed);
    return answer;
}

// Signs in and answers a token that is never empty. Errors of the wire are passed on as they are;
// any other failure is reported with the status of the token endpoint.
Outcome<SecretText> fetch_machine_token(MachineWire& wire, const MachineClientConfig& config) {
    // "Basic " and the padded standard Base64 of "<client id>:<client secret>".
    SecretText pair(config.client_id);
    pair.push_back(':');
    pair.append(config.client_secret.view());
    SecretText authorization("Basic ");
    // For the id "id" and the secret "pw", the pair "id:pw" gives "Basic aWQ6cHc=".
    authorization.append(SecretText(base64_encode(byte_view(pair.view()))).view());
    const std::string form =
        credentials::form_urlencode({{"grant_type", "client_credentials"}, {"resource", config.resource}});

    const RawAnswer raw = TRY(wire.send(MachineRequest{.method = Method::post,
                                                       .url = config.token_url,
                                                       .authorization = authorization.view(),
                                                       .content_type = "application/x-www-form-urlencoded",
                                                       .body = byte_view(form),
                                                       .limit_seconds = token_limit_seconds}));
    // A 200 without a usable access_token falls through to the same message as a refusal, which
    // then names status 200.
    if (raw.status == 200) {
        // Read in wiping memory: the answer is the token.
        if (auto parsed =
                parse_json<SecretJson>(raw.body.view(), JsonReadOptions{.allow_duplicate_members = true})) {
            // This is a view into the parsed value, so the token is copied into its own SecretText
            // before that value goes out of scope.
            const auto token = member_text_view(*parsed, "access_token");
            if (token && !token->empty()) return SecretText(*token);
        }
    }
    return std::unexpected(fmt::format(fmt::runtime(texts::not_signed_in), raw.status));
}

// The serialized body and the authorization are named locals because the request only views them;
// as temporaries inside the initializer of a stored request they would be easy to leave dangling.
Outcome<MachineAnswer> create_upload_request(MachineWire& wire, std::string_view url, const SecretText& token,
                                             const Json& body) {
    const std::string bytes = credentials::json_bytes(body);
    const SecretText authorization = bearer(token);
    return json_call(wire, MachineRequest{.method = Method::post,
                                          .url = url,
                                          .authorization = authorization.view(),
                                          .content_type = "application/json",
                                          .body = byte_view(bytes),
                                          .limit_seconds = upload_request_limit_seconds});
}

// The empty content type makes the libcurl wire leave the Content-Type header out, and for a GET
// it does not look at the body.
Outcome<MachineAnswer> poll_upload(MachineWire& wire, std::string_view url, const SecretText& token) {
    const SecretText authorization = bearer(token);
    return json_call(wire, MachineRequest{.method = Method::get,
                                          .url = url,
                                          .authorization = authorization.view(),
                                          .content_type = {},
                                          .body = {},
                                          .limit_seconds = poll_limit_seconds});
}

// Whether the content was accepted is not decided here: the caller has to test the status of the
// answer.
Outcome<MachineAnswer> put_upload_content(MachineWire& wire, std::string_view url, const SecretText& token,
                                          ByteView bytes) {
    const SecretText authorization = bearer(token);
    return json_call(wire, MachineRequest{.method = Method::put,
                                          .url = url,
                                          .authorization = authorization.view(),
                                          .content_type = "application/octet-stream",
                                          .body = bytes,
                                          .limit_seconds = content_limit_seconds});
}

// Works byte by byte, so a character outside ASCII becomes several escapes: "a/b" gives "a%2Fb"
// and "é" in UTF-8 gives "%C3%A9". The ids "." and ".." come through unchanged, which is why
// wait_for_phone_approval refuses them itself.
std::string upload_id_segment(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : id) {
        // Where char is signed, a byte from 0x80 up would be negative, and the shift below would
        // index outside the hex table.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0f]);
        }
    }
    return out;
}

// Takes the id as the server gave it. An id escaped beforehand would be escaped twice, "%2F"
// turning into "%252F".
std::string upload_address(std::string_view api_origin, std::string_view id) {
    return fmt::format("{}/vault/machine/uploads/{}", api_origin, upload_id_segment(id));
}

bool past_wait_limit(Clock::duration elapsed, std::uint64_t limit_seconds) {
    // Also keeps a negative duration away from the unsigned conversion below, where it would look
    // like an enormous wait.
    if (elapsed <= Clock::duration::zero()) return false;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto seconds = static_cast<std::uint64_t>(whole.count());
    // The cast to seconds drops the fraction, so the equal case needs the second test. With a
    // limit of 10, exactly 10 s is not past it, while 10.5 s is: both count 10 whole seconds, but
    // 10.5 s exceeds them.
    return seconds > limit_seconds || (seconds == limit_seconds && elapsed > whole);
}

// Files the request once and then only polls it, so waiting longer never creates a second request.
// The id comes back unescaped, ready for upload_address.
Outcome<std::string> wait_for_phone_approval(const ApprovalWait& io, const MachineClientConfig& config,
                                             const SecretText& token, std::string_view path, const Json& body,
                                             std::string_view id_member, std::uint64_t wait_seconds,
                                             std::string_view prefix) {
    const std::string collection = config.api_origin + std::string(path);
    const MachineAnswer created = TRY(create_upload_request(io.wire, collection, token, body));
    if (created.status != 202) return std::unexpected(error_from_answer(created));
    // Without a JSON body this is a null value, which is no object, so the case ends in the
    // missing-id message below.
    const Json answer = created.body.value_or(Json());
    const std::optional<std::string> id = answer.is_object() ? text_of(answer, id_member) : std::nullopt;
    // An id that cannot stand as a segment of its own names no upload: with it the later calls
    // would go to the collection itself, or above it.
    if (!id || id->empty() || *id == "." || *id == "..") return refusal(texts::no_request_id);

    const std::optional<std::int64_t> number = number_member<std::int64_t>(answer, "number");
    io.err(fmt::format("{}: {}\n", prefix, credentials::show_text(number)));
    // Taken after the sentence is printed, so the time spent filing the request does not shorten
    // the person's wait.
    const Clock::time_point start = io.clock.now();

    const std::string address = fmt::format("{}/{}", collection, upload_id_segment(*id));
    for (;;) {
        // A poll that fails, even by its own timeout, ends the whole wait; only a "waiting" answer
        // leads to another poll.
        const MachineAnswer polled = TRY(poll_upload(io.wire, address, token));
        if (polled.status != 200) return std::unexpected(error_from_answer(polled));
        if (!polled.body || !polled.body->is_object())
            return std::unexpected(fmt::format(fmt::runtime(texts::approval_ended), ""));
        const std::string_view status = text_or(*polled.body, "status");
        if (status == "waiting") {
            // Looked at only after a "waiting" answer, so an approval that arrives late still
            // counts. With a limit of 5 and quick answers, polls fall near 0, 2, 4 and 6 seconds,
            // and the one at 6 gives up.
            if (past_wait_limit(io.clock.now() - start, wait_seconds))
                return refusal(texts::no_answer_in_time);
            io.clock.sleep_for(poll_pause);
            continue;
        }
        if (status == "denied") return refusal(texts::phone_refused);
        if (status == "approved") return *id;
        // Any other status ends the wait rather than being polled again: "expired" would give "the
        // approval ended (expired); ask again".
        return std::unexpected(fmt::format(fmt::runtime(texts::approval_ended), status));
    }
}

// Falls back to the status whenever a step on the way to the code is missing, so there is
// something to report even without a JSON body.
std::string answer_code(const MachineAnswer& answer) {
    if (answer.body)
        if (const Json* detail = member(*answer.body, "detail"))
            if (const std::string* code = text_member(*detail, "code")) return *code;
    return fmt::format(fmt::runtime(texts::http_code), answer.status);
}

// The code and message are the server's words, unfiltered; run_vault_cli makes them printable
// before they reach the console. A 503 without JSON gives "refused: http_503".
std::string error_from_answer(const MachineAnswer& answer) {
    const std::string code = answer_code(answer);
    if (answer.body) {
        const Json* detail = member(*answer.body, "detail");
        const std::string_view message = detail ? text_or(*detail, "message") : std::string_view();
        if (!message.empty()) return fmt::format(fmt::runtime(texts::refused_with_message), code, message);
    }
    return fmt::format(fmt::runtime(texts::refused), code);
}

}  // namespace tavlin::vault_cli
