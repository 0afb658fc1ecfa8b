// Device-signed requests, and the client of Corvane's desktop API under "/vault/desktop/".
//
// Corvane knows a request comes from this paired computer by an ECDSA P-256 signature of the
// device key over seven lines joined by line feeds (no line feed after the last):
//   tavlin-authenticator/v1
//   desktop_request
//   the method in capitals
//   the path as sent, with "?" and the query when the URL has one (even an empty one)
//   the device id
//   Unix seconds in decimal
//   the SHA-256 of the exact body bytes in lowercase hex
// carried by X-Tavlin-Device, X-Tavlin-Time and X-Tavlin-Signature (base64 of the DER). Only an
// https request to the signer's own server origin is signed; anything else gets no headers, so
// a signature is never handed to another server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_base/state.hpp"
#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/https.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view signed_text_version = "tavlin-authenticator/v1";
inline constexpr std::string_view desktop_request_purpose = "desktop_request";
inline constexpr std::string_view device_header = "X-Tavlin-Device";
inline constexpr std::string_view time_header = "X-Tavlin-Time";
inline constexpr std::string_view signature_header = "X-Tavlin-Signature";
inline constexpr std::string_view key_did_not_sign =
    "tavlin: this computer's device key did not sign (the call goes as an agent's alone)";

inline constexpr std::string_view desktop_unpaired = "desktop_unpaired";
inline constexpr std::string_view not_connected = "This computer is not connected to your vault.";
inline constexpr std::string_view cvn_unreachable = "cvn_unreachable";
inline constexpr std::string_view did_not_answer = "Corvane did not answer ({})";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view not_documented_shape = "Corvane's answer is not the documented shape";
inline constexpr std::string_view answered_status = "Corvane answered {}";
inline constexpr std::string_view not_enabled = "not_enabled";
inline constexpr std::string_view certificates_off =
    "Zuzid SSH certificates are not turned on for your organisation yet.";
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view body_not_object = "The request body is not a JSON object.";
}  // namespace texts

// What signs a request to Corvane. None when the request is not to be signed; the caller decides
// what that means (the credential client sends it with its bearer token alone; the desktop
// client does not send it).
class RequestSigner {
public:
    virtual ~RequestSigner() = default;
    virtual std::optional<Pairs> sign_device_request(std::string_view method, std::string_view url,
                                                     ByteView body) const = 0;
};

// The signer of this computer, over its DeviceSigner (which never changes once made, so any
// number of threads may sign with one at once).
class DeviceRequestSigner final : public RequestSigner {
public:
    explicit DeviceRequestSigner(device_key::DeviceSigner signer) : signer_(std::move(signer)) {}

    // Gives none, writing nothing, when the URL or the signer's origin does not parse, the URL is
    // not https or not on the signer's origin (scheme, host and port), the clock reads 0, or a
    // line would hold a carriage return or line feed. Gives none and writes key_did_not_sign to
    // standard error when the key does not sign or what it gives is no DER sequence.
    std::optional<Pairs> sign_device_request(std::string_view method, std::string_view url,
                                             ByteView body) const override;

    const device_key::DeviceSigner& signer() const { return signer_; }

private:
    device_key::DeviceSigner signer_;
};

// Calls under "/vault/desktop/" on behalf of one feature's sequence of calls. It reads the
// pairing once, when opened; nothing in it changes afterwards.
struct DesktopClient {
    std::string server_origin;
    // The vault session of the caller, put into every body as "session".
    std::string session;
    std::shared_ptr<BlockingHttp> http;
    std::shared_ptr<const RequestSigner> signer;
    // Blocks the calling thread; callers that poll an answer wait with it between posts. The
    // client itself never pauses.
    std::function<void(std::chrono::milliseconds)> pause;
};

// The client for a loaded state: fails with "desktop_unpaired" when no device is paired, its
// api_origin is empty, or no signer can be made of the state.
Result<DesktopClient> open_desktop_client(const app_base::Stored& stored, std::string session,
                                          std::shared_ptr<platform::DeviceKeys> keys,
                                          std::function<std::uint64_t()> clock,
                                          std::shared_ptr<BlockingHttp> http);
// The same over this computer's state.json, device keys, Unix clock and a new BlockingHttp.
Result<DesktopClient> open_desktop_client(std::string session);

// POSTs `body` (a JSON object; its "session" set to the client's) to the server origin plus
// `path`, signed, with a time-out of 30 seconds and an answer limit of 64 MiB. Gives the answer
// of a 200 when it is a JSON object. Nothing is sent when the request cannot be signed.
Result<Json> desktop_post(const DesktopClient& client, std::string_view path, Json body);

}  // namespace tavlin::credentials
