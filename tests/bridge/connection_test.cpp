/*
 * Tests how agent tools are disconnected and how the agent connection is reported as JSON. The
 * disconnect cases put a state file into a temporary home, or leave it out, call
 * run_agent_disconnect with or without a session, and reduce the result to one word with code_of.
 * They then look at the stored state, the emitted events or the cleanup flag. The connection cases
 * prepare a session fixture and compare what agent_connection_of answers for live and switched-off
 * tools.
 */
#include "bridge/connection.hpp"

#include <gtest/gtest.h>

#include "../app_base/state_files.hpp"
#include "app_base/agent_tools.hpp"
#include "bridge/settings.hpp"
#include "credentials/disconnect.hpp"
#include "credentials/refusing_store.hpp"
#include "credentials/session_fixture.hpp"
#include "platform/headless/headless_shell.hpp"

namespace tavlin::bridge {
namespace {

using platform::headless::HeadlessShell;
using platform::headless::Op;
namespace t = credentials::disconnect_texts;

class RunDisconnect : public ::testing::Test {
protected:
    void SetUp() override {
        home_.set_env("TAVLIN_KEY_STORE", "memory");
        // The test keeps its own pointer to the object it gives the app, so it can read the flag
        // that a disconnect sets through the app.
        app_.manage(unfinished_);
    }
    // Folds the three outcomes into one word: a result holding true gives "newer", one holding
    // false gives "done", and a failure gives its own code.
    std::string code_of(const Result<bool>& r) { return r ? (*r ? "newer" : "done") : r.error().code; }
    // Counts every emit the shell recorded, whatever it carries, so an added emit of another kind
    // changes this number too.
    std::size_t tools_events() { return shell_->records_of(Op::emit).size(); }

