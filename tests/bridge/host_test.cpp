/*
 * Drives a StdioHost against a fake application channel and checks its answers along with what it
 * asked, handed to the window or opened in the browser. The tests build a Fixture, set its
 * switches and the channel's reply, and make the host from it. The host's callbacks read the
 * fixture at each call, so most switches can be flipped while the host lives, and the fixture has
 * to outlive the host. A few cases touch state outside the fixture, namely an environment variable
 * and the pending session work, and put it back before they end.
 */
#include "bridge/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_base/not_available.hpp"
#include "bridge/calls.hpp"
#include "bridge/test_door.hpp"
#include "bridge/tool_list.hpp"
#include "core/files.hpp"
#include "credentials/session.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

// A door that records every ask and answers with a reply chosen by the test.
class RecordingChannel final : public AppChannel {
public:
    // Asks and limits are recorded at the same index, also when there is no reply to give.
    std::optional<Json> app_channel_ask(const Json& request, std::chrono::seconds limit) override {
        asks.push_back(request);
        limits.push_back(limit);
        return reply;
    }

    std::vector<Json> asks;
    std::vector<std::chrono::seconds> limits;
    // Empty until a test sets it, which stands for an application that does not answer.
    std::optional<Json> reply;
};

// The callbacks made in host() capture this object's address, so it must not be moved or destroyed
// while a host made from it is in use.
struct Fixture {
    explicit Fixture(bool with_channel = true) {
        // This origin comes back in every ask the host sends and selects the file of the kept tool
        // list.
        context->server_origin = "https://api.tavlin.ai";
        if (with_channel) context->app_channel = channel;
    }

    // tools_on and window_takes are read through callbacks at call time, but test_door is copied
    // here, so a test must set test_door before it calls host().
    StdioHost host() {
        return StdioHost(
            context, {.agent_tools_on = [this] { return tools_on.load(); },
                      .mark_source = [] { return app_base::AgentToolsMark{}; },
                      .http = nullptr,
                      .data_dir = dir.path(),
                      .ask_connect =
                          [this](std::string_view address, std::string_view name, bool turn_on) {
                              // One string for each call: address, a space, the name, and a final
                              // " on" if the window is also asked to turn the tools on.
                              connects.push_back(std::string(address) + " " + std::string(name) +
                                                 (turn_on ? " on" : ""));
                              // False means the window did not take the address, and the host has
                              // to choose another way.
                              return window_takes;
                          },
                      .open_in_browser = [this](std::string_view address) { opened.emplace_back(address); },
                      .test_door = test_door});
    }

    test_support::TempDir dir{"tavlin-host-"};
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<BridgeContext> context = std::make_shared<BridgeContext>();
    std::atomic<bool> tools_on{true};
    bool window_takes = false;
    bool test_door = false;
    std::vector<std::string> connects;
    std::vector<std::string> opened;
};

TEST(StdioHost, OperationsThatReachCorvaneAreRefusedWhileAgentToolsAreOff) {
    Fixture f;
    StdioHost host = f.host();
    // Switched off after the host was made, which shows that the host asks the callback at each
    // call instead of keeping an early answer.
    f.tools_on = false;

    const Failure off{
        "sign_in_required",
        "Agent tools are off on this computer. Turn them on in Tavlin Zuzid: Settings → Security."};
    EXPECT_EQ(host.call_server_method("tools/list", std::nullopt).error(), off);
    EXPECT_EQ(host.withdraw_approval("ap-1", "agent_ended", "0123").error(), off);
    EXPECT_FALSE(host.server_signed_in());
    EXPECT_FALSE(host.app_signed_in());
    // With the tools off the answer is a definite no_sign_in; with the tools on and nobody
    // answering, the next test gets unknown instead.
    EXPECT_EQ(host.peek_current_sign_in().kind, PeekedSignIn::Kind::no_sign_in);
    EXPECT_EQ(host.sign_in_standing("0123"), Standing::unknown);
    EXPECT_FALSE(host.agent_tools_are_on());
    // The window does not take the address here, since window_takes starts as false, so the
    // refusal asks the person to open the application.
    const TurnOnAnswer turn_on = host.ask_app_to_turn_on("https://tavlin.ai/authorize");
    EXPECT_EQ(turn_on.kind, TurnOnAnswer::Kind::refused);
    EXPECT_EQ(turn_on.refusal,
              "Agent tools are off on this computer. Open Tavlin Zuzid on this computer, then ask again.");
    // 37 bytes for the first sentence, one space and 51 bytes for the second make 89.
    EXPECT_EQ(turn_on.refusal.size(), 89u);
    // Nothing was asked of the application to find that out.
    EXPECT_TRUE(f.channel->asks.empty());
}

