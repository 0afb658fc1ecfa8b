#include "credentials/desktop_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app_base/state.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "credentials/corvane_control.hpp"
#include "credentials/local_sockets.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"
#include "platform/key_store.hpp"
#include "support/temp_home.hpp"

namespace tavlin::credentials {
namespace {

using app_base::api_origin_allow_list;
using app_base::DeviceState;
using app_base::Stored;
using app_base::stored_or_default;

// Fixed clock for the local tests. The header test spells the same number out as the text
// "1700000000", so the two must change together.
constexpr std::uint64_t kNow = 1'700'000'000;

// The failure of a result; a code of its own when there is none.
template <class T>
Failure failure_of(const Result<T>& result) {
    // A success has no error to read, so a made-up failure takes its place. An EXPECT_EQ against
    // an expected failure then reports a mismatch.
    return result ? Failure{"(succeeded)", "", false} : result.error();
}

std::string api_origin() {
    return api_origin_allow_list().front();
}

std::string sha256_hex(std::string_view bytes) {
    return hex_encode(sha256(byte_view(bytes)).value());
}

// The seven lines as Corvane rebuilds them, written out here rather than taken from the code
// under test.
std::string signed_text(std::string_view method, std::string_view target, std::string_view device,
                        std::uint64_t time, std::string_view body) {
    // The body enters only as the hex of its SHA-256, so a line feed inside it cannot add a line.
    // No line feed follows the last line, and adding one would change the signed bytes.
    return "tavlin-authenticator/v1\ndesktop_request\n" + std::string(method) + "\n" + std::string(target) +
           "\n" + std::string(device) + "\n" + std::to_string(time) + "\n" + sha256_hex(body);
}

// Holds one real key pair in memory and derives from it a paired state, a signer with a chosen
// clock and a signature check. Signer and check share keys_ and tag_, so a signature verifies only
// if it was made with the key that the state names as active.
class DeviceRequestSigning : public ::testing::Test {
protected:
    void SetUp() override {
        tag_ = device_key::new_key_tag().value();
        // The key must exist before a signer uses it; the fatal assertion in SetUp keeps the test
        // body from running without one.
        ASSERT_TRUE(keys_->create(keys_->places().front(), tag_));
    }

    // State of a finished pairing: device filled in, active key set, no pending key. Tests pass an
    // odd device id or origin to spoil just that one part.
    Stored paired(std::string device_id = "dev-1", std::string origin = api_origin()) const {
        Stored stored;
        stored.device =
            DeviceState{"personal", std::move(origin), std::move(device_id), "Laptop", "secret_service"};
        // Ties the state to the key created in SetUp; without it the signer would have no key to
        // name.
        stored.active_key = tag_;
        return stored;
    }

    // Dereferences the outcome of device_signer unchecked, so it may be called only with a state
    // for which a signer can be made. The clock captures now by value and gives the same second on
    // each call.
    DeviceRequestSigner signer(const Stored& stored, std::uint64_t now = kNow) const {
        return DeviceRequestSigner(*device_key::device_signer(
            stored, [now] { return now; }, keys_));
    }

    // Takes the third header as a base64 DER signature and checks it against the SHA-256 of the
    // expected text. A wrong header count, undecodable base64 or an absent public key all give
    // false instead of a crash.
    bool verifies(const Pairs& headers, const std::string& text) const {
        // Guards the access to index 2 below.
        if (headers.size() != 3) return false;
        auto der = base64_decode(headers[2].second);
        auto key = keys_->public_key(tag_);
        return der && key && p256_verify_digest(*key, sha256(byte_view(text)).value(), *der);
    }

