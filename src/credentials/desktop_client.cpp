/*
 * Sends signed JSON posts to the paired server and turns the answers into a JSON object or a
 * Failure. Opening a client checks the stored pairing, makes a signer from it and bundles that
 * with the origin, session and transport. A post puts the session into the body, has the signer
 * cover the final URL and body bytes, and goes out only if headers come back.
 */
#include "credentials/desktop_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/url.hpp"

namespace tavlin::credentials {

namespace {

constexpr std::uint64_t kDesktopTimeoutSeconds = 30;

// Fills in the scheme's default port, so an https URL without a port and one with :443 count as
// the same origin.
std::uint16_t effective_port(const Url& url) {
    if (url.port) return *url.port;
    return url.scheme == "https" ? 443 : url.scheme == "http" ? 80 : 0;
}

bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

std::string capitalised(std::string_view method) {
    std::string out(method);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool has_line_break(std::string_view line) {
    return line.find_first_of("\r\n") != std::string_view::npos;
}

Failure unpaired() {
    return failure(texts::desktop_unpaired, texts::not_connected);
}

// Takes the most specific reason first: a code in the body's detail object, then the 404 case,
// then the bare status. A 404 whose detail is {"code":"x"} fails as x, while one whose detail is a
// plain string fails as not_enabled. Success is 200 alone.
Result<Json> answer_of(const HttpAnswer& answer) {
    if (answer.status == 200) {
        if (answer.body && answer.body->is_object()) return *answer.body;
        return std::unexpected(failure(texts::unexpected_answer, texts::not_documented_shape));
    }
    if (answer.body && answer.body->is_object()) {
        const auto detail = answer.body->find("detail");
        if (detail != answer.body->end() && detail->is_object()) {
            const auto code = detail->find("code");
            if (code != detail->end() && code->is_string()) {
                const auto message = detail->find("message");
                const std::string text = message != detail->end() && message->is_string()
                                             ? message->get<std::string>()
                                             : std::string();
                return std::unexpected(failure(code->get<std::string>(), text));
            }
        }
    }
    if (answer.status == 404) return std::unexpected(failure(texts::not_enabled, texts::certificates_off));
    return std::unexpected(failure_with_message(
        texts::unexpected_answer, fmt::format(fmt::runtime(texts::answered_status), answer.status)));
}

}  // namespace

std::optional<Pairs> DeviceRequestSigner::sign_device_request(std::string_view method, std::string_view url,
                                                              ByteView body) const {
    const auto target = parse_url(url);
    const auto origin = parse_url(signer_.api_origin);
    if (!target || !origin) return std::nullopt;
    if (target->scheme != "https") return std::nullopt;
    // A signature is for the paired server alone.
    if (!same_origin(*target, *origin)) return std::nullopt;

    std::string path = target->path;
    if (target->query) path += "?" + *target->query;

    // An unset clock counts as reading 0, because calling an empty std::function would throw.
    const std::uint64_t now = signer_.clock ? signer_.clock() : 0;
    if (now == 0) return std::nullopt;
    const std::string time = fmt::format("{}", now);

    auto digest = sha256(body);
    if (!digest) return std::nullopt;

    const std::string method_line = capitalised(method);
    const std::string digest_line = hex_encode(*digest);
    // The order is part of what is signed. The views point into the locals above and signer_,
    // which must outlive the loop.
    const std::string_view lines[] = {texts::signed_text_version,
                                      texts::desktop_request_purpose,
                                      method_line,
                                      path,
                                      signer_.device_id,
                                      time,
                                      digest_line};
    std::string text;
    for (const std::string_view line : lines) {
        // A line break inside a value would shift the lines after it, so two different requests
        // could join to the same text.
        if (has_line_break(line)) return std::nullopt;
        // Testing text works because the first line, the version, is not empty; a later empty line
        // still gets its line feed.
        if (!text.empty()) text += '\n';
        text += line;
    }

    auto signature = signer_.sign_with
                         ? signer_.sign_with(signer_.key_tag, byte_view(text))
                         : CommandResult<Bytes>(std::unexpected(text_error("no signing function")));
    // The empty test must stay before front(), which is undefined on an empty container. 0x30 is
    // the tag that opens a DER sequence; the bytes after it are not examined here.
    if (!signature || signature->empty() || signature->front() != 0x30) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(texts::key_did_not_sign.size()),
                     texts::key_did_not_sign.data());
        return std::nullopt;
    }
    return Pairs{{std::string(texts::device_header), signer_.device_id},
                 {std::string(texts::time_header), time},
                 {std::string(texts::signature_header), base64_encode(*signature)}};
}

Result<DesktopClient> open_desktop_client(const app_base::Stored& stored, std::string session,
                                          std::shared_ptr<platform::DeviceKeys> keys,
                                          std::function<std::uint64_t()> clock,
                                          std::shared_ptr<BlockingHttp> http) {
    if (!stored.device || stored.device->api_origin.empty()) return std::unexpected(unpaired());
    auto signer = device_key::device_signer(stored, std::move(clock), std::move(keys));
    if (!signer) return std::unexpected(unpaired());
    return DesktopClient{
        .server_origin = stored.device->api_origin,
        .session = std::move(session),
        .http = std::move(http),
        .signer = std::make_shared<const DeviceRequestSigner>(std::move(*signer)),
        .pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

Result<DesktopClient> open_desktop_client(std::string session) {
    return open_desktop_client(app_base::load_stored_or_default(), std::move(session),
                               device_key::this_computer_keys(), &unix_now_callback, make_blocking_http());
}

Result<Json> desktop_post(const DesktopClient& client, std::string_view path, Json body) {
    // A null body stands for a call without arguments. The session is set after the object check
    // and replaces one the caller put there.
    if (body.is_null()) body = Json::object();
    if (!body.is_object()) return std::unexpected(failure(texts::invalid_arguments, texts::body_not_object));
    body["session"] = client.session;

    // Trimming lets an origin ending in a slash and a path beginning with one join with a single
    // slash. Nothing is added between them, so the path must bring its own.
    std::string_view origin = client.server_origin;
    while (origin.ends_with('/')) origin.remove_suffix(1);
    const std::string url = std::string(origin) + std::string(path);
    // The signature covers these bytes, while the transport gets body itself and must serialise it
    // the same way. Changing body below this line would break the match with the signed digest.
    const std::string bytes = json_bytes(body);

    if (!client.signer) return std::unexpected(unpaired());
    auto headers = client.signer->sign_device_request("POST", url, byte_view(bytes));
    if (!headers) return std::unexpected(unpaired());

    const HttpResult sent =
        client.http->post_json_large(url, body, std::nullopt, *headers, kDesktopTimeoutSeconds);
    if (!sent)
        return std::unexpected(failure_with_message(
            texts::cvn_unreachable,
            fmt::format(fmt::runtime(texts::did_not_answer), transport_word(sent.error()))));
    return answer_of(*sent);
}

}  // namespace tavlin::credentials
