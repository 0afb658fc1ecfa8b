/*
 * Covers one command from both ends: how its JSON ask is read and turned into the arguments of the
 * flow, and how it refuses before doing any work. Most tests start from full_ask() and change a
 * member or two, so a failure points at that member. The last test stands apart: it drives
 * check_title_not_shared with a scripted ToolCall and needs neither an app nor a session.
 */
#include "bridge/send_to_server.hpp"

#include <gtest/gtest.h>

#include "credentials/session_fixture.hpp"
#include "platform/headless/headless_shell.hpp"

namespace tavlin::bridge {
namespace {

using platform::headless::HeadlessShell;
using platform::headless::Op;

Json full_ask() {
    return Json::parse(R"({"secret":"s1","server":"web","path":"/srv/.env","var":"API_KEY","field":"password",
                           "owner":"deploy","session":"sess","allow_agent_days":7,"login_id":"l1"})");
}

TEST(SendToServer, AskIsReadStrictly) {
    struct Case {
        std::string_view change;  // a JSON object merged into the full ask; null members removed
        std::string error;        // empty: read
    };
    // The upper bound in the messages is 2^64 - 1, the largest unsigned 64-bit value. Zero is in
    // range, while 1.5 and -1 are refused with different words for what was found.
    const Case cases[] = {
        {"{}", ""},
        {R"({"allow_agent_days":0})", ""},
        {R"({"allow_agent_days":1.5})",
         "`allow_agent_days`: expected an integer from 0 to 18446744073709551615, found a floating-point "
         "number"},
        {R"({"allow_agent_days":-1})",
         "`allow_agent_days`: expected an integer from 0 to 18446744073709551615, found a negative integer"},
        {R"({"secret":null})", "missing field `secret`"},
        {R"({"var":3})", "`var`: expected a string, found an integer"},
    };
    for (const auto& c : cases) {
        // A fresh ask for each case keeps one case's change from reaching the next.
        Json ask = full_ask();
        const Json change = Json::parse(c.change);
        for (const auto& [k, v] : change.items()) {
            if (v.is_null())
                ask.erase(k);
            else
                ask[k] = v;
        }
        const auto read = read_send_to_server(ask);
        EXPECT_EQ(read ? "" : read.error().message, c.error) << c.change;
    }
}

TEST(SendToServer, FlowArgumentsCarryOnlyWhatWasGiven) {
    auto ask = read_send_to_server(full_ask());
    ASSERT_TRUE(ask);
    // The ask's `session` and `allow_agent_days` are not among the arguments, and `login_id` goes
    // out under the name `login`.
    EXPECT_EQ(send_flow_arguments(*ask),
              Json::parse(R"({"secret":"s1","server":"web","path":"/srv/.env","var":"API_KEY",
                                                         "field":"password","owner":"deploy","login":"l1"})"));
    // An optional without a value must drop its member altogether: a `"field":null` in the result
    // would not equal the expected object.
    ask->field.reset();
    ask->owner.reset();
    ask->login_id.reset();
    EXPECT_EQ(send_flow_arguments(*ask),
              Json::parse(R"({"secret":"s1","server":"web","path":"/srv/.env","var":"API_KEY"})"));
}

TEST(SendToServer, ToolsOffAsksNothingAndTapsNothing) {
    credentials::testing::SessionFixture f;
    auto session = f.session();
    auto shell = std::make_shared<HeadlessShell>();
    platform::App app(shell);
    const std::string off =
        "Turn on \"Agent tools on this computer\" in Settings and sign them in, then send again.";
    for (const bool live : {false, true}) {
        // Off, or on but not signed in.
        const auto answer = send_with(app, full_ask(), session, live);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), off);
    }
    // Having no session at all gives the same text, even with the tools live.
    EXPECT_EQ(send_with(app, full_ask(), nullptr, true).error().text(), off);
    // The ask is read before the session is looked at: with a null session a good ask gets the
    // `off` text, but this one gets its reading error.
    Json bad = full_ask();
    bad["allow_agent_days"] = 1.5;
    EXPECT_EQ(send_with(app, bad, nullptr, true).error().text(),
              "invalid argument `ask` of command secret_send_to_server: `allow_agent_days`: expected an "
              "integer from 0 "
              "to 18446744073709551615, found a floating-point number");
    // The shell and the fixture have lived through all the calls above, so these two checks cover
    // every refusal at once.
    EXPECT_TRUE(shell->records_of(Op::emit).empty());
    EXPECT_TRUE(f.token_requests().empty());
}

// The types are asked in order, one call each. Counts 0 and 2 turn the lookup's failure into
// not_shared; a failed first call stops the asking after 1 call, so the 2 behind it is not seen; a
// count of -1 or a `not_shared` that is no object adds nothing.
TEST(CheckTitleNotShared, CountsOverTheTypes) {
    const Failure lookup = failure("not_found", "no item has that title");
    const std::vector<std::string> types = {"login", "api_key"};
    struct Case {
        std::vector<std::optional<Json>> answers;  // none: the call fails
        std::string code;
        std::size_t calls;
    };
    const Case cases[] = {
        {{Json::parse(R"({"not_shared":{"count":0}})"), Json::parse(R"({"not_shared":{"count":0}})")},
         "not_found",
         2},
        {{Json::parse(R"({"not_shared":{"count":0}})"), Json::parse(R"({"not_shared":{"count":2}})")},
         "not_shared",
         2},
        {{std::nullopt, Json::parse(R"({"not_shared":{"count":2}})")}, "not_found", 1},
        {{Json::parse(R"({"not_shared":{"count":-1}})"), Json::parse(R"({"not_shared":7})")}, "not_found", 2},
    };
    for (const auto& c : cases) {
        std::vector<Json> seen;
        const ToolCall call = [&](std::string_view tool, const Json& args) -> Result<Json> {
            EXPECT_EQ(tool, "list_credentials");
            seen.push_back(args);
            // Answers are picked by the number of the call, so a case needs an entry for every
            // call it provokes.
            const auto& answer = c.answers[seen.size() - 1];
            if (!answer) return std::unexpected(failure("unavailable", "no answer"));
            return *answer;
        };
        const Failure got = check_title_not_shared(call, "Prod DB", types, lookup);
        EXPECT_EQ(got.code, c.code);
        ASSERT_EQ(seen.size(), c.calls);
        EXPECT_EQ(seen[0], Json::parse(R"({"query":"Prod DB","type":"login"})"));
        if (got.code == "not_shared") {
            EXPECT_EQ(got.message,
                      "An item with that title isn't shared with this agent. Ask for it with "
                      "request_credential_items (the person's phone is asked).");
        }
    }
}

}  // namespace
}  // namespace tavlin::bridge
