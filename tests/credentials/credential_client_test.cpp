/*
 * Drives the credential client through its fakes and checks both what it returns and what it
 * posted. Most tests build a ClientRig, queue answers or set a standing answer, make a call, and
 * then read the recorded posts, pauses and notes. The cases go from argument checks through
 * JSON-RPC tool calls, door requests with their retries, keys and approval polling, to the rules
 * on the sign-in. The last test runs the trust door client, which refuses those calls by design
 * and needs no rig. Posts are looked up by index, so the order of calls within a test matters.
 */
#include "credentials/credential_client.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "credentials/credential_client_fakes.hpp"
#include "credentials/doors.hpp"
#include "credentials/tool_rpc.hpp"
#include "credentials/trust_door.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;
using client_fakes::answer;
using client_fakes::ClientRig;
using client_fakes::sign_in_a;
using client_fakes::sign_in_b;

// Wraps a value as a successful tool result. The answer's id stays 1 while the client's own ids
// count up, so tests that expect later calls to succeed also rely on the client not matching the
// two.
Json tool_answer(Json structured) {
    return Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"result", {{"content", Json::array()}, {"structuredContent", structured}}}};
}

// ---- the required tests ---------------------------------------------------------------------

struct Refused {
    // One row of the table below. `op` only labels a failed expectation; `message` is the exact
    // text the caller must get.
    const char* op;
    std::function<Result<Json>(CredentialClient&)> call;
    std::string_view message;
};

// Each row leaves out or blanks something the call requires and expects `invalid_arguments` with
// the text for that call. The order is the point: the check has to come before the token is
// fetched and before anything is posted.
TEST(CredentialClient, RequiredArgumentsAreTestedBeforeAnythingIsAsked) {
    // A valid digest list, so in the first row the empty item id is the only thing wrong.
    const Digests one = {"ab"};
    const auto none = std::nullopt;
    const std::vector<Refused> cases = {
        {"sign_digests item", [&](auto& c) { return c.sign_digests("", "ECDSA_SHA_256", one, "l", none); },
         texts::need_item_and_digests},
        {"sign_digests digests", [&](auto& c) { return c.sign_digests("i", "ECDSA_SHA_256", {}, "l", none); },
         texts::need_item_and_digests},
        {"issue", [&](auto& c) { return c.issue("", "op", "pk", none); }, texts::need_item},
        {"sign_digests_approved",
         [&](auto& c) { return c.sign_digests_approved("i", "a", {}, "l", "ap", RunWatch()); },
         texts::need_item_and_digests},
        {"release_field host", [&](auto& c) { return c.release_field("i", "op", "", "f", none); },
         texts::need_item_host_field},
        {"release_field field", [&](auto& c) { return c.release_field("i", "op", "h", "", none); },
         texts::need_item_host_field},
        {"release_url_waiting", [&](auto& c) { return c.release_url_waiting("i", "op", "", none); },
         texts::need_item_and_url},
        {"browser_sign_in", [&](auto& c) { return c.browser_sign_in("", "https://x", none); },
         texts::need_item_and_url},
        {"release_login_field",
         [&](auto& c) { return c.release_login_field("", "op", "h", "f", none, none); },
         texts::need_item_host_field},
        {"release_key", [&](auto& c) { return c.release_key("i", "op", "h", none, "", none); },
         texts::need_item_host_key},
        {"release_key_once", [&](auto& c) { return c.release_key_once("i", "op", "", none, "pk", none); },
         texts::need_item_host_key},
        {"release_key_for", [&](auto& c) { return c.release_key_for("", "op", "h", none, "pk", none); },
         texts::need_item_host_key},
        {"release_login_field_once",
         [&](auto& c) { return c.release_login_field_once("i", "op", "h", "", none, none); },
         texts::need_item_host_field},
        {"release_covered", [&](auto& c) { return c.release_covered("i", "op", "", "f", "ap"); },
         texts::need_item_host_field},
        {"execute", [&](auto& c) { return c.execute("", "ls", none); }, texts::need_item},
        {"execute_via", [&](auto& c) { return c.execute_via("i", "ls", "", none); },
         texts::need_item_and_via},
        {"execute_route via", [&](auto& c) { return c.execute_route("i", "ls", "", none, ExecRoute{}); },
         texts::need_item_via_server},
        {"execute_route_default", [&](auto& c) { return c.execute_route_default("", "ls", none, none); },
         texts::need_item_via_server},
        {"execute_elevated_default",
         [&](auto& c) { return c.execute_elevated_default("i", "ls", none, "", none, true); },
         texts::need_item_and_elevate},
        {"execute_elevated via",
         [&](auto& c) { return c.execute_elevated("i", "ls", "", "sudo", none, false, ExecRoute{}); },
         texts::need_item_and_elevate},
        {"execute_route_waiting",
         [&](auto& c) { return c.execute_route_waiting("", "ls", none, none, ExecRoute{}); },
         texts::need_item_via_server},
        {"start_background empty",
         [&](auto& c) {
             // An empty item_id counts as missing. The row after it passes an array, which has no
             // item_id to look up, and expects the same refusal rather than an exception.
             return c.start_background(Json{{"item_id", ""}}, none, true);
         },
         texts::need_item},
        {"start_background array", [&](auto& c) { return c.start_background(Json::array(), none, false); },
         texts::need_item},
        {"release_url_once", [&](auto& c) { return c.release_url_once("", "op", "https://x", none); },
         texts::need_item_and_url},
        {"release_url", [&](auto& c) { return c.release_url("i", "op", "", none, "p", true); },
         texts::need_item_and_url},
        {"secret_to_server run none",
         [&](auto& c) {
             // A run needs at least one variable that names a secret. This row has no variables,
             // the next has an id of only a space and a tab, and the third has a bare string where
             // an object belongs.
             return c.secret_to_server(Json{{"kind", "run"}, {"vars", Json::array()}}, none);
         },
         texts::need_run_variables},
        {"secret_to_server run blank",
         [&](auto& c) {
             return c.secret_to_server(Json{{"kind", "run"}, {"vars", {{{"secret_item_id", " \t"}}}}}, none);
         },
         texts::need_run_variables},
        {"secret_to_server run text",
         [&](auto& c) {
             return c.secret_to_server(Json{{"kind", "run"}, {"vars", {"x"}}}, none);
         },
         texts::need_run_variables},
        {"secret_to_server other",
         [&](auto& c) {
             // Any kind but "run" falls under the rule for a single secret, which needs a title or
             // an item id. This row gives neither.
             return c.secret_to_server(Json{{"kind", "other"}}, none);
         },
         texts::need_secret},
        {"secret_to_server blank title",
         [&](auto& c) {
             // Blanks do not make a title, and a request without a "kind" is held to the
             // single-secret rule as well.
             return c.secret_to_server(Json{{"secret_title", "  "}}, none);
         },
         texts::need_secret},
    };
    for (const auto& c : cases) {
        // A new rig for each row keeps the zero counts below about that row alone.
        ClientRig rig;
        auto got = c.call(*rig.client);
        ASSERT_FALSE(got.has_value()) << c.op;
        EXPECT_EQ(got.error().code, "invalid_arguments") << c.op;
        EXPECT_EQ(got.error().message, c.message) << c.op;
        EXPECT_EQ(rig.http->count(), 0u) << c.op;
        // Zero token fetches show that the refusal does not depend on whether anyone is signed in.
        EXPECT_EQ(rig.source->tokens.load(), 0) << c.op;
    }
}

