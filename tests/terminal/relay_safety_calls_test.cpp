// The relay host's assistant window, suggestions and AI runs: the guard that keeps viewers off the
// window's own shells comes first, then the slot the application handed in — or, without one, a
// refusal, and a slot that throws is a refusal too, never an exception on the relay's threads.
#include "terminal/relay_safety_calls.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/headless/headless_shell.hpp"
#include "terminal/terminal_relay.hpp"
#include "terminal_fakes.hpp"

namespace tavlin::terminal {
namespace {

// Slots that record what they were asked and answer as told, or throw.
struct FakeSlots {
    // Each slot adds its entry before it looks at throws, so a call that throws still leaves a
    // trace that can be counted.
    std::vector<std::string> asked;
    bool throws = false;

    // The returned slots capture this, so the FakeSlots object must stay in place and outlive the
    // host that is given them.
    RelaySafetyCalls calls() {
        return RelaySafetyCalls{
            .assist_window = [this](const std::string& id) -> Result<AssistWindow> {
                asked.push_back("window " + id);
                if (throws) throw std::runtime_error("window");
                return AssistWindow{7, "text", {"secret"}};
            },
            .suggestion = [this](const std::string& id, const std::string& command) -> Result<void> {
                asked.push_back("suggestion " + id + " " + command);
                if (throws) throw std::bad_alloc();
                return {};
            },
            .ai_run = [this](const std::string& id, const std::string& command,
                             const std::optional<std::string>& approval, bool confirmed) -> Result<Json> {
                asked.push_back("ai_run " + id + " " + command + " " + approval.value_or("-") + " " +
                                (confirmed ? "confirmed" : "unconfirmed"));
                // An int is not a std::exception, so a handler for std::exception would let it
                // through and only a catch-all turns it into a refusal. The other two slots throw
                // a runtime_error and a bad_alloc, so the three calls between them cover three
                // unrelated kinds of throw.
                if (throws) throw 42;
                return Json{{"state", "ran"}};
            }};
    }
};

// Sets up three sessions in one table, which every host made by host() shares; hosts differ only
// in the slots they hold.
class RelaySafetyCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last two arguments set this session apart from tl_p, which differs in the final flag
        // alone. The cases below expect local-w to be refused and the other two to be let through.
        ASSERT_TRUE(register_session(*table_, "local-w", test::session_running({}, true, false), 0));
        ASSERT_TRUE(register_session(*table_, "tl_p", test::session_running({}, true, true), 0));
        ASSERT_TRUE(register_session(*table_, "ts_s", test::session_running({}), 0));
    }
    void TearDown() override { end_all(*table_, EndCause::quit); }
    AppRelayHost host(RelaySafetyCalls calls) { return AppRelayHost(app_, table_, std::move(calls)); }

    std::shared_ptr<platform::headless::HeadlessShell> shell_ =
        std::make_shared<platform::headless::HeadlessShell>();
    // Built from shell_, so it must be declared after it: members are initialised in the order of
    // their declaration.
    platform::App app_{shell_};
    std::shared_ptr<test::RecordingCalls> calls_ = std::make_shared<test::RecordingCalls>();
    std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>(std::nullopt, calls_);
};

// What each of the three calls answered, as "ok", "code: message" or the window's text.
std::vector<std::string> answers(AppRelayHost& host, const std::string& id) {
    std::vector<std::string> out;
    const auto window = host.assist_window(id);
    out.push_back(window ? window->text + " " + std::to_string(window->seq) : failure_text(window.error()));
    const auto ran = host.suggestion(id, "ls -la");
    out.push_back(ran ? "ok" : failure_text(ran.error()));
    // An approval and a confirmation are both given, so the slot's record must end in "ap-1
    // confirmed"; a lost argument would show as "-" or "unconfirmed".
    const auto run = host.ai_run(id, "make", std::string("ap-1"), true);
    out.push_back(run ? run->dump() : failure_text(run.error()));
    return out;
}

TEST_F(RelaySafetyCallsTest, EachCallGoesToItsSlotAfterTheGuard) {
    FakeSlots slots;
    auto relay = host(slots.calls());
    const std::string refused = "not_found: No such session for this browser.";
    struct Case {
        std::string id;
        std::vector<std::string> answered;
        std::vector<std::string> asked;
    };
    // For local-w the list of asked slots is empty as well: the refusal has to come before any
    // slot runs, not after a slot's answer is thrown away. The 7 in "text 7" is the seq of the
    // window the fake returns.
    const std::vector<Case> cases = {
        {"local-w", {refused, refused, refused}, {}},
        {"tl_p",
         {"text 7", "ok", R"({"state":"ran"})"},
         {"window tl_p", "suggestion tl_p ls -la", "ai_run tl_p make ap-1 confirmed"}},
        {"ts_s",
         {"text 7", "ok", R"({"state":"ran"})"},
         {"window ts_s", "suggestion ts_s ls -la", "ai_run ts_s make ap-1 confirmed"}},
    };
    for (const auto& c : cases) {
        // One FakeSlots serves all the cases, so the record of the case before must go first.
        slots.asked.clear();
        EXPECT_EQ(answers(relay, c.id), c.answered) << c.id;
        EXPECT_EQ(slots.asked, c.asked) << c.id;
    }
}

TEST_F(RelaySafetyCallsTest, AnEmptySlotIsNotAvailableAndAThrowIsARefusal) {
    // Empty braces leave all three slots unset. The session is one the guard lets through, so the
    // answers come from the missing slots and not from the guard.
    auto bare = host({});
    EXPECT_EQ(answers(bare, "ts_s"),
              (std::vector<std::string>{
                  "not_available: The assistant's window is not available in this build yet.",
                  "not_available: Running a suggestion is not available in this build yet.",
                  "not_available: Running a command for an AI is not available in this build yet."}));

    FakeSlots slots;
    slots.throws = true;
    auto throwing = host(slots.calls());
    const std::string failed = "relay_call_failed: That did not work on this computer. Try again.";
    EXPECT_EQ(answers(throwing, "ts_s"), (std::vector<std::string>{failed, failed, failed}));
    // Three entries prove that each refusal came from a slot that ran and threw, not from the
    // guard or an empty slot.
    EXPECT_EQ(slots.asked.size(), 3u);
}

}  // namespace
}  // namespace tavlin::terminal
