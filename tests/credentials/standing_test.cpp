/*
 * Tests how an agent's standing is asked for and how the current sign-in is peeked at. The fixture
 * keeps a sign-in, lets the token endpoint grant an access token, and scripts the standing
 * endpoint, whose handlers record the ids and, in some tests, the bearers they see. The question
 * runs on a second thread while the test thread moves a fake clock, so retries take almost no real
 * time. The peek and claim tests need no server answers and work on a session or a token alone.
 */
#include "credentials/standing.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "credentials/session_fixture.hpp"
#include "credentials/sources.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string endpoint = test_origin + "/mcp/credentials";

class StandingTest : public ::testing::Test {
protected:
    // A kept sign-in and a token grant are both in place before the session is made, so a test
    // only has to script the standing endpoint.
    void SetUp() override {
        f.keep(f.kept());
        f.token_answers(
            {SessionFixture::granted(access_token_with({{"sub", "p"}, {"sid", "s"}}), "refresh-2")});
        auto settings = f.settings();
        // The clock is a member of the fixture, so the shared pointer gets a deleter that does
        // nothing. This relies on clock being declared before session: members are destroyed in
        // reverse order, and the session goes first.
        settings.clock = std::shared_ptr<Clock>(&clock, [](Clock*) {});
        session = make_agent_session(settings, f.store).value();
    }
    // The server answers the standing requests in turn; `took` moves the clock before each.
    void answers(std::vector<HttpResult> list, Clock::duration took = {}) {
        auto queue = std::make_shared<std::vector<HttpResult>>(std::move(list));
        f.http->on(endpoint, [this, queue, took](const SeenRequest& r) {
            std::lock_guard lock(mutex);
            // Moving the clock before answering makes the attempt itself look as if it had taken
            // that long.
            if (took != Clock::duration{}) clock.advance(took);
            ids.push_back(r.body.value("id", ""));
            bearers.push_back(r.bearer.value_or(""));
            // The position comes from ids, and past the end the last answer repeats: with two
            // answers, a third request has index 2, which is cut to 1. A test that scripts new
            // answers after earlier requests has to clear ids to start at the first one.
            const HttpResult next = queue->at(std::min(ids.size() - 1, queue->size() - 1));
            return next;
        });
    }
    // The reply to the request as the server writes it.
    void answer_with(std::vector<std::string> standings) {
        // The lambda cannot change its own captures, so the count sits behind a pointer. It is
        // separate from ids, so a new call starts at its first standing even when ids already has
        // entries.
        auto count = std::make_shared<std::size_t>(0);
        f.http->on(endpoint, [this, standings, count](const SeenRequest& r) {
            std::lock_guard lock(mutex);
            ids.push_back(r.body.value("id", ""));
            const std::string s = standings.at(std::min((*count)++, standings.size() - 1));
            if (s == "503") return HttpResult(FakeHttp::json(503, nullptr));
            return HttpResult(FakeHttp::json(200, {{"jsonrpc", "2.0"},
                                                   {"id", r.body.value("id", "")},
                                                   {"result", {{"version", 1}, {"standing", s}}}}));
        });
    }
    // Asks on another thread, because the retry pauses block until the fake clock moves and this
    // thread is the one that moves it. With no sleeper the clock stands still, so time spent on
    // the request itself is not counted.
    Standing ask(std::string id = id_1) {
        auto asked = std::async(std::launch::async, [&] { return agent_standing(*session, id); });
        // Each sleep between attempts waits on the fake clock: move it on whenever one does.
        while (asked.wait_for(2ms) != std::future_status::ready) {
            if (clock.waiters() > 0) clock.advance(100ms);
        }
        return asked.get();
    }

    SessionFixture f;
    FakeClock clock;
    std::shared_ptr<AgentSession> session;
    std::mutex mutex;
    std::vector<std::string> ids;
    std::vector<std::string> bearers;
};

TEST_F(StandingTest, AllowedAndBlocked) {
    answer_with({"allowed"});
    EXPECT_EQ(ask(), Standing::allowed);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].size(), 32u);
    const auto sent = f.http->seen(endpoint).at(0);
    EXPECT_EQ(sent.body.at("method"), "tavlin/agent_standing");
    EXPECT_EQ(sent.body.at("params"), Json({{"version", 1}}));
    answer_with({"blocked"});
    EXPECT_EQ(ask(), Standing::not_allowed);
}

TEST_F(StandingTest, TransientFailuresAreTriedAgainWithinFourSeconds) {
    const auto start = clock.now();
    answer_with({"503", "503", "503", "allowed"});
    EXPECT_EQ(ask(), Standing::allowed);
    EXPECT_EQ(ids.size(), 4u);
    // 0.3 + 0.6 + 1.2 s of pauses; the helper moves the clock in 100 ms steps and, on a loaded
    // machine, may step once more before a woken sleeper has left the clock.
    EXPECT_GE(clock.now() - start, 2100ms);
    EXPECT_LT(clock.now() - start, 4s);
}

// The handler moves the clock by 5 s before it reports the timeout. The time for repeats is used
// up by then, so the result is unknown after a single request.
TEST_F(StandingTest, AFirstAttemptThatTookFiveSecondsIsNotRepeated) {
    answers({std::unexpected(Transport::timeout)}, 5s);
    EXPECT_EQ(ask(), Standing::unknown);
    EXPECT_EQ(ids.size(), 1u);
}

