// The bridge's borrowing of the application's sign-in against this process's own session: what
// it asks the application, what it reads of the answers, and where its own session stands in
// when no application answers.
#include <gtest/gtest.h>

#include "bridge/borrow.hpp"
#include "bridge/modes.hpp"
#include "credentials/session_fixture.hpp"
#include "credentials/sign_in.hpp"
#include "credentials/standing.hpp"
#include "support/fake_app_channel.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;
using namespace credentials::testing;
using credentials::HttpResult;
using credentials::KeptSignIn;
using credentials::PeekedSignIn;
using credentials::SignedToken;
using credentials::Standing;

// A bridge context whose own session is a real one over a scripted sign-in server, kept signed
// in as id_1; `sessions_made` counts how often the bridge fell back to it.
class BorrowSource : public ::testing::Test {
protected:
    // The context starts without an application channel, so only this process's own sign-in can
    // answer until a test sets app_channel. The revoke route is scripted for the test that signs
    // out through that own session.
    void SetUp() override {
        f.keep(f.kept());
        f.token_answers(
            {SessionFixture::granted(access_token_with({{"sub", "p"}, {"sid", "s"}}), "refresh-2")});
        f.http->on(sign_in_base + "/oauth/revoke",
                   [](const SeenRequest&) { return HttpResult(FakeHttp::json(200, Json::object())); });
        context->server_origin = test_origin;
        // Hands out the same session at each call and counts the calls, so a count of 0 proves
        // that the answers came from the application alone.
        context->session_maker = [this] {
            ++sessions_made;
            return own;
        };
    }
    SessionFixture f;
    std::shared_ptr<credentials::AgentSession> own = f.session();
    std::shared_ptr<BridgeContext> context = std::make_shared<BridgeContext>();
    // Records the asks and limits it is given; an op with no scripted reply stands for an
    // application that is not there.
    std::shared_ptr<test_support::FakeAppChannel> app = std::make_shared<test_support::FakeAppChannel>();
    int sessions_made = 0;
};

// One session serves all the calls: token_with_details, peek and refresh together cost two token
// requests and a single call to session_maker.
TEST_F(BorrowSource, WithoutAnApplicationTheBridgeUsesItsOwnSignIn) {
    auto source = bridge_session_source(context);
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
    // No reply is scripted for token, so the ask is recorded but comes back unanswered, and the
    // bridge turns to its own session.
    EXPECT_TRUE(source->token_with_details());
    EXPECT_EQ(app->asks.at(0), Json({{"op", "token"}, {"origin", test_origin}}));
    EXPECT_EQ(app->limits.at(0), 40s);
}

TEST_F(BorrowSource, TheApplicationsTokenAndWhatItConfirms) {
    context->app_channel = app;
    const std::string id = std::string(32, 'c');
    struct Case {
        Json reply;
        std::optional<std::string> sign_in, detail;
    };
    // The reply's sign_in counts as confirmed only when confirms is true; when confirms is false
    // or absent, the id lands in the detail instead. Each id is checked on its own: a was of 31
    // characters is dropped while sign_in stays, and a sign_in with a capital C is dropped while
    // was stays as the detail.
    const std::vector<Case> cases = {
        {{{"ok", true}, {"access_token", "t"}, {"confirms", false}, {"sign_in", id}}, std::nullopt, id},
        {{{"ok", true}, {"access_token", "t"}, {"sign_in", id}, {"was", id}}, std::nullopt, id},
        {{{"ok", true},
          {"access_token", "t"},
          {"confirms", true},
          {"sign_in", id},
          {"was", std::string(31, 'c')}},
         id,
         std::nullopt},
        {{{"ok", true},
          {"access_token", "t"},
          {"confirms", true},
          {"sign_in", "C" + std::string(31, 'c')},
          {"was", id}},
         std::nullopt,
         id},
    };
    for (const Case& c : cases) {
        app->reply("token", c.reply);
        const auto token = bridge_token_with_details(*context);
        ASSERT_TRUE(token) << c.reply;
        EXPECT_EQ(*token, (SignedToken{"t", c.sign_in, c.detail})) << c.reply;
    }
    // A refusal keeps the application's code and gets the standard sentence in place of its absent
    // message.
    app->reply("token", {{"ok", false}, {"code", "not_signed_here"}});
    EXPECT_EQ(bridge_token_with_details(*context).error(),
              failure("not_signed_here", "Tavlin Zuzid did not answer as expected."));
    app->reply("token", {{"ok", true}});
    EXPECT_EQ(bridge_token_text(*context).error(),
              failure("refresh_unavailable", "Tavlin Zuzid answered no access token; the sign-in is kept"));
    // Refusals and incomplete answers count as answers too: none of them sends the bridge to its
    // own session.
    EXPECT_EQ(sessions_made, 0);
    EXPECT_TRUE(f.token_requests().empty());
}

TEST_F(BorrowSource, ARefreshIsTheApplicationsWhenItAnswers) {
    context->app_channel = app;
    // Even a refusal settles the refresh: the application has answered, so this process spends no
    // token request of its own.
    app->reply("unauthorized", {{"ok", false}});
    bridge_refresh(*context);
    EXPECT_EQ(app->asks.at(0).at("op"), "unauthorized");
    EXPECT_TRUE(f.token_requests().empty());
}