TEST(StdioHost, WithoutAnySignInCorvaneIsNotAsked) {
    Fixture f;
    StdioHost host = f.host();

    // No application answers and this process has no session of its own.
    for (const Failure& failure : {host.call_server_method("tools/list", std::nullopt).error(),
                                   host.withdraw_approval("ap-1", "agent_ended", "0123").error()})
        EXPECT_NE(failure.code, app_base::not_available_code) << failure.message;
    // Nor can a sign-in begin without a session of this process's own.
    EXPECT_EQ(host.sign_in_through_app().error().code, "sign_in_failed");

    EXPECT_FALSE(host.server_signed_in());
    // Unknown rather than no_sign_in: an application that does not answer proves nothing about its
    // sign-in.
    EXPECT_EQ(host.peek_current_sign_in().kind, PeekedSignIn::Kind::unknown);
    EXPECT_EQ(host.sign_in_standing("0123"), Standing::unknown);
    EXPECT_TRUE(host.desktop_tool_schemas().empty());
    // The channel gives no reply, and that comes through as an empty optional, not as a failure.
    EXPECT_EQ(host.optional_answer(Json{{"a", 1}}), std::nullopt);
}

TEST(StdioHost, TestDoorOnlyWhereTheTestsAskForIt) {
    for (const bool asked : {false, true}) {
        Fixture f;
        // Has to come before f.host(), which copies the value.
        f.test_door = asked;
        StdioHost host = f.host();
        EXPECT_EQ(host.desktop_tool_schemas(),
                  asked ? std::vector<Json>{test_door_entry()} : std::vector<Json>{})
            << asked;
        CallContext call;
        // The answer has two layers: the outer optional tells whether the host serves this tool at
        // all, the inner result tells how the call went. An unknown op is therefore a served call
        // that fails.
        const auto served =
            host.call_desktop_tool("test_door", Json{{"op", "no-such-op"}, {"args", Json::object()}}, call);
        // Stops here on a mismatch, before the optional is dereferenced below.
        ASSERT_EQ(served.has_value(), asked);
        if (asked) {
            EXPECT_EQ(served->error().message, "test_door knows no such op");
        }
    }
}

TEST(TestDoorServed, OnlyWithTheVariableSetToOne) {
    const char* kept = std::getenv("TAVLIN_TEST_DOOR");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is changed. The optional also keeps a variable set to empty apart from one that was
    // not set.
    const std::optional<std::string> before = kept ? std::optional<std::string>(kept) : std::nullopt;
    ::unsetenv("TAVLIN_TEST_DOOR");
    EXPECT_FALSE(test_door_served());
    // Only the exact text 1 switches the door on; an empty value and yes both leave it off.
    for (const auto& [value, served] :
         std::vector<std::pair<const char*, bool>>{{"1", true}, {"0", false}, {"", false}, {"yes", false}}) {
        ::setenv("TAVLIN_TEST_DOOR", value, 1);
        EXPECT_EQ(test_door_served(), served) << value;
        // The host takes it as its default.
        Fixture f;
        // The options leave test_door out, and a new host is made in each pass, after the variable
        // was changed.
        StdioHost host(f.context, StdioHost::Options{.agent_tools_on = [] { return true; },
                                                     .mark_source = [] { return app_base::AgentToolsMark{}; },
                                                     .data_dir = f.dir.path()});
        EXPECT_EQ(host.desktop_tool_schemas().size(), served ? 1u : 0u) << value;
    }
    // Puts the variable back as it was, so later tests in this process see the environment they
    // started with.
    if (before)
        ::setenv("TAVLIN_TEST_DOOR", before->c_str(), 1);
    else
        ::unsetenv("TAVLIN_TEST_DOOR");
}

