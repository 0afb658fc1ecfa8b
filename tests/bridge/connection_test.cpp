#include "bridge/connection.hpp"

#include <gtest/gtest.h>

#include "../app/state_files.hpp"
#include "app/agent_tools.hpp"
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
        app_.manage(unfinished_);
    }
    std::string code_of(const Result<bool>& r) { return r ? (*r ? "newer" : "done") : r.error().code; }
    std::size_t tools_events() { return shell_->records_of(Op::emit).size(); }

    app::testing_state::TempHome home_;
    credentials::testing::SessionFixture f_;
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    platform::App app_{shell_};
    std::shared_ptr<Unfinished> unfinished_ = std::make_shared<Unfinished>();
};

TEST_F(RunDisconnect, EndNeedsAWholeFileAndASession) {
    const auto session = f_.session();
    test_support::write_bytes(home_.state_file(), "{\"agent_tools\": tr");
    const auto damaged = run_agent_disconnect(app_, session, std::string(64, 'a'));
    EXPECT_EQ(code_of(damaged), "sign_in_not_shown");
    EXPECT_EQ(damaged.error().message, t::sign_in_not_shown_text);
    EXPECT_EQ(code_of(run_agent_disconnect(app_, nullptr, std::string(64, 'a'))), "sign_in_not_shown");
    EXPECT_EQ(app::stored_status(home_.state_file()), app::StoredStatus::damaged);
}

TEST_F(RunDisconnect, AMissingFileIsWrittenOff) {
    EXPECT_EQ(code_of(run_agent_disconnect(app_, nullptr, std::nullopt)), "done");
    EXPECT_EQ(app::stored_status(home_.state_file()), app::StoredStatus::loaded);
    EXPECT_FALSE(app::agent_tools_live(app::stored_or_default(home_.state_file())));
    EXPECT_GE(tools_events(), 1u);
}

TEST_F(RunDisconnect, AWholeFileNamingAServerWithoutItsSessionIsUnreadable) {
    ASSERT_TRUE(app::save_stored(home_.state_file(), app::testing_state::paired_stored()));
    const auto answer = run_agent_disconnect(app_, nullptr, std::nullopt);
    EXPECT_EQ(code_of(answer), "disconnect_unreadable");
    EXPECT_EQ(answer.error().message, t::disconnect_unreadable_text);
    // Without a device there is nothing of a server to end here.
    ASSERT_TRUE(app::save_stored(home_.state_file(), app::Stored{}));
    EXPECT_EQ(code_of(run_agent_disconnect(app_, nullptr, std::nullopt)), "done");
}

TEST_F(RunDisconnect, AnUnfinishedRemovalShowsTheCleanUpWarning) {
    ASSERT_TRUE(app::save_stored(home_.state_file(), app::testing_state::paired_stored()));
    auto refusing = std::make_shared<credentials::testing::RefusingStore>();
    f_.store = refusing;
    const auto session = f_.session();
    f_.keep(f_.kept());
    f_.http->on(credentials::testing::sign_in_base + "/oauth/revoke", [](const credentials::testing::SeenRequest&) {
        return credentials::testing::FakeHttp::json(200, Json::object());
    });
    refusing->refuse = true;
    // Ended at the server, but the copy stays: it reads as stale now, so the page is told.
    EXPECT_EQ(code_of(run_agent_disconnect(app_, session, std::nullopt)), "disconnect_unfinished");
    EXPECT_TRUE(unfinished_->cleanup_unfinished);
    EXPECT_EQ(tools_events(), 1u);

    refusing->refuse = false;
    EXPECT_EQ(code_of(run_agent_disconnect(app_, session, std::nullopt)), "done");
}

}  // namespace
}  // namespace tavlin::bridge
