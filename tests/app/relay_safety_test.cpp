// The relay's safety calls as the application joins them: a viewer's AI run goes to Corvane with the
// relay's own origin and no variables, and the assistant window a viewer reads is the redacted one.
#include "app/relay_safety.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "terminal_safety/ai_run_fakes.hpp"

namespace tavlin::app {
namespace {

namespace ts = terminal_safety::test;

struct Joined {
    Joined() {
        ts::enter_session(*table, "t-1", false);
        auto local = ts::enter_session(*table, "l-1", true);
        std::lock_guard lock(local->scrollback_mutex);
        local->scrollback.append("key AKIAIOSFODNN7EXAMPLE here\r\n$ ");
    }
    FakeClock clock;
    std::shared_ptr<ts::ScriptedCalls> calls = std::make_shared<ts::ScriptedCalls>();
    std::shared_ptr<terminal::SessionTable> table =
        std::make_shared<terminal::SessionTable>("/usr/bin/ssh", calls, std::make_shared<ssh::PtySpawner>(),
                                                 std::make_shared<ts::RecordingRunner>(), clock);
    terminal::RelaySafetyCalls relay = relay_safety_calls(table);
};

TEST(RelaySafety, AViewersRunHasTheRelaysOriginAndNoVariables) {
    Joined j;
    const auto first = j.relay.ai_run("t-1", "ls -la", std::nullopt, false);
    ASSERT_TRUE(first.has_value()) << failure_text(first.error());
    EXPECT_EQ(*first,
              (Json{{"state", "approval_required"}, {"approval_id", "ap-1"}, {"instruction", "tap 42"}}));
    ASSERT_EQ(j.calls->executes.size(), 1u);
    const Json& body = j.calls->executes.at(0);
    EXPECT_EQ(body.at("origin"), "panel_web");
    EXPECT_EQ(body.at("confirmed"), false);
    EXPECT_FALSE(body.contains("env"));

    // The approval id and the confirmation the viewer sent reach Corvane; a refusal comes back as it is.
    j.calls->answer = [](const Json&) -> Result<Json> {
        return std::unexpected(failure("vault_locked", "x"));
    };
    const auto second = j.relay.ai_run("t-1", "ls -la", std::string("ap-9"), true);
    EXPECT_EQ(second.error().code, "vault_locked");
    EXPECT_EQ(j.calls->executes.at(1).at("approval_id"), "ap-9");
    EXPECT_EQ(j.calls->executes.at(1).at("confirmed"), true);
    EXPECT_EQ(j.relay.ai_run("gone", "ls", std::nullopt, false).error().code, "not_found");
}

TEST(RelaySafety, TheWindowAViewerReadsIsRedacted) {
    Joined j;
    const auto window = j.relay.assist_window("l-1");
    ASSERT_TRUE(window.has_value()) << failure_text(window.error());
    EXPECT_EQ(window->text, "key ‹hidden:secret› here\n$ ");
    EXPECT_EQ(window->hidden, std::vector<std::string>{"secret"});
    EXPECT_EQ(j.relay.assist_window("gone").error().code, "not_found");
    // A suggestion with a control character is refused before anything is told or typed.
    EXPECT_EQ(j.relay.suggestion("t-1", "ls\n").error().code, "body_invalid");
    EXPECT_TRUE(j.calls->suggestions.empty());
}

}  // namespace
}  // namespace tavlin::app
