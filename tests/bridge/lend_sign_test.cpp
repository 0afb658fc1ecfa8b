// "sign" against the Corvane stand-in: the headers the application hands a bridge are the ones
// the server verifies, for each request the bridge's client signs through it.
#include <gtest/gtest.h>

#include "bridge/lend.hpp"
#include "core/encoding.hpp"
#include "credentials/corvane_control.hpp"
#include "credentials/https.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/key_store.hpp"
#include "support/registered_lender.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

class LendSignCorvane : public ::testing::Test {
protected:
    void SetUp() override {
        TAVLIN_NEEDS_CORVANE(corvane_);
        origin_ = corvane_->api_origin();
        auto lend_env = test_support::lend_env_with_registered_key(
            *corvane_, keys_, dir_.path() / "state.json", origin_, "dev-door-1");
        ASSERT_TRUE(lend_env);
        // An optional, because the lending can be built only when the server's origin is known and
        // the key is registered.
        lent_.emplace(std::move(*lend_env));
        token_ = corvane_->post("/tokens/mint")["access_token"].get<std::string>();
    }

    // Asks "sign" for a POST of the body to the path, then sends it with what came back.
    std::pair<Json, credentials::HttpResult> sign_and_send(const std::string& path, const Json& body,
                                                           const credentials::Pairs& extra = {}) {
        const std::string url = origin_ + path;
        // Goes straight to the ask's handler, with no socket between. The body is signed as the
        // exact bytes json_bytes makes of it, and the request sent below has to carry those same
        // bytes or the signature would not verify.
        const Json answer =
            handle_door_ask(Json{{"op", "sign"},
                                 {"method", "POST"},
                                 {"url", url},
                                 {"body", base64_encode(to_bytes(credentials::json_bytes(body)))}},
                            app_, *lent_);
        credentials::Pairs headers = extra;
        // Headers are added only from an ok answer that holds a list. After a refusal the request
        // still goes out, unsigned, so that the server's log can show it.
        if (answer.value("ok", false) && answer["headers"].is_array())
            for (const Json& pair : answer["headers"]) headers.emplace_back(pair[0], pair[1]);
        return {answer, credentials::make_blocking_http()->post_json_small(url, body, token_, headers, 30)};
    }

    std::optional<credentials::testing::CorvaneControl> corvane_;
    test_support::TempDir dir_{"tavlin-lend-sign-"};
    // One key store in memory for both the registration and the signing: the server verifies
    // against the key registered from it.
    std::shared_ptr<platform::DeviceKeys> keys_ =
        std::make_shared<platform::KeyStoreDeviceKeys>(std::make_shared<platform::MemoryKeyStore>());
    std::string origin_;
    std::string token_;
    platform::App app_{std::make_shared<platform::headless::HeadlessShell>()};
    std::optional<Lent> lent_;
};

TEST_F(LendSignCorvane, AReleaseAndARefusalReportAreSignedAsTheServerVerifies) {
    struct Case {
        std::string path;
        Json body;
        credentials::Pairs extra;
    };
    // The release also carries an Idempotency-Key, which shows that a header beside the
    // signature's own does not disturb it.
    const Case cases[] = {
        {"/mcp/credentials/release",
         {{"item_id", "item-1"}, {"operation", "ssh_describe"}},
         {{"Idempotency-Key", "k-1"}}},
        {"/mcp/credentials/sign-in-refused", {{"code", "access_denied"}, {"item_id", "item-1"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Clears what earlier requests left, so that exactly one entry is expected after the send.
        corvane_->post("/log/clear");
        const auto [answer, sent] = sign_and_send(c.path, c.body, c.extra);
        ASSERT_EQ(answer["ok"], true) << answer;
        ASSERT_TRUE(answer["headers"].is_array()) << answer;
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, 200);
        const auto log = corvane_->log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["signature"], "ok");
        EXPECT_EQ(log[0]["device_id"], "dev-door-1");
    }
}

TEST_F(LendSignCorvane, WhatIsNotSignedHereIsRefusedAndNeverReachesTheServer) {
    const Json not_here = {
        {"code", "not_signed_here"},
        {"message", "Tavlin Zuzid signs only this computer's own SSH describe and release."},
        {"ok", false}};
    corvane_->post("/log/clear");
    // The path alone would be signed; the query string is what gets it refused.
    EXPECT_EQ(sign_and_send("/mcp/credentials/release?x=1", {{"item_id", "item-1"}}).first, not_here);
    // An execute is signed for its device id alone, with nothing in its body.
    EXPECT_EQ(sign_and_send("/mcp/credentials/execute", {{"item_id", "item-1"}}).first, not_here);
    // What did arrive at the server must have come without a signature.
    for (const Json& entry : corvane_->log()) EXPECT_EQ(entry["signature"], "absent") << entry;
}

}  // namespace
}  // namespace tavlin::bridge