    // Shared with the signers made from it, so they find the key that SetUp created. The second
    // string of the place is the same one that paired() writes into the device state.
    std::shared_ptr<platform::MemoryDeviceKeys> keys_ = std::make_shared<platform::MemoryDeviceKeys>(
        std::vector<platform::KeyPlace>{{"memory", "secret_service"}});
    std::string tag_;
};

// Each case pairs the input with the method and target expected in the signed text. The method is
// put in upper case, a percent escape stays as written, and a URL without a path signs "/": GET on
// the bare origin gives the lines "GET" and "/".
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
    // One signer handles all cases, so nothing from one request may leak into the next.
    const auto s = signer(paired());
    for (const Case& c : cases) {
        const std::string body = R"({"session":"s"})";
        auto headers = s.sign_device_request(c.method, c.url, byte_view(body));
        ASSERT_TRUE(headers) << c.url;
        ASSERT_EQ(headers->size(), 3u);
        EXPECT_EQ((*headers)[0], (std::pair<std::string, std::string>{"X-Tavlin-Device", "dev-1"}));
        EXPECT_EQ((*headers)[1], (std::pair<std::string, std::string>{"X-Tavlin-Time", "1700000000"}));
        // Only the name is compared, since an ECDSA signature may differ from run to run; the next
        // check verifies its value.
        EXPECT_EQ((*headers)[2].first, "X-Tavlin-Signature");
        EXPECT_TRUE(verifies(*headers, signed_text(c.signed_method, c.target, "dev-1", kNow, body))) << c.url;
    }
    // The body is signed as given, also when empty.
    auto headers = s.sign_device_request("POST", origin + "/e", {});
    ASSERT_TRUE(headers);
    EXPECT_TRUE(verifies(*headers, signed_text("POST", "/e", "dev-1", kNow, "")));
}

// Each case carries its own state and clock, because the fault may lie in the pairing or the time
// as well as in the URL or method. The lines are joined by line feeds, so a device id of "dev\n1"
// would turn seven lines into eight and shift the time and hash down by one.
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
        {"an origin over plain http", paired("dev-1", "http://" + host), kNow, "POST",
         "http://" + host + "/x"},
        {"an origin that does not parse", paired("dev-1", "api"), kNow, "POST", origin + "/x"},
        {"a device id with a line feed", paired("dev\n1"), kNow, "POST", origin + "/x"},
        {"a device id with a carriage return", paired("dev\r1"), kNow, "POST", origin + "/x"},
        {"a method with a line feed", paired(), kNow, "POST\nX", origin + "/x"},
        {"a clock before 1970", paired(), 0, "POST", origin + "/x"},
    };
    // Stderr is captured anew for each case, so an unexpected note is reported under the case that
    // caused it.
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(signer(c.stored, c.now).sign_device_request(c.method, c.url, {})) << c.what;
        // Only a key that refuses is worth a note.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    }
}