TEST(CredentialClient, WhatIsNotTestedIsSent) {
    // The counterpart of the test above: odd values that the client lets through on purpose,
    // leaving the decision to the server.
    ClientRig rig;
    (void)rig.client->release_covered("i", "op", "h", "f", "");  // an empty covered_by goes out
    ASSERT_EQ(rig.http->count(), 1u);
    EXPECT_EQ(rig.http->sent.at(0).body["covered_by"], "");

    ClientRig run;
    // Both calls below get this same answer, so only the kind of the request decides whether it
    // fits.
    run.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, {{"operation", "secret_to_server_run"}});
    };
    // Unlike the blank id refused earlier, " s1 " has something left once the blanks around it are
    // ignored, so the request goes out.
    EXPECT_TRUE(run.client->secret_to_server(Json{{"kind", "run"}, {"vars", {{{"secret_item_id", " s1 "}}}}},
                                             std::nullopt));
    // The title is enough to pass the argument check. The failure comes later, when the answer
    // names the run operation although a single secret was asked for.
    EXPECT_EQ(run.client->secret_to_server(Json{{"kind", "other"}, {"secret_title", "t"}}, std::nullopt)
                  .error()
                  .message,
              "Corvane's secret-to-server answer is for another operation");
}

// ---- JSON-RPC ---------------------------------------------------------------------------------

TEST(CredentialRpc, IdsCountFromOneAndNeverRepeatAcrossThreads) {
    ClientRig rig;
    // A standing answer rather than a queue, since the threads below make a hundred calls in no
    // fixed order.
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, tool_answer({{"ok", true}}));
    };
    ASSERT_TRUE(rig.client->call_tool("list_credentials", Json::object()).has_value());
    // The first call of a client has id 1, which the count at the end of this test builds on.
    EXPECT_EQ(rig.http->sent.at(0).body["id"], 1);
    EXPECT_EQ(rig.http->sent.at(0).body["jsonrpc"], "2.0");
    EXPECT_EQ(rig.http->sent.at(0).header("MCP-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(rig.http->sent.at(0).url, "https://api.tavlin.ai/mcp/credentials");
    EXPECT_EQ(rig.http->sent.at(0).bearer, "tok");

    // Four threads with 25 calls each make 100 more posts. With the one above, 101 ids are
    // expected.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) (void)rig.client->call_tool("list_credentials", Json::object());
        });
    // Destroying a jthread joins it, so after this line no thread is posting and `sent` can be
    // read without its lock.
    threads.clear();
    std::set<std::uint64_t> ids;
    for (const auto& s : rig.http->sent) ids.insert(s.body["id"].get<std::uint64_t>());
    // With 101 posts, 101 different ids mean that none was given out twice. As the highest is also
    // 101 and counting began at 1, none was skipped either.
    EXPECT_EQ(ids.size(), 101u);
    EXPECT_EQ(*ids.rbegin(), 101u);
}

// What counts is whether approval_id is a string, not whether it says anything: null and absent
// give 15 seconds, while even an empty string gives 30.
TEST(CredentialRpc, TimeLimitFollowsTheApprovalId) {
    ClientRig rig;
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, tool_answer(Json::object()));
    };
    (void)rig.client->call_tool("t", Json{{"approval_id", nullptr}});
    (void)rig.client->call_tool("t", Json{{"approval_id", ""}});
    (void)rig.client->call_tool("t", Json::object());
    EXPECT_EQ(rig.http->sent.at(0).seconds, 15u);
    EXPECT_EQ(rig.http->sent.at(1).seconds, 30u);
    EXPECT_EQ(rig.http->sent.at(2).seconds, 15u);
}

// Covers three ways a tool call can go wrong in transit: a 401 cured by a new token, a 401 that
// comes back, and an answer that never arrives.
TEST(CredentialRpc, OneRefreshAfterA401) {
    ClientRig rig;
    rig.http->queue(answer(401));
    rig.http->queue(answer(200, tool_answer({{"second", true}})));
    auto got = rig.client->call_tool("t", Json::object());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (Json{{"second", true}}));
    EXPECT_EQ(rig.source->refreshes.load(), 1);
    // Equal bodies include equal JSON-RPC ids: the retry sends the first request again and does
    // not draw a new id.
    EXPECT_EQ(rig.http->sent.at(0).body, rig.http->sent.at(1).body);

    ClientRig twice;
    twice.http->queue(answer(401));
    twice.http->queue(answer(401));
    // This answer would succeed, so it is a trap: a client that retried a second time would reach
    // it. The count of 2 below shows that it stays in the queue.
    twice.http->queue(answer(200, tool_answer(Json::object())));
    auto refused = twice.client->call_tool("t", Json::object());
    EXPECT_EQ(refused.error().code, "unauthorized");
    EXPECT_EQ(twice.http->count(), 2u);

    ClientRig lost;
    // Only one failure is queued. A second post would get the fake's default 200 instead, so
    // seeing the timeout in the error means a plain tool call is not sent again after a lost
    // answer.
    lost.http->queue(std::unexpected(Transport::timeout));
    auto unreachable = lost.client->call_tool("t", Json::object());
    EXPECT_EQ(unreachable.error(), failure("cvn_unreachable", "Corvane did not answer (timeout)"));
}

