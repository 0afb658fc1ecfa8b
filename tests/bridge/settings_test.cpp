/*
 * Runs the settings commands against a temporary home and then reads back what they left on disk:
 * the state file, the sealed browser address, the markers of retired access and the switch-off
 * file. The first test needs no home, only an app holding the Unfinished flags. The fixture after
 * it shares those flags and the agent channel with the commands through the app, so a test can set
 * a flag or unlock the channel directly. The last test checks the address rule that the browser
 * setting depends on.
 */
#include "bridge/settings.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/headless/headless_shell.hpp"

namespace tavlin::bridge {
namespace {

using platform::headless::HeadlessShell;
using platform::headless::Op;

// The outcome decides three flags: marker_open raises both revoke flags, endings_left only
// revoke_unconfirmed, unsettled only cleanup_unfinished, and settled lowers them all.
TEST(PublishAgentTools, SetsTheCleanUpFlagsFromTheOutcomeAndTellsThePage) {
    struct Case {
        app_base::AgentToolsState state;
        bool cleanup_unfinished, revoke_unconfirmed, revoke_lost;
    };
    using S = app_base::AgentToolsState;
    for (const Case& c :
         {Case{S::settled, false, false, false}, Case{S::marker_open, false, true, true},
          Case{S::endings_left, false, true, false}, Case{S::unsettled, true, false, false}}) {
        auto shell = std::make_shared<HeadlessShell>();
        platform::App app(shell);
        auto unfinished = std::make_shared<Unfinished>();
        // Each flag starts as the opposite of what is expected, so one that publish_agent_tools
        // leaves untouched fails its check.
        unfinished->cleanup_unfinished = !c.cleanup_unfinished;
        unfinished->revoke_unconfirmed = !c.revoke_unconfirmed;
        unfinished->revoke_lost = !c.revoke_lost;
        unfinished->save_unproven = true;
        app.manage(unfinished);

        publish_agent_tools(app, c.state);

        EXPECT_EQ(unfinished->cleanup_unfinished.load(), c.cleanup_unfinished) << int(c.state);
        EXPECT_EQ(unfinished->revoke_unconfirmed.load(), c.revoke_unconfirmed) << int(c.state);
        EXPECT_EQ(unfinished->revoke_lost.load(), c.revoke_lost) << int(c.state);
        EXPECT_TRUE(unfinished->save_unproven.load()) << "only the switch itself sets save_unproven";
        const auto emitted = shell->records_of(Op::emit);
        // Must stop the test here on a wrong count, since the next lines index the first record.
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0].target, "agent-tools");
        EXPECT_TRUE(emitted[0].detail.is_null());
    }
}

}  // namespace
}  // namespace tavlin::bridge

// ---- the settings commands over a home of their own ------------------------------------------

#include <sys/stat.h>

#include "../app_base/state_files.hpp"
#include "agent_channel/channel.hpp"
#include "agent_channel/store.hpp"
#include "app_base/agent_tools.hpp"
#include "app_base/state.hpp"
#include "browser/own_browser.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "local_vault/envelope.hpp"
#include "platform/key_store.hpp"
#include "support/failing_file_ops.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::bridge {
namespace {

namespace fs = std::filesystem;
using app_base::testing_state::paired_stored;
using app_base::testing_state::stamp;

// Gives each test its own home, shell and app. home_ is declared first, so it is built before the
// other members and destroyed after them.
class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys stay in this process's memory. A test can still open a second default key store and
        // find the key that a command made.
        home_.set_env("TAVLIN_KEY_STORE", "memory");
        // The commands find these same two objects through the app, which is what lets a test
        // change them from outside.
        app_.manage(unfinished_);
        app_.manage(channel_);
    }
    fs::path data() const { return home_.data_dir(); }
    fs::path state_file() const { return home_.state_file(); }
    void write_state(const app_base::Stored& stored) {
        // A failed ASSERT in a helper leaves only the helper, so the calling test goes on after
        // it.
        ASSERT_TRUE(app_base::save_stored(state_file(), stored));
    }
    // Opens the channel for 600 seconds from now, long enough for a test; agent_browser_set
    // refuses without it.
    void unlock() { channel_->unlocked_until.send(unix_now() + 600); }
    std::vector<std::string> emitted() {
        std::vector<std::string> names;
        // Joins target and detail, so an event without detail reads as "agent-tools null".
        for (const auto& r : shell_->records_of(Op::emit)) names.push_back(r.target + " " + r.detail.dump());
        return names;
    }
    // A success gives the empty string, so comparing with an expected refusal also fails when the
    // command wrongly went through.
    static std::string text_of(const CommandResult<OrderedJson>& r) { return r ? "" : r.error().text(); }

    app_base::testing_state::TempHome home_;
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    platform::App app_{shell_};
    std::shared_ptr<Unfinished> unfinished_ = std::make_shared<Unfinished>();
    std::shared_ptr<agent_channel::Channel> channel_ = std::make_shared<agent_channel::Channel>();
};

