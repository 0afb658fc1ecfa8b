/*
 * Tests the OAuth client's discovery, registration and revocation against FakeHttp, where a test
 * replaces the answer for a URL. Discovery reads the resource document, follows it to the sign-in
 * server's document, checks the endpoints named there and caches the result in the session.
 * Revocation works from that cached state, so it needs the session lock, while registration is
 * handed the metadata as an argument. The client's text form comes last; revocation reads the
 * client id out of it.
 */
#include "credentials/discovery.hpp"

#include <gtest/gtest.h>

#include "credentials/session_fixture.hpp"

namespace tavlin::credentials {
namespace {

using namespace testing;

// The well-known part sits between the host and the path, so the resource /mcp/credentials has its
// document at this address and not below its own path.
const std::string resource_url = test_origin + "/.well-known/oauth-protected-resource/mcp/credentials";
const std::string server_url = sign_in_base + "/.well-known/oauth-authorization-server";
const std::string vault_base = std::string("https://") + config::vault_web_host;

class Discovery : public ::testing::Test {
protected:
    SessionFixture f;
    std::shared_ptr<AgentSession> session = f.session();

    // A second call for the same URL replaces the first answer, which the case loops rely on. The
    // handler keeps its own copy of the body, so the caller's document may go out of scope.
    void serve(std::string url, Json body, std::uint16_t status = 200) {
        f.http->on(std::move(url),
                   [body, status](const SeenRequest&) { return HttpResult(FakeHttp::json(status, body)); });
    }
    // Takes and drops the session lock on each call. A test that already holds the lock calls
    // discover_metadata directly instead.
    Result<ServerMetadata> discover() {
        auto locked = session->lock();
        return discover_metadata(*session, locked.state(), false);
    }
    // Gives the empty string on success, so a case with an empty message expects the document to
    // be accepted.
    std::string failure_message() {
        auto d = discover();
        return d ? "" : d.error().message;
    }
};

TEST_F(Discovery, ReadsBothDocumentsAndCachesTheResult) {
    const auto metadata = discover();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->resource, test_origin + "/mcp/credentials");
    EXPECT_EQ(metadata->authorization_endpoint, vault_base + "/oauth/authorize");
    EXPECT_EQ(metadata->token_endpoint, sign_in_base + "/oauth/token");
    EXPECT_EQ(metadata->scope, "openid credentials");
    EXPECT_EQ(metadata->registration_endpoint, sign_in_base + "/oauth/register");
    auto locked = session->lock();
    EXPECT_EQ(locked->metadata, *metadata);
    // The cache serves later callers; a failed discovery leaves it.
    serve(resource_url, Json::array());
    // The resource document is now an array and would fail to read, so success here shows that the
    // answer came from the cache. The next call fetches despite the filled cache, and fails.
    EXPECT_TRUE(server_metadata(*session, locked.state()));
    EXPECT_FALSE(discover_metadata(*session, locked.state(), true));
    EXPECT_EQ(locked->metadata, *metadata);
}

TEST_F(Discovery, EndpointsMustLieOnTheMakersHosts) {
    struct Case {
        std::string member;
        Json value;
        std::string message;  // empty: accepted
    };
    // Each endpoint has its own allowed host: the sign-in page may lie on the vault host, the
    // token endpoint may not. The scheme must be https and a user part is refused, but another
    // port such as 8443 passes. A value that is no string or no URL counts as not named, which is
    // an error for the token endpoint and the sign-in page, while a null registration endpoint is
    // accepted.
    const std::vector<Case> cases = {
        {"authorization_endpoint", vault_base + "/oauth/authorize", ""},
        {"token_endpoint", vault_base + "/oauth/token",
         "Corvane named a token endpoint outside its own hosts"},
        {"token_endpoint", "http://" + std::string(config::sign_in_host) + "/oauth/token",
         "Corvane named a token endpoint outside its own hosts"},
        {"token_endpoint", "https://user@" + std::string(config::sign_in_host) + "/oauth/token",
         "Corvane named a token endpoint outside its own hosts"},
        {"token_endpoint", sign_in_base + ":8443/oauth/token", ""},
        {"token_endpoint", "https://evil.example/oauth/token",
         "Corvane named a token endpoint outside its own hosts"},
        {"token_endpoint", nullptr, "Corvane named no token endpoint"},
        {"token_endpoint", 7, "Corvane named no token endpoint"},
        {"authorization_endpoint", "not a url", "Corvane named no sign-in page"},
        {"registration_endpoint", nullptr, ""},
        {"registration_endpoint", "ftp://" + std::string(config::sign_in_host) + "/register",
         "Corvane named a registration endpoint outside its own hosts"},
        {"revocation_endpoint", "https://evil.example/revoke",
         "Corvane named a revocation endpoint outside its own hosts"},
    };
    for (const Case& c : cases) {
        // Starts from a valid document each time and changes one member, so the message can only
        // stem from that member. An accepted case does not hide the next one, since discover()
        // reads the documents again.
        Json document = FakeHttp::server_document();
        document[c.member] = c.value;
        serve(server_url, document);
        EXPECT_EQ(failure_message(), c.message) << c.member << " = " << c.value;
    }
}

TEST_F(Discovery, TheIssuerAndItsPath) {
    serve(resource_url,
          {{"resource", test_origin + "/mcp/credentials"}, {"authorization_servers", Json::array()}});
    EXPECT_EQ(failure_message(), "Corvane named no sign-in server");
    // The issuer ends in a slash, but the document is served at /tenant without one: the trailing
    // slash has to be dropped before the path is appended to the well-known address.
    serve(resource_url, {{"resource", test_origin + "/mcp/credentials"},
                         {"authorization_servers", Json::array({sign_in_base + "/tenant/"})}});
    serve(server_url + "/tenant", FakeHttp::server_document());
    EXPECT_TRUE(discover());
    // The sign-in server is a good one here, so only the foreign resource can cause the refusal.
    serve(resource_url,
          {{"resource", "https://evil.example/mcp"}, {"authorization_servers", Json::array({sign_in_base})}});
    EXPECT_EQ(failure_message(), "Corvane named a resource outside its own hosts");
}

TEST_F(Discovery, AnswersThatAreNotADocument) {
    // The body has the wrong shape, yet the message names the status, so "answered 200" stands for
    // an answer that was not a usable document.
    serve(resource_url, Json::array());
    EXPECT_EQ(failure_message(), "Corvane's metadata answered 200");
    serve(resource_url, Json::object(), 503);
    EXPECT_EQ(failure_message(), "Corvane's metadata answered 503");
    // A transport failure has no status to report, so the message names the kind of failure
    // instead.
    f.http->on(resource_url,
               [](const SeenRequest&) { return HttpResult(std::unexpected(Transport::timeout)); });
    EXPECT_EQ(failure_message(), "Corvane did not answer (timeout)");
}

TEST_F(Discovery, TheScope) {
    struct Case {
        Json scopes;
        std::string scope;
    };
    // Entries that are no strings are dropped, so ["openid", 3] gives "openid". Without openid in
    // the list the scopes are joined by spaces, as in "a b". An empty or null list falls back to
    // "openid".
    for (const Case& c : {Case{Json::array({"openid", 3}), "openid"}, Case{Json::array({"a", "b"}), "a b"},
                          Case{Json::array(), "openid"}, Case{nullptr, "openid"}}) {
        Json document = FakeHttp::server_document();
        document["scopes_supported"] = c.scopes;
        serve(server_url, document);
        EXPECT_EQ(discover().value().scope, c.scope) << c.scopes;
    }
}

TEST_F(Discovery, Registration) {
    const auto metadata = discover().value();
    f.http->on(sign_in_base + "/oauth/register", [](const SeenRequest&) {
        return HttpResult(FakeHttp::json(201, {{"client_id", "new-client"}}));
    });
    EXPECT_EQ(register_client(*session, metadata, "http://127.0.0.1:4000/callback").value(), "new-client");
    const auto sent = f.http->seen(sign_in_base + "/oauth/register").at(0);
    // The whole body is compared, so an added member fails as well as a missing one. The auth
    // method "none" registers a public client, which has no secret to send later.
    EXPECT_EQ(sent.body, Json({{"client_name", "Tavlin Zuzid agent tools"},
                               {"redirect_uris", {"http://127.0.0.1:4000/callback"}},
                               {"grant_types", {"authorization_code", "refresh_token"}},
                               {"response_types", {"code"}},
                               {"token_endpoint_auth_method", "none"}}));
    EXPECT_EQ(sent.bearer, std::nullopt);

    // A 201 with an empty id is still a failure, and the status in the text is then the success
    // status.
    f.http->on(sign_in_base + "/oauth/register", [](const SeenRequest&) {
        return HttpResult(FakeHttp::json(201, {{"client_id", ""}}));
    });
    EXPECT_EQ(register_client(*session, metadata, "x").error(),
              failure("registration_failed", "the app could not register its agent tools (201)"));
    f.http->on(sign_in_base + "/oauth/register",
               [](const SeenRequest&) { return HttpResult(std::unexpected(Transport::connect)); });
    EXPECT_EQ(register_client(*session, metadata, "x").error(),
              failure("registration_failed", "the registration endpoint did not answer (connect)"));

    // Only the copy loses its endpoint. The separate code client_needed lets a caller tell a
    // server that offers no registration from one where it failed.
    ServerMetadata without = metadata;
    without.registration_endpoint.reset();
    EXPECT_EQ(
        register_client(*session, without, "x").error(),
        failure("client_needed", "This Tavlin account does not let the app register its agent tools yet."));
}

TEST_F(Discovery, RevocationOutcomes) {
    struct Case {
        HttpResult answer;
        RevokeResult result;
    };
    const auto status = [](std::uint16_t s) { return HttpResult(FakeHttp::json(s, Json::object())); };
    // The line runs between "the token was surely not ended" and "it may have been". A failed
    // connect never delivered the request, whereas a timeout or an unreadable answer can follow a
    // revocation that took effect. Among the statuses, 503 is a firm no while its neighbours 502
    // and 504 are unsure, and the pair 519 and 520 pins the edge of the upper range.
    const std::vector<Case> cases = {
        {status(200), RevokeResult::ended},
        {status(400), RevokeResult::not_ended},
        {status(503), RevokeResult::not_ended},
        {status(519), RevokeResult::not_ended},
        {status(408), RevokeResult::unsure},
        {status(499), RevokeResult::unsure},
        {status(502), RevokeResult::unsure},
        {status(504), RevokeResult::unsure},
        {status(520), RevokeResult::unsure},
        {std::unexpected(Transport::timeout), RevokeResult::unsure},
        {std::unexpected(Transport::decode), RevokeResult::unsure},
        {std::unexpected(Transport::connect), RevokeResult::not_ended},
        {std::unexpected(Transport::runtime), RevokeResult::not_ended},
        {std::unexpected(Transport::builder), RevokeResult::not_ended},
    };
    const Ending ending{client_text_for("c9"), "refresh-9"};
    for (const Case& c : cases) {
        f.http->on(sign_in_base + "/oauth/revoke", [c](const SeenRequest&) { return c.answer; });
        // Locked anew in each turn and released at its end, so the test can take the lock once
        // more after the loop.
        auto locked = session->lock();
        EXPECT_EQ(revoke_refresh_token(*session, locked.state(), ending), c.result);
    }
    // The client id "c9" is read out of the client text. A public client has no secret, so the id
    // in the form is all that identifies it.
    const auto sent = f.http->seen(sign_in_base + "/oauth/revoke").at(0);
    EXPECT_EQ(sent.form,
              (Pairs{{"token", "refresh-9"}, {"token_type_hint", "refresh_token"}, {"client_id", "c9"}}));

    // A client text that does not read, or no revocation endpoint: nothing is sent.
    const auto before = f.http->seen(sign_in_base + "/oauth/revoke").size();
    auto locked = session->lock();
    EXPECT_EQ(revoke_refresh_token(*session, locked.state(), Ending{"not json", "r"}),
              RevokeResult::not_ended);
    // The dereference needs metadata in the locked state, which the revocations above have already
    // used. Removing only the endpoint keeps the cache filled, so the call finds nowhere to send
    // to.
    locked->metadata->revocation_endpoint.reset();
    EXPECT_EQ(revoke_refresh_token(*session, locked.state(), ending), RevokeResult::not_ended);
    EXPECT_EQ(f.http->seen(sign_in_base + "/oauth/revoke").size(), before);
}

TEST(ClientRegistration, TextForm) {
    const ClientRegistration client{"id", "http://127.0.0.1:1/callback"};
    // The exact text is fixed: compact, with client_id before redirect_uri.
    EXPECT_EQ(client_text(client), R"({"client_id":"id","redirect_uri":"http://127.0.0.1:1/callback"})");
    EXPECT_EQ(read_client(client_text(client)), client);
    // Reading is looser than writing: the order of members is free and an unknown one such as "x"
    // is ignored.
    EXPECT_EQ(read_client(R"({"redirect_uri":"r","client_id":"i","x":1})"), (ClientRegistration{"i", "r"}));
    // Both members must be present and be strings. A missing one, a number, an array or text that
    // is no JSON gives nullopt rather than an exception.
    for (std::string_view bad :
         {R"({"client_id":"i"})", R"({"client_id":1,"redirect_uri":"r"})", "[]", "nope"})
        EXPECT_EQ(read_client(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tavlin::credentials
