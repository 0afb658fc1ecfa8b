#include "credentials/desktop_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"
#include "app/state.hpp"

namespace tavlin::credentials {
namespace {

using app::DeviceState;
using app::Stored;
using app::api_origin_allow_list;
using app::stored_or_default;

constexpr std::uint64_t kNow = 1'700'000'000;

// The failure of a result; a code of its own when there is none.
template <class T>
Failure failure_of(const Result<T>& result) {
    return result ? Failure{"(succeeded)", "", false} : result.error();
}

std::string api_origin() { return api_origin_allow_list().front(); }

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(byte_view(bytes)).value()); }

// The seven lines as Corvane rebuilds them, written out here rather than taken from the code
// under test.
std::string signed_text(std::string_view method, std::string_view target, std::string_view device,
                        std::uint64_t time, std::string_view body) {
    return "tavlin-authenticator/v1\ndesktop_request\n" + std::string(method) + "\n" + std::string(target) + "\n" +
           std::string(device) + "\n" + std::to_string(time) + "\n" + sha256_hex(body);
}

class DeviceRequestSigning : public ::testing::Test {
protected:
    void SetUp() override {
        tag_ = device_key::new_key_tag().value();
        ASSERT_TRUE(keys_->create(keys_->places().front(), tag_));
    }

    Stored paired(std::string device_id = "dev-1", std::string origin = api_origin()) const {
        Stored stored;
        stored.device = DeviceState{"personal", std::move(origin), std::move(device_id), "Laptop", "secret_service"};
        stored.active_key = tag_;
        return stored;
    }

    DeviceRequestSigner signer(const Stored& stored, std::uint64_t now = kNow) const {
        return DeviceRequestSigner(*device_key::device_signer(stored, [now] { return now; }, keys_));
    }

    bool verifies(const Pairs& headers, const std::string& text) const {
        if (headers.size() != 3) return false;
        auto der = base64_decode(headers[2].second);
        auto key = keys_->public_key(tag_);
        return der && key && p256_verify_digest(*key, sha256(byte_view(text)).value(), *der);
    }

    std::shared_ptr<platform::MemoryDeviceKeys> keys_ =
        std::make_shared<platform::MemoryDeviceKeys>(std::vector<platform::KeyPlace>{{"memory", "secret_service"}});
    std::string tag_;
};

TEST_F(DeviceRequestSigning, SignsTheSevenLinesWithTheThreeHeadersInOrder) {
    const std::string origin = api_origin();
    struct Case {
        std::string method;
        std::string url;
        std::string signed_method;
        std::string target;
    };
    const Case cases[] = {
        {"POST", origin + "/vault/desktop/ssh/servers", "POST", "/vault/desktop/ssh/servers"},
        {"POST", origin + "/vault/desktop/ssh/servers?a=1", "POST", "/vault/desktop/ssh/servers?a=1"},
        // An empty query is still a query; a fragment is never part of the target.
        {"POST", origin + "/vault/desktop/x?", "POST", "/vault/desktop/x?"},
        {"POST", origin + "/vault/desktop/x#part", "POST", "/vault/desktop/x"},
        {"post", origin + "/vault/desktop/x", "POST", "/vault/desktop/x"},
        {"pAtCh", origin + "/p", "PATCH", "/p"},
        // Origins compare by scheme, host and port, the default port filled in.
        {"POST", "https://" + origin.substr(8) + ":443/a%20b", "POST", "/a%20b"},
        {"GET", origin, "GET", "/"},
    };
    const auto s = signer(paired());
    for (const Case& c : cases) {
        const std::string body = R"({"session":"s"})";
        auto headers = s.sign_device_request(c.method, c.url, byte_view(body));
        ASSERT_TRUE(headers) << c.url;
        ASSERT_EQ(headers->size(), 3u);
        EXPECT_EQ((*headers)[0], (std::pair<std::string, std::string>{"X-Tavlin-Device", "dev-1"}));
        EXPECT_EQ((*headers)[1], (std::pair<std::string, std::string>{"X-Tavlin-Time", "1700000000"}));
        EXPECT_EQ((*headers)[2].first, "X-Tavlin-Signature");
        EXPECT_TRUE(verifies(*headers, signed_text(c.signed_method, c.target, "dev-1", kNow, body))) << c.url;
    }
    // The body is signed as given, also when empty.
    auto headers = s.sign_device_request("POST", origin + "/e", {});
    ASSERT_TRUE(headers);
    EXPECT_TRUE(verifies(*headers, signed_text("POST", "/e", "dev-1", kNow, "")));
}

