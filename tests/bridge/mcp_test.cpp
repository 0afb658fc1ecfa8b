/*
 * Drives dispatch_rpc with single lines of JSON-RPC text and compares the replies, many of them
 * byte for byte, then checks the helpers that clean names, write canonical JSON and fingerprint
 * tool schemas. Server wires a StdioHost, an McpWriter and an AnnounceChannel to one
 * McpServerState, and its answer() parses a line, dispatches it and dumps the reply. Tests then
 * look past the reply at what the call left behind: the announcements the channel recorded, the
 * kept agent name, the held tools and the pending notice. State carries over between calls on one
 * Server, so a test that needs a clean start builds another.
 */
#include "bridge/mcp.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/host.hpp"
#include "bridge/test_door.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

// A door that acknowledges or ignores every announcement, and remembers them.
class AnnounceChannel final : public AppChannel {
public:
    // The request is recorded before the acknowledge check, so a test can inspect an announcement
    // that was ignored as well as one that was accepted.
    std::optional<Json> app_channel_ask(const Json& request, std::chrono::seconds) override {
        asks.push_back(request);
        if (!acknowledge) return std::nullopt;
        return Json{{"ok", true}};
    }
    // Set this before the call under test. While it is false, an initialize leaves
    // state->announced false.
    bool acknowledge = false;
    std::vector<Json> asks;
};

// A signed-out server in a temporary directory. The constructor body may use dir, channel and
// context because their member initializers have run by then.
struct Server {
    Server() {
        context->server_origin = "https://api.tavlin.ai";
        context->app_channel = channel;
        // The agent tools are fixed to on. The test door is enabled too, which is why the
        // tools/list test expects test_door_entry() at the end of the list.
        auto host = std::make_shared<StdioHost>(
            context, StdioHost::Options{.agent_tools_on = [] { return true; },
                                        .mark_source = [] { return app_base::AgentToolsMark{}; },
                                        .http = nullptr,
                                        .data_dir = dir.path(),
                                        .test_door = true});
        // The lambda captures this, so a Server must stay at the address where it was built for as
        // long as its writer may be called. Each string_view is copied into an owned string, since
        // the view need not outlive the call.
        auto writer =
            std::make_shared<McpWriter>([this](std::string_view line) { written.emplace_back(line); });
        state = std::make_shared<McpServerState>("9.9.9", host, writer);
        state->work_lock_dir = dir.path();
    }

    // The compact answer to one line of text, or "" for none.
    std::string answer(std::string_view line) {
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a string. The placeholder returned for bad input matches no
        // expected reply.
        auto message = parse_json(line);
        EXPECT_TRUE(message.has_value()) << line;
        if (!message) return "<unparsed>";
        auto reply = dispatch_rpc(*state, *message);
        return reply ? reply->dump() : "";
    }

    // Members are destroyed in reverse order, so state drops its hold on the writer before written
    // goes, and the directory goes last. Keep state below the members it depends on.
    test_support::TempDir dir{"tavlin-mcp-"};
    std::shared_ptr<AnnounceChannel> channel = std::make_shared<AnnounceChannel>();
    std::shared_ptr<BridgeContext> context = std::make_shared<BridgeContext>();
    std::vector<std::string> written;
    std::shared_ptr<McpServerState> state;
};

// The id is pasted in as raw JSON, so a string id must bring its own quotes: R"("a")" gives
// "id":"a", while 7 gives "id":7. The keys are in sorted order because the comparison is on the
// dumped text.
std::string invalid_request(std::string_view id) {
    return R"({"error":{"code":-32600,"message":"Invalid Request"},"id":)" + std::string(id) +
           R"(,"jsonrpc":"2.0"})";
}

