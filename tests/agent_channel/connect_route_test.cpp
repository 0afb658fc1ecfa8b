/*
 * Follows a connect request from the agent's authorize address to the prompt in the app window.
 * check_authorize_url() accepts the address and yields the loopback port, an injected fetch
 * supplies the redirect location, and find_oauth_request_id() takes the request id from it.
 * connect_route() then stores a pending entry, emits the prompt and blocks until it is answered or
 * 20 seconds pass. The route tests run it on a second thread with a clock they advance by hand.
 * connect_ended() is checked separately.
 */
#include <gtest/gtest.h>

#include "agent_channel/channel_fixture.hpp"
#include "agent_channel/connect.hpp"

namespace tavlin::agent_channel {
namespace {

const std::vector<std::string> kHosts = {"tavlin.ai", "api.tavlin.ai"};
const std::string kRedirect = "redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fcallback";

std::string result_of(std::string_view url) {
    const auto r = check_authorize_url(url, kHosts);
    if (const auto* port = std::get_if<std::uint16_t>(&r)) return "port " + std::to_string(*port);
    return std::string(std::get<std::string_view>(r));
}

TEST(ConnectAuthorize, OnlySchemeHostUserAndTheLoopbackRedirectMatter) {
    struct Case {
        std::string url, want;
    };
    // The host is judged before the redirect, so the ftp address without any redirect_uri still
    // gets authorize_not_this_tier. The redirect needs http, a loopback host and a written port:
    // :80 is accepted although it is the default, and leaving it out is not. With two redirect_uri
    // parameters the first one counts.
    for (const Case& c : std::vector<Case>{
             {"https://tavlin.ai/oauth/authorize?" + kRedirect, "port 4567"},
             {"https://API.tavlin.ai:8443/authorize?state=x&" + kRedirect, "port 4567"},
             {"https://vault.tavlin.ai/authorize?" + kRedirect, "authorize_not_this_tier"},
             {"http://tavlin.ai/authorize?" + kRedirect, "authorize_not_this_tier"},
             {"https://user@tavlin.ai/authorize?" + kRedirect, "authorize_not_this_tier"},
             {"https://evil.example/authorize?" + kRedirect, "authorize_not_this_tier"},
             {"ftp://tavlin.ai/authorize", "authorize_not_this_tier"},
             {"not an address", "authorize_invalid"},
             {"/authorize?" + kRedirect, "authorize_invalid"},
             {"https://tavlin.ai/authorize", "redirect_not_loopback"},
             {"https://tavlin.ai/authorize?redirect_uri=http%3A%2F%2Flocalhost%2Fcb",
              "redirect_not_loopback"},
             {"https://tavlin.ai/authorize?redirect_uri=https%3A%2F%2F127.0.0.1%3A99%2Fcb",
              "redirect_not_loopback"},
             {"https://tavlin.ai/authorize?redirect_uri=http%3A%2F%2F10.0.0.1%3A99%2Fcb",
              "redirect_not_loopback"},
             {"https://tavlin.ai/authorize?redirect_uri=http://localhost:5000/cb", "port 5000"},
             {"https://tavlin.ai/authorize?redirect_uri=http://127.0.0.1:80/cb", "port 80"},
             {"https://tavlin.ai/authorize?redirect_uri=http://127.0.0.1:9/cb&redirect_uri=https://x",
              "port 9"},
         })
        EXPECT_EQ(result_of(c.url), c.want) << c.url;
}

TEST(ConnectAuthorize, RequestIdFoundAtMostTwoLevelsDown) {
    const Url base = *parse_url("https://tavlin.ai/oauth/authorize");
    // Resolves the location against the authorize address first, because a redirect may be
    // relative.
    const auto id_in = [&](std::string_view location) {
        const auto url = resolve_url(base, location);
        if (!url) return std::string("(no address)");
        return find_oauth_request_id(*url).value_or("(none)");
    };
    EXPECT_EQ(id_in("https://vault.tavlin.ai/consent?oauth_request_id=abc-1_2"), "abc-1_2");
    EXPECT_EQ(id_in("/consent?x=1&oauth_request_id=r1"), "r1");
    EXPECT_EQ(id_in("consent?oauth_request_id=r2"), "r2");
    // An id with a character that is not allowed is skipped and the search goes on, so the later
    // `good` is found. An id of 129 characters is too long.
    EXPECT_EQ(id_in("/c?oauth_request_id=bad%20id&oauth_request_id=good"), "good");
    EXPECT_EQ(id_in("/c?oauth_request_id=" + std::string(129, 'a')), "(none)");
    // One level: a return address carries it.
    EXPECT_EQ(id_in("/login?next=%2Fconsent%3Foauth_request_id%3Dlevel1"), "level1");
    // Two levels.
    EXPECT_EQ(id_in("/login?next=%2Fa%3Fnext%3D%252Fconsent%253Foauth_request_id%253Dlevel2"), "level2");
    // Three levels are too deep.
    EXPECT_EQ(
        id_in("/login?next=%2Fa%3Fnext%3D%252Fb%253Fnext%253D%25252Fconsent%25253Foauth_request_id%25253Dl3"),
        "(none)");
    EXPECT_EQ(id_in("/nothing"), "(none)");
}

TEST(ConnectAuthorize, QueryPairsAreFormDecoded) {
    // A plus becomes a blank, %41 becomes A and the broken %zz stays as it is. A name without an
    // equals sign gets an empty value, an empty name is kept, and the empty piece between && is
    // dropped, which leaves four pairs.
    const auto pairs = form_pairs("a=1+2&b&&c=%41%zz&=e");
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1 2"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "A%zz"}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"", "e"}));
}

class ConnectRoute : public ChannelFixture {
protected:
    // Reads location_ at each call, so a test can change the redirect between requests. An empty
    // value means the server did not redirect.
    AuthorizeFetch fetch_ = [this](std::string_view) -> std::optional<std::string> {
        ++fetches_;
        return location_;
    };
    std::optional<std::string> location_ = "https://vault.tavlin.ai/consent?oauth_request_id=req-1";
    int fetches_ = 0;