TEST(StdioHost, CorvanesListIsKeptPerOrigin) {
    Fixture f;
    StdioHost host = f.host();
    // The folder is new, and a missing file reads as an empty list.
    EXPECT_TRUE(host.load_tool_list().empty());
    const std::vector<Json> tools = {Json{{"inputSchema", Json::object()}, {"name", "list_credentials"}},
                                     Json{{"inputSchema", Json::object()}, {"name", "ssh_run"}}};
    host.save_tool_list(tools);
    EXPECT_EQ(host.load_tool_list(), tools);

    // The file names its origin; another origin's reader finds nothing, nor does a copy of
    // another version or of more than 512 KiB.
    const auto path = f.dir.path() / kept_tool_list_name("https://api.tavlin.ai");
    // The fixed part has 21 characters, so the whole name has 85.
    EXPECT_EQ(path.filename().string().size(), std::string("agent-tool-list-.json").size() + 64);
    EXPECT_TRUE(read_kept_tool_list(f.dir.path(), "https://other.example").empty());
    // The cases in order: a version of 2, a version written as 1.0 instead of the integer 1, tools
    // given as an object instead of an array, and a name that alone fills 524,288 bytes, so the
    // JSON around it takes the file over the limit.
    for (const std::string& text :
         {std::string(R"({"origin":"https://api.tavlin.ai","tools":[{"name":"a"}],"v":2})"),
          std::string(R"({"origin":"https://api.tavlin.ai","tools":[{"name":"a"}],"v":1.0})"),
          std::string(R"({"origin":"https://api.tavlin.ai","tools":{},"v":1})"),
          R"({"origin":"https://api.tavlin.ai","tools":[{"name":")" + std::string(512 * 1024, 'a') +
              R"("}],"v":1})"}) {
        // Overwrites the file that was read back well above, so an empty list now means the
        // content was refused, not that the file was not found.
        ASSERT_TRUE(write_file_atomic(path, text).has_value());
        EXPECT_TRUE(host.load_tool_list().empty()) << text.substr(0, 80);
    }
}

TEST(StdioHost, TheFirstProgressHookStays) {
    Fixture f;
    StdioHost host = f.host();
    std::vector<std::string> told;
    auto first = std::make_shared<const ProgressHook>(
        [&](std::string_view t) { told.push_back("first " + std::string(t)); });
    auto second = std::make_shared<const ProgressHook>(
        [&](std::string_view t) { told.push_back("second " + std::string(t)); });

    host.set_shared_once(first);
    // This call neither replaces the first hook nor adds to it: a single line is told below.
    host.set_shared_once(second);
    (*host.progress_hook())("tap 42");

    EXPECT_EQ(told, std::vector<std::string>{"first tap 42"});
}

TEST(StdioHost, AsksTheApplicationWithTheShortLimit) {
    Fixture f;
    StdioHost host = f.host();

    f.channel->reply = Json{{"ok", true}};
    EXPECT_TRUE(host.announce_to_app({{"agent", "Claude"}, {"stale", false}, {"version", "1.0"}}));
    // An answer with ok set to false counts as not announced, just like no answer at all in the
    // next case.
    f.channel->reply = Json{{"ok", false}, {"code", "stale"}};
    EXPECT_FALSE(host.announce_to_app({{"ended", true}}));
    f.channel->reply = std::nullopt;
    EXPECT_FALSE(host.announce_to_app({{"ended", true}}));

    f.channel->reply = Json{{"ok", true}, {"signed_in", true}};
    EXPECT_TRUE(host.app_signed_in());
    // Only a boolean true counts as signed in; the text yes does not, even with ok set to true.
    f.channel->reply = Json{{"ok", true}, {"signed_in", "yes"}};
    EXPECT_FALSE(host.app_signed_in());

    // An empty text is still sent, as null, and is not skipped.
    host.tell_person(std::nullopt);
    host.tell_person("Tap 42 on your phone");

    // The seven asks in call order. For an announcement the host adds op and origin to the fields
    // it was given; the replies, good or bad, change nothing in what is sent.
    const std::vector<Json> expected = {
        {{"agent", "Claude"},
         {"op", "bridge"},
         {"origin", "https://api.tavlin.ai"},
         {"stale", false},
         {"version", "1.0"}},
        {{"ended", true}, {"op", "bridge"}, {"origin", "https://api.tavlin.ai"}},
        {{"ended", true}, {"op", "bridge"}, {"origin", "https://api.tavlin.ai"}},
        {{"op", "signed_in"}, {"origin", "https://api.tavlin.ai"}},
        {{"op", "signed_in"}, {"origin", "https://api.tavlin.ai"}},
        {{"op", "tell"}, {"origin", "https://api.tavlin.ai"}, {"text", nullptr}},
        {{"op", "tell"}, {"origin", "https://api.tavlin.ai"}, {"text", "Tap 42 on your phone"}},
    };
    EXPECT_EQ(f.channel->asks, expected);
    for (auto limit : f.channel->limits) EXPECT_EQ(limit, std::chrono::seconds(3));
}

