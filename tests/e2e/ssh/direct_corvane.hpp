// The SSH pieces' calls to Corvane made straight over HTTPS to the stand-in, for the whole-program
// checks that run before the credential client is plugged in: JSON-RPC tool calls with a minted
// bearer token, the release door with an Idempotency-Key, the device-signed sign-in-refused door,
// sign_digest with its approval withdrawn when the run may not ask, and the opening of a sealed
// answer with the one-time key.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/https.hpp"
#include "ssh/credential_calls.hpp"

namespace tavlin::ssh::e2e {

// Carries the SSH pieces' credential calls as blocking HTTPS posts to one origin, with the same
// bearer on each. Tool calls go through call_tool, which unwraps a JSON-RPC result; the release
// and sign-in-refused doors go through door_answer, which goes by the HTTP status. Where a person
// must approve, sign_with_vault_key and release_key repeat the same request every 100 ms while the
// answer is pending. The confirmations, hooks and sign-in questions are answered on the spot,
// without a request. A sealed answer is opened here too, with the private half of the pair that
// one_time_key made.
class DirectCorvane final : public CredentialCalls {
public:
    // `origin` is "https://<api host>"; the device key is registered with the stand-in by the caller.
    DirectCorvane(std::string origin, std::string bearer, std::string device_id, std::shared_ptr<P256PrivateKey> device_key)
        : origin_(std::move(origin)), bearer_(std::move(bearer)), http_(credentials::make_blocking_http()) {
        device_key::DeviceSigner signer;
        signer.device_id = std::move(device_id);
        // Copies the member: the parameter `origin` was moved from in the initializer list and no
        // longer holds the text.
        signer.api_origin = origin_;
        signer.key_tag = "e2e";
        // The closure keeps its own share of the device key, so the key lives as long as the
        // signer. The first argument is ignored, as this key is the only one. The message is
        // hashed here because p256_sign_digest takes a finished digest.
        signer.sign_with = [device_key](std::string_view, ByteView message) -> CommandResult<Bytes> {
            auto digest = sha256(message);
            if (!digest) return std::unexpected(text_error("no digest"));
            auto signature = p256_sign_digest(*device_key, *digest);
            if (!signature) return std::unexpected(text_error("no signature"));
            return *signature;
        };
        signer.clock = [] { return unix_now(); };
        signer_ = std::make_shared<credentials::DeviceRequestSigner>(std::move(signer));
    }

    // Raised by confirm_sign_in and never reset here; atomic, so it can be read while another
    // thread confirms.
    std::atomic<int> confirmations{0};

    // Failures are told apart in order: no answer or no JSON body is cvn_unreachable, a body
    // without "result" is cvn_error with the whole body as its message, and a result marked
    // isError takes its code from the tool's own text.
    Result<Json> call_tool(std::string_view name, const Json& arguments) override {
        const Json request{{"jsonrpc", "2.0"},
                           {"id", ++rpc_id_},
                           {"method", "tools/call"},
                           {"params", Json{{"name", name}, {"arguments", arguments}}}};
        auto sent = http_->post_json_large(origin_ + "/mcp/credentials", request, bearer_,
                                           {{"MCP-Protocol-Version", "2025-06-18"}}, 30);
        // The HTTP status is not looked at: an error status with a JSON body goes on to the
        // "result" check below.
        if (!sent || !sent->body) return std::unexpected(failure("cvn_unreachable", "Corvane did not answer"));
        const Json& body = *sent->body;
        if (!body.contains("result")) return std::unexpected(failure("cvn_error", body.dump()));
        const Json& result = body["result"];
        // MCP reports a tool's own failure inside a successful JSON-RPC result, so this must be
        // checked before the content is used.
        if (result.value("isError", false)) return std::unexpected(failure_of_text(result["content"][0]["text"]));
        // A result without structuredContent becomes an empty object, so that callers can look
        // members up with defaults.
        return result.value("structuredContent", Json::object());
    }

    Result<void> confirm_sign_in() override {
        ++confirmations;
        return {};
    }
    // Succeeds without counting: `confirmations` is about sign-ins only.
    Result<void> confirm_use() override { return {}; }

    Result<Json> report_sign_in_refused(std::string_view server_item, std::string_view code,
                                        const std::optional<std::string>& key_item) override {
        Json body{{"item_id", server_item}, {"code", code}};
        // The member is left out, not sent as null, when no key was involved.
        if (key_item) body["key_item_id"] = *key_item;
        const std::string url = origin_ + "/mcp/credentials/sign-in-refused";
        // The signature covers the method, the URL and the serialized body, so neither `url` nor
        // `body` may change between here and the post below.
        auto headers = signer_->sign_device_request("POST", url, byte_view(credentials::json_bytes(body)));
        if (!headers) return std::unexpected(failure("desktop_required", "not signed"));
        return door_answer(http_->post_json_small(url, body, bearer_, *headers, 30));
    }