TEST(DispatchRpc, AnswersMalformedMessagesExactly) {
    struct Case {
        const char* line;
        std::string expected;  // "" for no answer
    };
    // The rows fix which id a refusal carries. With a wrong or absent version the id comes back as
    // sent, even [1]; with version 2.0 an id that is neither a string nor an integer is answered
    // with null. 1.0 is refused like 1.5, so the written form counts and not the value. A message
    // without an id, or with an id but no method, gets no answer. Absent params are fine, yet an
    // explicit null is an error. The id 18446744073709551615 is the largest 64-bit unsigned value
    // and must not be rounded through a double.
    const Case cases[] = {
        {R"([1])", invalid_request("null")},
        {R"({})", invalid_request("null")},
        {R"("ping")", invalid_request("null")},
        {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", invalid_request(R"("a")")},
        {R"({"jsonrpc":"1.0","id":[1],"method":"ping"})", invalid_request("[1]")},
        {R"({"id":7,"method":"ping"})", invalid_request("7")},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", invalid_request("null")},
        {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", invalid_request("null")},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", invalid_request("null")},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", invalid_request("null")},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", invalid_request("null")},
        {R"({"jsonrpc":"2.0","id":3,"method":5})", invalid_request("3")},
        {R"({"jsonrpc":"2.0","id":3})", ""},
        {R"({"jsonrpc":"2.0","id":3,"result":{}})", ""},
        {R"({"jsonrpc":"2.0","method":"ping"})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":4}})", ""},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]})", ""},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":null})",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[]})",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{}})",
         R"({"id":"p","jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", R"({"id":-1,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"x"})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":8,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":""}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: ?"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":5}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: ?"},"id":6,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"Unknown tool: ?"},"id":6,"jsonrpc":"2.0"})"},
    };
    // Each row gets its own Server, so no row depends on what an earlier one left in the state.
    for (const Case& c : cases) {
        Server server;
        EXPECT_EQ(server.answer(c.line), c.expected) << c.line;
    }
}

// These failures arrive inside result with isError set, unlike an unknown tool name, which gets a
// JSON-RPC error with code -32602. Two of the calls pass [1] as arguments, and the sign-in message
// is still what comes back.
TEST(DispatchRpc, AToolCallIsAnsweredAsAToolErrorNotAsSuccess) {
    Server server;
    // Signed out: a vault tool and a desktop tool ask for the sign-in; the sign-in itself cannot
    // begin with neither the application nor a session of this process's own.
    for (
        const auto& [line, begins] : std::vector<std::pair<std::string, std::string>>{
            {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_credentials","arguments":[1]}})",
             "sign_in_required: call connect_tavlin_vault now"},
            {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ssh_run","arguments":[1]}})",
             "sign_in_required: call connect_tavlin_vault first"},
            {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"connect_tavlin_vault"}})",
             "sign_in_failed: "}}) {
        auto answer = parse_json(server.answer(line));
        ASSERT_TRUE(answer.has_value());
        const Json& result = (*answer)["result"];
        EXPECT_EQ(result["isError"], true);
        ASSERT_EQ(result["content"].size(), 1u);
        EXPECT_EQ(result["content"][0]["type"], "text");
        // rfind with position 0 can match only at the start, so 0 means the text begins with the
        // given words. Whatever follows them is left open, such as the reason after
        // "sign_in_failed: ".
        EXPECT_EQ(result["content"][0]["text"].get<std::string>().rfind(begins, 0), 0u) << result;
    }
}

TEST(DispatchRpc, InitializeAnswersTheServerAndKeepsTheAgentName) {
    Server server;
    const std::string line =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{"name":" Claude\u0007 Code "}}})";
    auto answer = parse_json(server.answer(line));
    ASSERT_TRUE(answer.has_value());
    const Json& result = (*answer)["result"];
    EXPECT_EQ(result["protocolVersion"], "2025-03-26");
    // The extra parentheses around Json{...} are needed: the preprocessor does not group by
    // braces, so the commas inside would split the macro's arguments.
    EXPECT_EQ(result["capabilities"], (Json{{"tools", {{"listChanged", true}}}}));
    EXPECT_EQ(result["instructions"], std::string(texts::instructions));
    EXPECT_EQ(result["serverInfo"]["name"], "tavlin-vault");
    EXPECT_EQ(result["serverInfo"]["title"], "Tavlin Zuzid");
    EXPECT_EQ(result["serverInfo"]["version"], "9.9.9");
    EXPECT_EQ(result["serverInfo"]["icons"][1],
              (Json{{"mimeType", "image/png"},
                    {"sizes", {"256x256"}},
                    {"src", "https://vault.tavlin.ai/site/assets/vault-icon-256.png"}}));

    // The application was told about the agent, and did not acknowledge.
    ASSERT_EQ(server.channel->asks.size(), 1u);
    // The whole object is compared, so an added or missing key in the announcement fails here. The
    // agent name is already the cleaned one, so cleaning has to come before announcing.
    EXPECT_EQ(server.channel->asks[0], (Json{{"agent", "Claude Code"},
                                             {"op", "bridge"},
                                             {"origin", "https://api.tavlin.ai"},
                                             {"stale", false},
                                             {"version", "9.9.9"}}));
    // Having asked is not enough: announced stays false when the channel returns nullopt.
    EXPECT_FALSE(server.state->announced.load());
}