// One row for judge_rpc_answer(). A nullopt `body` means no JSON value at all, which is a
// different case from an empty object.
struct Judged {
    std::uint16_t status;
    std::optional<Json> body;
    std::string code;
    std::string message;
};

// The status is judged before the body, so a 503 fails even with a well-formed object. At status
// 200 the shape decides.
TEST(CredentialRpc, AnswersAreJudgedByStatusAndShape) {
    // In the rows with an "error" member, that member wins over a result sent beside it. Its
    // message loses control characters without a space in their place, so "bad\nthing" becomes
    // "badthing", and an error without a message gives an empty text. A result that is not an
    // object, such as 5, counts as no result.
    const std::vector<Judged> cases = {
        {503, Json::object(), "http_503", "Corvane refused the call"},
        {404, std::nullopt, "not_enabled", "the credential MCP is not enabled on this Corvane"},
        {401, std::nullopt, "unauthorized",
         "this computer's agent token is not valid for the credential resource; sign the agent tools in "
         "again"},
        {200, std::nullopt, "unexpected_answer", "the credential MCP's answer is not a JSON object"},
        {200, Json::array(), "unexpected_answer", "the credential MCP's answer is not a JSON object"},
        {200, Json{{"result", 5}}, "unexpected_answer", "the credential MCP's answer carries no result"},
        {200, Json{{"error", {{"message", "bad\nthing"}}}, {"result", Json::object()}}, "remote_error",
         "badthing"},
        {200, Json{{"error", {{"code", -1}}}}, "remote_error", ""},
    };
    for (const auto& c : cases) {
        auto got = judge_rpc_answer(c.status, c.body);
        ASSERT_FALSE(got.has_value()) << c.status;
        EXPECT_EQ(got.error().code, c.code) << c.status << " " << (c.body ? c.body->dump() : "none");
        EXPECT_EQ(got.error().message, c.message);
    }
    // On success the caller gets the inner result, without the JSON-RPC envelope.
    EXPECT_EQ(judge_rpc_answer(200, Json{{"result", {{"a", 1}}}}), (Json{{"a", 1}}));
}

// One row for read_tool_result(): the result object as the server sends it, and the failure it
// must turn into.
struct ToolError {
    Json result;
    std::string code;
    std::string message;
};

// A tool reports its own failure inside a successful JSON-RPC answer, as text that may begin with
// a code and a colon. These rows fix when that prefix is taken as a code and when the whole text
// becomes the message.
TEST(CredentialRpc, ToolErrorsBecomeFailures) {
    // Builds the usual error shape: the isError flag and one text entry.
    const auto error_text = [](std::string text) {
        return Json{{"isError", true}, {"content", {{{"type", "text"}, {"text", text}}}}};
    };
    // Too long to be taken as a code. The row that uses it expects the general code "refused" and
    // the whole text, prefix included, as the message.
    const std::string long_code(65, 'a');
    std::string long_message;
    // Forty pieces of ten characters make 400. Without the newlines 360 remain, still more than
    // the 300 a message may have, so the check at the end sees both the cleaning and the cut.
    for (int i = 0; i < 40; ++i) long_message += "nine char\n";
    // The outer blanks are trimmed before the text is split. A capital letter keeps
    // "Item_not_found" from being a code. Missing or non-text content gives "refused" with an
    // empty message. The flag must be a real boolean: with the string "true" the result is read as
    // a normal one, which then fails for want of structured content, as does structured content
    // that is not an object.
    const std::vector<ToolError> cases = {
        {error_text("  item_not_found: no such item\n"), "item_not_found", "no such item"},
        {error_text("Item_not_found: no such item"), "refused", "Item_not_found: no such item"},
        {error_text(long_code + ": x"), "refused", long_code + ": x"},
        {error_text("no code here"), "refused", "no code here"},
        {Json{{"isError", true}}, "refused", ""},
        {Json{{"isError", true}, {"content", {{{"text", 5}}}}}, "refused", ""},
        {Json{{"isError", "true"}}, "unexpected_answer",
         "the credential MCP's describe answer carries no structured content"},
        {Json{{"structuredContent", "x"}}, "unexpected_answer",
         "the credential MCP's describe answer carries no structured content"},
    };
    for (const auto& c : cases) {
        auto got = read_tool_result("describe", c.result);
        ASSERT_FALSE(got.has_value()) << c.result;
        EXPECT_EQ(got.error().code, c.code) << c.result;
        EXPECT_EQ(got.error().message, c.message) << c.result;
        // None of these refusals may be marked as one the caller can simply repeat.
        EXPECT_FALSE(got.error().may_repeat);
    }
    // The code "busy" and its colon are split off first, so the limit of 300 applies to the
    // message alone.
    auto cut = read_tool_result("t", error_text("busy: " + long_message));
    EXPECT_EQ(cut.error().message.size(), 300u);
    EXPECT_EQ(cut.error().message.find('\n'), std::string::npos);
}

// The call control tracks whether a call has begun to have effects. A lookup must leave it open,
// while a tool that changes something must move it to started.
TEST(CredentialRpc, ReadsNeverStartTheCallAndNothingGoesOutAfterItsDeadline) {
    ClientRig rig;
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, tool_answer(Json::object()));
    };
    // Admitted on the rig's own clock, because the time limit is measured from admission and the
    // test has to be able to move it.
    auto control = CallControl::admitted(rig.clock);
    rig.client->client_hooks.call_control = control;
    ASSERT_TRUE(rig.client->call_tool("list_credentials", Json::object()).has_value());
    EXPECT_EQ(control->state(), CallControl::State::open);
    // Withdrawing an approval changes something at the server, so the state must move on, unlike
    // after the lookup above.
    ASSERT_TRUE(rig.client->call_tool("withdraw_approval", Json::object()).has_value());
    EXPECT_EQ(control->state(), CallControl::State::started);

    ClientRig late;
    late.client->client_hooks.call_control = CallControl::admitted(late.clock);
    // By now the time the call was given has run out. Even a harmless lookup is then stopped, and
    // it is stopped before the post rather than after it.
    late.clock->advance(56s);
    auto stopped = late.client->describe_credential("i");
    EXPECT_EQ(stopped.error().code, "call_stopped");
    EXPECT_EQ(late.http->count(), 0u);
}