TEST_F(DeviceRequestSigning, NothingIsSignedForAnotherServerOrABrokenLine) {
    const std::string origin = api_origin();
    const std::string host = origin.substr(8);
    struct Case {
        std::string what;
        Stored stored;
        std::uint64_t now;
        std::string method;
        std::string url;
    };
    const Case cases[] = {
        {"plain http to the same host", paired(), kNow, "POST", "http://" + host + "/vault/desktop/x"},
        {"another port", paired(), kNow, "POST", origin + ":8443/vault/desktop/x"},
        {"another host", paired(), kNow, "POST", "https://evil.example/vault/desktop/x"},
        {"a sub-domain", paired(), kNow, "POST", "https://x." + host + "/vault/desktop/x"},
        {"not a URL", paired(), kNow, "POST", "vault/desktop/x"},
        {"an origin over plain http", paired("dev-1", "http://" + host), kNow, "POST", "http://" + host + "/x"},
        {"an origin that does not parse", paired("dev-1", "api"), kNow, "POST", origin + "/x"},
        {"a device id with a line feed", paired("dev\n1"), kNow, "POST", origin + "/x"},
        {"a device id with a carriage return", paired("dev\r1"), kNow, "POST", origin + "/x"},
        {"a method with a line feed", paired(), kNow, "POST\nX", origin + "/x"},
        {"a clock before 1970", paired(), 0, "POST", origin + "/x"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(signer(c.stored, c.now).sign_device_request(c.method, c.url, {})) << c.what;
        // Only a key that refuses is worth a note.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    }
}

TEST_F(DeviceRequestSigning, AKeyThatDoesNotSignIsNotedOncePerRequest) {
    using SignWith = std::function<CommandResult<Bytes>(std::string_view, ByteView)>;
    const std::pair<std::string, SignWith> cases[] = {
        {"refused", [](std::string_view, ByteView) -> CommandResult<Bytes> {
             return std::unexpected(CommandError(CommandError::KeyStore{"the keyring is locked"}));
         }},
        {"empty", [](std::string_view, ByteView) -> CommandResult<Bytes> { return Bytes{}; }},
        {"not DER", [](std::string_view, ByteView) -> CommandResult<Bytes> { return Bytes{0x31, 0x02, 0x00, 0x00}; }},
    };
    for (const auto& [what, sign_with] : cases) {
        device_key::DeviceSigner raw = *device_key::device_signer(paired(), [] { return kNow; }, keys_);
        raw.sign_with = sign_with;
        const DeviceRequestSigner s(std::move(raw));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(s.sign_device_request("POST", api_origin() + "/x", {})) << what;
        EXPECT_FALSE(s.sign_device_request("POST", api_origin() + "/y", {})) << what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "tavlin: this computer's device key did not sign (the call goes as an agent's alone)\n"
                  "tavlin: this computer's device key did not sign (the call goes as an agent's alone)\n")
            << what;
    }
}

// ---- the desktop client over a recording BlockingHttp ---------------------------------------

struct Sent {
    std::string url;
    Json body;
    std::optional<std::string> bearer;
    Pairs headers;
    std::uint64_t seconds = 0;
    bool large = false;
};

class RecordingHttp final : public BlockingHttp {
public:
    HttpResult answer = HttpAnswer{.status = 200, .body = Json::object(), .www_authenticate = std::nullopt};
    std::vector<Sent> sent;

    HttpResult get_json(std::string_view) override { return unexpected_call(); }
    HttpResult get_json_within(std::string_view, std::uint64_t) override { return unexpected_call(); }
    HttpResult post_form(std::string_view, const Pairs&) override { return unexpected_call(); }
    HttpResult post_json_large(std::string_view url, const Json& body, const std::optional<std::string>& bearer,
                               const Pairs& headers, std::uint64_t seconds) override {
        sent.push_back({std::string(url), body, bearer, headers, seconds, true});
        return answer;
    }
    HttpResult post_json_small(std::string_view url, const Json& body, const std::optional<std::string>& bearer,
                               const Pairs& headers, std::uint64_t seconds) override {
        sent.push_back({std::string(url), body, bearer, headers, seconds, false});
        return answer;
    }

private:
    HttpResult unexpected_call() {
        ADD_FAILURE() << "the desktop client only posts JSON";
        return std::unexpected(Transport::transport);
    }
};

class DesktopClientLocal : public DeviceRequestSigning {
protected:
    Result<DesktopClient> open(const Stored& stored, std::string session = "vault-session") {
        return open_desktop_client(stored, std::move(session), keys_, [] { return kNow; }, http_);
    }
    std::shared_ptr<RecordingHttp> http_ = std::make_shared<RecordingHttp>();
};

TEST_F(DesktopClientLocal, OpensOnlyForAPairedDeviceWithAKey) {
    const Failure unpaired = failure("desktop_unpaired", "This computer is not connected to your vault.");
    Stored no_key = paired();
    no_key.active_key.reset();
    Stored empty_key = paired();
    empty_key.active_key = "";
    Stored pending_only = paired();
    pending_only.pending_key = pending_only.active_key;
    pending_only.active_key.reset();
    const std::pair<std::string, Stored> refused[] = {
        {"no device", Stored{}},       {"an empty origin", paired("dev-1", "")}, {"an empty device id", paired("")},
        {"no active key", no_key},     {"an empty active key", empty_key},       {"a pending key only", pending_only},
    };
    for (const auto& [what, stored] : refused) EXPECT_EQ(failure_of(open(stored)), unpaired) << what;

    auto client = open(paired(), "s-1");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_origin, api_origin());
    EXPECT_EQ(client->session, "s-1");
    EXPECT_EQ(client->http, http_);
    ASSERT_TRUE(client->signer);
    ASSERT_TRUE(client->pause);
}

