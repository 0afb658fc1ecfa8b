// What the whole-program SSH tests share: the fixture's environment, and the real credential
// client over the Corvane stand-in, device-signed with a key registered there and signed in with
// one minted token.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "credentials/corvane_control.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/https.hpp"
#include "ssh/run_config.hpp"
#include "support/file_bytes.hpp"

namespace tavlin::testing_ssh {

inline std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

inline std::string read_file(const std::filesystem::path& path) {
    return test_support::read_bytes(path);
}

// The fixture's own tavlin-vault, the program a run names as its askpass.
inline std::filesystem::path fixture_vault_program() {
    return std::filesystem::path(env_or_empty("TAVLIN_SSH_FIXTURE_BIN")) / "tavlin-vault";
}

// The fingerprint of the host key line ("type base64") the fixture puts in the variable `name`.
inline std::string host_key_pin(const char* name) {
    const std::string key = env_or_empty(name);
    return ssh::key_fingerprint(*base64_decode(key.substr(key.find(' ') + 1)));
}

// What the calls made while it lives wrote to standard error.
class StderrCatch {
public:
    StderrCatch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "stderr-XXXXXX").string();
        fd_ = ::mkstemp(pattern.data());
        path_ = pattern;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    std::string end() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
        std::string text = read_file(path_);
        std::filesystem::remove(path_);
        return text;
    }

private:
    int fd_ = -1, saved_ = -1;
    std::filesystem::path path_;
};

// The effects the stand-in recorded on one route, in order.
inline std::vector<Json> stand_in_effects(const credentials::testing::CorvaneControl& control,
                                          std::string_view route) {
    std::vector<Json> found;
    const Json all = control.get("/effects");
    for (const Json& effect : all["effects"])
        if (effect["route"] == route) found.push_back(effect);
    return found;
}

// The fixture's vault signing key signing-p256 as the item "k-p256", granted for `target`
// without asking the person: a login that accepts it signs in with it.
inline void grant_vault_signing_key(const credentials::testing::CorvaneControl& control,
                                    const std::string& target) {
    const std::filesystem::path keys = env_or_empty("TAVLIN_SSH_KEYS");
    const Json grants =
        Json::array({Json{{"operations", {"sign_digest"}}, {"status", "granted"}, {"hosts", {target}}}});
    control.post("/items",
                 Json{{"item_id", "k-p256"},
                      {"title", "Deploy P-256"},
                      {"key_pem", read_file(keys / "signing-p256")},
                      {"list", Json{{"operations_granted", {"sign_digest"}}, {"key_state", "enabled"}}},
                      {"describe", Json{{"approve_every_use", false}, {"grants", grants}}}});
}

// The items of a route through the fixture's jump host: "jmp" (bastion, at `target`, pinned to
// `jump_pin`) and "srv" (web-behind, at 127.0.0.2 on `behind_port`, pinned to `behind_pin`) reached
// through it.
inline void add_jump_route_items(const credentials::testing::CorvaneControl& control,
                                 const std::string& target, const std::string& jump_pin,
                                 const std::string& behind_port, const std::string& behind_pin) {
    const Json jump{{"type", "server"},
                    {"title", "bastion"},
                    {"operations_granted", {"ssh_login"}},
                    {"ssh_host", target},
                    {"ssh_user", env_or_empty("TAVLIN_SSH_JUMP_USER")},
                    {"host_fingerprint", jump_pin}};
    control.post("/items",
                 Json{{"item_id", "jmp"}, {"title", "bastion"}, {"kind", "server"}, {"describe", jump}});
    const Json server{{"type", "server"},
                      {"title", "web-behind"},
                      {"operations_granted", {"ssh_login"}},
                      {"ssh_host", "127.0.0.2:" + behind_port},
                      {"ssh_user", "tvz-deploy"},
                      {"host_fingerprint", behind_pin},
                      {"ssh_jump", {{"item_id", "jmp"}, {"title", "bastion"}}}};
    control.post("/items",
                 Json{{"item_id", "srv"}, {"title", "web-behind"}, {"kind", "server"}, {"describe", server}});
}

// The stand-in's sign-in as the credential client's source: one minted token, its sign-in current
// and allowed.
class MintedSource final : public credentials::SessionSource {
public:
    MintedSource(std::string origin, std::string token)
        : origin_(std::move(origin)), token_(std::move(token)) {}
    const std::string& origin() const override { return origin_; }
    Result<std::string> token_text() override { return token_; }
    void refresh() override {}
    Result<credentials::SignedToken> token_with_details() override {
        return credentials::SignedToken{token_, std::string(sign_in), std::nullopt};
    }
    credentials::PeekedSignIn peek() override {
        return {credentials::PeekedSignIn::Kind::current, std::string(sign_in)};
    }
    credentials::Standing standing(std::string_view) override { return credentials::Standing::allowed; }

    static constexpr std::string_view sign_in = "e2e-sign-in";

private:
    std::string origin_;
    std::string token_;
};

// The real credential client over the stand-in: a token minted there, a device key registered
// there as "e2e-device", and the client's sign-in pin.
inline std::shared_ptr<credentials::RemoteCredentialClient> stand_in_credential_client(
    const credentials::testing::CorvaneControl& control,
    std::shared_ptr<credentials::BlockingHttp> http = credentials::make_blocking_http()) {
    const Json minted = control.post("/tokens/mint");
    auto device = std::make_shared<P256PrivateKey>(*p256_generate());
    control.post("/devices",
                 Json{{"device_id", "e2e-device"},
                      {"public_key", base64_encode(*p256_public_point(*p256_public_key(*device)))}});
    device_key::DeviceSigner signer;
    signer.device_id = "e2e-device";
    signer.api_origin = control.api_origin();
    signer.key_tag = "e2e";
    signer.sign_with = [device](std::string_view, ByteView message) -> CommandResult<Bytes> {
        auto signature = p256_sign_digest(*device, *sha256(message));
        if (!signature) return std::unexpected(text_error("no signature"));
        return *signature;
    };
    signer.clock = [] { return unix_now(); };
    auto client = credentials::new_credential_client(
        std::make_shared<MintedSource>(control.api_origin(), minted["access_token"].get<std::string>()),
        std::move(http));
    client->signer = std::make_shared<credentials::DeviceRequestSigner>(std::move(signer));
    client->client_hooks.sign_in_pin = credentials::new_sign_in_pin();
    return client;
}

}  // namespace tavlin::testing_ssh
