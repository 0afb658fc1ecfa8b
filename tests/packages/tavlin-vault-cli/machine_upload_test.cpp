// The machine client's exchange with Corvane on a scripted wire: the token grant, the approval
// round with its polls and wait limit, and the refusal messages.
#include "tavlin-vault-cli/src/files/machine_upload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packages/tavlin-vault-cli/fakes.hpp"

namespace tavlin::vault_cli {
namespace {

using test_support::FakeWire;
using test_support::InstantClock;
using test_support::SentRequest;
using namespace std::chrono_literals;

MachineClientConfig config() {
    return MachineClientConfig{.api_origin = "https://api.example",
                               .token_url = "https://sign-in.example/oauth/token",
                               .client_id = "machine-7",
                               .client_secret = SecretText("s3cret!"),
                               .resource = "https://api.example/vault machine"};
}

TEST(MachineToken, SendsTheGrantWithPaddedBasicAndTakesOnlyAUsableToken) {
    InstantClock clock;
    FakeWire wire(clock);
    wire.then(200, R"({"access_token":"tok-1","token_type":"Bearer"})");
    const auto token = fetch_machine_token(wire, config());
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->view(), "tok-1");
    ASSERT_EQ(wire.sent.size(), 1u);
    const SentRequest& sent = wire.sent[0];
    EXPECT_EQ(sent.method, Method::post);
    EXPECT_EQ(sent.url, "https://sign-in.example/oauth/token");
    // base64("machine-7:s3cret!"), 17 bytes: padded with one "=".
    EXPECT_EQ(sent.authorization, "Basic bWFjaGluZS03OnMzY3JldCE=");
    EXPECT_EQ(sent.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body, "grant_type=client_credentials&resource=https%3A%2F%2Fapi.example%2Fvault+machine");
    EXPECT_EQ(sent.limit_seconds, 20u);

    struct Case {
        std::uint16_t status;
        const char* body;
    };
    for (const Case& c :
         {Case{200, R"({"access_token":""})"}, Case{200, R"({"access_token":7})"}, Case{200, "not json"},
          Case{400, R"({"error":"invalid_client"})"}, Case{400, R"({"access_token":"tok"})"}}) {
        FakeWire refusing(clock);
        refusing.then(c.status, c.body);
        EXPECT_EQ(fetch_machine_token(refusing, config()),
                  std::unexpected("the machine client was not signed in (token endpoint answered " +
                                  std::to_string(c.status) + ")"))
            << c.body;
    }
    FakeWire unreachable(clock);
    unreachable.then_fail("connect");
    EXPECT_EQ(fetch_machine_token(unreachable, config()), std::unexpected(std::string("connect")));
}

TEST(MachineRefusal, TakesTheCodeAndMessageOfTheDetailElseTheStatus) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {403, R"({"detail":{"code":"forbidden","message":"not allowed"}})",
         "refused: forbidden \u2014 not allowed"},
        {403, R"({"detail":{"code":"forbidden","message":""}})", "refused: forbidden"},
        {403, R"({"detail":{"code":"","message":"odd"}})", "refused:  \u2014 odd"},
        {409, R"({"detail":{"message":"no code"}})", "refused: http_409 \u2014 no code"},
        {500, "<html><body>oops</body></html>", "refused: http_500"},
        {302, "", "refused: http_302"},
        {200, R"({"detail":"flat"})", "refused: http_200"},
        {422, R"({"detail":[{"code":"x"}]})", "refused: http_422"},
    };
    for (const Case& c : cases) {
        const MachineAnswer answer = read_answer(RawAnswer{c.status, SecretText(c.body)});
        EXPECT_EQ(error_from_answer(answer), c.message) << c.body;
    }
}

TEST(MachineAddress, PutsTheUploadIdInAsOneSegment) {
    EXPECT_EQ(upload_id_segment("upl-Ab_9.~"), "upl-Ab_9.~");
    EXPECT_EQ(upload_id_segment("a/../b?x"), "a%2F..%2Fb%3Fx");
    EXPECT_EQ(upload_id_segment("a b#%\xc3\xa9"), "a%20b%23%25%C3%A9");
    EXPECT_EQ(upload_address("http://127.0.0.1:8080", "a/b"),
              "http://127.0.0.1:8080/vault/machine/uploads/a%2Fb");
}