    // Asks once without an approval. If the answer wants one, the call either withdraws it and
    // fails (may_ask false) or notes it to the person and repeats the request with the approval's
    // id until it is no longer pending.
    Result<std::vector<Bytes>> sign_with_vault_key(std::string_view key_item, std::string_view algorithm,
                                                   const std::vector<Bytes>& digests, std::string_view label,
                                                   const std::function<void(std::string_view)>& note,
                                                   bool may_ask) override {
        Json arguments{{"item_id", key_item}, {"algorithm", algorithm}, {"label", label}, {"digests", Json::array()}};
        for (const Bytes& digest : digests) arguments["digests"].push_back(hex_encode(digest));
        Json answer = TRY(call_tool("sign_digest", arguments));
        if (answer.value("approval_required", false)) {
            const std::string approval_id = answer.value("approval_id", "");
            if (!may_ask) {
                (void)call_tool("withdraw_approval", Json{{"approval_id", approval_id}, {"reason", "sign_would_ask"}});
                return std::unexpected(failure("sign_would_ask",
                                               "this key asks the person before every signature, and an agent's run "
                                               "never asks them mid-run"));
            }
            if (note) note("approve the signature on your phone");
            // From here on the request is the first one plus this id, which ties each repeat to
            // the approval the person was asked for.
            arguments["approval_id"] = approval_id;
            // At most 300 rounds with 100 ms between them, so about 30 seconds plus the time of
            // the requests. TRY leaves the method at once when a round fails.
            for (int poll = 0; poll < 300; ++poll) {
                answer = TRY(call_tool("sign_digest", arguments));
                if (!answer.value("approval_pending", false)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        std::vector<Bytes> signatures;
        for (const Json& signature : answer.value("signatures", Json::array())) {
            auto bytes = base64_decode(signature.value("signature", ""));
            // One unreadable signature fails the whole call; the ones already decoded are not
            // handed out.
            if (!bytes) return std::unexpected(failure("unexpected_answer", "a signature that is not base64"));
            signatures.push_back(std::move(*bytes));
        }
        return signatures;
    }

    ClientHooks hooks() override { return {}; }
    Result<void> start_call() override { return {}; }
    // The name is fixed and sign_in_has_changed answers false for any name, so a run sees one
    // unchanging sign-in throughout.
    std::optional<std::string> bound_sign_in() override { return "e2e-sign-in"; }
    bool sign_in_has_changed(std::string_view) override { return false; }

    // Repeats the release until it is no longer pending; a failed round ends it at once, and a
    // pending answer is never returned.
    Result<Json> release_key(std::string_view item_id, std::string_view operation, std::string_view host,
                             std::string_view login_id, std::string_view public_key,
                             std::string_view approval_id) override {
        Json body = release_body(item_id, operation, host, login_id, public_key, std::nullopt);
        body["approval_id"] = approval_id;
        // Made once, outside the loop: every poll carries the same key, so the repeats count as
        // one release and not as up to 300 new ones.
        const std::string key = idempotency_key();
        for (int poll = 0; poll < 300; ++poll) {
            Json answer = TRY(release(body, key));
            if (!answer.value("approval_pending", false)) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::unexpected(failure("approval_timed_out", "the person did not answer"));
    }
    // Posts a single time: an answer that is still pending goes back to the caller as it is,
    // unlike in release_key.
    Result<Json> release_key_once(std::string_view item_id, std::string_view operation, std::string_view host,
                                  std::string_view login_id, std::string_view public_key,
                                  std::string_view approval_id) override {
        Json body = release_body(item_id, operation, host, login_id, public_key, std::nullopt);
        body["approval_id"] = approval_id;
        return release(body, idempotency_key());
    }
    // The release without an approval id; a run mark goes along when the caller has one.
    Result<Json> release_key_for(std::string_view item_id, std::string_view operation, std::string_view host,
                                 std::string_view login_id, std::string_view public_key,
                                 const std::optional<std::string>& run_mark) override {
        return release(release_body(item_id, operation, host, login_id, public_key, run_mark), idempotency_key());
    }

    Result<OneTimeKey> one_time_key() override {
        auto pair = x25519_generate();
        if (!pair) return std::unexpected(failure("key_unavailable", "a one-time key could not be made"));
        return std::move(*pair);
    }

    // X25519 with Corvane's ephemeral key, HKDF-SHA256 (salt: its key, then ours; info
    // "tavlin-rotation-seal/v1") and AES-256-GCM over the expected aad.
    Result<SecretBytes> open_sealed_answer(const OneTimeKey& key, const Json& sealed, std::string_view aad) override {
        // Every way of failing below returns this same failure, so the caller learns that the seal
        // did not open but not at which step.
        const Failure invalid = failure("seal_invalid", "Corvane's sealed answer does not open with this computer's one-time key");
        // The envelope is checked before anything is decoded. A missing member falls back to 0 or
        // "" and so fails the version or algorithm check.
        if (!sealed.is_object() || sealed.value("v", 0) != 1 || sealed.value("alg", "") != "X25519-HKDF-SHA256-A256GCM" ||
            sealed.value("aad", "") != aad)
            return std::unexpected(invalid);
        // Accepts base64url with or without padding: "QUI=" is cut to "QUI" before decoding. A
        // missing member is read as empty text.
        auto member = [&](const char* name) -> std::optional<Bytes> {
            std::string text = sealed.value(name, "");
            while (text.ends_with('=')) text.pop_back();
            auto bytes = base64url_decode(text);
            if (!bytes) return std::nullopt;
            return std::move(*bytes);
        };
        auto epk = member("epk");
        auto nonce = member("nonce");
        auto ct = member("ct");
        if (!epk || !nonce || !ct) return std::unexpected(invalid);
        auto shared = x25519_shared_secret(key.private_key.view(), *epk);
        if (!shared) return std::unexpected(invalid);
        // The order is part of the key derivation: 32 bytes of Corvane's key, then 32 of ours.
        // Swapped, they would give another AES key and the answer would not open.
        Bytes salt = *epk;
        salt.insert(salt.end(), key.public_key.begin(), key.public_key.end());
        // 32 bytes is the key length of AES-256.
        auto aes = hkdf_sha256(salt, shared->view(), byte_view("tavlin-rotation-seal/v1"), 32);
        if (!aes) return std::unexpected(invalid);
        // The tag is checked against the aad the caller expects, so an answer sealed for another
        // purpose fails here even if its "aad" member was rewritten.
        auto opened = aes_256_gcm_open(aes->view(), *nonce, *ct, byte_view(aad));
        if (!opened) return std::unexpected(invalid);
        return std::move(*opened);
    }

private:
    // Splits a tool's error text at the first ": ": "not_found: no item: x" gives the code
    // "not_found" and the message "no item: x". Text without that separator becomes the code, with
    // an empty message.
    static Failure failure_of_text(const Json& text) {
        const std::string value = text.is_string() ? text.get<std::string>() : text.dump();
        const std::size_t colon = value.find(": ");
        if (colon == std::string::npos) return failure(value, "");
        return failure(value.substr(0, colon), value.substr(colon + 2));
    }

    // 12 random bytes in hex after the prefix, so 28 characters, new at each call.
    static std::string idempotency_key() { return "e2e-" + hex_encode(*random_bytes(12)); }

    // The body that all three release methods share. The two that carry an approval add
    // approval_id themselves; run_mark is left out when there is none.
    static Json release_body(std::string_view item_id, std::string_view operation, std::string_view host,
                             std::string_view login_id, std::string_view public_key,
                             const std::optional<std::string>& run_mark) {
        Json body{{"item_id", item_id}, {"operation", operation}, {"host", host}, {"field", "key"},
                  {"public_key", public_key}, {"run_marks", 1}, {"login_id", login_id}};
        if (run_mark) body["run_mark"] = *run_mark;
        return body;
    }

    // One post to the release door. The caller supplies the key, because only the caller knows
    // whether this is a new release or a repeat.
    Result<Json> release(const Json& body, const std::string& key) {
        return door_answer(http_->post_json_small(origin_ + "/mcp/credentials/release", body, bearer_,
                                                  {{"Idempotency-Key", key}}, 30));
    }

    // Only status 200 counts as success. Otherwise the code and message come from the body's
    // "detail" object, with cvn_error where it names no code; a body without "detail" is passed on
    // whole as the message.
    static Result<Json> door_answer(const credentials::HttpResult& sent) {
        if (!sent || !sent->body) return std::unexpected(failure("cvn_unreachable", "Corvane did not answer"));
        const Json& body = *sent->body;
        if (sent->status == 200) return body;
        if (body.contains("detail"))
            return std::unexpected(failure(body["detail"].value("code", "cvn_error"), body["detail"].value("message", "")));
        return std::unexpected(failure("cvn_error", body.dump()));
    }

    std::string origin_;
    std::string bearer_;
    std::shared_ptr<credentials::BlockingHttp> http_;
    std::shared_ptr<credentials::DeviceRequestSigner> signer_;
    std::atomic<int> rpc_id_{0};
};

}  // namespace tavlin::ssh::e2e
