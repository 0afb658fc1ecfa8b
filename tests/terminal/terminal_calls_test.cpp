/*
 * Drives the terminal's calls against a scripted post function, so no network is involved.
 * CallsTest builds a DesktopTerminalCalls whose requests land in posted_ and whose replies are
 * taken from the front of answers_; the tests unlock or lock the Terminal, make a call, then
 * compare the recorded requests, the result and the switches on the TerminalHost. The fallback of
 * the status request also goes through a process-wide flag, palavine_local_left_out, which has to
 * be reset between tests. The remaining tests feed text or JSON straight into free functions:
 * answer readers, window status, the assistant's text cutting, and the checks on AI runs.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_host.hpp"
#include "terminal/terminal_sessions.hpp"

namespace tavlin::terminal {
namespace {

// One recorded request. The session is the one carried by the client that made the post, so a test
// can tell which session a request went out under.
struct Posted {
    std::string session;
    std::string path;
    Json body;
};

// Calls whose client is the access session's text and whose posts are answered from a script.
class CallsTest : public ::testing::Test {
protected:
    // The flag is global to the process, so a test that leaves it set would change the bodies sent
    // by the next one. It is reset on both sides because tests outside this fixture use it too.
    void SetUp() override { palavine_local_left_out.store(false); }
    void TearDown() override { palavine_local_left_out.store(false); }

    std::shared_ptr<DesktopTerminalCalls> make_calls() {
        return std::make_shared<DesktopTerminalCalls>(
            terminal_, host_,
            [](std::string session) {
                // The session text goes into the client unchanged, which is how the post function
                // below can record it as client.session.
                return Result<credentials::DesktopClient>(
                    credentials::DesktopClient{"", session, {}, {}, {}});
            },
            [this](const credentials::DesktopClient& client, std::string_view path,
                   Json body) -> Result<Json> {
                // Recorded before an answer is picked, so a request that is answered with a
                // failure still counts in posted_.
                posted_.push_back({client.session, std::string(path), body});
                // Runs while the caller is still waiting for its answer, which lets a test change
                // the host in the middle of a request.
                if (during_post_) during_post_();
                // An exhausted script answers with an empty object, a success, so calls such as
                // end need no scripted answer.
                if (answers_.empty()) return Json::object();
                auto next = answers_.front();
                answers_.erase(answers_.begin());
                return next;
            },
            [] { return true; });
    }
    void unlock() { set_terminal_session(*terminal_, std::string("acc-1"), 600, unix_now()); }
    // A lock is the same call as an unlock, but with no session.
    void lock() { set_terminal_session(*terminal_, std::nullopt, 0, unix_now()); }

    std::shared_ptr<Terminal> terminal_ = std::make_shared<Terminal>();
    std::shared_ptr<TerminalHost> host_ = std::make_shared<TerminalHost>();
    std::vector<Posted> posted_;
    std::vector<Result<Json>> answers_;
    std::function<void()> during_post_;
};

TEST_F(CallsTest, AnEndAfterTheLockUsesTheKeptSessionAndAnOpenFailsFirst) {
    auto calls = make_calls();
    // Nothing has been unlocked yet, so there is no earlier session to fall back on and the end
    // fails.
    EXPECT_EQ(calls->end("s1", EndCause::lock).error().code, "vault_locked") << "no session seen yet";
    unlock();
    EXPECT_TRUE(calls->session_check());
    // The answer has no asks_every_use, which reads as false in the OpenedTerminal expected below.
    answers_ = {Json{{"session_id", "s1"}, {"host", "h"}, {"port", 22}}};
    EXPECT_EQ(calls->open("item-1"), (OpenedTerminal{"s1", "h", 22, false}));
    lock();
    EXPECT_FALSE(calls->session_check());
    // The terminal has no session now, yet the end goes through: the calls object still holds
    // acc-1 from the time it was unlocked. The lock itself is what ends terminals, so the end has
    // to work after the session is gone.
    ASSERT_TRUE(calls->end("s1", EndCause::lock));
    EXPECT_EQ(posted_.back().session, "acc-1");
    EXPECT_EQ(posted_.back().path, "/vault/desktop/terminal/end");
    EXPECT_EQ(posted_.back().body, (Json{{"session_id", "s1"}, {"reason", "lock"}}));
    // Taken before the refused open, so an equal size afterwards shows that the refusal was
    // decided locally.
    const auto count = posted_.size();
    EXPECT_EQ(failure_text(calls->open("item-1").error()),
              "vault_locked: Unlock your vault to use the terminal.");
    EXPECT_EQ(posted_.size(), count) << "no request after the lock";
    // 200 is not a named cause. It must still give a reason word, and the fallback is "closed".
    EXPECT_TRUE(calls->end("s1", static_cast<EndCause>(200)));
    EXPECT_EQ(posted_.back().body["reason"], "closed");
}

TEST(OpenAnswers, OnlyTheDocumentedShape) {
    // The rows sit on both sides of each limit: an id of 64 characters passes and 65 or 0 fail,
    // port 0 and 65535 pass and -1 and 70000 fail. 22.0 is refused although it equals 22, because
    // JSON parsing makes it a floating-point number and the port has to be an integer.
    const std::vector<std::pair<std::string, bool>> rows = {
        {R"({"session_id":"s","host":"h","port":22})", true},
        {R"({"session_id":"s","host":"h","port":0,"asks_every_use":true})", true},
        {R"({"session_id":")" + std::string(64, 'a') + R"(","host":"h","port":65535})", true},
        {R"({"session_id":")" + std::string(65, 'a') + R"(","host":"h","port":22})", false},
        {R"({"session_id":"","host":"h","port":22})", false},
        {R"({"session_id":"s","host":"h","port":70000})", false},
        {R"({"session_id":"s","host":"h","port":-1})", false},
        {R"({"session_id":"s","host":"h","port":22.0})", false},
        {R"({"session_id":"s","port":22})", false},
        {R"([])", false},
    };
    for (const auto& [text, good] : rows) {
        const auto read = read_opened_terminal(Json::parse(text));
        EXPECT_EQ(read.has_value(), good) << text;
        // The same text is given whichever member was wrong, so the refusal does not say which one
        // it was.
        if (!read)
            EXPECT_EQ(failure_text(read.error()),
                      "unexpected_answer: Corvane's answer is not the documented shape");
    }
    EXPECT_TRUE(
        read_opened_terminal(Json::parse(R"({"session_id":"s","host":"h","port":1,"asks_every_use":true})"))
            ->asks_every_use);
}

TEST(HeartbeatAnswers, OnlyWellFormedEndsWithKnownWords) {
    // Of the four entries only the first survives: "gone" is not a known reason, 5 is not an
    // object, and the last has no session_id. A bad entry is skipped without spoiling the good
    // ones.
    const auto ends = read_heartbeat_ends(Json::parse(
        R"({"end":[{"session_id":"a","reason":"host_gone"},{"session_id":"b","reason":"gone"},5,{"reason":"lock"}]})"));
    EXPECT_EQ(ends, (HeartbeatEnds{{"a", EndCause::host_gone}}));
    // An end that is not a list, or an answer that is not an object, reads as no ends instead of
    // as an error.
    EXPECT_TRUE(read_heartbeat_ends(Json::parse(R"({"end":{}})")).empty());
    EXPECT_TRUE(read_heartbeat_ends(Json::parse(R"([1])")).empty());
}

TEST_F(CallsTest, StatusRetriesWithoutThePalavineMemberAndRemembers) {
    auto calls = make_calls();
    unlock();
    // The first body is refused as body_invalid and the smaller one is accepted, so this one
    // status() makes two posts. The success of the second sets the left-out flag, and later calls
    // start with the small body.
    answers_ = {std::unexpected(failure("body_invalid", "no")),
                Json{{"enabled", true}, {"local_shell", true}}};
    EXPECT_EQ(calls->status(), true);
    ASSERT_EQ(posted_.size(), 2u);
    EXPECT_EQ(posted_[0].body, (Json{{"palavine_local", true}}));
    EXPECT_EQ(posted_[1].body, Json::object());
    EXPECT_TRUE(host_->local_allowed());
    // This answer names palavine_local, which clears the flag, but its own request had already
    // gone out without the member. It has no local_shell, so the result is false although enabled
    // is true.
    answers_ = {Json{{"enabled", true}, {"palavine_local", Json::object()}}};
    EXPECT_EQ(calls->status(), false) << "local shells not allowed";
    EXPECT_EQ(posted_[2].body, Json::object()) << "left out until an answer names it";
    answers_ = {Json{{"enabled", true}}};
    (void)calls->status();
    // The first request after the flag was cleared carries the member again.
    EXPECT_EQ(posted_[3].body, (Json{{"palavine_local", true}}));
    EXPECT_FALSE(host_->local_allowed());
}

TEST_F(CallsTest, StatusNotEnabledIsNotRetried) {
    auto calls = make_calls();
    unlock();
    // Turned on first, so that the false at the end proves the refusal switched it off. Generation
    // 0 is the one a fresh host starts with.
    host_->set_local_allowed(0, true);
    answers_ = {std::unexpected(failure("not_enabled", "off"))};
    EXPECT_EQ(failure_text(calls->status().error()), "not_enabled: The terminal is not turned on for you.");
    // Only body_invalid leads to a second request; not_enabled is taken as the final word.
    EXPECT_EQ(posted_.size(), 1u);
    EXPECT_FALSE(host_->local_allowed());
    // Two failures are scripted so that the outcome is the same whether the call asks once or
    // twice.
    answers_ = {std::unexpected(failure("cvn_unreachable", "x")),
                std::unexpected(failure("cvn_unreachable", "x"))};
    EXPECT_EQ(calls->status().error().code, "cvn_unreachable");
}

TEST_F(CallsTest, AClearDuringTheStatusCallLeavesTheSwitchesOff) {
    auto calls = make_calls();
    unlock();
    // The switches are cleared after the request was made and before its answer is used. The
    // result still reports the answer, true, but that answer is too old to turn the switch back
    // on.
    during_post_ = [this] { host_->clear_switches(); };
    answers_ = {Json{{"enabled", true}, {"local_shell", true}}};
    EXPECT_EQ(calls->status(), true);
    EXPECT_FALSE(host_->local_allowed());
}

TEST(WindowStatus, NoSessionAnswersTheLastKnownWithoutAsking) {
    TerminalHost host;
    bool asked = false;
    WindowStatusInputs inputs{std::nullopt, true, false, [&](const Json&) -> std::optional<Result<Json>> {
                                  asked = true;
                                  return std::nullopt;
                              }};
    // A fresh host has not learned that the terminal is enabled, so the last known value is false.
    EXPECT_EQ(window_terminal_status(host, inputs).dump(), R"({"enabled":false,"ssh":true})");
    EXPECT_FALSE(asked);
}

TEST(WindowStatus, TheAnswerSetsTheSwitchesUnlessClearedMeanwhile) {
    TerminalHost host;
    Json sent;
    // The palavine_local object comes back to the window as a plain true, and opted_in being false
    // does not stop the offer. The assist object is passed through as it is.
    const Json answer = {{"enabled", true},
                         {"local_shell", true},
                         {"palavine_local", {{"opted_in", false}}},
                         {"assist", {{"models", 1}}}};
    WindowStatusInputs inputs{std::string("acc"), true, true,
                              [&](const Json& body) -> std::optional<Result<Json>> {
                                  sent = body;
                                  return Result<Json>(answer);
                              }};
    EXPECT_EQ(window_terminal_status(host, inputs).dump(),
              R"({"enabled":true,"local_shell":true,"palavine_local":true,"assist":{"models":1}})");
    EXPECT_EQ(sent.dump(), R"({"palavine_local":true,"window":true})");
    EXPECT_TRUE(host.local_allowed());
    EXPECT_TRUE(host.palavine_offered());

    // Same answer as before, which turned both switches on; the clear during the post is the one
    // difference, and it leaves both off.
    inputs.post = [&](const Json&) -> std::optional<Result<Json>> {
        host.clear_switches();
        return Result<Json>(answer);
    };
    (void)window_terminal_status(host, inputs);
    EXPECT_FALSE(host.local_allowed());
    EXPECT_FALSE(host.palavine_offered());

    // A server that cannot be reached says nothing about the account, so the earlier true is kept.
    // The not_enabled below is a real answer and replaces it, in the host as well as in the
    // result.
    inputs.post = [&](const Json&) -> std::optional<Result<Json>> {
        return Result<Json>(std::unexpected(failure("cvn_unreachable", "")));
    };
    EXPECT_EQ(window_terminal_status(host, inputs)["enabled"], true)
        << "Corvane's failure keeps the last known";
    inputs.post = [&](const Json&) -> std::optional<Result<Json>> {
        return Result<Json>(std::unexpected(failure("not_enabled", "")));
    };
    EXPECT_EQ(window_terminal_status(host, inputs)["enabled"], false);
    EXPECT_EQ(host.enabled(), false);
}

TEST(StatusRequest, FallbackSteps) {
    // This test has no fixture to reset the flag for it.
    palavine_local_left_out.store(false);
    std::vector<Json> bodies;
    // Exactly three answers for the three expected bodies: the full one, the one without
    // palavine_local, then {}. The post function takes the front without checking, so a fourth
    // request must not happen.
    std::vector<Result<Json>> answers = {std::unexpected(failure("body_invalid", "")),
                                         std::unexpected(failure("body_invalid", "")), Json::object()};
    auto post = [&](const Json& body) -> Result<Json> {
        bodies.push_back(body);
        auto next = answers.front();
        answers.erase(answers.begin());
        return next;
    };
    // The smaller body fails too: {} is asked once and does not set the flag.
    EXPECT_TRUE(status_request(post, Json{{"palavine_local", false}, {"window", true}}));
    EXPECT_EQ(bodies, (std::vector<Json>{Json{{"palavine_local", false}, {"window", true}},
                                         Json{{"window", true}}, Json::object()}));
    EXPECT_FALSE(palavine_local_left_out.load());
}

// ---- the assistant's view -------------------------------------------------------------------------

TEST(AssistWindow, ControlsAreStrippedAndLineEditsReplayed) {
    // Backspace and carriage return move the cursor and what follows overwrites: "ab", back to
    // column 1, c gives "ac", back to column 0, X gives "Xc". Stripping has to leave these
    // controls in place for the replay to use.
    EXPECT_EQ(replay_line_edits(strip_terminal_controls("ab\bc\rX\n")), "Xc\n");
    // An escape sequence goes as a whole, with its parameters or title; a title may end in BEL or
    // in ESC and a backslash, and one that does not end swallows the rest of the text. The row
    // with 7b is split into two literals because a hex escape would otherwise take in the digits
    // after it.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"\x1b[1;31mred\x1b[0m", "red"},
        {"\x1b]0;title\x07text", "text"},
        {"\x1b]0;title\x1b\\text", "text"},
        {"keep\x1b]0;never ends", "keep"},
        {"a\x1b"
         "7b",
         "ab"},
        {"end\x1b", "end"},
        {"t\tab\x01\x7f!", "t\tab!"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(strip_terminal_controls(in), out) << in;
    EXPECT_EQ(replay_line_edits("\b\bx"), "x") << "the cursor stops at 0";
    // The two bytes of the accented letter stay together while the character before them is
    // overwritten.
    EXPECT_EQ(replay_line_edits("h\xc3\xa9llo\rJ"), "J\xc3\xa9llo");
}

TEST(AssistWindow, TheCutKeepsTheLastLinesAndBytes) {
    std::string many;
    // The last 200 of the 300 lines are kept, which is 100 to 299. At 9 bytes each they are 1800
    // bytes, so the line limit decides here and not the byte limit.
    for (int i = 0; i < 300; ++i) many += "line " + std::to_string(i) + "\n";
    const std::string cut = cut_assist_text(many);
    EXPECT_TRUE(cut.starts_with("line 100\n"));
    EXPECT_TRUE(cut.ends_with("line 299\n"));

    // One long line of three-byte characters: the cut moves forward to where a character starts.
    std::string long_line;
    // 7000 characters are 21000 bytes. Keeping 16384 would start at byte 4616, the third byte of a
    // character, so the start moves to 4617 and 16383 bytes remain.
    for (int i = 0; i < 7000; ++i) long_line += "\xe2\x82\xac";
    const std::string last = cut_assist_text(long_line);
    EXPECT_EQ(last.size(), 16383u);
    EXPECT_TRUE(utf8_valid(last));
    EXPECT_TRUE(long_line.ends_with(last));
    const std::string ascii(20000, 'q');
    // With single-byte characters there is nothing to move past, so the full 16384 bytes are kept.
    EXPECT_EQ(cut_assist_text(ascii), ascii.substr(20000 - 16384));
}

// ---- AI runs from the window ---------------------------------------------------------------------

TEST(AiRuns, PlainCommandText) {
    // Printable ASCII of 1 to 1000 characters with something other than spaces in it. A run of
    // three spaces is accepted and a run of four is not.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"ls", true},
        {"", false},
        {"   ", false},
        {"a   b", true},
        {"a    b", false},
        {"a\tb", false},
        {"ls\n", false},
        {"caf\xc3\xa9", false},
        {"rm\x7f", false},
        {std::string(1000, 'x'), true},
        {std::string(1001, 'x'), false},
    };
    for (const auto& [text, plain] : rows) EXPECT_EQ(plain_command_text(text), plain) << text;
}

TEST(AiRuns, EnvShapes) {
    // No env, a null env and an empty list mean the same thing: no bindings.
    EXPECT_EQ(read_env_bindings(std::nullopt), std::vector<EnvBinding>{});
    EXPECT_EQ(read_env_bindings(Json(nullptr)), std::vector<EnvBinding>{});
    EXPECT_EQ(read_env_bindings(Json::array()), std::vector<EnvBinding>{});
    EXPECT_EQ(
        read_env_bindings(Json::parse(R"([{"var":"A","item":"i1","extra":1},{"var":"B","item":"i2"}])")),
        (std::vector<EnvBinding>{{"A", "i1"}, {"B", "i2"}}));
    // Each of these fails the whole list, including an item that is a number; the unknown key
    // "extra" above is merely ignored.
    for (const char* bad :
         {R"({})", R"("A")", R"(5)", R"([[]])", R"([{"var":"A"}])", R"([{"var":"A","item":5}])"}) {
        const auto read = read_env_bindings(Json::parse(bad));
        ASSERT_FALSE(read) << bad;
        EXPECT_EQ(
            failure_text(read.error()),
            "env_invalid: env is a list of {var, item}: a variable and the vault item whose value it holds.");
    }
}

TEST(AiRuns, AnswersAndTheTapBody) {
    // A run without an exit status is written with exit as null, so the member is present in both
    // cases.
    EXPECT_EQ(ai_run_answer(AiRunFinished{"out", "err", std::nullopt, true}).dump(),
              R"({"state":"ran","exit":null,"stdout":"out","stderr":"err","timed_out":true})");
    EXPECT_EQ(ai_run_answer(AiRunFinished{"", "", 3, false}).dump(),
              R"({"state":"ran","exit":3,"stdout":"","stderr":"","timed_out":false})");
    EXPECT_EQ(ai_run_answer(AiRunApproval{"ap-1", "Tap 7"}).dump(),
              R"({"state":"approval_required","approval_id":"ap-1","instruction":"Tap 7"})");
    EXPECT_EQ(ai_runs_tap_body("every_time", std::nullopt)->dump(), R"({"tap":"every_time"})");
    EXPECT_EQ(ai_runs_tap_body("off", std::string("ap-1"))->dump(), R"({"approval_id":"ap-1","tap":"off"})");
    // The tap word is matched exactly, including its case.
    for (const char* bad : {"Every_time", "every-time", "", "OFF"})
        EXPECT_EQ(failure_text(ai_runs_tap_body(bad, std::nullopt).error()),
                  "body_invalid: tap is every_time or off.");
    EXPECT_EQ((AiRunOrigin{AiRunOriginKind::mcp, "agent-1"}).label(), "mcp:agent-1");
    EXPECT_EQ(AiRunOrigin{}.label(), "panel");
}

}  // namespace
}  // namespace tavlin::terminal