    // `extra` must start with its own comma, since it is placed right after the authorize_url
    // value.
    std::string ask(std::string extra = "") {
        return R"({"authorize_url":"https://tavlin.ai/oauth/authorize?)" + kRedirect + "\"" + extra + "}";
    }
    // The route blocks while it waits for the window, so it needs its own thread; the body is
    // captured by copy because the parameter is gone by the time it runs.
    std::future<StatusBody> connect(std::string body) {
        return std::async(std::launch::async,
                          [this, body] { return connect_route(app_, *channel_, body, fetch_, kHosts); });
    }
    std::vector<std::string> ids() {
        std::lock_guard g(channel_->pending_connects_mutex);
        std::vector<std::string> out;
        for (const auto& [id, entry] : channel_->pending_connects) out.push_back(id);
        return out;
    }
};

TEST_F(ConnectRoute, HandedWhenTheWindowTakesIt) {
    app_.listen("agent-connect", [this](platform::App&, const std::string& payload) {
        std::lock_guard g(mutex_);
        prompts_.push_back(payload);
    });
    auto waiting =
        connect(ask(R"(,"client_name":")" + std::string(100, 'n') + R"(\nx","turn_on_agent_tools":true)"));
    // Waits until the route is blocked on the clock. By then the entry is stored, so ids() cannot
    // run too early.
    clock_.await_waiters(1);
    const auto pending = ids();
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_TRUE(agent_connect_answer(pending[0], true, *channel_));
    const StatusBody answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"handed":true})");
    ASSERT_EQ(prompts_.size(), 1u);
    // The name was 100 letters, a newline and an x; the prompt carries only the first 80 letters.
    EXPECT_EQ(prompts_[0], R"({"client_name":")" + std::string(80, 'n') + R"(","id":")" + pending[0] +
                               R"(","oauth_request_id":"req-1","turn_on_agent_tools":true})");
    // The entry stays for the delivery; a second answer sends nothing but is no failure.
    EXPECT_EQ(ids(), pending);
    {
        std::lock_guard g(channel_->pending_connects_mutex);
        const ConnectEntry& entry = channel_->pending_connects.at(pending[0]);
        EXPECT_EQ(entry.redirect_port, 4567);
        EXPECT_TRUE(entry.turn_on_agent_tools);
        EXPECT_FALSE(entry.answer);
    }
    // A late `false` removes the entry and still succeeds; only the next answer finds nothing and
    // fails.
    EXPECT_TRUE(agent_connect_answer(pending[0], false, *channel_));
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(agent_connect_answer(pending[0], false, *channel_).error().text(),
              "That connect is not waiting any more.");
}