TEST_F(SettingsCommands, SwitchOnNeedsADeviceAndAnswersTheView) {
    const fs::path file = state_file();
    // A default Stored has no paired device, which is what the switch refuses.
    app_base::Stored alone;
    write_state(alone);
    // Equal stamps before and after show that the refusal did not write the state file again.
    const auto before = stamp(file);
    EXPECT_EQ(text_of(agent_tools_set(app_, true)), "Connect this computer to your vault first.");
    EXPECT_EQ(stamp(file), before);

    write_state(paired_stored());
    const auto view = agent_tools_set(app_, true);
    ASSERT_TRUE(view) << text_of(view);
    // OrderedJson keeps its members in the order they were added, so this pins the order of the
    // view as well as its names. `browser_unconfirmed` is not listed because it appears only when
    // there is such a mark to show.
    std::vector<std::string> keys;
    for (const auto& [key, value] : view->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"on", "binary", "kept_in", "browser", "browser_unreadable",
                                              "cleanup_unfinished", "revoke_unconfirmed", "revoke_lost",
                                              "save_unproven", "file", "own"}));
    EXPECT_EQ((*view)["on"], true);
    EXPECT_EQ((*view)["kept_in"], "keychain");
    EXPECT_EQ((*view)["browser"], nullptr);
    // In the view this is either null or a digest of the waiting markers, never the bare flag.
    EXPECT_EQ((*view)["revoke_lost"], nullptr);
    EXPECT_EQ((*view)["file"], "whole");
    EXPECT_FALSE((*view)["binary"].get<std::string>().empty());
    // Looks at the saved file too, as the view alone would not prove that the switch was stored.
    EXPECT_TRUE(app_base::agent_tools_live(app_base::stored_or_default(file)));
    EXPECT_EQ((*agent_tools_get(app_))["on"], true);
}

TEST_F(SettingsCommands, UnsyncedFolderIsReportedAsUnproven) {
    write_state(paired_stored());
    // Only the sync of the folder fails. The new state is already in place by then, so the command
    // succeeds, the tools are live, and the doubt is told through save_unproven.
    test_support::FailingFileOps ops("sync_dir");
    const auto view = set_agent_tools(app_, true, nullptr, ops);
    ASSERT_TRUE(view) << text_of(view);
    EXPECT_EQ((*view)["save_unproven"], true);
    EXPECT_TRUE(app_base::agent_tools_live(app_base::stored_or_default(state_file())));
    // A later save whose folder sync succeeds takes the doubt away again.
    test_support::FailingFileOps fine;
    EXPECT_EQ((*set_agent_tools(app_, true, nullptr, fine))["save_unproven"], false);
}

TEST_F(SettingsCommands, PinnedMarkRefusesAfterASwitchOff) {
    write_state(paired_stored());
    ASSERT_TRUE(agent_tools_set(app_, true));
    // The mark stands for the state of the switch at this moment; a caller pins it to make sure
    // nobody has switched off since.
    const app_base::AgentToolsMark pinned =
        app_base::agent_tools_mark(app_base::stored_or_default(state_file()));
    ASSERT_TRUE(set_agent_tools(app_, true, &pinned));  // the same mark: goes on
    // Off and on again ends with the switch on, yet the pinned mark no longer matches. Comparing
    // only on with on would miss the switch-off in between.
    ASSERT_TRUE(agent_tools_set(app_, false));
    ASSERT_TRUE(agent_tools_set(app_, true));
    const auto before = stamp(state_file());
    EXPECT_EQ(text_of(set_agent_tools(app_, true, &pinned)),
              "Agent tools were turned off after this was asked.");
    EXPECT_EQ(stamp(state_file()), before);
}