TEST_F(StandingTest, OnlyTheExactAnswerCounts) {
    const auto with = [](Json body) { return HttpResult(FakeHttp::json(200, std::move(body))); };
    // The id and standing are right here, but one extra member in the result is enough to make the
    // answer count for nothing.
    f.http->on(endpoint, [&](const SeenRequest& r) {
        return with({{"jsonrpc", "2.0"},
                     {"id", r.body.value("id", "")},
                     {"result", {{"version", 1}, {"standing", "allowed"}, {"extra", true}}}});
    });
    EXPECT_EQ(ask(), Standing::unknown);
    // A well-formed answer with an id other than the one that was sent must not be taken as the
    // reply.
    f.http->on(endpoint, [&](const SeenRequest&) {
        return with({{"jsonrpc", "2.0"},
                     {"id", std::string(32, '0')},
                     {"result", {{"version", 1}, {"standing", "allowed"}}}});
    });
    EXPECT_EQ(ask(), Standing::unknown);
    answers({HttpResult(FakeHttp::json(404, nullptr))});
    EXPECT_EQ(ask(), Standing::unknown);
}

TEST_F(StandingTest, AnInvalidTokenIsRefreshedOnceThenUnknown) {
    const HttpResult invalid =
        FakeHttp::json(401, {{"error", "invalid_token"}, {"error_description", "expired"}});
    // Both passes get a 401. The first makes the session fetch a new token and ask once more; the
    // second ends it, so there are two standing requests and two token requests.
    answers({invalid, invalid});
    EXPECT_EQ(ask(), Standing::unknown);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(f.token_requests().size(), 2u);  // the first token, then the refresh after the 401
    EXPECT_NE(bearers[0], "");

    // One member too many: no second pass.
    answers({HttpResult(FakeHttp::json(401, {{"error", "invalid_token"}, {"error_uri", 3}}))});
    // Clearing ids also takes the scripted answers back to their first entry, as their position is
    // counted from it.
    ids.clear();
    EXPECT_EQ(ask(), Standing::unknown);
    EXPECT_EQ(ids.size(), 1u);
}

TEST_F(StandingTest, AnotherSignInIsNotAskedAbout) {
    answer_with({"allowed"});
    // The session's sign-in is id_1, so a question about id_2 ends before any request is made.
    EXPECT_EQ(ask(id_2), Standing::no_token);
    EXPECT_TRUE(ids.empty());
    // With the count at 1, even the right id gives unknown, and the peek gives a default
    // PeekedSignIn, whose kind is unknown too.
    session->sign_out_count = 1;
    EXPECT_EQ(ask(), Standing::unknown);
    EXPECT_EQ(peek_sign_in(*session), PeekedSignIn{});
    session->sign_out_count = 0;
}

TEST(PeekSignIn, AnswersFromTheStoreWhileTheLockIsBusy) {
    SessionFixture f;
    f.keep(f.kept());
    auto session = f.session();
    EXPECT_EQ(peek_sign_in(*session), (PeekedSignIn{PeekedSignIn::Kind::current, id_1}));
    auto locked = session->lock();
    // This thread holds the lock until the test ends. A peek that waited for it would never come
    // back, and get would hang.
    auto peeked = std::async(std::launch::async, [&] { return peek_sign_in(*session); });
    EXPECT_EQ(peeked.get(), (PeekedSignIn{PeekedSignIn::Kind::current, id_1}));
}

TEST(PeekSignIn, ASignInInMemoryOnlyIsCurrentUntilItExpires) {
    SessionFixture f;
    auto session = f.session();
    {
        // The inner braces release the lock before the peek, which would otherwise meet a busy
        // lock as in the test above.
        auto locked = session->lock();
        locked->cached =
            CachedAccess{"token", "client-1", id_2, mark_a, std::nullopt, f.unix_time + 100, false};
    }
    EXPECT_EQ(peek_sign_in(*session), (PeekedSignIn{PeekedSignIn::Kind::current, id_2}));
    // The cached access ends at the start time plus 100, so moving on by 200 puts it in the past.
    f.unix_time = f.unix_time + 200;
    EXPECT_EQ(peek_sign_in(*session).kind, PeekedSignIn::Kind::expired);
    EXPECT_EQ(PeekedSignIn{}.kind, PeekedSignIn::Kind::unknown);
}

TEST(TokenClaims, AreReadFromTheMiddlePart) {
    EXPECT_EQ(token_claims(access_token_with({{"sub", "p"}})), Json({{"sub", "p"}}));
    // A token needs exactly three parts, so two and four are both refused. The array [1] decodes
    // well but is not an object, and claims have to be one.
    EXPECT_EQ(token_claims("one.two"), std::nullopt);
    EXPECT_EQ(token_claims("a.b.c.d"), std::nullopt);
    EXPECT_EQ(token_claims("a." + base64url_encode(to_bytes("[1]")) + ".c"), std::nullopt);
    // Text is trimmed at both ends and may be up to 400 characters long; 401 gives none rather
    // than a shortened value. Text that is blank after trimming, and a value that is not a string,
    // count as absent.
    const Json claims = {{"email", "  person@example.com \t"},
                         {"long", std::string(401, 'x')},
                         {"max", std::string(400, 'x')},
                         {"blank", "   "},
                         {"number", 3}};
    EXPECT_EQ(claim_text(claims, "email"), "person@example.com");
    EXPECT_EQ(claim_text(claims, "long"), std::nullopt);
    EXPECT_EQ(claim_text(claims, "max"), std::string(400, 'x'));
    EXPECT_EQ(claim_text(claims, "blank"), std::nullopt);
    EXPECT_EQ(claim_text(claims, "number"), std::nullopt);
    // The mark joins sub and sid with a newline and needs both; without sid there is none.
    EXPECT_EQ(token_mark(access_token_with({{"sub", "p"}, {"sid", "s"}})), "p\ns");
    EXPECT_EQ(token_mark(access_token_with({{"sub", "p"}})), std::nullopt);
}

}  // namespace
}  // namespace tavlin::credentials