    app_base::testing_state::TempHome home_;
    credentials::testing::SessionFixture f_;
    // Must stay declared before app_, whose initializer uses it.
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    platform::App app_{shell_};
    std::shared_ptr<Unfinished> unfinished_ = std::make_shared<Unfinished>();
};

TEST_F(RunDisconnect, EndNeedsAWholeFileAndASession) {
    const auto session = f_.session();
    // The JSON breaks off inside the word true, so the file exists but cannot be parsed.
    test_support::write_bytes(home_.state_file(), "{\"agent_tools\": tr");
    const auto damaged = run_agent_disconnect(app_, session, std::string(64, 'a'));
    EXPECT_EQ(code_of(damaged), "sign_in_not_shown");
    EXPECT_EQ(damaged.error().message, t::sign_in_not_shown_text);
    EXPECT_EQ(code_of(run_agent_disconnect(app_, nullptr, std::string(64, 'a'))), "sign_in_not_shown");
    // Neither refused call repaired or replaced the damaged file.
    EXPECT_EQ(app_base::stored_status(home_.state_file()), app_base::StoredStatus::damaged);
}

TEST_F(RunDisconnect, AMissingFileIsWrittenOff) {
    // No file was written in this test, and neither a session nor a shown sign-in is needed here.
    EXPECT_EQ(code_of(run_agent_disconnect(app_, nullptr, std::nullopt)), "done");
    // The disconnect leaves a loadable file behind where there was none, with agent tools off in
    // it.
    EXPECT_EQ(app_base::stored_status(home_.state_file()), app_base::StoredStatus::loaded);
    EXPECT_FALSE(app_base::agent_tools_live(app_base::stored_or_default(home_.state_file())));
    EXPECT_GE(tools_events(), 1u);
}

TEST_F(RunDisconnect, AWholeFileNamingAServerWithoutItsSessionIsUnreadable) {
    ASSERT_TRUE(app_base::save_stored(home_.state_file(), app_base::testing_state::paired_stored()));
    const auto answer = run_agent_disconnect(app_, nullptr, std::nullopt);
    EXPECT_EQ(code_of(answer), "disconnect_unreadable");
    EXPECT_EQ(answer.error().message, t::disconnect_unreadable_text);
    // Without a device there is nothing of a server to end here.
    ASSERT_TRUE(app_base::save_stored(home_.state_file(), app_base::Stored{}));
    EXPECT_EQ(code_of(run_agent_disconnect(app_, nullptr, std::nullopt)), "done");
}

TEST_F(RunDisconnect, AnUnfinishedRemovalShowsTheCleanUpWarning) {
    ASSERT_TRUE(app_base::save_stored(home_.state_file(), app_base::testing_state::paired_stored()));
    auto refusing = std::make_shared<credentials::testing::RefusingStore>();
    // The store is swapped before the session is built; the pointer is kept to switch refusal on
    // and off later.
    f_.store = refusing;
    const auto session = f_.session();
    f_.keep(f_.kept());
    // The server accepts the revocation, so what remains unfinished comes from the store.
    f_.http->on(credentials::testing::sign_in_base + "/oauth/revoke",
                [](const credentials::testing::SeenRequest&) {
                    return credentials::testing::FakeHttp::json(200, Json::object());
                });
    // Switched on only after keep(), which needs a store that still accepts the sign-in.
    refusing->refuse = true;
    // Ended at the server, but the copy stays: it reads as stale now, so the page is told.
    EXPECT_EQ(code_of(run_agent_disconnect(app_, session, std::nullopt)), "disconnect_unfinished");
    EXPECT_TRUE(unfinished_->cleanup_unfinished);
    EXPECT_EQ(tools_events(), 1u);

    // Once the store accepts again, the same session can finish the removal on a second call.
    refusing->refuse = false;
    EXPECT_EQ(code_of(run_agent_disconnect(app_, session, std::nullopt)), "done");
}

TEST(AgentConnection, WithoutASessionAllIsFalse) {
    EXPECT_EQ(agent_connection_of(nullptr, true),
              OrderedJson::parse(R"({"signed_in":false,"waiting":false,"apart":"no","shown":null})"));
}

TEST(AgentConnection, AnothersSignInShowsWhetherOrNotToolsAreLive) {
    credentials::testing::SessionFixture f;
    auto session = f.session();
    f.keep(f.kept());
    {
        // The inner block ends the lock before the session is handed to agent_connection_of.
        auto locked = session->lock();
        locked->email_claim =
            credentials::EmailClaimRecord{"someone@example.com", credentials::testing::id_1, "digest"};
    }
    f.person = app_base::PersonMatch::differs;
    const OrderedJson answer = agent_connection_of(session, false);
    EXPECT_EQ(answer["signed_in"], false);
    EXPECT_EQ(answer["waiting"], false);
    EXPECT_EQ(answer["apart"], "anothers");
    EXPECT_EQ(answer["shown"].get<std::string>().size(), 64u);
}

TEST(AgentConnection, WaitingWhileWhoseSignInItIsCannotBeTold) {
    credentials::testing::SessionFixture f;
    // A mark made while agent tools were already on, a kept sign-in pinned to none, and no person
    // recorded for this computer.
    f.set_mark(credentials::testing::valid_mark(credentials::testing::mark_a, true));
    credentials::KeptSignIn kept = f.kept();
    kept.agent_tools_mark.reset();
    f.keep(kept);
    f.device_person.reset();
    auto session = f.session();
    EXPECT_EQ(agent_connection_of(session, true),
              OrderedJson::parse(R"({"signed_in":true,"waiting":true,"apart":"no","shown":null})"));
    // With the same sign-in, tools that are not live turn both signed_in and waiting to false.
    EXPECT_EQ(agent_connection_of(session, false),
              OrderedJson::parse(R"({"signed_in":false,"waiting":false,"apart":"no","shown":null})"));
    // Changed after the session was built, yet the next answer follows it: a recorded person ends
    // the waiting although the kept sign-in still has no mark.
    f.device_person = "digest";
    EXPECT_EQ(agent_connection_of(session, true)["waiting"], false);
}

}  // namespace
}  // namespace tavlin::bridge