TEST_F(SettingsCommands, RevokeLostNamesTheWaitingMarkers) {
    // Both flags are raised by hand, but the view reports them only as far as markers on disk bear
    // them out.
    unfinished_->revoke_lost = true;
    unfinished_->revoke_unconfirmed = true;
    const fs::path retired = data() / "agent-tools-retired";
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
    // No folder at all: nothing waits.
    auto view = agent_tools_get(app_);
    EXPECT_EQ((*view)["revoke_lost"], nullptr);
    EXPECT_EQ((*view)["revoke_unconfirmed"], false);
    fs::create_directories(retired);
    // An empty folder counts the same as no folder.
    EXPECT_EQ((*agent_tools_get(app_))["revoke_lost"], nullptr);

    // Written in the order b, a to show that the digest does not follow the order of creation.
    test_support::write_bytes(retired / b, "waiting\n");
    test_support::write_bytes(retired / a, "ended");  // not "ended\n": still waiting
    test_support::write_bytes(retired / c, "ended\n");
    test_support::write_bytes(retired / "not-a-marker", "x");
    fs::create_directories(retired / d);  // cannot be read: waiting
    view = agent_tools_get(app_);
    // The digest is SHA-256 over the waiting names, sorted and joined by single newlines with none
    // at the end. Here that is a, b and d: c has ended, and `not-a-marker` is not a marker's name.
    const auto digest = sha256(to_bytes(a + "\n" + b + "\n" + d));
    EXPECT_EQ((*view)["revoke_lost"], hex_encode(*digest));
    EXPECT_EQ((*view)["revoke_unconfirmed"], true);
}

TEST_F(SettingsCommands, CleanupOfAWholeFileEmitsNothingAndOfADamagedOneTurnsOff) {
    write_state(paired_stored());
    const auto whole = agent_cleanup(app_);
    ASSERT_TRUE(whole) << text_of(whole);
    EXPECT_EQ((*whole)["file"], "whole");
    // The shell keeps its records for the whole test, so the single event expected further down
    // can come only from the damaged file.
    EXPECT_TRUE(emitted().empty());

    // JSON cut off in the middle of `true`, as a half-written file would be.
    test_support::write_bytes(state_file(), "{\"agent_tools\": tr");
    const auto damaged = agent_cleanup(app_);
    ASSERT_TRUE(damaged) << text_of(damaged);
    EXPECT_EQ((*damaged)["on"], false);
    EXPECT_EQ(emitted(), (std::vector<std::string>{"agent-tools null"}));
    // The damaged file has been replaced by one that loads, with the tools off in it.
    EXPECT_EQ(app_base::stored_status(state_file()), app_base::StoredStatus::loaded);
    EXPECT_FALSE(app_base::agent_tools_live(app_base::stored_or_default(state_file())));
}

TEST_F(SettingsCommands, AgentBrowserSavedOnlyWhileUnlocked) {
    write_state(paired_stored());
    const fs::path saved = data() / "agent-browser.vault";
    const fs::path unconfirmed = data() / "agent-browser-unconfirmed.vault";
    // The address is bad as well, but the refusal speaks of the lock: the lock is checked first,
    // and a locked channel learns nothing about the address.
    EXPECT_EQ(text_of(agent_browser_set(app_, "not even an address")),
              "Unlock Tavlin Zuzid first, then change the agent browser.");
    EXPECT_FALSE(fs::exists(data() / "agent-access.vault"));

    unlock();
    // The trailing slash is dropped before saving, so the view and the sealed file both hold the
    // address without it.
    const auto view = agent_browser_set(app_, "http://localhost:9222/");
    ASSERT_TRUE(view) << text_of(view);
    EXPECT_EQ((*view)["browser"], "http://localhost:9222");
    EXPECT_EQ((*view)["browser_unreadable"], false);
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // The mask keeps the permission bits alone; only the owner may read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto keys = platform::make_default_key_store();
    const auto key = local_vault::read_data_key(*keys);
    // Two checks in one: the read succeeded, and there was a key to read.
    ASSERT_TRUE(key && *key);
    const auto plain = local_vault::open_envelope((**key).view(), "tavlin-vault/agent-browser/v1",
                                                  to_bytes(test_support::read_bytes(saved)));
    ASSERT_TRUE(plain);
    EXPECT_EQ(text_view(plain->view()), R"({"v":1,"address":"http://localhost:9222"})");
    {
        // The braces end the lock with the block, so it is not held while the commands below run.
        const auto lock = agent_channel::lock_agent_access(data());
        const auto store = agent_channel::load_agent_store(*keys, data(), false);
        ASSERT_TRUE(store);
        ASSERT_FALSE(store->store.activity.empty());
        EXPECT_EQ(store->store.activity[0].outcome, "agent_browser_set");
        EXPECT_EQ(store->store.activity[0].agent, "Tavlin Zuzid");
        EXPECT_EQ(store->store.activity[0].reason, "changed_in_settings");
    }

    EXPECT_EQ(
        text_of(agent_browser_set(app_, "http://localhost:9222/json")),
        "The agent browser's address is plain http on this computer (127.0.0.1, localhost or [::1]) with its "
        "port and nothing else, like http://localhost:9222.");
    // An unconfirmed mark of the same address shows, and any save or clear removes it.
    ASSERT_TRUE(browser::write_agent_browser_address(unconfirmed, "tavlin-vault/agent-browser-unconfirmed/v1",
                                                     (**key).view(), "http://localhost:9222"));
    EXPECT_EQ((*agent_tools_get(app_))["browser_unconfirmed"], true);
    // No address means clear: both files go, and the view drops `browser_unconfirmed` instead of
    // showing it as false.
    const auto cleared = agent_browser_set(app_, std::nullopt);
    ASSERT_TRUE(cleared) << text_of(cleared);
    EXPECT_EQ((*cleared)["browser"], nullptr);
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(unconfirmed));
    EXPECT_FALSE(cleared->contains("browser_unconfirmed"));
}