TEST_F(ConnectRoute, NotTakenAfterTwentySecondsAndGone) {
    auto waiting = connect(ask());
    clock_.await_waiters(1);
    clock_.advance(19s);
    // These 50 ms are real time, which gives a route that ended too early a chance to show it. The
    // last simulated second then completes the 20.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    clock_.advance(1s);
    EXPECT_EQ(waiting.get().body, R"({"code":"not_taken","handed":false})");
    EXPECT_TRUE(ids().empty());
}

TEST_F(ConnectRoute, AFifthIsBusyUntilTheOldestIsNineHundredSecondsOld) {
    std::vector<std::future<StatusBody>> handed;
    for (int i = 0; i < 4; ++i) {
        auto waiting = connect(ask());
        clock_.await_waiters(1);
        const auto now = ids();
        // Answers the earlier connects again as well; their results are ignored, because only the
        // newest one is still blocked.
        for (const auto& id : now) (void)agent_connect_answer(id, true, *channel_);
        EXPECT_EQ(waiting.get().body, R"({"handed":true})");
        unix_time_ += 100;
    }
    EXPECT_EQ(connect_route(app_, *channel_, ask(), fetch_, kHosts).body,
              R"({"code":"busy","handed":false})");
    // The four entries are now 900, 800, 700 and 600 s old. Only the first makes room, so the new
    // connect brings the count back to 4.
    unix_time_ += 500;  // the first is now 900 s old
    auto waiting = connect(ask());
    clock_.await_waiters(1);
    EXPECT_EQ(ids().size(), 4u);
    clock_.advance(20s);
    EXPECT_EQ(waiting.get().body, R"({"code":"not_taken","handed":false})");
}

TEST_F(ConnectRoute, RefusalsBeforeTheWindow) {
    // These calls run on the test's own thread, which works only because each is refused before
    // the wait; one that got through would block, as nobody advances the clock.
    EXPECT_EQ(connect_route(app_, *channel_, "{}", fetch_, kHosts).status, 400);
    EXPECT_EQ(
        connect_route(app_, *channel_, R"({"authorize_url":"x","turn_on_agent_tools":1})", fetch_, kHosts)
            .status,
        400);
    EXPECT_EQ(
        connect_route(app_, *channel_, R"({"authorize_url":"https://vault.tavlin.ai/a"})", fetch_, kHosts)
            .body,
        R"({"code":"authorize_not_this_tier","handed":false})");
    // The address check comes before any network access, so none of the three requests above was
    // fetched.
    EXPECT_EQ(fetches_, 0);
    location_.reset();  // a 200 instead of a redirect
    EXPECT_EQ(connect_route(app_, *channel_, ask(), fetch_, kHosts).body,
              R"({"code":"no_request","handed":false})");
    // Carries an id three levels down, one deeper than the search goes, so it counts as no
    // request.
    location_ = "/x?next=%2Fa%3Fnext%3D%252Fb%253Fnext%253D%25252Fc%25253Foauth_request_id%25253Dl3";
    EXPECT_EQ(connect_route(app_, *channel_, ask(), fetch_, kHosts).body,
              R"({"code":"no_request","handed":false})");
    EXPECT_TRUE(ids().empty());
}

TEST(ConnectEnded, ByTheMarkPinnedAtTheConnect) {
    using Kind = app_base::AgentToolsMark::Kind;
    const app_base::AgentToolsMark absent{}, invalid{Kind::invalid, false, ""},
        mark{Kind::valid, false, std::string(32, 'a')}, other{Kind::valid, false, std::string(32, 'b')};
    // The first argument is the mark pinned at the connect, the second the current one. A connect
    // pinned without a mark goes on when one appears, whether valid or invalid. One pinned to an
    // invalid mark ends when a valid one replaces it, and one pinned to a valid mark ends once
    // that mark is replaced, removed or invalid.
    EXPECT_FALSE(connect_ended(absent, invalid));
    EXPECT_FALSE(connect_ended(absent, mark));
    EXPECT_TRUE(connect_ended(invalid, mark));
    EXPECT_FALSE(connect_ended(mark, mark));
    EXPECT_TRUE(connect_ended(mark, other));
    EXPECT_TRUE(connect_ended(mark, absent));
    EXPECT_TRUE(connect_ended(mark, invalid));
}

}  // namespace
}  // namespace tavlin::agent_channel
