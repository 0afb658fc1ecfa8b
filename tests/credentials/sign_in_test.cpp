#include "credentials/sign_in.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/crypto.hpp"
#include "core/url.hpp"
#include "credentials/loopback.hpp"
#include "credentials/session_fixture.hpp"
#include "credentials/sources.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The person's browser: comes back to the redirect address and reads what it is told.
std::string browser_callback(std::uint16_t port, const std::string& query) {
    sys::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
    const std::string head =
        "GET /callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)sys::write_all(s.get(), head);
    std::string received;
    char buffer[1024];
    for (;;) {
        pollfd p{s.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return received + "(no end)";
        const ssize_t n = ::read(s.get(), buffer, sizeof buffer);
        if (n <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

std::uint16_t port_of(const BegunSignIn& begun) {
    return *parse_url(begun.redirect_uri)->port;
}

std::string query_value(const std::string& url, std::string_view name) {
    const auto parsed = parse_url(url);
    std::string_view q = *parsed->query;
    while (!q.empty()) {
        const auto amp = q.find('&');
        const auto pair = q.substr(0, amp);
        if (pair.substr(0, pair.find('=')) == name) return std::string(pair.substr(pair.find('=') + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return {};
}

class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        f.http->on(sign_in_base + "/oauth/register", [this](const SeenRequest&) {
            ++registrations;
            return HttpResult(
                FakeHttp::json(201, {{"client_id", "client-" + std::to_string(registrations.load())}}));
        });
        f.http->on(sign_in_base + "/oauth/revoke", [this](const SeenRequest& r) {
            std::lock_guard lock(revoked_mutex);
            revoked.push_back(form_value(r, "token"));
            return HttpResult(FakeHttp::json(200, Json::object()));
        });
        grant_with("new-refresh");
    }
    void grant_with(std::optional<std::string> refresh, std::string email = "person@example.com") {
        const std::string token = access_token_with({{"sub", "p"}, {"sid", "s"}, {"email", email}});
        f.token_answers({SessionFixture::granted(token, refresh)});
    }
    // Begins, lets the browser come back with `query` (the begun state filled in) and finishes.
    struct Run {
        Result<void> outcome;
        std::string browser;
        BegunSignIn begun_copy;
    };
    Run run(AgentSession& session, std::string query = "code=the-code") {
        auto begun = begin_sign_in(session);
        EXPECT_TRUE(begun) << failure_text(begun.error());
        if (!begun) return {std::unexpected(begun.error()), "", {}};
        const std::uint16_t port = port_of(*begun);
        const std::string state = begun->state;
        Run r;
        r.begun_copy.authorization_url = begun->authorization_url;
        r.begun_copy.redirect_uri = begun->redirect_uri;
        r.begun_copy.client_id = begun->client_id;
        r.begun_copy.code_verifier = begun->code_verifier;
        auto finished = std::async(std::launch::async, [&session, b = std::move(*begun)]() mutable {
            return finish_sign_in(session, std::move(b));
        });
        r.browser = browser_callback(port, "state=" + state + "&" + query);
        r.outcome = finished.get();
        return r;
    }

    SessionFixture f;
    std::atomic<int> registrations{0};
    std::mutex revoked_mutex;
    std::vector<std::string> revoked;
};

TEST_F(SignIn, ASignInIsKeptWithItsClientMarkAndNewId) {
    auto session = f.session();
    const Run r = run(*session);
    ASSERT_TRUE(r.outcome) << failure_text(r.outcome.error());
    EXPECT_TRUE(r.browser.starts_with("HTTP/1.1 200 OK\r\n")) << r.browser;
    EXPECT_TRUE(r.browser.ends_with("You can close this tab and go back to Tavlin Zuzid.</p>"));

    // The address the person opens.
    const std::string& url = r.begun_copy.authorization_url;
    EXPECT_TRUE(url.starts_with("https://" + std::string(config::vault_web_host) +
                                "/oauth/authorize?response_type=code&client_id=client-1&redirect_uri="))
        << url;
    EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
    EXPECT_EQ(query_value(url, "code_challenge"),
              base64url_encode(sha256(to_bytes(r.begun_copy.code_verifier)).value()));
    EXPECT_EQ(r.begun_copy.code_verifier.size(), 43u);
    EXPECT_EQ(query_value(url, "state").size(), 22u);

    // The code exchange.
    const auto exchange = f.token_requests().at(0);
    EXPECT_EQ(form_value(exchange, "grant_type"), "authorization_code");
    EXPECT_EQ(form_value(exchange, "code"), "the-code");
    EXPECT_EQ(form_value(exchange, "code_verifier"), r.begun_copy.code_verifier);
    EXPECT_EQ(form_value(exchange, "redirect_uri"), r.begun_copy.redirect_uri);

    const KeptSignIn kept = f.store->read(test_origin).value();
    EXPECT_EQ(kept.client, client_text(ClientRegistration{"client-1", r.begun_copy.redirect_uri}));
    EXPECT_EQ(kept.refresh, "new-refresh");
    ASSERT_TRUE(kept.sign_in);
    EXPECT_EQ(kept.sign_in->size(), 32u);
    EXPECT_EQ(kept.agent_tools_mark, mark_a);
    EXPECT_FALSE(kept.sent);

    // The session hands out the new token without asking again.
    const auto token = access_token(*session);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->sign_in, kept.sign_in);
    EXPECT_EQ(f.token_requests().size(), 1u);
}

TEST_F(SignIn, TheNextSignInReusesTheClientAndItsPort) {
    auto session = f.session();
    // The first sign-in fails at the exchange; its client is kept all the same.
    f.token_answers({HttpResult(FakeHttp::json(400, {{"error", "invalid_grant"}}))});
    const Run first = run(*session);
    ASSERT_FALSE(first.outcome);
    EXPECT_TRUE(first.browser.starts_with("HTTP/1.1 400 Bad Request\r\n")) << first.browser;
    EXPECT_NE(first.browser.find("The sign-in did not finish"), std::string::npos);

    grant_with("r");
    const Run second = run(*session);
    ASSERT_TRUE(second.outcome);
    EXPECT_EQ(second.begun_copy.redirect_uri, first.begun_copy.redirect_uri);
    EXPECT_EQ(registrations.load(), 1);

    // While another program holds the port, the bind is retried for a second and then refused.
    sys::Fd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;  // the answered browser connection may still linger in TIME_WAIT
    ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_of(second.begun_copy));
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto busy = begin_sign_in(*session);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(),
              failure("loopback_busy", "port " + std::to_string(port_of(second.begun_copy)) +
                                           " on this computer is in use; close what holds it and try again"));
}

TEST_F(SignIn, ARefusedApprovalIsReportedAndTheBrowserToldSo) {
    auto session = f.session();
    const Run r = run(*session, "error=login_required");
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error(), failure("sign_in_failed", "the sign-in was not approved (refused)"));
    EXPECT_TRUE(r.browser.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(r.browser.find("The sign-in was not approved, so nothing was changed. You can close this tab."),
              std::string::npos);
    const Run denied = run(*session, "error=access_denied");
    EXPECT_EQ(denied.outcome.error().message, "the sign-in was not approved (access_denied)");
    EXPECT_TRUE(f.token_requests().empty());
}

TEST_F(SignIn, TurningAgentToolsOffWhileTheBrowserIsOpenEndsTheWait) {
    auto session = f.session();
    auto begun = begin_sign_in(*session);
    ASSERT_TRUE(begun);
    auto finished =
        std::async(std::launch::async, [&] { return finish_sign_in(*session, std::move(*begun)); });
    std::this_thread::sleep_for(50ms);
    const auto changed_at = std::chrono::steady_clock::now();
    f.set_mark(valid_mark(mark_b));
    const auto outcome = finished.get();
    EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 1s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "sign_in_ended");
    EXPECT_TRUE(f.token_requests().empty());
}

TEST_F(SignIn, WithoutARefreshTokenOnlyTheClientIsKeptAndTheTokenLivesInMemory) {
    grant_with(std::nullopt);
    auto session = f.session();
    const Run r = run(*session);
    ASSERT_TRUE(r.outcome);
    KeptSignIn client_alone;
    client_alone.client = client_text(ClientRegistration{"client-1", r.begun_copy.redirect_uri});
    EXPECT_EQ(f.store->read(test_origin).value(), client_alone);
    EXPECT_TRUE(access_token(*session));
    EXPECT_EQ(f.token_requests().size(), 1u);
}

TEST_F(SignIn, ASignInMadeMeanwhileElsewhereIsNotOverwritten) {
    auto session = f.session();
    auto begun = begin_sign_in(*session);
    ASSERT_TRUE(begun);
    // Another process keeps a sign-in of its own while the browser is open.
    KeptSignIn theirs = f.kept("theirs");
    theirs.client = client_text_for("their-client");
    f.http->on(sign_in_base + "/oauth/token", [&](const SeenRequest&) {
        f.keep(theirs);
        return SessionFixture::granted(access_token_with({{"email", "person@example.com"}}), "mine");
    });
    const std::uint16_t port = port_of(*begun);
    const std::string state = begun->state;
    auto finished =
        std::async(std::launch::async, [&] { return finish_sign_in(*session, std::move(*begun)); });
    const std::string browser = browser_callback(port, "state=" + state + "&code=c");
    EXPECT_EQ(finished.get().error(),
              failure("sign_in_failed",
                      "the sign-in on this computer changed meanwhile; ask the agent to connect again"));
    EXPECT_TRUE(browser.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(f.store->read(test_origin).value(), theirs);
}

TEST_F(SignIn, AStaleSignInIsEndedWhenTheNewOneIsStored) {
    KeptSignIn old = f.kept("old-refresh");
    old.client = client_text_for("old-client");
    old.agent_tools_mark = mark_b;  // pinned to a mark that is gone
    f.keep(old);
    auto session = f.session();
    // Begun before it was retired in the background, as a sign-in racing a switch would be.
    const Run r = run(*session);
    ASSERT_TRUE(r.outcome) << failure_text(r.outcome.error());
    f.await_work();
    std::lock_guard lock(revoked_mutex);
    EXPECT_EQ(revoked, std::vector<std::string>{"old-refresh"});
    EXPECT_TRUE(client_retired(f.markers(), "old-client").value());
    EXPECT_EQ(f.store->read(test_origin).value().refresh, "new-refresh");
}

TEST_F(SignIn, AnApprovalByAnotherPersonIsNotUsed) {
    f.person = app_base::PersonMatch::differs;
    grant_with("their-refresh", "someone@else.example");
    auto session = f.session();
    const Run r = run(*session);
    ASSERT_FALSE(r.outcome);
    EXPECT_EQ(r.outcome.error().code, "sign_in_other_person");
    EXPECT_TRUE(r.browser.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    f.await_work();
    std::lock_guard lock(revoked_mutex);
    EXPECT_EQ(revoked, std::vector<std::string>{"their-refresh"});
    EXPECT_EQ(f.store->read(test_origin).value().refresh, std::nullopt);
}

TEST_F(SignIn, NothingStartsBeforeTheAppLoadedThePerson) {
    f.set_mark(MarkRead{});
    f.device_person.reset();
    auto session = f.session();
    const auto begun = begin_sign_in(*session);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().code, "open_vault_first");
    EXPECT_EQ(
        begun.error().message,
        "Quit Tavlin Zuzid, open it again and check that it's online. No sign-in was started. After an "
        "update, or on a new computer, Tavlin Zuzid has to open once and load your vault before agents can "
        "sign in. Then try again.");
    EXPECT_EQ(registrations.load(), 0);
}

TEST_F(SignIn, TheBrowserHasTenAndAHalfMinutes) {
    FakeClock clock;
    auto settings = f.settings();
    settings.clock = std::shared_ptr<Clock>(&clock, [](Clock*) {});
    auto session = make_agent_session(settings, f.store).value();
    auto begun = begin_sign_in(*session);
    ASSERT_TRUE(begun);
    auto finished =
        std::async(std::launch::async, [&] { return finish_sign_in(*session, std::move(*begun)); });
    std::this_thread::sleep_for(30ms);
    clock.advance(629s);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(finished.get().error(), failure("sign_in_timed_out",
                                              "the sign-in was not finished in time — approve the next "
                                              "request within 10 minutes; ask the agent to connect again"));
}

}  // namespace
}  // namespace tavlin::credentials
