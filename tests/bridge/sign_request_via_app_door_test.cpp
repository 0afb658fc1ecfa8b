// The bridge's request signer through the real door to the application's "sign", with this test
// binary at both ends (so the peer check passes) and the Corvane stand-in verifying what comes of
// it: the headers a bridge gets are the ones the server accepts, and what the application does
// not sign leaves the bridge with none.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "bridge/borrow.hpp"
#include "bridge/door_listener.hpp"
#include "bridge/lend.hpp"
#include "credentials/corvane_control.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/https.hpp"
#include "credentials/tool_rpc.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/key_store.hpp"
#include "support/registered_lender.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using credentials::Pairs;

// A source that knows its server origin and nothing else: device_id_for_execute asks no more.
class OriginOnly final : public credentials::SessionSource {
public:
    explicit OriginOnly(std::string origin) : origin_(std::move(origin)) {}
    const std::string& origin() const override { return origin_; }
    // Both token calls fail, so a path that came to need a token would show up here as an error.
    Result<std::string> token_text() override { return std::unexpected(failure("none", "none")); }
    void refresh() override {}
    Result<credentials::SignedToken> token_with_details() override {
        return std::unexpected(failure("none", "none"));
    }
    credentials::PeekedSignIn peek() override { return {}; }
    credentials::Standing standing(std::string_view) override { return credentials::Standing::unknown; }

private:
    std::string origin_;
};

// Puts both ends in one process: the door is served on a thread with the lent environment, and
// signer_ talks to it over the socket. SetUp must go in this order, as the thread uses lent_ and
// the listener, and the signer needs the path of the open door.
class SignRequestViaAppDoor : public ::testing::Test {
protected:
    void SetUp() override {
        TAVLIN_NEEDS_CORVANE(corvane_);
        origin_ = corvane_->api_origin();
        auto lend_env = test_support::lend_env_with_registered_key(
            *corvane_, keys_, home_.path() / "paired-state.json", origin_, "dev-door-2");
        ASSERT_TRUE(lend_env);
        lent_.emplace(std::move(*lend_env));

        const auto path = home_.path() / "door" / "agent-bridge.sock";
        auto listener = open_door(path);
        ASSERT_TRUE(listener);
        listener_ = std::move(*listener);
        // The thread works on this object's own members, so it has to be joined before they are
        // destroyed.
        server_ = std::thread([this] {
            (void)serve_door_on(
                listener_.get(), [this](Json ask) { return handle_door_ask(std::move(ask), app_, *lent_); },
                DoorSettings{});
        });
        signer_ = sign_request_via_app(std::make_shared<DoorChannel>(path));
        token_ = corvane_->post("/tokens/mint")["access_token"].get<std::string>();
    }

    void TearDown() override {
        // TearDown runs even when SetUp stopped early, and then there may be no thread to join.
        // The shutdown comes before the join because the thread would otherwise still be serving.
        if (server_.joinable()) {
            ::shutdown(listener_.get(), SHUT_RDWR);
            server_.join();
        }
    }

    // Gives the signer the full URL and the exact bytes of the body; no value means that no
    // headers came back.
    std::optional<Pairs> sign(const std::string& target, const std::string& body) const {
        return signer_->sign_device_request("POST", origin_ + target, byte_view(body));
    }

    std::optional<credentials::testing::CorvaneControl> corvane_;
    // This process's own fallback finds nothing here: whatever is signed came through the door.
    test_support::TempHome home_{"tavlin-sign-door-"};
    // The application's end signs with this store, which is separate from the default one that a
    // fallback in this process would open.
    std::shared_ptr<platform::DeviceKeys> keys_ =
        std::make_shared<platform::KeyStoreDeviceKeys>(std::make_shared<platform::MemoryKeyStore>());
    std::string origin_;
    std::string token_;
    platform::App app_{std::make_shared<platform::headless::HeadlessShell>()};
    // Empty until SetUp has registered the key, since it is built from the result.
    std::optional<Lent> lent_;
    sys::Fd listener_;
    std::thread server_;
    std::shared_ptr<const credentials::RequestSigner> signer_;
};

TEST_F(SignRequestViaAppDoor, AReleaseAndARefusalReportAreSignedAsTheServerVerifies) {
    struct Case {
        std::string target;
        Json body;
        Pairs extra;
    };
    const Case cases[] = {
        {"/mcp/credentials/release",
         {{"field", "password"}, {"host", "db.example"}, {"item_id", "srv-1"}, {"operation", "ssh_password"}},
         {{"Idempotency-Key", "k-door-1"}}},
        {"/mcp/credentials/sign-in-refused", {{"code", "access_denied"}, {"item_id", "srv-1"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Clears what earlier requests logged, so the single entry checked below belongs to this
        // one.
        corvane_->post("/log/clear");
        // The signer gets json_bytes of the body while the post takes the Json itself; the two
        // have to come to the same bytes for the signature to hold.
        auto headers = sign(c.target, credentials::json_bytes(c.body));
        ASSERT_TRUE(headers);
        ASSERT_EQ(headers->size(), 3u);
        // Added after signing, so the signer never saw them. The release goes out with 3 + 1 = 4
        // headers, the report with 3.
        headers->insert(headers->end(), c.extra.begin(), c.extra.end());
        const auto sent = credentials::make_blocking_http()->post_json_small(origin_ + c.target, c.body,
                                                                             token_, *headers, 30);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, 200);
        const auto log = corvane_->log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["signature"], "ok");
        EXPECT_EQ(log[0]["device_id"], "dev-door-2");
    }
}

TEST_F(SignRequestViaAppDoor, WhatTheApplicationDoesNotSignGivesNoHeaders) {
    const std::string body = R"({"item_id":"srv-1"})";
    // The release path is signed in the test above; the query alone is enough to have it refused.
    EXPECT_EQ(sign("/mcp/credentials/release?x=1", body), std::nullopt);
    // Refused here because of its body: the next test has this same path signed with an empty one.
    EXPECT_EQ(sign("/mcp/credentials/execute", body), std::nullopt);
    EXPECT_EQ(sign("/mcp/credentials/issue", body), std::nullopt);
}

TEST_F(SignRequestViaAppDoor, AnExecuteGetsTheDeviceIdTheApplicationSignsAnEmptyBodyFor) {
    // The source must name the same origin as the lent environment, because the client builds the
    // URL to be signed from it.
    auto client = credentials::new_credential_client(std::make_shared<OriginOnly>(origin_),
                                                     credentials::make_blocking_http());
    client->signer = signer_;
    // The id is read from the device header of the signed answer; no execute is sent for it.
    EXPECT_EQ(credentials::device_id_for_execute(*client), "dev-door-2");
}

}  // namespace
}  // namespace tavlin::bridge
