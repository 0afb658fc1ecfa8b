#include "credentials/sources.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "bridge/borrow.hpp"
#include "bridge/modes.hpp"
#include "credentials/session_fixture.hpp"
#include "credentials/sign_in.hpp"
#include "credentials/standing.hpp"

namespace tavlin::credentials {
namespace {

using namespace testing;

// The running application as the door would answer; none plays "no application runs".
class FakeApp final : public bridge::AppChannel {
public:
    std::optional<Json> app_channel_ask(const Json& request, std::chrono::seconds limit) override {
        auto call = app_channel_call(request, limit);
        if (call.kind != bridge::AppCallResult::Kind::answer) return std::nullopt;
        return call.answer;
    }
    bridge::AppCallResult app_channel_call(const Json& request, std::chrono::seconds limit) override {
        asks.push_back(request);
        limits.push_back(limit);
        if (answers.empty()) return {bridge::AppCallResult::Kind::no_app, nullptr};
        auto next = answers.front();
        if (answers.size() > 1) answers.pop_front();
        return next;
    }
    void reply(Json answer) { answers = {{bridge::AppCallResult::Kind::answer, std::move(answer)}}; }

    std::deque<bridge::AppCallResult> answers;
    std::vector<Json> asks;
    std::vector<std::chrono::seconds> limits;
};

class BridgeSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.keep(f.kept());
        f.token_answers({SessionFixture::granted(access_token_with({{"sub", "p"}, {"sid", "s"}}), "refresh-2")});
        context->server_origin = test_origin;
        context->session_maker = [this] {
            ++sessions_made;
            return own;
        };
    }
    SessionFixture f;
    std::shared_ptr<AgentSession> own = f.session();
    std::shared_ptr<bridge::BridgeContext> context = std::make_shared<bridge::BridgeContext>();
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    int sessions_made = 0;
};

TEST_F(BridgeSourceTest, WithoutAnApplicationTheBridgeUsesItsOwnSignIn) {
    auto source = bridge::bridge_session_source(context);
    EXPECT_EQ(source->origin(), test_origin);
    const auto token = source->token_with_details();
    ASSERT_TRUE(token) << failure_text(token.error());
    EXPECT_EQ(token->sign_in, id_1);
    EXPECT_EQ(source->peek(), (PeekedSignIn{PeekedSignIn::Kind::current, id_1}));
    source->refresh();
    EXPECT_EQ(f.token_requests().size(), 2u);
    EXPECT_EQ(sessions_made, 1);

    // A door that cannot be reached falls back the same way.
    context->app_channel = app;
    EXPECT_TRUE(source->token_with_details());
    EXPECT_EQ(app->asks.at(0), Json({{"op", "token"}, {"origin", test_origin}}));
    EXPECT_EQ(app->limits.at(0), std::chrono::seconds(40));
}

TEST_F(BridgeSourceTest, TheApplicationsTokenAndWhatItConfirms) {
    context->app_channel = app;
    const std::string id = std::string(32, 'c');
    struct Case {
        Json reply;
        std::optional<std::string> sign_in, detail;
    };
    const std::vector<Case> cases = {
        {{{"ok", true}, {"access_token", "t"}, {"confirms", false}, {"sign_in", id}}, std::nullopt, id},
        {{{"ok", true}, {"access_token", "t"}, {"sign_in", id}, {"was", id}}, std::nullopt, id},
        {{{"ok", true}, {"access_token", "t"}, {"confirms", true}, {"sign_in", id}, {"was", std::string(31, 'c')}}, id, std::nullopt},
        {{{"ok", true}, {"access_token", "t"}, {"confirms", true}, {"sign_in", "C" + std::string(31, 'c')}, {"was", id}}, std::nullopt, id},
    };
    for (const Case& c : cases) {
        app->reply(c.reply);
        const auto token = bridge::bridge_token_with_details(*context);
        ASSERT_TRUE(token) << c.reply;
        EXPECT_EQ(*token, (SignedToken{"t", c.sign_in, c.detail})) << c.reply;
    }
    app->reply({{"ok", false}, {"code", "not_signed_here"}});
    EXPECT_EQ(bridge::bridge_token_with_details(*context).error(),
              failure("not_signed_here", "Tavlin Zuzid did not answer as expected."));
    app->reply({{"ok", true}});
    EXPECT_EQ(bridge::bridge_token_text(*context).error(),
              failure("refresh_unavailable", "Tavlin Zuzid answered no access token; the sign-in is kept"));
    EXPECT_EQ(sessions_made, 0);
    EXPECT_TRUE(f.token_requests().empty());
}