TEST_F(BorrowSource, PeekAndStandingThroughTheDoor) {
    context->app_channel = app;
    // A false signed_in reads as expired. A true one needs a well-formed id beside it, so the five
    // letters of "short" give unknown, not current.
    app->reply("signed_in", {{"ok", true}, {"signed_in", false}});
    EXPECT_EQ(kept_sign_in_via_app(*context).kind, PeekedSignIn::Kind::expired);
    EXPECT_EQ(app->asks.back(), Json({{"op", "signed_in"}, {"origin", test_origin}, {"which", "kept"}}));
    EXPECT_EQ(app->limits.back(), 3s);
    app->reply("signed_in", {{"ok", true}, {"signed_in", true}, {"sign_in", id_2}});
    EXPECT_EQ(kept_sign_in_via_app(*context), (PeekedSignIn{PeekedSignIn::Kind::current, id_2}));
    app->reply("signed_in", {{"ok", true}, {"signed_in", true}, {"sign_in", "short"}});
    EXPECT_EQ(kept_sign_in_via_app(*context).kind, PeekedSignIn::Kind::unknown);
    // An application that took the ask and failed is no reason to read this process's own.
    app->fail("signed_in");
    EXPECT_EQ(kept_sign_in_via_app(*context).kind, PeekedSignIn::Kind::unknown);

    struct Case {
        Json reply;
        Standing standing;
    };
    // Each answer is judged for id_1. One that names id_2 gives unknown although it says active,
    // and so does one with ok false or with a standing word the bridge does not know.
    for (const Case& c :
         {Case{{{"ok", true}, {"sign_in", id_1}, {"standing", "active"}}, Standing::allowed},
          Case{{{"ok", true}, {"sign_in", id_1}, {"standing", "ended"}}, Standing::no_token},
          Case{{{"ok", true}, {"sign_in", id_1}, {"standing", "blocked"}}, Standing::not_allowed},
          Case{{{"ok", true}, {"sign_in", id_2}, {"standing", "active"}}, Standing::unknown},
          Case{{{"ok", false}, {"sign_in", id_1}, {"standing", "active"}}, Standing::unknown},
          Case{{{"ok", true}, {"sign_in", id_1}, {"standing", "other"}}, Standing::unknown}}) {
        app->reply("confirm", c.reply);
        EXPECT_EQ(standing_via_app(*context, id_1), c.standing) << c.reply;
    }
    EXPECT_EQ(app->asks.back(), Json({{"op", "confirm"}, {"origin", test_origin}, {"sign_in", id_1}}));
    EXPECT_EQ(app->limits.back(), 7s);
    EXPECT_EQ(sessions_made, 0);

    // No application: the own session answers.
    app->answers.clear();
    // Clearing the answers also removed the failure set for signed_in above; only now does this
    // test make a session.
    EXPECT_EQ(kept_sign_in_via_app(*context), (PeekedSignIn{PeekedSignIn::Kind::current, id_1}));
    EXPECT_EQ(sessions_made, 1);
}

// ---- the bridge command's sign-out and status ----------------------------------------------------

TEST_F(BorrowSource, SignOutAsksTheApplicationFirst) {
    context->app_channel = app;
    struct Case {
        Json answer;
        Result<bool> result;
    };
    // Only the boolean true counts for newer_kept: the text "yes" gives false, without an error. A
    // refusal hands on its code and message unchanged.
    const Case cases[] = {
        {{{"ok", true}, {"newer_kept", true}}, true},
        {{{"ok", true}, {"newer_kept", "yes"}}, false},
        {{{"ok", false}, {"code", "sign_out_unfinished"}, {"message", "Busy."}},
         std::unexpected(Failure{"sign_out_unfinished", "Busy."})},
    };
    for (const auto& c : cases) {
        app->reply("sign_out", c.answer);
        EXPECT_EQ(sign_out_agent_tools(*context), c.result) << c.answer;
    }
    EXPECT_EQ(app->asks.at(0), Json({{"op", "sign_out"}, {"origin", test_origin}}));
    EXPECT_EQ(app->limits.at(0), 40s);
    // The application signed out, not this process.
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept());

    // No application: this process's own session signs out.
    app->answers.clear();
    EXPECT_EQ(sign_out_agent_tools(*context), false);
    EXPECT_EQ(f.store->read(test_origin).value(), KeptSignIn{});
}

TEST_F(BorrowSource, AgentStatusNamesWhereTheSignInIsKept) {
    // This process's own store is emptied first, so the yes in the first report can only come from
    // the application, and the no in the second from here.
    f.keep(KeptSignIn{});
    context->app_channel = app;
    app->reply("hello", {{"ok", true}});
    app->reply("signed_in", {{"ok", true}, {"signed_in", true}});
    EXPECT_EQ(agent_status_report(*context),
              "agent tools: on\nconnected to: " + test_origin +
                  "\nsigned in: yes\nkept in: keyring (held by Tavlin Zuzid)\n");
    // Without the application: this process's own sign-in and store.
    app->answers.clear();
    EXPECT_EQ(agent_status_report(*context),
              "agent tools: on\nconnected to: " + test_origin + "\nsigned in: no\nkept in: memory\n");
    // This covers the signed_in ask as well, which the status gives 40 s where
    // kept_sign_in_via_app gives it 3 s.
    for (const auto limit : app->limits) EXPECT_EQ(limit, 40s);
}

}  // namespace
}  // namespace tavlin::bridge