TEST(MachineWaitLimit, CountsWholeSecondsWithoutOverflow) {
    EXPECT_FALSE(past_wait_limit(0s, 0));
    EXPECT_TRUE(past_wait_limit(1ns, 0));
    EXPECT_FALSE(past_wait_limit(5s, 5));
    EXPECT_TRUE(past_wait_limit(5s + 1ns, 5));
    EXPECT_FALSE(past_wait_limit(std::chrono::hours(24 * 365 * 200), UINT64_MAX));
    EXPECT_FALSE(past_wait_limit(Clock::duration::max(), UINT64_MAX));
}

// One approval round on a scripted wire: the request's answer, then the polls' answers.
struct Round {
    InstantClock clock;
    FakeWire wire{clock};
    std::string err;
    std::uint64_t wait = 300;

    Outcome<std::string> run() {
        return wait_for_phone_approval(
            ApprovalWait{wire, clock, [this](std::string_view t) { err.append(t); }}, config(),
            SecretText("tok-1"), "/vault/machine/uploads", Json{{"item", "ITEM"}}, "upload_id", wait,
            "tavlin");
    }
    std::vector<std::int64_t> poll_seconds() const {
        std::vector<std::int64_t> at;
        for (std::size_t i = 1; i < wire.sent.size(); ++i)
            at.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(wire.sent[i].at - wire.sent[1].at).count());
        return at;
    }
};

TEST(MachineApproval, PollsEveryTwoSecondsUntilApprovedAndAnswersTheId) {
    Round round;
    round.wire.then(202, R"({"upload_id":"a/../b?x","number":417})")
        .then(200, R"({"status":"waiting"})")
        .then(200, R"({"status":"waiting"})")
        .then(200, R"({"status":"waiting"})")
        .then(200, R"({"status":"approved"})");
    EXPECT_EQ(round.run(), std::string("a/../b?x"));
    EXPECT_EQ(round.err, "tavlin: Tap 417 on your Tavlin Authenticator.\n");
    ASSERT_EQ(round.wire.sent.size(), 5u);
    const SentRequest& created = round.wire.sent[0];
    EXPECT_EQ(created.method, Method::post);
    EXPECT_EQ(created.url, "https://api.example/vault/machine/uploads");
    EXPECT_EQ(created.authorization, "Bearer tok-1");
    EXPECT_EQ(created.content_type, "application/json");
    EXPECT_EQ(created.body, R"({"item":"ITEM"})");
    EXPECT_EQ(created.limit_seconds, 30u);
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(round.wire.sent[i].method, Method::get);
        EXPECT_EQ(round.wire.sent[i].url, "https://api.example/vault/machine/uploads/a%2F..%2Fb%3Fx");
        EXPECT_EQ(round.wire.sent[i].content_type, "");
        EXPECT_EQ(round.wire.sent[i].limit_seconds, 20u);
    }
    EXPECT_EQ(round.poll_seconds(), (std::vector<std::int64_t>{0, 2, 4, 6}));
}

