/*
 * Checks the release route, which gives a paired bridge the password of a saved login when a grant
 * covers it. A release waits up to 60 seconds for the unlock and, where the grant asks for
 * approval at every use, up to two minutes for its prompt. The waiting tests run the route on
 * another thread and steer it through the test clock and the channel's unlocked_until value.
 */
#include <gtest/gtest.h>

#include "agent_channel/channel_fixture.hpp"
#include "agent_channel/grants.hpp"
#include "local_vault/items.hpp"

namespace tavlin::agent_channel {
namespace {

class ReleaseRoute : public ChannelFixture {
protected:
    void SetUp() override {
        ChannelFixture::SetUp();
        auto saved = local_vault::local_item_save(*parse_json<Json>(
            R"({"item_type":"login","title":"Mail","fields":{"username":"ana","urls":["https://mail.example.com/"]},
                "secrets":{"password":"pw"}})"));
        ASSERT_TRUE(saved) << saved.error().text();
        item_id_ = (*saved)["id"].get<std::string>();
        // Handed straight to the route and not put in the store. Its client_id is the one that
        // grant() names, which ties the two together.
        pairing_ = Pairing{.id = "pr-00000000000000000000000000000001",
                           .client_id = "bridge-a",
                           .name = "A",
                           .secret = std::string(64, 'a')};
        ask_ = R"({"item_id":")" + item_id_ +
               R"(","operation":"browser_sign_in","url":"https://mail.example.com/"})";
    }
    void grant(bool every_use) {
        Json g = *parse_json<Json>(R"({"request_id":"r","client_id":"bridge-a","agent":"Claude",
            "items":[{"item_id":"","permissions":["use"],"channels":["browser"]}],
            "conditions":{"networks":{"mode":"any"},"devices":"this_computer","approve_every_use":false},
            "phone":"yes_no"})");
        // The item's id is known only after the save in SetUp, so it is filled in after parsing.
        g["items"][0]["item_id"] = item_id_;
        g["conditions"]["approve_every_use"] = every_use;
        ASSERT_TRUE(agent_grant_add(g));
    }
    std::future<StatusBody> release() {
        // The future from std::async waits in its destructor, so a test has to let the route end
        // or it hangs.
        return std::async(std::launch::async,
                          [this] { return release_route(app_, *channel_, pairing_, ask_); });
    }
    static std::string code_of(const StatusBody& a) {
        // Falls back to the whole body, so a failed comparison shows what was answered.
        return parse_json<Json>(a.body)->value("code", a.body);
    }

    std::string item_id_;
    Pairing pairing_;
    std::string ask_;
};

TEST_F(ReleaseRoute, LockedForSixtySecondsIsRefused) {
    grant(false);
    auto waiting = release();
    clock_.await_waiters(1);
    clock_.advance(59s);
    // At 59 of 60 seconds the route must still be waiting; the 50 ms are real time, in which a too
    // early answer would show.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    clock_.advance(1s);
    const StatusBody answer = waiting.get();
    EXPECT_EQ(answer.status, 423);
    EXPECT_EQ(code_of(answer), "locked");
}

TEST_F(ReleaseRoute, UnlockedWithinTheWaitReleases) {
    grant(false);
    auto waiting = release();
    clock_.await_waiters(1);
    clock_.advance(30s);
    // The new value must wake the route by itself, as the clock stays at 30 seconds from here on.
    channel_->unlocked_until.send(unix_time_.load() + 600);
    const StatusBody answer = waiting.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(parse_json<Json>(answer.body)->at("password"), "pw");
}

TEST_F(ReleaseRoute, AnUnansweredPromptEndsAfterTwoMinutesAndIsGone) {
    grant(true);
    channel_->unlocked_until.send(unix_time_.load() + 3600);
    auto waiting = release();
    clock_.await_waiters(1);
    {
        // The inner block gives the mutex back before the clock moves, since the route's thread
        // has yet to remove its prompt from this shared list.
        std::lock_guard g(channel_->use_prompts_mutex);
        EXPECT_EQ(channel_->use_prompts.size(), 1u);
    }
    clock_.advance(120s);
    const StatusBody answer = waiting.get();
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(code_of(answer), "approval_timed_out");
    std::lock_guard g(channel_->use_prompts_mutex);
    EXPECT_TRUE(channel_->use_prompts.empty());
}

TEST_F(ReleaseRoute, AMalformedAskIsRefusedBeforeAnyWait) {
    for (const char* body : {"{}", R"({"item_id":"x"})", R"({"item_id":"x","operation":1})",
                             R"({"item_id":"x","operation":"db_query","host":5})", "[]",
                             R"({"item_id":"x","operation":"y"} x)"}) {
        // Called on the test's own thread with nothing unlocked: if a bad ask reached a wait,
        // nobody would move the clock and the call would not return.
        const StatusBody answer = release_route(app_, *channel_, pairing_, body);
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.body,
                  R"({"code":"invalid_arguments","message":"A release names an item and an operation."})");
    }
}

}  // namespace
}  // namespace tavlin::agent_channel