// Four calls are made and then compared by their position in `sent`: a describe, the same through
// describe_login without a login, one with a login, and the raw tool call.
TEST(CredentialRpc, DescribeIsDeviceSignedAndDescribeLoginWithoutALoginIsTheSame) {
    ClientRig rig;
    auto signer = std::make_shared<client_fakes::FakeSigner>();
    rig.client->signer = signer;
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, tool_answer({{"item_id", "i"}}));
    };
    ASSERT_TRUE(rig.client->describe_credential("i").has_value());
    ASSERT_TRUE(rig.client->describe_login("i", std::nullopt).has_value());
    ASSERT_TRUE(rig.client->describe_login("i", "l1").has_value());
    ASSERT_TRUE(rig.client->call_tool("describe_credential", Json{{"item_id", "i"}}).has_value());
    const auto& sent = rig.http->sent;
    // Compares "params" and not whole bodies, since each request has an id of its own.
    EXPECT_EQ(sent.at(0).body["params"], sent.at(1).body["params"]);
    EXPECT_EQ(sent.at(2).body["params"]["arguments"], (Json{{"item_id", "i"}, {"login_id", "l1"}}));
    // The device headers are added to the protocol header and do not replace it.
    EXPECT_EQ(sent.at(0).header("X-Tavlin-Device"), "dev-1");
    EXPECT_EQ(sent.at(0).header("MCP-Protocol-Version"), "2025-06-18");
    // Signing belongs to the describe methods, not to the tool's name: the same tool reached
    // through call_tool() goes out unsigned.
    EXPECT_EQ(sent.at(3).header("X-Tavlin-Device"), std::nullopt);
}

// Only what may be sent twice without a second effect may use a kept connection: the lookups,
// and door requests, which carry an Idempotency-Key.
TEST(CredentialClient, OnlyLookupsAndDoorRequestsAreRepeatable) {
    ClientRig rig;
    rig.client->signer = std::make_shared<client_fakes::FakeSigner>();
    // The shape suits the tool calls. The results are dropped in the table below because the test
    // looks only at how each request was sent.
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, tool_answer({{"item_id", "i"}}));
    };
    const std::vector<std::pair<std::string, std::function<void(CredentialClient&)>>> calls = {
        {"list_credentials",
         [](CredentialClient& c) { (void)c.call_tool("list_credentials", Json::object()); }},
        {"describe_credential", [](CredentialClient& c) { (void)c.describe_credential("i"); }},
        {"withdraw_approval",
         [](CredentialClient& c) { (void)c.call_tool("withdraw_approval", Json::object()); }},
        {"execute", [](CredentialClient& c) { (void)c.execute("i", "ls", std::nullopt); }},
        {"release",
         [](CredentialClient& c) {
             (void)c.release_field("i", "ssh_password", "h", "password", std::nullopt);
         }},
        {"secret-to-server",
         [](CredentialClient& c) {
             (void)c.secret_to_server(Json{{"secret_item_id", "s"}}, "ap");
         }},
        {"sign-in-refused",
         [](CredentialClient& c) { (void)c.report_sign_in_refused("i", "auth_failed", std::nullopt); }},
    };
    // Left out are withdraw_approval, which is not a lookup, and sign-in-refused, which goes out
    // without an Idempotency-Key. Before adding a call here, make sure that a second delivery does
    // no harm.
    const std::set<std::string> repeatable = {"list_credentials", "describe_credential", "execute", "release",
                                              "secret-to-server"};
    for (const auto& [what, call] : calls) {
        // Notes where this call's posts begin. A call may post more than once, so the test looks
        // at the first new entry and does not expect an exact count.
        const std::size_t before = rig.http->count();
        call(*rig.client);
        ASSERT_GT(rig.http->count(), before) << what;
        EXPECT_EQ(rig.http->sent.at(before).repeatable, repeatable.contains(what)) << what;
    }
}

// ---- door requests --------------------------------------------------------------------------

TEST(DoorRequests, RequestKeys) {
    // A request key names a request, so that a later identical call can be recognised as the same
    // one. Without an approval id it is built from the door and the body.
    const Json body = {{"item_id", "i"}, {"operation", "op"}};
    // The order in which members were written must not matter, or equal requests would be taken
    // for different ones.
    EXPECT_EQ(request_key(Door::release, body),
              request_key(Door::release, Json{{"operation", "op"}, {"item_id", "i"}}));
    EXPECT_NE(request_key(Door::release, body),
              request_key(Door::release, Json{{"item_id", "j"}, {"operation", "op"}}));
    EXPECT_TRUE(request_key(Door::execute, body).starts_with("execute|body|"));
    // The body itself does not appear in the key: a text of 64 characters follows the prefix.
    EXPECT_EQ(request_key(Door::execute, body).size(), std::string("execute|body|").size() + 64);
    // With an approval id the rest of the body no longer counts, so x = 1 and x = 2 give the same
    // key. The line below shows its whole form.
    EXPECT_EQ(request_key(Door::release, Json{{"approval_id", "ap"}, {"x", 1}}),
              request_key(Door::release, Json{{"approval_id", "ap"}, {"x", 2}}));
    EXPECT_EQ(request_key(Door::release, Json{{"approval_id", "ap"}}), "release|approval|ap");
}

