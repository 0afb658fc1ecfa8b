// Discovery, registration and revocation against the stand-in's own documents and endpoints: a
// second implementation of the other side catches what the client and its fakes would share.

#include <gtest/gtest.h>

#include "credentials/corvane_control.hpp"
#include "credentials/discovery.hpp"
#include "credentials/session_fixture.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::credentials {
namespace {

using testing::CorvaneControl;

class DiscoveryCorvane : public ::testing::Test {
protected:
    void SetUp() override {
        // control is empty until this has run, and the tests dereference it without a check, so it
        // has to come first.
        TAVLIN_NEEDS_CORVANE(control);
        auto settings = f.settings();
        settings.http = make_blocking_http();
        session = make_agent_session(settings, f.store).value();
    }
    Result<ServerMetadata> discover() {
        auto locked = session->lock();
        return discover_metadata(*session, locked.state(), true);
    }
    // Needs no discover() beforehand: the revocation test calls it on a fresh session, and the
    // endpoint is looked up on the way.
    RevokeResult revoke(const Ending& ending) {
        auto locked = session->lock();
        return revoke_refresh_token(*session, locked.state(), ending);
    }

    std::optional<CorvaneControl> control;
    testing::SessionFixture f;
    std::shared_ptr<AgentSession> session;
};

TEST_F(DiscoveryCorvane, ReadsTheServersDocumentsAndRegisters) {
    const auto metadata = discover();
    ASSERT_TRUE(metadata) << failure_text(metadata.error());
    EXPECT_EQ(metadata->resource, testing::test_origin + "/mcp/credentials");
    // The slash after the host matters: without it a longer host name that merely begins the same
    // way would pass.
    EXPECT_TRUE(metadata->authorization_endpoint.starts_with("https://" + control->host("vault_web") + "/"));
    EXPECT_EQ(metadata->scope, "openid email credentials");
    ASSERT_TRUE(metadata->registration_endpoint);
    ASSERT_TRUE(metadata->revocation_endpoint);
    const auto client = register_client(*session, *metadata, "http://127.0.0.1:4567/callback");
    ASSERT_TRUE(client) << failure_text(client.error());
    EXPECT_FALSE(client->empty());
}

TEST_F(DiscoveryCorvane, AnIssuerWithAPathAndAServerThatRegistersNobody) {
    // Must be posted before discover(), which reads the documents as they are then. The scopes "a"
    // and "b" lack openid and are joined as "a b"; with registration off the endpoint is absent,
    // and register_client answers client_needed.
    control->post("/oauth",
                  {{"issuer_path", "/tenant"}, {"registration", false}, {"scopes", Json::array({"a", "b"})}});
    const auto metadata = discover();
    ASSERT_TRUE(metadata) << failure_text(metadata.error());
    EXPECT_EQ(metadata->scope, "a b");
    EXPECT_FALSE(metadata->registration_endpoint);
    EXPECT_EQ(register_client(*session, *metadata, "http://127.0.0.1:4567/callback").error().code,
              "client_needed");
}

TEST_F(DiscoveryCorvane, RevocationOutcomes) {
    const Json minted = control->post("/tokens/mint");
    // Ending carries the client as JSON text, and that text reads back only with a redirect URI in
    // it, although the revocation itself sends just the client id.
    const std::string client =
        client_text(ClientRegistration{minted["client_id"], "http://127.0.0.1:1/callback"});
    const Ending ending{client, minted["refresh_token"]};
    EXPECT_EQ(revoke(ending), RevokeResult::ended);
    EXPECT_EQ(revoke(ending), RevokeResult::ended);  // revocation is idempotent

    struct Case {
        int status;
        RevokeResult result;
    };
    // The token is already revoked by now, so the scripted status alone decides. A 502 or 520 can
    // come from a gateway after the server has acted, hence unsure; 400 and 503 count as a plain
    // no.
    for (const Case c : {Case{400, RevokeResult::not_ended}, Case{503, RevokeResult::not_ended},
                         Case{502, RevokeResult::unsure}, Case{520, RevokeResult::unsure}}) {
        // Scripted for one request only, so this loop turn's revocation uses it up and the next
        // turn starts clean.
        control->post("/script",
                      {{"host", "sign_in"}, {"path", "/oauth/revoke"}, {"times", 1}, {"status", c.status}});
        EXPECT_EQ(revoke(ending), c.result) << c.status;
    }
    // The connection breaks without an answer, so the client cannot know whether the token was
    // ended.
    control->post("/script", {{"host", "sign_in"}, {"path", "/oauth/revoke"}, {"times", 1}, {"drop", true}});
    EXPECT_EQ(revoke(ending), RevokeResult::unsure);

    // A server without a revocation endpoint: nothing is sent.
    control->post("/oauth", {{"revocation", false}});
    // The cached metadata still names the revocation endpoint; clearing it makes the next call
    // read the changed documents.
    session->lock()->metadata.reset();
    const auto before = control->log().size();
    EXPECT_EQ(revoke(ending), RevokeResult::not_ended);
    // Reading the metadata again may add log entries, so the targets are checked rather than the
    // count, and only from the entries added since before.
    for (std::size_t i = before; i < control->log().size(); ++i)
        EXPECT_NE(control->log()[i]["target"], "/oauth/revoke");
}

}  // namespace
}  // namespace tavlin::credentials