// Covers the three ways a key can fail to give a usable signature. Refusing returns an error, but
// the empty and the non-DER cases return success, so the signer has to look at the bytes and not
// just at the result.
TEST_F(DeviceRequestSigning, AKeyThatDoesNotSignIsNotedOncePerRequest) {
    using SignWith = std::function<CommandResult<Bytes>(std::string_view, ByteView)>;
    const std::pair<std::string, SignWith> cases[] = {
        {"refused",
         [](std::string_view, ByteView) -> CommandResult<Bytes> {
             return std::unexpected(CommandError(CommandError::KeyStore{"the keyring is locked"}));
         }},
        {"empty", [](std::string_view, ByteView) -> CommandResult<Bytes> { return Bytes{}; }},
        {"not DER",
         [](std::string_view, ByteView) -> CommandResult<Bytes> {
             return Bytes{0x31, 0x02, 0x00, 0x00};
         }},
    };
    for (const auto& [what, sign_with] : cases) {
        // Starts from a signer that would work and swaps only its signing function, so a refusal
        // can come from nothing but the key.
        device_key::DeviceSigner raw = *device_key::device_signer(
            paired(), [] { return kNow; }, keys_);
        raw.sign_with = sign_with;
        const DeviceRequestSigner s(std::move(raw));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(s.sign_device_request("POST", api_origin() + "/x", {})) << what;
        EXPECT_FALSE(s.sign_device_request("POST", api_origin() + "/y", {})) << what;
        // Two requests on one signer must give the note twice: it is neither held back after the
        // first time nor repeated within a request.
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
    // True when the post came through post_json_large, false for post_json_small; otherwise the
    // two are recorded alike.
    bool large = false;
};

// Replaces the network: both JSON posts store their arguments and return the prepared answer,
// while the other calls fail the test.
class RecordingHttp final : public BlockingHttp {
public:
    // Returned for each post until a test assigns another; it is not used up by a call.
    HttpResult answer = HttpAnswer{
        .status = 200, .body = Json::object(), .www_authenticate = std::nullopt, .location = std::nullopt};
    // In call order. A post is recorded even when the prepared answer is a transport failure, so
    // an empty list proves that nothing was sent.
    std::vector<Sent> sent;

    HttpResult get_json(std::string_view) override { return unexpected_call(); }
    HttpResult get_json_within(std::string_view, std::uint64_t) override { return unexpected_call(); }
    HttpResult post_form(std::string_view, const Pairs&) override { return unexpected_call(); }
    HttpResult post_json_large(std::string_view url, const Json& body,
                               const std::optional<std::string>& bearer, const Pairs& headers,
                               std::uint64_t seconds) override {
        sent.push_back({std::string(url), body, bearer, headers, seconds, true});
        return answer;
    }
    HttpResult post_json_small(std::string_view url, const Json& body,
                               const std::optional<std::string>& bearer, const Pairs& headers,
                               std::uint64_t seconds) override {
        sent.push_back({std::string(url), body, bearer, headers, seconds, false});
        return answer;
    }

private:
    // ADD_FAILURE does not stop the test, so a transport error is returned to let the caller carry
    // on normally.
    HttpResult unexpected_call() {
        ADD_FAILURE() << "the desktop client only posts JSON";
        return std::unexpected(Transport::transport);
    }
};

// Adds a client to the inherited key and paired state. The test keeps its own pointer to the
// recording HTTP object and reads what was sent after the client has used it.
class DesktopClientLocal : public DeviceRequestSigning {
protected:
    Result<DesktopClient> open(const Stored& stored, std::string session = "vault-session") {
        return open_desktop_client(
            stored, std::move(session), keys_, [] { return kNow; }, http_);
    }
    std::shared_ptr<RecordingHttp> http_ = std::make_shared<RecordingHttp>();
};

// Opening needs a device with a non-empty origin and id, and a non-empty active key. Any gap gives
// the same desktop_unpaired failure, so callers handle one case.
TEST_F(DesktopClientLocal, OpensOnlyForAPairedDeviceWithAKey) {
    const Failure unpaired = failure("desktop_unpaired", "This computer is not connected to your vault.");
    Stored no_key = paired();
    no_key.active_key.reset();
    Stored empty_key = paired();
    empty_key.active_key = "";
    Stored pending_only = paired();
    // Moves the working key's tag to the pending slot before clearing the active one. The key
    // itself exists, so the refusal can only come from its being merely pending.
    pending_only.pending_key = pending_only.active_key;
    pending_only.active_key.reset();
    const std::pair<std::string, Stored> refused[] = {
        {"no device", Stored{}},
        {"an empty origin", paired("dev-1", "")},
        {"an empty device id", paired("")},
        {"no active key", no_key},
        {"an empty active key", empty_key},
        {"a pending key only", pending_only},
    };
    for (const auto& [what, stored] : refused) EXPECT_EQ(failure_of(open(stored)), unpaired) << what;

    auto client = open(paired(), "s-1");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->server_origin, api_origin());
    EXPECT_EQ(client->session, "s-1");
    // Compares pointers: the client must use the very object it was given, or the recordings would
    // stay empty.
    EXPECT_EQ(client->http, http_);
    ASSERT_TRUE(client->signer);
    ASSERT_TRUE(client->pause);
}

// The session belongs to the client: a "session" in the caller's body is overwritten by the one
// given at opening, so "the caller's own" becomes "vault-session" while "host" is kept.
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
    // The signature must cover the exact text of the final body, with the replaced session and the
    // keys in alphabetical order, and a target without the origin's extra slashes.
    EXPECT_TRUE(verifies(sent.headers, signed_text("POST", "/vault/desktop/ssh/servers", "dev-1", kNow,
                                                   R"({"host":"h","session":"vault-session"})")));
}