TEST_F(DesktopClientLocal, PostsTheSignedBodyWithTheClientsSessionAndNoBearer) {
    auto client = open(paired("dev-1", api_origin() + "//"));
    ASSERT_TRUE(client);
    auto answer = desktop_post(*client, "/vault/desktop/ssh/servers",
                               Json{{"session", "the caller's own"}, {"host", "h"}});
    ASSERT_TRUE(answer) << failure_text(answer.error());
    ASSERT_EQ(http_->sent.size(), 1u);
    const Sent& sent = http_->sent[0];
    // Trailing slashes of the origin go: one "/" between origin and path.
    EXPECT_EQ(sent.url, api_origin() + "/vault/desktop/ssh/servers");
    EXPECT_EQ(sent.body, (Json{{"host", "h"}, {"session", "vault-session"}}));
    EXPECT_EQ(sent.bearer, std::nullopt);
    EXPECT_TRUE(sent.large);
    EXPECT_EQ(sent.seconds, 30u);
    EXPECT_TRUE(verifies(sent.headers, signed_text("POST", "/vault/desktop/ssh/servers", "dev-1", kNow,
                                                   R"({"host":"h","session":"vault-session"})")));
}

TEST_F(DesktopClientLocal, WhatCannotBeSignedIsNotSent) {
    // An origin over plain http is paired but never signed for.
    auto client = open(paired("dev-1", "http://" + api_origin().substr(8)));
    ASSERT_TRUE(client);
    EXPECT_EQ(failure_of(desktop_post(*client, "/vault/desktop/ssh/servers", Json::object())),
              failure("desktop_unpaired", "This computer is not connected to your vault."));
    EXPECT_TRUE(http_->sent.empty());
}

TEST_F(DesktopClientLocal, TransportWordsAndAnswersBecomeFailures) {
    auto client = open(paired());
    ASSERT_TRUE(client);
    http_->answer = std::unexpected(Transport::timeout);
    EXPECT_EQ(failure_of(desktop_post(*client, "/vault/desktop/x", Json::object())),
              failure("cvn_unreachable", "Corvane did not answer (timeout)"));
    // A body that is no JSON object is refused before anything is signed or sent.
    http_->sent.clear();
    EXPECT_EQ(failure_of(desktop_post(*client, "/vault/desktop/x", Json::array())).code, "invalid_arguments");
    EXPECT_TRUE(http_->sent.empty());
}

}  // namespace
}  // namespace tavlin::credentials