// Follows one release through three setbacks: no connection, then a 401, then a 503, and at last
// an answer. Each kind has its own single retry, so they add up to four posts. They share one
// Idempotency-Key, which lets the server see them as one request and not release twice.
TEST(DoorRequests, ALostAnswerA401AndA503MakeFourPostsWithOneKey) {
    ClientRig rig;
    rig.client->signer = std::make_shared<client_fakes::FakeSigner>();
    rig.http->queue(std::unexpected(Transport::connect));
    rig.http->queue(answer(401));
    rig.http->queue(answer(503));
    // The answer names the operation and the item that were asked for. An answer for another
    // operation would not be accepted.
    rig.http->queue(answer(200, {{"operation", "ssh_password"}, {"item_id", "i"}}));
    auto got = rig.client->release_field("i", "ssh_password", "h", "password", std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(rig.http->count(), 4u);
    const auto key = rig.http->sent.at(0).header("Idempotency-Key");
    ASSERT_TRUE(key.has_value());
    // Taken from the first post; the loop below holds the others to it.
    EXPECT_EQ(key->size(), 32u);
    for (const auto& s : rig.http->sent) {
        EXPECT_EQ(s.header("Idempotency-Key"), key);
        EXPECT_EQ(s.header("X-Tavlin-Device"), "dev-1");
        EXPECT_EQ(s.url, "https://api.tavlin.ai/mcp/credentials/release");
        // No approval id was given, so each attempt has the shorter limit of 15 seconds.
        EXPECT_EQ(s.seconds, 15u);
    }
    // Two notes for three repeats: the 401 is answered with a new token and leaves no note.
    EXPECT_EQ(rig.notes, (std::vector<std::string>{"cvn connect on release — retried once",
                                                   "cvn 503 on release — retried once"}));
    // Likewise the second of waiting comes only after the lost connection and the 503. The repeat
    // after the 401 follows at once.
    EXPECT_EQ(rig.pauses, (std::vector<Clock::duration>{1s, 1s}));
    EXPECT_EQ(rig.source->refreshes.load(), 1);
}

// When the repeat is lost too, the client cannot know whether the server acted. It reports the
// door as unreachable but keeps the key, so that the same request made later is still recognised
// as the first one.
TEST(DoorRequests, TwoLostAnswersAreUnreachableAndTheKeyIsKeptForTheRetry) {
    ClientRig rig;
    rig.http->queue(std::unexpected(Transport::timeout));
    rig.http->queue(std::unexpected(Transport::timeout));
    auto got = rig.client->execute("i", "ls", std::nullopt);
    EXPECT_EQ(got.error(),
              failure("cvn_unreachable", "Corvane did not answer the execute door within 15 s (timeout)"));
    EXPECT_EQ(rig.http->sent.at(0).header("X-Tavlin-Device"), std::nullopt);  // execute is not signed

    // From here on the door answers. The earlier losses took up posts 0 and 1, so the next call is
    // post 2.
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, {{"admitted", true}, {"host", "h"}, {"port", 22}});
    };
    ASSERT_TRUE(rig.client->execute("i", "ls", std::nullopt).has_value());
    // The later call is a new one for the caller but the same request for the server, hence the
    // same key.
    EXPECT_EQ(rig.http->sent.at(2).header("Idempotency-Key"), rig.http->sent.at(0).header("Idempotency-Key"));
    // Used once: a third call gets a key of its own.
    ASSERT_TRUE(rig.client->execute("i", "ls", std::nullopt).has_value());
    EXPECT_NE(rig.http->sent.at(3).header("Idempotency-Key"), rig.http->sent.at(0).header("Idempotency-Key"));

    // The same double loss with an approval id: the limit is then 30 seconds, and the message must
    // give the limit that was really used.
    ClientRig approval;
    approval.http->queue(std::unexpected(Transport::connect));
    approval.http->queue(std::unexpected(Transport::connect));
    auto with_id = approval.client->release_key_once("i", "op", "h", std::nullopt, "pk", "ap1");
    EXPECT_EQ(with_id.error().message, "Corvane did not answer the release door within 30 s (connect)");
}

// A pending answer makes the client wait and ask again. This test fixes how long it waits for
// various retry_after_seconds values and when it gives up.
TEST(DoorRequests, ApprovalPollingPausesAsCorvaneAsks) {
    ClientRig rig;
    const auto pending = [](Json retry) {
        Json a = {{"approval_pending", true}, {"approval_id", "ap"}};
        if (!retry.is_null()) a["retry_after_seconds"] = retry;
        return answer(200, a);
    };
    // Three pending answers with different waits. 2.5 is taken as it stands, 30 is cut to 5
    // seconds, and "3" is a string and not a number, so the wait falls back to 1 second.
    rig.http->queue(pending(2.5));
    rig.http->queue(pending(30));
    rig.http->queue(pending("3"));
    rig.http->queue(answer(200, {{"operation", "op"}}));
    auto got = rig.client->release_field("i", "op", "h", "f", "ap");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(rig.pauses, (std::vector<Clock::duration>{2500ms, 5s, 1s}));
    for (const auto& s : rig.http->sent) {
        EXPECT_EQ(s.body["approval_id"], "ap");
        EXPECT_EQ(s.seconds, 30u);
    }
    // The use was confirmed before the first request only.
    EXPECT_EQ(rig.source->standings.load(), 1);

    ClientRig slow;
    // Pending for ever, so only the client's own time limit can end the loop.
    slow.http->otherwise = [&](const client_fakes::SentPost&) { return pending(5); };
    // The wait of 90 seconds passes on the fake clock. With 5 seconds between posts that makes 18
    // pauses and one post more than that.
    auto timed_out = slow.client->execute("i", "ls", "ap");
    EXPECT_EQ(timed_out.error(),
              failure("approval_timed_out", "the person did not approve this use in time"));
    EXPECT_EQ(slow.http->count(), 19u);  // at 0, 5, ... 90 seconds
}

// The same pending answer is treated in two ways. Without a session it goes back to the caller as
// it is; with one the client polls until the approval times out.
TEST(DoorRequests, SecretToServerPollsOnlyForAWindowSession) {
    ClientRig rig;
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, {{"approval_pending", true}, {"retry_after_seconds", 1}});
    };
    // An approval id alone does not start polling here, unlike for the release and execute doors:
    // one post, and the pending answer is the result.
    auto once = rig.client->secret_to_server(Json{{"secret_item_id", "s"}}, "ap");
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ((*once)["approval_pending"], true);
    EXPECT_EQ(rig.http->count(), 1u);
    EXPECT_EQ(rig.http->sent.at(0).header("X-Tavlin-Device"), std::nullopt);  // no signer: unsigned

    // The "session" member is the only difference from the call above.
    auto polled = rig.client->secret_to_server(Json{{"secret_item_id", "s"}, {"session", "w"}}, "ap");
    EXPECT_EQ(polled.error().code, "approval_timed_out");
    // One post belongs to the first call, so more than 2 means that this one asked at least twice.
    EXPECT_GT(rig.http->count(), 2u);
}