TEST(MachineApproval, EndsEachRoundWithItsMessage) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, const char*>> answers;
        Outcome<std::string> outcome;
        const char* err;
    };
    const auto message = [](const char* text) { return Outcome<std::string>(std::unexpected(text)); };
    const char* tap = "tavlin: Tap 5 on your Tavlin Authenticator.\n";
    const char* approve = "tavlin: Approve it on your Tavlin Authenticator.\n";
    const Case cases[] = {
        {"denied",
         {{202, R"({"upload_id":"u","number":5})"}, {200, R"({"status":"denied"})"}},
         message("the phone refused it"),
         tap},
        {"another word",
         {{202, R"({"upload_id":"u","number":5})"}, {200, R"({"status":"paused"})"}},
         message("the approval ended (paused); ask again"),
         tap},
        {"no status",
         {{202, R"({"upload_id":"u","number":5})"}, {200, R"({"upload":"u"})"}},
         message("the approval ended (); ask again"),
         tap},
        {"a status of another kind",
         {{202, R"({"upload_id":"u","number":5})"}, {200, R"({"status":1})"}},
         message("the approval ended (); ask again"),
         tap},
        {"no JSON object",
         {{202, R"({"upload_id":"u","number":5})"}, {200, R"(["waiting"])"}},
         message("the approval ended (); ask again"),
         tap},
        {"a poll refused",
         {{202, R"({"upload_id":"u","number":5})"}, {500, "<html></html>"}},
         message("refused: http_500"),
         tap},
        {"number absent",
         {{202, R"({"upload_id":"u"})"}, {200, R"({"status":"approved"})"}},
         std::string("u"),
         approve},
        {"number a fraction",
         {{202, R"({"upload_id":"u","number":4.5})"}, {200, R"({"status":"approved"})"}},
         std::string("u"),
         approve},
        {"number past 64 bits",
         {{202, R"({"upload_id":"u","number":9223372036854775808})"}, {200, R"({"status":"approved"})"}},
         std::string("u"),
         approve},
        {"request refused",
         {{403, R"({"detail":{"code":"forbidden","message":"not allowed"}})"}},
         message("refused: forbidden \u2014 not allowed"),
         ""},
        {"redirected", {{302, ""}}, message("refused: http_302"), ""},
        {"201 is not 202", {{201, R"({"upload_id":"u"})"}}, message("refused: http_201"), ""},
        {"no id", {{202, R"({"number":5})"}}, message("the server answered no request id"), ""},
        {"an id of another kind",
         {{202, R"({"upload_id":12})"}},
         message("the server answered no request id"),
         ""},
        {"an empty id", {{202, R"({"upload_id":""})"}}, message("the server answered no request id"), ""},
        {"a dot-dot id", {{202, R"({"upload_id":".."})"}}, message("the server answered no request id"), ""},
        {"no JSON", {{202, "accepted"}}, message("the server answered no request id"), ""},
    };
    for (const Case& c : cases) {
        Round round;
        for (const auto& [status, body] : c.answers) round.wire.then(status, body);
        EXPECT_EQ(round.run(), c.outcome) << c.name;
        EXPECT_EQ(round.err, c.err) << c.name;
    }

    Round unreachable;
    unreachable.wire.then(202, R"({"upload_id":"u"})").then_fail("timeout");
    EXPECT_EQ(unreachable.run(), std::unexpected(std::string("timeout")));
}

TEST(MachineApproval, StopsWaitingOnlyPastTheLimit) {
    // Limit 0: one poll, and it ends at once on "waiting" (the poll itself took some time).
    Round zero;
    zero.wait = 0;
    zero.wire.call_time = 1ms;
    zero.wire.then(202, R"({"upload_id":"u"})").then(200, R"({"status":"waiting"})");
    EXPECT_EQ(zero.run(), std::unexpected(std::string("no answer from the phone in time; ask again")));
    EXPECT_EQ(zero.wire.sent.size(), 2u);

    // Limit 4 with polls taking no time: at 4 s the limit has not passed; at 6 s it has.
    Round four;
    four.wait = 4;
    four.wire.then(202, R"({"upload_id":"u"})").then(200, R"({"status":"waiting"})");
    EXPECT_EQ(four.run(), std::unexpected(std::string("no answer from the phone in time; ask again")));
    EXPECT_EQ(four.poll_seconds(), (std::vector<std::int64_t>{0, 2, 4, 6}));

    // The largest limit adds nothing to a time: it waits as long as the phone says "waiting".
    Round longest;
    longest.wait = UINT64_MAX;
    longest.wire.then(202, R"({"upload_id":"u"})");
    for (int i = 0; i < 50; ++i) longest.wire.then(200, R"({"status":"waiting"})");
    longest.wire.then(200, R"({"status":"approved"})");
    EXPECT_EQ(longest.run(), std::string("u"));
    EXPECT_EQ(longest.wire.sent.size(), 52u);
}

}  // namespace
}  // namespace tavlin::vault_cli