TEST(DispatchRpc, InitializeAnswersTheDefaultVersionForAnyOther) {
    // The values are raw JSON, so kinds other than strings can be tried. The blank at the end
    // makes "2024-11-05 " a different string, and 20250618 is a number despite its digits, so both
    // fall back to the default.
    for (const char* asked : {R"("2025-11-25")", R"("2024-11-05 ")", "20250618", "null"}) {
        Server server;
        const std::string line =
            std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)") +
            asked + "}}";
        auto answer = parse_json(server.answer(line));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ((*answer)["result"]["protocolVersion"], "2025-06-18") << asked;
    }
    Server server;
    // Leaving out params altogether also yields the default version and not an error.
    auto answer = parse_json(server.answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"));
    EXPECT_EQ((*answer)["result"]["protocolVersion"], "2025-06-18");
}

TEST(DispatchRpc, ANameOfNothingButControlsKeepsTheEarlierOne) {
    Server server;
    server.channel->acknowledge = true;
    // Takes the name as raw JSON so that 42 can be sent as a number. The reply is ignored, because
    // the test is about the name left in the state.
    auto initialize = [&](const std::string& name_json) {
        server.answer(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":)" +
                      name_json + "}}}");
        // agent_name is read under its lock, and the returned copy is made before the guard is
        // released.
        std::lock_guard lock(server.state->agent_lock);
        return server.state->agent_name;
    };
    EXPECT_EQ(initialize(R"("Cursor")"), "Cursor");
    // Dropping the controls and trimming the blank leaves an empty name, and an empty name does
    // not replace the one already kept. A name that is not a string, as in the next call, leaves
    // it alone too.
    EXPECT_EQ(initialize(R"("\u0001\u0002 \t")"), "Cursor");
    EXPECT_EQ(initialize("42"), "Cursor");
    // The counterpart to the ignored announcement: here the channel answered, so the flag is set.
    EXPECT_TRUE(server.state->announced.load());
}

TEST(KeepAgentName, CleansAndCutsToEightyCharacters) {
    // The line break is removed and not turned into a blank, so the two words run together.
    EXPECT_EQ(keep_agent_name("  Claude\nCode  "), "ClaudeCode");
    // U+0085 and 0x7F count as controls too. The literal is split because \x takes every hex digit
    // that follows, and "\x7fc" would be read as one escape.
    EXPECT_EQ(keep_agent_name("a\u0085b\x7f"
                              "c"),
              "abc");
    // U+3000 is a blank outside ASCII and is trimmed as well, so trimming must work on characters
    // and not on bytes.
    EXPECT_EQ(keep_agent_name("\u3000名前\u3000"), "名前");
    std::string two_hundred(200, 'x');
    EXPECT_EQ(keep_agent_name(two_hundred), std::string(80, 'x'));
    // Trimmed after cutting: the blank at position 80 goes too.
    EXPECT_EQ(keep_agent_name(std::string(79, 'y') + "  z"), std::string(79, 'y'));
}