// An execute key is dropped once its answer has arrived. Here the key outlives a successful
// answer, because a second call with the same approval must count as the same release.
TEST(DoorRequests, AReleaseOfAUrlKeepsItsKeyForTheNextCallWithTheSameApproval) {
    ClientRig rig;
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, {{"operation", "web_login"}});
    };
    ASSERT_TRUE(rig.client->release_url_once("i", "web_login", "https://site", "ap7").has_value());
    ASSERT_TRUE(rig.client->release_url_once("i", "web_login", "https://site", "ap7").has_value());
    EXPECT_EQ(rig.http->sent.at(0).header("Idempotency-Key"), rig.http->sent.at(1).header("Idempotency-Key"));
    EXPECT_EQ(rig.http->sent.at(0).body["approval_id"], "ap7");

    // Dropping the kept key is the way to make the same approval start a new request. The next
    // call has the same arguments and still gets another key.
    rig.client->forget_approval_key("ap7");
    ASSERT_TRUE(rig.client->release_url_once("i", "web_login", "https://site", "ap7").has_value());
    EXPECT_NE(rig.http->sent.at(2).header("Idempotency-Key"), rig.http->sent.at(1).header("Idempotency-Key"));

    // A kept key is not reused under another sign-in: the call is stopped before anything is sent.
    ASSERT_TRUE(rig.client->release_url_once("i", "web_login", "https://site", "ap8").has_value());
    ClientRig other;
    // Both clients now look in the same store, as if one client had lived through a change of
    // sign-in.
    other.client->kept = rig.client->kept;
    // Token and peek both move to sign_in_b, so the second rig agrees with itself. Only the kept
    // key still belongs to the first sign-in.
    other.source->token = SignedToken{"tok", sign_in_b, std::nullopt};
    other.source->peeked = {PeekedSignIn::Kind::current, sign_in_b};
    auto changed = other.client->release_url_once("i", "web_login", "https://site", "ap8");
    EXPECT_EQ(changed.error().code, "sign_in_changed");
    // Sending the old key under the new sign-in would mix up two people's requests, so the call
    // ends before the post.
    EXPECT_EQ(other.http->count(), 0u);
}

// Covers the signing calls: a watch that stops the wait, an approval that comes after one poll,
// and a pending answer where none makes sense.
TEST(DoorRequests, RunWatchAndSigning) {
    ClientRig rig;
    // The watch returns true when the run is over. Here it does so from the start, so the call
    // ends without a post.
    auto ended =
        rig.client->sign_digests_approved("i", "ECDSA_SHA_256", {"ab"}, "l", "ap", [] { return true; });
    EXPECT_EQ(ended.error(),
              failure("run_ended", "the run this approval was for has ended, so it is no longer waited for"));
    EXPECT_EQ(rig.http->count(), 0u);

    // The first call posted nothing, so these two answers go to posts 0 and 1 of the call below.
    rig.http->queue(answer(200, tool_answer({{"approval_pending", true}, {"retry_after_seconds", 2}})));
    // The digest comes back in capitals although "ab" was asked for. It must still match, and the
    // caller gets it back as "ab", so it can be looked up by the spelling used in the request.
    rig.http->queue(answer(200, tool_answer({{"signatures", {{{"digest", "AB"}, {"signature", "AQ=="}}}}})));
    auto signed_ = rig.client->sign_digests("i", "ECDSA_SHA_256", {"ab"}, "git", "ap");
    ASSERT_TRUE(signed_.has_value()) << signed_.error().message;
    EXPECT_EQ((*signed_)["signatures"][0]["digest"], "ab");
    // The tool's name is singular even though the method and its argument take several digests.
    EXPECT_EQ(rig.http->sent.at(0).body["params"]["name"], "sign_digest");
    EXPECT_EQ(rig.http->sent.at(0).body["params"]["arguments"], (Json{{"item_id", "i"},
                                                                      {"algorithm", "ECDSA_SHA_256"},
                                                                      {"digests", {"ab"}},
                                                                      {"label", "git"},
                                                                      {"approval_id", "ap"}}));

    // Without an approval id there is nothing to wait for. A pending answer is then an error and
    // not a reason to poll.
    rig.http->queue(answer(200, tool_answer({{"approval_pending", true}})));
    auto first = rig.client->sign_digests("i", "ECDSA_SHA_256", {"ab"}, "git", std::nullopt);
    EXPECT_EQ(first.error().message, "Corvane answered pending to a first call");
}

// ---- routes and devices ---------------------------------------------------------------------