// Opening checks only that the origin is there, so this client opens; the refusal comes when the
// post is to be signed. The caller sees the same failure as for an unpaired computer.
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
    // The transport error's word ends up in brackets in the message, here "(timeout)".
    http_->answer = std::unexpected(Transport::timeout);
    EXPECT_EQ(failure_of(desktop_post(*client, "/vault/desktop/x", Json::object())),
              failure("cvn_unreachable", "Corvane did not answer (timeout)"));
    // A body that is no JSON object is refused before anything is signed or sent.
    http_->sent.clear();
    EXPECT_EQ(failure_of(desktop_post(*client, "/vault/desktop/x", Json::array())).code, "invalid_arguments");
    EXPECT_TRUE(http_->sent.empty());
}

// Uses the real HTTP layer. Had signing been refused, the failure would be desktop_unpaired, so
// cvn_unreachable also shows that the request got as far as connecting.
TEST_F(DesktopClientLocal, NothingListeningIsConnect) {
    // An origin on 127.0.0.1 signs like any other; no server answers there.
    auto client = open_desktop_client(
        paired("dev-1", testing::closed_port_url()), "s", keys_, [] { return kNow; }, make_blocking_http());
    ASSERT_TRUE(client);
    EXPECT_EQ(failure_of(desktop_post(*client, "/vault/desktop/ssh/servers", Json::object())),
              failure("cvn_unreachable", "Corvane did not answer (connect)"));
}

// ---- against the Corvane stand-in ------------------------------------------------------------

// A device key made by the device-key operations over the memory key store, registered with the
// stand-in under the device id, and the state a committed pairing leaves.
class DesktopClientCorvane : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing else in the fixture sets corvane_, and the steps below dereference it.
        TAVLIN_NEEDS_CORVANE(corvane_);
        dir_.emplace("tavlin-desktop-client-");
        const std::filesystem::path state = dir_->path() / "state.json";
        const device_key::DeviceKeyEnv env{
            .keys = keys_, .state_file = [state] { return CommandResult<std::filesystem::path>(state); }};
        auto made = device_key::create_device_key(env);
        ASSERT_TRUE(made) << made.error().text();
        // Creating the key left its tag in the state file as pending; it is read back from there.
        stored_ = stored_or_default(state);
        ASSERT_TRUE(stored_.pending_key);
        // Does in memory what committing does: the pending tag becomes the active one and the
        // pending slot is emptied in the same step. The file on disk keeps the old state.
        stored_.active_key = std::exchange(stored_.pending_key, std::nullopt);
        stored_.device = DeviceState{"personal", corvane_->api_origin(), kDevice, "Laptop", "secret_service"};
        corvane_->post("/devices", {{"device_id", kDevice}, {"public_key", (*made)["public_key"]}});
    }

    // Runs on real time unless a test passes a clock, and sends over the real HTTP layer.
    Result<DesktopClient> open(const Stored& stored,
                               std::function<std::uint64_t()> clock = &unix_now_callback) {
        return open_desktop_client(stored, kSession, keys_, std::move(clock), make_blocking_http());
    }
    // Changes only the origin and the device id of a copy; the active key stays the registered
    // one, so a refusal is down to the changed part.
    Stored with(std::string origin, std::string device_id = kDevice) const {
        Stored stored = stored_;
        stored.device->api_origin = std::move(origin);
        stored.device->device_id = std::move(device_id);
        return stored;
    }

    inline static const std::string kDevice = "dev-corvane-1";
    inline static const std::string kSession = "vault-session-1";
    std::optional<testing::CorvaneControl> corvane_;
    std::optional<test_support::TempDir> dir_;
    // Unlike the local tests, this goes through the key-store implementation of device keys,
    // backed by memory.
    std::shared_ptr<platform::DeviceKeys> keys_ =
        std::make_shared<platform::KeyStoreDeviceKeys>(std::make_shared<platform::MemoryKeyStore>());
    Stored stored_;
};