TEST_F(SettingsCommands, UnreadableSavedBrowserShowsAsSuch) {
    fs::create_directories(data());
    // The file exists but is no envelope, so the view gives no address and says why; a null
    // address alone would look as if none had been saved.
    test_support::write_bytes(data() / "agent-browser.vault", "not sealed");
    const auto view = agent_tools_get(app_);
    EXPECT_EQ((*view)["browser"], nullptr);
    EXPECT_EQ((*view)["browser_unreadable"], true);
    // No state file was written in this test, which the view reports as missing, not as damaged.
    EXPECT_EQ((*view)["file"], "missing");
}

TEST_F(SettingsCommands, InstallOpensOnlyWhileTheOwnBrowserIsAllowed) {
    fs::create_directories(data());
    // The file's presence is the switch; it has no content.
    test_support::write_bytes(data() / "agent-browser-own.off", "");
    EXPECT_EQ(agent_browser_install_open(app_).error().text(),
              "Tavlin's own agent browser is turned off on this computer.");
    EXPECT_TRUE(shell_->records_of(Op::open).empty());
    // The file has to go first, because a folder cannot be made where a file of that name stands.
    ASSERT_TRUE(test_support::remove_tree(data() / "agent-browser-own.off"));
    fs::create_directories(data() / "agent-browser-own.off");  // a folder does not turn it off
    ASSERT_TRUE(agent_browser_install_open(app_));
    EXPECT_EQ(shell_->records_of(Op::open).size(), 1u);
    app_.manage(std::make_shared<browser::OwnBrowser>());
    // With no state saved the agent tools are off, so the start is refused, while the stop below
    // succeeds although nothing was started.
    EXPECT_EQ(agent_browser_own_start(app_).error().text(),
              "agent_tools_off: Turn on Agent tools first, then start the agent browser.");
    EXPECT_TRUE(agent_browser_own_stop(app_));
}

// An empty `out` means refused. One trailing slash is dropped but two are refused; ports run from
// 1 to 65535, so 0 and 65536 fail, as do a leading zero and a sign. The host must be spelled in
// lower case.
TEST(DevtoolsAddress, OnlyLoopbackHttpWithAPort) {
    struct Case {
        std::string_view in, out;
    };
    for (const Case& c :
         {Case{"http://localhost:9222", "http://localhost:9222"},
          Case{"http://127.0.0.1:1/", "http://127.0.0.1:1"}, Case{"http://[::1]:65535", "http://[::1]:65535"},
          Case{"http://localhost:9222//", ""}, Case{"http://localhost:0", ""},
          Case{"http://localhost:09222", ""}, Case{"http://localhost:65536", ""},
          Case{"http://localhost:+9", ""}, Case{"http://LOCALHOST:9222", ""},
          Case{"https://localhost:9222", ""}, Case{"http://localhost", ""},
          Case{"http://localhost:9222/json", ""}, Case{"http://10.0.0.1:9222", ""}}) {
        const auto checked = browser::check_devtools_address(c.in);
        EXPECT_EQ(checked ? *checked : "", c.out) << c.in;
        if (!checked) {
            EXPECT_EQ(checked.error().code, "cdp_url_not_loopback");
        }
    }
}

}  // namespace
}  // namespace tavlin::bridge