TEST(StdioHost, TheSignInBeginsInTheApplication) {
    Fixture f;
    StdioHost host = f.host();
    f.channel->reply = Json{{"ok", true}, {"joined", true}, {"id", "si-1"}, {"url", "https://tavlin.ai/a"}};
    auto sign_in = host.sign_in_through_app();
    ASSERT_TRUE(sign_in) << failure_text(sign_in.error());
    EXPECT_EQ(sign_in->address, "https://tavlin.ai/a");
    ASSERT_TRUE(sign_in->pending);
    EXPECT_EQ(sign_in->pending->address(), "https://tavlin.ai/a");
    // The joined flag of the application's reply is what the host reports here.
    EXPECT_TRUE(host.sign_in_joined());
    EXPECT_EQ(f.channel->asks.at(0), Json({{"op", "sign_in_begin"}, {"origin", "https://api.tavlin.ai"}}));
}

TEST(StdioHost, TheAddressGoesToTheWindowElseTheBrowserWhileAgentToolsAreOn) {
    Fixture f;
    // The name itself ends in "on desk", so an entry ending in "on desk on" is one that asked to
    // turn the tools on.
    f.context->client_name = "Tavlin Zuzid on desk";
    StdioHost host = f.host();
    struct Case {
        bool on;
        bool window_takes;
        TurnOnAnswer::Kind kind;
        const char* connect;
        std::size_t opened;
    };
    // The window is tried first in each case, with the request to turn the tools on exactly when
    // they are off. If it does not take the address, the browser opens only while the tools are
    // on; otherwise the answer is a refusal and nothing is opened.
    const Case cases[] = {
        {true, true, TurnOnAnswer::Kind::handed_to_app, "https://a Tavlin Zuzid on desk", 0},
        {true, false, TurnOnAnswer::Kind::opened_in_browser, "https://a Tavlin Zuzid on desk", 1},
        {false, true, TurnOnAnswer::Kind::handed_to_app, "https://a Tavlin Zuzid on desk on", 0},
        {false, false, TurnOnAnswer::Kind::refused, "https://a Tavlin Zuzid on desk on", 0},
    };
    for (const auto& c : cases) {
        f.tools_on = c.on;
        f.window_takes = c.window_takes;
        // Host and fixture serve all four cases, so the records of the previous case must go
        // first.
        f.connects.clear();
        f.opened.clear();
        EXPECT_EQ(host.ask_app_to_turn_on("https://a").kind, c.kind);
        EXPECT_EQ(f.connects, std::vector<std::string>{c.connect});
        EXPECT_EQ(f.opened.size(), c.opened);
    }
}

TEST(StdioHost, WithoutADoorNothingIsAnswered) {
    Fixture f(/*with_channel=*/false);
    StdioHost host = f.host();
    EXPECT_FALSE(host.announce_to_app({{"ended", true}}));
    EXPECT_FALSE(host.app_signed_in());
    // There is no result to check; the call just has to return without a channel.
    host.tell_person("ignored");
}

TEST(StdioHost, SessionDrainRefusesWorkUntilCleared) {
    Fixture f;
    StdioHost host = f.host();
    // This object is not part of the fixture, so a drain left on would reach beyond this test.
    auto& work = credentials::pending_work();

    // Nothing is in flight, so settling succeeds at once, and the drain it starts stays on until
    // it is cleared.
    EXPECT_TRUE(host.settle_session_work());
    EXPECT_TRUE(work.draining());
    EXPECT_FALSE(work.enter().has_value());
    host.clear_session_drain();
    EXPECT_FALSE(work.draining());
    // The entry is a temporary that ends with this statement, so it is not held into the next
    // test.
    EXPECT_TRUE(work.enter().has_value());
}

TEST(StdioHost, SettlingAnswersFalseWhileWorkIsInFlight) {
    Fixture f;
    StdioHost host = f.host();
    // Held in a variable so that the work still counts as in flight when settling is tried.
    auto guard = credentials::pending_work().enter();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(host.settle_session_work());
    // Cleared after a false answer too, so no drain is left behind for the tests that follow.
    host.clear_session_drain();
}

TEST(StdioHost, RefusedSignInsAreTakenInOrderOnce) {
    Fixture f;
    StdioHost host = f.host();
    {
        // The block releases the mutex before the host takes the items from the same list.
        std::lock_guard lock(host.refused_sign_ins()->mutex);
        host.refused_sign_ins()->items = {"a", "b"};
    }
    EXPECT_EQ(host.take_refused_sign_ins(), (std::vector<std::string>{"a", "b"}));
    // The first take emptied the list, so no refused sign-in is handed out twice.
    EXPECT_TRUE(host.take_refused_sign_ins().empty());
}

TEST(StdioHost, JoinedFollowsTheContext) {
    Fixture f;
    StdioHost host = f.host();
    EXPECT_FALSE(host.sign_in_joined());
    // Set after the host was made: the host reads the shared context at each call.
    f.context->joined = true;
    EXPECT_TRUE(host.sign_in_joined());
}

}  // namespace
}  // namespace tavlin::bridge
