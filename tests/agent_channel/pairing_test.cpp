/*
 * Checks how a bridge gets paired: the cleaning of its name, the limit on stored pairings, and the
 * exchange of start, answer and finish. A start gives back a request id and raises a prompt; a
 * finish with that id and the code waits up to 60 seconds for an answer, and an allowed one writes
 * a pairing to the store. The route tests share the fixture's channel, clock, unix time and prompt
 * list, so the order of calls inside each test matters. Where a finish has to block, it runs on a
 * second thread, and the clock moves only once that thread is waiting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "agent_channel/channel.hpp"
#include "agent_channel/channel_fixture.hpp"
#include "agent_channel/store.hpp"
#include "core/json.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/key_store.hpp"
#include "support/temp_home.hpp"

namespace tavlin::agent_channel {
namespace {

using namespace std::chrono_literals;
using PairingRoutes = ChannelFixture;

TEST(PairingNames, ControlCharactersGoThenEightyCharactersThenBlanks) {
    EXPECT_EQ(clean_bridge_name("\x01\x1f\x7f"), "");
    EXPECT_EQ(clean_bridge_name(std::string(100, 'a')), std::string(80, 'a'));
    // The bytes c2 85 are the UTF-8 form of U+0085, a control character outside ASCII, so it has
    // to go as a pair. The tab goes without leaving a blank, which joins the two words.
    EXPECT_EQ(clean_bridge_name("  My\tbridge\xc2\x85  "), "Mybridge");
    // Shows that cutting comes before trimming: 79 blanks and "ab" are cut to 79 blanks and "a",
    // then trimmed to "a". Trimming first would give "ab".
    EXPECT_EQ(clean_bridge_name(std::string(79, ' ') + "ab"), "a");
}

TEST(PairingStore, SameBridgeReplacedAndTwentyOthersRefused) {
    AgentStore store;
    for (int i = 0; i < 20; ++i)
        store.pairings.push_back(Pairing{.id = "pr-" + std::to_string(i),
                                         .client_id = "c" + std::to_string(i),
                                         .name = "n",
                                         .secret = ""});
    const AgentStore before = store;
    // A full store must come back unchanged, which the copy taken above shows for the order of the
    // pairings as well.
    EXPECT_FALSE(put_pairing_first(store, Pairing{.id = "new", .client_id = "other", .name = "n"}));
    EXPECT_EQ(store, before);
    // The same client and name replaces its old pairing, which makes room.
    ASSERT_TRUE(put_pairing_first(store, Pairing{.id = "again", .client_id = "c5", .name = "n"}));
    // The old "c5" pairing goes, leaving 19, and the new one is put in front, which makes 20
    // again.
    EXPECT_EQ(store.pairings.size(), 20u);
    EXPECT_EQ(store.pairings.front().id, "again");
    EXPECT_EQ(std::ranges::count_if(store.pairings, [](const Pairing& p) { return p.client_id == "c5"; }), 1);
}

TEST_F(PairingRoutes, StartRefusesBadBodies) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The case with "a b" and "12345" has two faults and expects the client id message, so the
    // client id is checked before the code. A repeated member counts as a bad shape, not as a
    // last-one-wins value.
    for (const Case& c : std::vector<Case>{
             {"not json", "A pairing names its client, its name and a code."},
             {R"({"client_id":"a","name":"b"})", "A pairing names its client, its name and a code."},
             {R"({"client_id":"a","name":1,"code":"123456"})",
              "A pairing names its client, its name and a code."},
             {R"({"client_id":"a","client_id":"a","name":"b","code":"123456"})",
              "A pairing names its client, its name and a code."},
             {R"({"client_id":"a b","name":"b","code":"12345"})", "The client id is not one."},
             {R"({"client_id":"","name":"b","code":"123456"})", "The client id is not one."},
             {R"({"client_id":"a","name":"b","code":"12345"})", "The pairing code is six digits."},
             {R"({"client_id":"a","name":"b","code":"12345x"})", "The pairing code is six digits."},
         }) {
        const StatusBody answer = start_pairing(app_, *channel_, c.body);
        EXPECT_EQ(answer.status, 400) << c.body;
        EXPECT_EQ(parse_json<Json>(answer.body)->at("message"), c.message) << c.body;
    }
    // A refused body must not leave a request behind that could still be answered.
    EXPECT_FALSE(channel_->pending_pairing);
}

TEST_F(PairingRoutes, AllowedFinishPairsAndRecords) {
    // This name is cleaned to nothing. The prompt then shows "A credential bridge" in its place,
    // while the stored pairing keeps the empty name, as checked further down.
    const StatusBody started = start("client-a", "\x01\x02");
    ASSERT_EQ(started.status, 202);
    const std::string id = id_of(started);
    EXPECT_EQ(started.body, R"({"expires_in":300,"pairing_request":")" + id + "\"}");
    ASSERT_EQ(prompts_.size(), 1u);
    EXPECT_EQ(prompts_[0], R"({"agents":[],"client_id":"client-a","code":"123456","id":")" + id +
                               R"(","kind":"pair","name":"A credential bridge"})");
    // A wrong code is not the request's but leaves it in place.
    EXPECT_EQ(code_of(finish(id, "654321")), "pairing_expired");
    const StatusBody done = finish_answered(id, true);
    ASSERT_EQ(done.status, 200) << done.body;
    const Json body = *parse_json<Json>(done.body);
    // Offset 2 follows the opening brace and quote, so "pairing_id" is the first member, ahead of
    // "secret".
    EXPECT_EQ(done.body.find("pairing_id"), 2u) << "members in byte order";
    const std::string pairing_id = body.at("pairing_id");
    // 35 is the three characters of "pr-" and 32 more.
    EXPECT_TRUE(pairing_id.starts_with("pr-") && pairing_id.size() == 35);
    EXPECT_EQ(body.at("secret").get<std::string>().size(), 64u);
    const AgentStore store = stored();
    ASSERT_EQ(store.pairings.size(), 1u);
    EXPECT_EQ(store.pairings[0].id, pairing_id);
    EXPECT_EQ(store.pairings[0].name, "");
    // The bridge gets its secret in this answer, so it has to be the same one that was stored.
    EXPECT_EQ(store.pairings[0].secret, body.at("secret"));
    ASSERT_FALSE(store.activity.empty());
    EXPECT_EQ(store.activity[0].outcome, "paired");
    // The request is gone once finished.
    EXPECT_EQ(code_of(finish(id)), "pairing_expired");
    EXPECT_FALSE(channel_->pending_pairing);
}

TEST_F(PairingRoutes, DeclinedAndUnansweredAndExpired) {
    std::string id = id_of(start("client-a"));
    auto waiting = std::async(std::launch::async, [&] { return finish(id); });
    // The finish must be waiting before the clock moves. If the 60 seconds passed first, its wait
    // would start afterwards and get() below would block.
    clock_.await_waiters(1);
    clock_.advance(60s);
    const StatusBody pending = waiting.get();
    // Running out of time is not a refusal: the answer is 202 and the request stays, which is why
    // the late answer below is still accepted.
    EXPECT_EQ(pending.status, 202);
    EXPECT_EQ(pending.body, R"({"pairing_pending":true})");
    // Answered meanwhile: the next finish takes it at once.
    ASSERT_TRUE(agent_channel_answer(id, false, *channel_));
    const StatusBody declined = finish(id);
    EXPECT_EQ(declined.status, 403);
    EXPECT_EQ(code_of(declined), "pairing_declined");

    id = id_of(start("client-a"));
    // One second past the 300 that the start promised. Expiry follows unix_time_, while the wait
    // inside a finish follows clock_, so each has to be moved separately.
    unix_time_ += 301;
    EXPECT_EQ(code_of(finish(id)), "pairing_expired");
    // An expired request of another client no longer keeps a new one out.
    EXPECT_EQ(start("client-b").status, 202);
    EXPECT_EQ(agent_channel_answer("pq-none", true, *channel_).error().text(),
              "That request is not waiting any more.");
}

TEST_F(PairingRoutes, AFinishWhoseRequestIsReplacedAnswersPendingThenExpired) {
    const std::string first = id_of(start("client-a"));
    auto waiting = std::async(std::launch::async, [&] { return finish(first); });
    clock_.await_waiters(1);
    // The same client starts again while its first finish is still blocked, which replaces the
    // request under that finish.
    const std::string second = id_of(start("client-a"));
    ASSERT_NE(first, second);
    clock_.advance(60s);
    // The blocked call still ends as pending; only a later finish with the first id is told that
    // it expired.
    EXPECT_EQ(waiting.get().status, 202);
    EXPECT_EQ(code_of(finish(first)), "pairing_expired");
    EXPECT_EQ(finish_answered(second, true).status, 200);
}

TEST_F(PairingRoutes, TheNextStartOfAnyBridgeIsNeverKeptOut) {
    // A request that nobody finishes, made under the person's agent's name: the person's own bridge
    // starts at once, and only its request can be answered.
    const std::string stray = id_of(start("client-stray", "Agent App"));
    // The first request is neither answered nor expired here, and it carries the same name, yet
    // this start must succeed.
    const StatusBody real = start("client-real", "Agent App");
    ASSERT_EQ(real.status, 202) << real.body;
    const std::string id = id_of(real);
    ASSERT_EQ(prompts_.size(), 2u);
    EXPECT_NE(prompts_[1].find(id), std::string::npos);
    EXPECT_EQ(agent_channel_answer(stray, true, *channel_).error().text(),
              "That request is not waiting any more.");
    EXPECT_EQ(code_of(finish(stray)), "pairing_expired");
    const StatusBody done = finish_answered(id, true);
    ASSERT_EQ(done.status, 200) << done.body;
    ASSERT_EQ(stored().pairings.size(), 1u);
    EXPECT_EQ(stored().pairings[0].client_id, "client-real");
}

TEST_F(PairingRoutes, TwentyOtherPairingsLeaveTheStoreUnchanged) {
    for (int i = 0; i < 20; ++i) {
        const std::string id = id_of(start("client-" + std::to_string(i)));
        ASSERT_EQ(finish_answered(id, true).status, 200);
    }
    // The copy holds the activity as well as the twenty pairings, so the comparison at the end
    // covers both.
    const AgentStore before = stored();
    const std::string id = id_of(start("client-x"));
    // The start for the new client still gives an id; the limit is met here, after the person has
    // allowed it.
    const StatusBody refused = finish_answered(id, true);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body,
              R"({"code":"pairing_not_kept","message":"Tavlin Zuzid could not keep this pairing."})");
    EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace tavlin::agent_channel