TEST(ToolsList, AnswersTheSignInToolAndRecordsWhatTheAgentHolds) {
    Server server;
    {
        // A notice is put in place first so that the test can show that answering tools/list
        // clears it.
        std::lock_guard lock(server.state->notice_lock);
        server.state->notice = "the vault's tools changed";
    }
    auto answer = parse_json(server.answer(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"));
    ASSERT_TRUE(answer.has_value());
    // Signed out with nothing kept: the sign-in tool, then the desktop tools of this build.
    Json tools = Json::array({connect_tool_entry()});
    // The order matters, since arrays are compared element by element: sign-in tool, desktop
    // tools, test door.
    for (const Json& tool : ssh_run::desktop_tool_schemas()) tools.push_back(tool);
    tools.push_back(test_door_entry());
    EXPECT_EQ((*answer)["result"], (Json{{"tools", tools}}));

    // The record of what the agent holds is made from the very list that was sent, so a later
    // change can be told apart from it.
    EXPECT_EQ(server.state->held_tools, held_tool_set(tools));
    EXPECT_EQ(server.state->tool_list_state, ToolListState::awaits_sign_in);
    EXPECT_FALSE(server.state->notice.has_value());
    ASSERT_FALSE(server.channel->asks.empty());
    EXPECT_EQ(server.channel->asks.back()["op"], "bridge");
    EXPECT_EQ(server.channel->asks.back()["stale"], false);
    // No initialize came before this call, so there is no agent name to announce and the field is
    // null.
    EXPECT_EQ(server.channel->asks.back()["agent"], nullptr);
}

TEST(ConnectToolEntry, HasItsFixedSchema) {
    const Json entry = connect_tool_entry();
    EXPECT_EQ(entry["name"], "connect_tavlin_vault");
    // Comparing the dumped text pins the whole schema: an object that takes no properties at all.
    EXPECT_EQ(entry["inputSchema"].dump(),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    EXPECT_EQ(entry["description"], std::string(texts::connect_tool_description));
}

TEST(WriteCanonicalJson, OrdersKeysByBytesWithoutWhiteSpace) {
    auto value = parse_json(R"({ "b": [1, 2.5, {"z": null, "a": true}], "a": "é\n", "B": {} })");
    ASSERT_TRUE(value.has_value());
    // The prefix must survive, which shows that the function appends to its output and does not
    // replace it.
    std::string out = "prefix:";
    write_canonical_json(*value, out);
    // "B" is 0x42 and comes before "a", 0x61. Keys are sorted inside nested objects too, while
    // array elements keep their order. The line break stays escaped and "é" is written as it is.
    EXPECT_EQ(out, R"(prefix:{"B":{},"a":"é\n","b":[1,2.5,{"a":true,"z":null}]})");

    // Byte order, not the locale's: "é" (0xC3 0xA9) sorts after every ASCII key.
    auto unicode = parse_json(R"({"é":1,"z":2})");
    std::string text;
    write_canonical_json(*unicode, text);
    EXPECT_EQ(text, R"({"z":2,"é":1})");
}

// Five entries yield two fingerprints: an entry that is not an object, or has no string as its
// name, is skipped without failing the rest.
TEST(HeldToolSet, FingerprintsEachNamedToolsSchema) {
    auto tools = parse_json(R"([
        {"name": "a", "inputSchema": {"type": "object", "properties": {}}},
        {"name": "b"},
        {"description": "no name"},
        {"name": 7},
        "not an object"
    ])");
    ASSERT_TRUE(tools.has_value());
    const HeldTools held = held_tool_set(*tools);
    ASSERT_EQ(held.size(), 2u);
    // The input has "type" before "properties" and contains blanks, but the hash is over the
    // canonical form. Reordering keys or changing white space in a schema therefore keeps its
    // fingerprint.
    EXPECT_EQ(held.at("a"), hex_encode(*sha256(byte_view(R"({"properties":{},"type":"object"})"))));
    // A tool without an inputSchema still gets an entry, hashed as the text null, so it remains
    // visible as a held tool.
    EXPECT_EQ(held.at("b"), hex_encode(*sha256(byte_view("null"))));
}

TEST(SendProgressNotice, WritesOneWarningLine) {
    std::vector<std::string> lines;
    McpWriter writer([&](std::string_view line) { lines.emplace_back(line); });
    send_progress_notice(writer, "tap 42");
    ASSERT_EQ(lines.size(), 1u);
    // The message has no id, so it is a notification and expects no answer. The final "\n" is a
    // separate ordinary literal because in a raw string it would be a backslash and an n.
    EXPECT_EQ(
        lines[0],
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":"Waiting for the person's phone — tell them now: tap 42","level":"warning","logger":"tavlin-vault"}})"
        "\n");
}

}  // namespace
}  // namespace tavlin::bridge