TEST(DoorRequests, ExecuteBodiesAndTheirDevice) {
    // Checks the exact bodies for execute and its variants. Whole objects are compared, so a
    // member added by mistake fails the test as surely as one left out.
    ClientRig rig;
    rig.http->otherwise = [](const client_fakes::SentPost&) {
        return answer(200, {{"admitted", true}, {"host", "h"}, {"port", 22}});
    };
    // The smallest request: no login, route or approval, and no signer yet, so no device_id.
    // Options that are not set leave no member behind, not even a null.
    ASSERT_TRUE(rig.client->execute_route_default("i", "ls", std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(rig.http->sent.at(0).body,
              (Json{{"item_id", "i"}, {"executor", "ssh_command"}, {"command", "ls"}}));

    // From here the client has a signer, which is where "dev-1" in the bodies below comes from.
    rig.client->signer = std::make_shared<client_fakes::FakeSigner>();
    // device_id is left empty on purpose, to show that the client fills it in itself.
    ExecRoute route{.login_id = "l", .via_login_id = "vl", .device_id = std::nullopt};
    // Giving a jump host adds "via" and also route_check, and lets the via login through.
    ASSERT_TRUE(rig.client->execute_route("i", "ls", "jump", "ap", route).has_value());
    EXPECT_EQ(rig.http->sent.at(1).body, (Json{{"item_id", "i"},
                                               {"executor", "ssh_command"},
                                               {"command", "ls"},
                                               {"login_id", "l"},
                                               {"via_login_id", "vl"},
                                               {"device_id", "dev-1"},
                                               {"via", "jump"},
                                               {"route_check", true},
                                               {"approval_id", "ap"}}));
    // No jump host this time; only the elevation is of interest, so a single member is checked.
    ASSERT_TRUE(rig.client->execute_elevated_default("i", "ls", std::nullopt, "sudo", std::nullopt, false)
                    .has_value());
    EXPECT_EQ(rig.http->sent.at(2).body["elevate"], "sudo");
    // The caller supplies the body here, and the client adds to it what the other execute calls
    // would carry: the route check because of "via", the device and the approval.
    ASSERT_TRUE(rig.client->start_background(Json{{"item_id", "i"}, {"via", "j"}}, "ap", false).has_value());
    EXPECT_EQ(rig.http->sent.at(3).body, (Json{{"item_id", "i"},
                                               {"via", "j"},
                                               {"route_check", true},
                                               {"device_id", "dev-1"},
                                               {"approval_id", "ap"}}));

    // A via login means nothing without a jump host, so it is left out although the route names
    // one. The builder also adds no device by itself: that takes a client with a signer.
    EXPECT_EQ(
        execute_body("i", "c", std::nullopt, std::nullopt, ExecRoute{.login_id = "l", .via_login_id = "vl"}),
        (Json{{"item_id", "i"}, {"executor", "ssh_command"}, {"command", "c"}, {"login_id", "l"}}));
    // The field is always "key" for this request. Passing a run mark adds two members, the mark
    // itself and run_marks = 1.
    EXPECT_EQ(release_key_body("i", "o", "h", "pk", std::nullopt, "m"), (Json{{"item_id", "i"},
                                                                              {"operation", "o"},
                                                                              {"host", "h"},
                                                                              {"field", "key"},
                                                                              {"public_key", "pk"},
                                                                              {"run_marks", 1},
                                                                              {"run_mark", "m"}}));
}

// Reports to the server that a sign-in with an item was turned down. It needs a paired device, has
// a short time limit and gets one attempt.
TEST(DoorRequests, TheSignInRefusalReport) {
    ClientRig rig;
    // Without a signer there is no device to speak for, so the call fails before anything is
    // posted.
    auto unsigned_ = rig.client->report_sign_in_refused("i", "auth_failed", std::nullopt);
    EXPECT_EQ(unsigned_.error(),
              failure("desktop_required", "this computer is not a paired Tavlin Zuzid desktop"));
    EXPECT_EQ(rig.http->count(), 0u);

    rig.client->signer = std::make_shared<client_fakes::FakeSigner>();
    rig.http->queue(answer(200, {{"operation", "agent_sign_in_refused"}, {"recorded", true}}));
    // The third argument is optional and goes out as key_item_id.
    ASSERT_TRUE(rig.client->report_sign_in_refused("i", "auth_failed", "k").has_value());
    const auto& s = rig.http->sent.at(0);
    EXPECT_EQ(s.url, "https://api.tavlin.ai/mcp/credentials/sign-in-refused");
    EXPECT_EQ(s.body, (Json{{"item_id", "i"}, {"code", "auth_failed"}, {"key_item_id", "k"}}));
    // Without this header the server could not tell a repeat from a second refusal, which is why
    // the lost report below is not sent again.
    EXPECT_EQ(s.header("Idempotency-Key"), std::nullopt);
    EXPECT_EQ(s.seconds, 5u);

    rig.http->queue(std::unexpected(Transport::connect));
    auto lost = rig.client->report_sign_in_refused("i", "c", std::nullopt);
    EXPECT_EQ(lost.error(),
              failure("cvn_unreachable", "Corvane did not answer the refusal report (connect)"));
    // One post for the recorded report and one for the lost one.
    EXPECT_EQ(rig.http->count(), 2u);  // never repeated
}

// ---- the sign-in ------------------------------------------------------------------------------

TEST(CredentialClient, ConfirmsUseAtMostOnceInTwoSeconds) {
    // A confirmation asks the session source for the standing of the sign-in, and the result is
    // reused for a short while so that a burst of calls asks once.
    ClientRig rig;
    ASSERT_TRUE(rig.client->confirm_use().has_value());
    // One second after the first confirmation the result still holds, and the source is not asked.
    rig.clock->advance(1s);
    ASSERT_TRUE(rig.client->confirm_use().has_value());
    EXPECT_EQ(rig.source->standings.load(), 1);
    // Exactly two seconds have now passed, and that is already too old: the source is asked a
    // second time.
    rig.clock->advance(1s);
    ASSERT_TRUE(rig.client->confirm_use().has_value());
    EXPECT_EQ(rig.source->standings.load(), 2);
    // Once confirmed, the client holds the id, and the free function reads the same one.
    EXPECT_EQ(rig.client->held_sign_in_id(), sign_in_a);
    EXPECT_EQ(bound_sign_in(*rig.client), sign_in_a);

    ClientRig blocked;
    blocked.source->standing_answer = Standing::not_allowed;
    auto refused = blocked.client->confirm_use();
    EXPECT_EQ(refused.error().code, "use_not_asked");
    EXPECT_EQ(refused.error().message, texts::use_not_asked_message);
    // The refused sign-in is remembered by its id.
    EXPECT_EQ(blocked.client->refused_sign_ins->items, (std::vector<std::string>{sign_in_a}));

    // Once the use has been refused, confirming the sign-in fails too, and confirmed_sign_in()
    // reports it. That method returns the failure, so an empty result is the good case.
    EXPECT_FALSE(blocked.client->confirm_sign_in().has_value());
    EXPECT_EQ(blocked.client->confirmed_sign_in()->code, "use_not_confirmed");
}

// One row: what the source says about standing and current sign-in, and the verdict on sign_in_a.
struct Same {
    const char* what;
    Standing standing;
    PeekedSignIn peek;
    SameSignIn want;
};

// "Same" needs both an allowed standing and a current sign-in with the id asked about. An unknown
// standing is the one case that gives cannot_tell; an expired or unknown peek, another id or a
// lost standing all count as changed.
TEST(CredentialClient, SignInStillSame) {
    const std::vector<Same> cases = {
        {"allowed, current", Standing::allowed, {PeekedSignIn::Kind::current, sign_in_a}, SameSignIn::same},
        {"unknown standing",
         Standing::unknown,
         {PeekedSignIn::Kind::current, sign_in_a},
         SameSignIn::cannot_tell},
        {"ended", Standing::no_token, {PeekedSignIn::Kind::current, sign_in_a}, SameSignIn::changed},
        {"blocked", Standing::not_allowed, {PeekedSignIn::Kind::current, sign_in_a}, SameSignIn::changed},
        {"another current", Standing::allowed, {PeekedSignIn::Kind::current, sign_in_b}, SameSignIn::changed},
        {"expired", Standing::allowed, {PeekedSignIn::Kind::expired, ""}, SameSignIn::changed},
        {"unknown peek", Standing::allowed, {PeekedSignIn::Kind::unknown, ""}, SameSignIn::changed},
    };
    for (const auto& c : cases) {
        ClientRig rig;
        rig.source->standing_answer = c.standing;
        rig.source->peeked = c.peek;
        EXPECT_EQ(rig.client->sign_in_still_same(sign_in_a), c.want) << c.what;
        // The yes-or-no form has no room for doubt: cannot_tell counts as changed, so a caller
        // stops when the standing is unclear.
        EXPECT_EQ(sign_in_has_changed(*rig.client, sign_in_a), c.want != SameSignIn::same) << c.what;
    }
    // A check that always says stop, to show that it outranks whatever the source would answer.
    struct Stop final : ClientChecks {
        bool go_on() const override { return false; }
    };
    ClientRig stopped;
    stopped.client->checks = std::make_shared<Stop>();
    // The fake source would say allowed and current here, so the verdict can only come from the
    // check.
    EXPECT_EQ(stopped.client->sign_in_still_same(sign_in_a), SameSignIn::changed);
    // The check comes first: the source was not even asked.
    EXPECT_EQ(stopped.source->standings.load(), 0);
    // This rig has no signer, yet the error is not desktop_required as in the report test, so the
    // sign-in is looked at before the device.
    EXPECT_EQ(stopped.client->report_sign_in_refused("i", "c", std::nullopt).error().code,
              "use_not_confirmed");
}

// ---- the trust door -----------------------------------------------------------------------------

struct TrustRefusal {
    // One row for the trust door client. Unlike the first table it gives the code as well, since
    // the refusals differ in kind.
    const char* op;
    std::function<Result<Json>(CredentialClient&)> call;
    std::string code;
    std::string message;
};

// This client implements the same interface but offers none of these doors. Callers tell the
// reasons apart by code, so both the code and the text are fixed for each door.
TEST(TrustDoorClient, RefusesEveryDoorByName) {
    const std::string own = "the trust door signs with the server login's own key only";
    const std::string release = "this client has no release door";
    const auto none = std::nullopt;
    // A jump host is judged first: execute_route with "v" gives jump_host_not_supported, and
    // without it not_enabled. Elevation has a code of its own. Empty bodies for start_background
    // and secret_to_server get the door's refusal and not invalid_arguments, so no argument check
    // comes before it.
    const std::vector<TrustRefusal> cases = {
        {"call_tool", [](auto& c) { return c.call_tool("t", Json::object()); }, "not_supported", own},
        {"sign_digests", [&](auto& c) { return c.sign_digests("i", "a", {"d"}, "l", none); }, "not_supported",
         own},
        {"issue", [&](auto& c) { return c.issue("i", "o", "p", none); }, "not_supported",
         "this client has no issue door"},
        {"describe_login", [&](auto& c) { return c.describe_login("i", none); }, "not_supported", own},
        {"release_url", [&](auto& c) { return c.release_url("i", "o", "u", none, none, true); },
         "not_supported", release},
        {"release_key_for", [&](auto& c) { return c.release_key_for("i", "o", "h", none, "k", none); },
         "not_supported", release},
        {"browser_sign_in", [&](auto& c) { return c.browser_sign_in("i", "u", none); }, "not_supported",
         "this client has no agent-fill door"},
        {"execute", [&](auto& c) { return c.execute("i", "c", none); }, "not_enabled",
         "this client has no execute door"},
        {"execute_via", [&](auto& c) { return c.execute_via("i", "c", "v", none); },
         "jump_host_not_supported", "this client has no route through a jump host"},
        {"execute_route via", [&](auto& c) { return c.execute_route("i", "c", "v", none, ExecRoute{}); },
         "jump_host_not_supported", "this client has no route through a jump host"},
        {"execute_route", [&](auto& c) { return c.execute_route("i", "c", none, none, ExecRoute{}); },
         "not_enabled", "this client has no execute door"},
        {"execute_route_waiting via",
         [&](auto& c) { return c.execute_route_waiting("i", "c", "v", none, ExecRoute{}); },
         "jump_host_not_supported", "this client has no route through a jump host"},
        {"execute_elevated",
         [&](auto& c) { return c.execute_elevated("i", "c", none, "sudo", none, true, ExecRoute{}); },
         "elevate_not_supported", "this client cannot run a command as root"},
        {"report_sign_in_refused", [&](auto& c) { return c.report_sign_in_refused("i", "c", none); },
         "not_supported", "this client has no sign-in refusal door"},
        {"start_background", [&](auto& c) { return c.start_background(Json::object(), none, true); },
         "not_supported", "this client cannot run a command in the background"},
        {"secret_to_server", [&](auto& c) { return c.secret_to_server(Json::object(), none); }, "not_enabled",
         "this client has no secret-to-server door"},
    };
    // Always refuses, so the lines after the loop can show which calls ask it and which do not.
    struct Confirmer final : SignInConfirmer {
        Result<void> confirm() override { return std::unexpected(failure("use_not_confirmed", "no")); }
    };
    TrustDoorClient client(std::make_shared<Confirmer>());
    for (const auto& c : cases) {
        auto got = c.call(client);
        ASSERT_FALSE(got.has_value()) << c.op;
        EXPECT_EQ(got.error(), failure(c.code, c.message)) << c.op;
    }
    // This client holds no sign-in, so no id can be the same as its own, not even the one the
    // other tests use.
    EXPECT_EQ(client.sign_in_still_same(sign_in_a), SameSignIn::changed);
    // Succeeds although the confirmer refuses, so confirming a use does not depend on it, while
    // confirm_sign_in() passes its failure on unchanged.
    EXPECT_TRUE(client.confirm_use().has_value());
    EXPECT_EQ(client.confirm_sign_in().error(), failure("use_not_confirmed", "no"));
    // No failure is reported here even right after the refused confirmation.
    EXPECT_EQ(client.confirmed_sign_in(), std::nullopt);
    EXPECT_EQ(client.held_sign_in_id(), std::nullopt);
    // Each call to hooks() gives a separate set. Two copies of one set would share the text
    // written below, so its absence from the second proves that they are not copies.
    ClientHooks one = client.hooks();
    ClientHooks two = client.hooks();
    one.pending_approval_text.set("x");
    EXPECT_EQ(two.pending_approval_text.get(), std::nullopt);
}

}  // namespace
}  // namespace tavlin::credentials