TEST_F(BridgeSourceTest, ARefreshIsTheApplicationsWhenItAnswers) {
    context->app_channel = app;
    app->reply({{"ok", false}});
    bridge::bridge_refresh(*context);
    EXPECT_EQ(app->asks.at(0).at("op"), "unauthorized");
    EXPECT_TRUE(f.token_requests().empty());
}

TEST_F(BridgeSourceTest, PeekAndStandingThroughTheDoor) {
    context->app_channel = app;
    app->reply({{"ok", true}, {"signed_in", false}});
    EXPECT_EQ(bridge::kept_sign_in_via_app(*context).kind, PeekedSignIn::Kind::expired);
    EXPECT_EQ(app->asks.back(), Json({{"op", "signed_in"}, {"origin", test_origin}, {"which", "kept"}}));
    EXPECT_EQ(app->limits.back(), std::chrono::seconds(3));
    app->reply({{"ok", true}, {"signed_in", true}, {"sign_in", id_2}});
    EXPECT_EQ(bridge::kept_sign_in_via_app(*context), (PeekedSignIn{PeekedSignIn::Kind::current, id_2}));
    app->reply({{"ok", true}, {"signed_in", true}, {"sign_in", "short"}});
    EXPECT_EQ(bridge::kept_sign_in_via_app(*context).kind, PeekedSignIn::Kind::unknown);
    app->answers = {{bridge::AppCallResult::Kind::failed, nullptr}};
    EXPECT_EQ(bridge::kept_sign_in_via_app(*context).kind, PeekedSignIn::Kind::unknown);

    struct Case {
        Json reply;
        Standing standing;
    };
    for (const Case& c : {Case{{{"ok", true}, {"sign_in", id_1}, {"standing", "active"}}, 0},
                          Case{{{"ok", true}, {"sign_in", id_1}, {"standing", "ended"}}, 1},
                          Case{{{"ok", true}, {"sign_in", id_1}, {"standing", "blocked"}}, 2},
                          Case{{{"ok", true}, {"sign_in", id_2}, {"standing", "active"}}, 3},
                          Case{{{"ok", false}, {"sign_in", id_1}, {"standing", "active"}}, 3},
                          Case{{{"ok", true}, {"sign_in", id_1}, {"standing", "other"}}, 3}}) {
        app->reply(c.reply);
        EXPECT_EQ(bridge::standing_via_app(*context, id_1), c.standing) << c.reply;
    }
    EXPECT_EQ(app->asks.back(), Json({{"op", "confirm"}, {"origin", test_origin}, {"sign_in", id_1}}));
    EXPECT_EQ(app->limits.back(), std::chrono::seconds(7));
    EXPECT_EQ(sessions_made, 0);

    // No application: the own session answers.
    app->answers.clear();
    EXPECT_EQ(bridge::kept_sign_in_via_app(*context), (PeekedSignIn{PeekedSignIn::Kind::current, id_1}));
    EXPECT_EQ(sessions_made, 1);
}

TEST(FinishSignInLater, RunsOnce) {
    SessionFixture f;
    auto session = f.session();
    f.http->on(sign_in_base + "/oauth/register",
               [](const SeenRequest&) { return HttpResult(FakeHttp::json(201, {{"client_id", "c"}})); });
    auto begun = begin_sign_in(*session);
    ASSERT_TRUE(begun);
    auto later = finish_sign_in_later(session, std::move(*begun));
    f.set_mark(valid_mark(mark_b));  // ends the wait at once
    EXPECT_EQ(later().error().code, "sign_in_ended");
    EXPECT_EQ(later().error(), failure("sign_in_failed", "the loopback could not wait"));
}

}  // namespace
}  // namespace tavlin::credentials