TEST_F(DesktopClientCorvane, EveryRequestSentVerifiesAndOneThatCannotBeSignedIsNeverSent) {
    const std::string origin = corvane_->api_origin();
    const std::string host = origin.substr(8);
    struct Case {
        std::string what;
        Stored stored;
        std::string path;
        // The target Corvane sees; none when nothing may be sent.
        std::optional<std::string> target;
        std::uint64_t clock = 0;  // 0: the real clock
    };
    const Case cases[] = {
        {"a path", stored_, "/vault/desktop/ssh/servers", "/vault/desktop/ssh/servers"},
        {"a query", stored_, "/vault/desktop/ssh/servers?a=1", "/vault/desktop/ssh/servers?a=1"},
        {"an empty query", stored_, "/vault/desktop/ssh/servers?", "/vault/desktop/ssh/servers?"},
        {"a path to be percent-encoded", stored_, "/vault/desktop/a b", "/vault/desktop/a%20b"},
        {"an origin with trailing slashes", with(origin + "//"), "/vault/desktop/ssh/servers",
         "/vault/desktop/ssh/servers"},
        {"an origin with its default port", with(origin + ":443"), "/vault/desktop/ssh/servers",
         "/vault/desktop/ssh/servers"},
        {"an origin over plain http", with("http://" + host), "/vault/desktop/ssh/servers", std::nullopt},
        {"a device id with a line feed", with(origin, std::string(kDevice) + "\n"),
         "/vault/desktop/ssh/servers", std::nullopt},
        {"a clock before 1970", stored_, "/vault/desktop/ssh/servers", std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the log so that the counts below concern this case alone.
        corvane_->post("/log/clear");
        // The field is a switch and not a time: 1 selects a clock stuck at 0, any other value the
        // real one.
        auto client = c.clock == 1 ? open(c.stored, [] { return std::uint64_t{0}; }) : open(c.stored);
        ASSERT_TRUE(client) << failure_text(client.error());
        auto answer = desktop_post(*client, c.path, Json{{"session", "the caller's"}, {"n", 1}});
        const auto log = corvane_->log();
        if (!c.target) {
            EXPECT_EQ(failure_of(answer),
                      failure("desktop_unpaired", "This computer is not connected to your vault."));
            // The failure alone would not prove that nothing left the computer; the empty log
            // does.
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_TRUE(answer) << failure_text(answer.error());
        EXPECT_EQ(*answer, (Json{{"ok", true}}));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["target"], *c.target);
        EXPECT_EQ(log[0]["signature"], "ok");
        EXPECT_EQ(log[0]["status"], 200);
        // Compared as raw text, since the signature covers the bytes. The caller's session is
        // replaced here too.
        EXPECT_EQ(log[0]["body"], R"({"n":1,"session":"vault-session-1"})");
        // The device signature and the session in the body are the only credentials; no bearer
        // header may go along.
        EXPECT_EQ(testing::logged_header(log[0], "Authorization"), std::nullopt);
    }
}

// The key is removed after the client has opened, so this shows that the key is needed at the time
// of each post and not just at opening.
TEST_F(DesktopClientCorvane, AKeyThatDoesNotSignSendsNothing) {
    auto client = open(stored_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(keys_->remove(*stored_.active_key));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(failure_of(desktop_post(*client, "/vault/desktop/ssh/servers", Json::object())),
              failure("desktop_unpaired", "This computer is not connected to your vault."));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tavlin: this computer's device key did not sign (the call goes as an agent's alone)\n");
    EXPECT_TRUE(corvane_->log().empty());
}

// Only a 200 with a JSON object is a success. On an error status, a detail object with a code
// passes on that code, with an empty message if there is no text; a 404 without such a detail
// means not_enabled, and other statuses are named by number. A complete 200 body that is no JSON
// is unexpected_answer, but one cut after 4 of its 12 bytes is a transport failure, "decode".
TEST_F(DesktopClientCorvane, AnswersBecomeTheDocumentedResultsOrFailures) {
    struct Case {
        std::string what;
        Json script;
        Result<Json> expected;
    };
    const Case cases[] = {
        {"a 200 object", {{"body_json", {{"servers", Json::array()}}}}, Json{{"servers", Json::array()}}},
        {"a 200 array",
         {{"body_json", Json::array()}},
         std::unexpected(failure("unexpected_answer", "Corvane's answer is not the documented shape"))},
        {"a 200 that is no JSON",
         {{"body", "<html></html>"}},
         std::unexpected(failure("unexpected_answer", "Corvane's answer is not the documented shape"))},
        {"a 403 with a detail",
         {{"status", 403},
          {"body_json", {{"detail", {{"code", "vault_locked"}, {"message", "Unlock your vault."}}}}}},
         std::unexpected(failure("vault_locked", "Unlock your vault."))},
        {"a detail with a code alone",
         {{"status", 409}, {"body_json", {{"detail", {{"code", "busy"}}}}}},
         std::unexpected(failure("busy", ""))},
        {"a detail whose message is no text",
         {{"status", 400}, {"body_json", {{"detail", {{"code", "bad"}, {"message", 5}}}}}},
         std::unexpected(failure("bad", ""))},
        {"a 404 whose detail is a text",
         {{"status", 404}, {"body_json", {{"detail", "Not Found"}}}},
         std::unexpected(
             failure("not_enabled", "Zuzid SSH certificates are not turned on for your organisation yet."))},
        {"an empty 404",
         {{"status", 404}, {"body", ""}},
         std::unexpected(
             failure("not_enabled", "Zuzid SSH certificates are not turned on for your organisation yet."))},
        {"a 201",
         {{"status", 201}, {"body_json", Json::object()}},
         std::unexpected(failure("unexpected_answer", "Corvane answered 201"))},
        {"a 204", {{"status", 204}}, std::unexpected(failure("unexpected_answer", "Corvane answered 204"))},
        {"a 500 page",
         {{"status", 500}, {"body", "oops"}},
         std::unexpected(failure("unexpected_answer", "Corvane answered 500"))},
        {"no answer",
         {{"drop", true}},
         std::unexpected(failure("cvn_unreachable", "Corvane did not answer (transport)"))},
        {"a body that breaks off",
         {{"body", "{\"a\": 12345}"}, {"cut_after", 4}},
         std::unexpected(failure("cvn_unreachable", "Corvane did not answer (decode)"))},
    };
    // One client serves all cases, so the case after the dropped connection also shows that it can
    // still be used.
    auto client = open(stored_);
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the script of the previous case before a new one is set for the same path.
        corvane_->post("/script/clear");
        corvane_->post("/log/clear");
        corvane_->script("/vault/desktop/terminal/status", c.script);
        const auto answer = desktop_post(*client, "/vault/desktop/terminal/status", Json::object());
        if (c.expected) {
            ASSERT_TRUE(answer) << failure_text(answer.error());
            EXPECT_EQ(*answer, *c.expected);
        } else {
            EXPECT_EQ(failure_of(answer), c.expected.error());
        }
        // The scripted answer stands behind the stand-in's own check of the signature.
        const auto log = corvane_->log();
        // One entry also for the dropped and the broken-off answer: the client does not try again
        // by itself.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["signature"], "ok");
    }
}

// The client signs without trouble here, so the request does go out and the refusal is the
// server's, with its own code. A key that fails locally gives desktop_unpaired and an empty log
// instead.
TEST_F(DesktopClientCorvane, ASignatureCorvaneCannotVerifyIsItsRefusal) {
    // Corvane holds another key for this device.
    const auto other = p256_generate().value();
    // Registering the same device id again replaces the key from SetUp, while the client goes on
    // signing with the old one.
    corvane_->post("/devices", {{"device_id", kDevice},
                                {"public_key",
                                 base64_encode(p256_public_point(p256_public_key(other).value()).value())}});
    auto client = open(stored_);
    ASSERT_TRUE(client);
    const auto answer = desktop_post(*client, "/vault/desktop/ssh/servers", Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "device_signature_invalid");
    const auto log = corvane_->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["signature"], "bad_signature");
}

}  // namespace
}  // namespace tavlin::credentials
