/*
 * Checks the vault application's entry, start-up, exit and event handling without a real display.
 * The entry tests replace the outside actions with recording lambdas, the start-up and window
 * tests run on a headless shell that records each operation and can be told to fail one, and the
 * exit test works on real files in a temporary directory. Window, tray and run event handlers are
 * called directly, then judged by the window state and the recorded operations. The screen lock
 * test feeds made-up times to the poll function, so nothing waits.
 */
#include "lib.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bridge/cli.hpp"
#include "platform/headless/headless_shell.hpp"

namespace tavlin {
namespace {

using platform::App;
using platform::TrayIconEvent;
using platform::headless::HeadlessShell;
using platform::headless::Op;

// ---- entry ----------------------------------------------------------------------------------

struct EntryLog {
    // One entry per call, so its size also shows how often the modes were asked.
    std::vector<std::vector<std::string>> modes_asked;
    int drains = 0;
    int desktops = 0;
};

// The lambdas hold a reference to `log`, so it must outlive the returned faces. `mode_code` is
// what the mode lookup answers: a number means a command mode ran and ended with it, while nullopt
// means the arguments named none.
EntryFaces faces(EntryLog& log, std::optional<int> mode_code) {
    return EntryFaces{
        .run_helper_mode =
            [&log, mode_code](const std::vector<std::string>& args) {
                log.modes_asked.push_back(args);
                return mode_code;
            },
        .drain_session_work = [&log] { ++log.drains; },
        .run_desktop =
            [&log] {
                ++log.desktops;
                return 0;
            },
    };
}

TEST(Entry, CommandModeDrainsAndExitsWithItsCodeWithoutTheDesktop) {
    // Zero is in the list because a mode that succeeds must still be told apart from no mode at
    // all; -1 and 255 show that the code is passed on without being clipped or wrapped.
    for (int code : {0, 2, -1, 255}) {
        EntryLog log;
        EXPECT_EQ(run_entry({"tavlin-vault", "agent-status"}, faces(log, code)), code);
        EXPECT_EQ(log.drains, 1);
        EXPECT_EQ(log.desktops, 0);
    }
}

TEST(Entry, NoCommandModeStartsTheDesktopOnly) {
    EntryLog log;
    EXPECT_EQ(run_entry({"tavlin-vault"}, faces(log, std::nullopt)), 0);
    EXPECT_EQ(log.desktops, 1);
    // The desktop face drains in its own exit sequence, not here.
    EXPECT_EQ(log.drains, 0);
}

TEST(Entry, ArgumentsReachTheModesAsTheBytesGiven) {
    // The explicit length keeps the bytes after the embedded NUL: h, ff, fe, 00, s and t make 6,
    // where a plain literal would end after 3. The empty last argument must survive too.
    const std::vector<std::string> args = {"/usr/bin/tavlin-vault", "ssh", std::string("h\xff\xfe\0st", 6),
                                           ""};
    EntryLog log;
    run_entry(args, faces(log, 0));
    // Stops the test here when nothing was recorded, since the next line reads the first entry.
    ASSERT_EQ(log.modes_asked.size(), 1u);
    EXPECT_EQ(log.modes_asked[0], args);
}

TEST(Entry, ArgumentsThatNameNoModeStartTheDesktop) {
    // This asks the real mode lookup, not the recording one. A differently cased word, bytes that
    // are not valid UTF-8 and a list without even a program name must each give nullopt.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"tavlin-vault"}, {"tavlin-vault", "Mcp"}, {"tavlin-vault", "\xc3\x28"}, {}}) {
        EXPECT_EQ(bridge::run_helper_mode(args), std::nullopt);
    }
}

// ---- start-up failures ----------------------------------------------------------------------

TEST(RunApp, StopsWhenTheShellCannotBeBuiltOrTheTrayCannotBeMade) {
    struct Case {
        Op failing;
        std::string message;
    };
    // Both steps end in the same status, so the text on standard error is what tells which one
    // failed.
    const Case cases[] = {
        {Op::build, "Tavlin Zuzid failed to start: no display"},
        {Op::create_tray, "tavlin: the application could not be set up: no display"},
    };
    for (const auto& c : cases) {
        auto shell = std::make_shared<HeadlessShell>();
        shell->fail(c.failing, "no display");
        // Capturing starts before the run and must be ended by the matching Get call below, or the
        // next round could not start its own capture.
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_app(shell), start_failed_status);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
        // Nothing after the failed step ran: no window was shown, the loop never started.
        EXPECT_TRUE(shell->records_of(Op::show).empty());
        EXPECT_TRUE(shell->records_of(Op::request_exit).empty());
    }
}

// ---- agent-channel.json at exit -------------------------------------------------------------

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs a
        // writable string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavlin-lib-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(ExitSequence, AgentChannelFileGoesOnlyWhenItsPidIsOurs) {
    constexpr pid_t own = 4242;
    struct Case {
        std::string content;
        bool deleted;
    };
    // Only a whole JSON document that is an object with the integer 4242 under pid lets the file
    // go; key order does not matter. Anything else keeps the file, so another instance's channel
    // is not removed on a doubtful reading.
    const Case cases[] = {
        {R"({"pid":4242,"port":5555})", true},
        {R"({"port":5555,"pid":4242})", true},
        {R"({"pid":4243})", false},  // another instance's file
        {R"({"pid":-4242})", false},
        {R"({"pid":4242.0})", false},  // not an integer
        {R"({"pid":4242.5})", false},
        {R"({"pid":"4242"})", false},
        {R"({"port":5555})", false},
        {R"([4242])", false},
        {R"({"pid":4242)", false},  // cut short
        {"", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.path() / "agent-channel.json";
        // The unnamed stream closes at the end of this statement, so the content is on disk before
        // the next call reads it.
        std::ofstream(file) << c.content;
        forget_agent_channel_file(dir.path(), own);
        EXPECT_EQ(!std::filesystem::exists(file), c.deleted) << c.content;
    }
    // No file, or no directory, is nothing to do.
    TempDir empty;
    // There is no result to compare: the test fails here only if one of these calls throws.
    forget_agent_channel_file(empty.path(), own);
    forget_agent_channel_file(empty.path() / "missing", own);
}

// ---- main window, tray and run events -------------------------------------------------------

struct NoHost : platform::ShellHost {
    // An empty result counts as success, so building the shell can go on; the other callbacks drop
    // what they get, which leaves the tests to call the handlers themselves.
    platform::ShellResult ready() override { return {}; }
    void page_call(platform::PageCall) override {}
    void window_event(const std::string&, const platform::WindowEvent&) override {}
    void tray_menu(const std::string&, const std::string&) override {}
    void tray_icon(const std::string&, TrayIconEvent) override {}
    void second_instance(std::vector<std::string>, std::string) override {}
    void run_event(const platform::RunEvent&) override {}
};

// A built application with a main window in a chosen state; its handlers are called directly.
struct Desktop {
    // Declared before `app`, which is constructed from it; members are initialised in declaration
    // order.
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    NoHost host;
    App app{shell};

    explicit Desktop(bool visible = false, bool focused = false) {
        platform::ShellConfig config;
        config.windows = {platform::WindowSpec{.label = "main", .visible = visible}};
        EXPECT_TRUE(shell->build(config, host));
        // Focus is given after the build because it needs the window to exist. It records no emit,
        // so `events` still starts out empty.
        if (focused) {
            EXPECT_TRUE(app.window("main")->set_focus());
        }
    }

    // Each emit becomes its target, a space and its payload as JSON text, so a false payload reads
    // "window-visibility false".
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& r : shell->records_of(Op::emit)) out.push_back(r.target + " " + r.detail.dump());
        return out;
    }
    size_t emitted_so_far() const { return shell->records_of(Op::emit).size(); }
};

TEST(TrayClick, LeftClickTogglesTheWindowBetweenInFrontAndHidden) {
    struct Case {
        const char* name;
        bool visible, focused;
        TrayIconEvent event;
        bool visible_after, focused_after;
        std::vector<std::string> events;
    };
    // Only a left release acts, and it hides the window only when it is both visible and focused.
    // A visible window without focus is brought forward instead, so one click never hides a window
    // the person cannot see in front.
    const Case cases[] = {
        {"in front: hide", true, true, TrayIconEvent::left_up, false, false, {"window-visibility false"}},
        {"behind another app: bring forward",
         true,
         false,
         TrayIconEvent::left_up,
         true,
         true,
         {"window-visibility true"}},
        {"hidden: show", false, false, TrayIconEvent::left_up, true, true, {"window-visibility true"}},
        {"press only", true, true, TrayIconEvent::left_down, true, true, {}},
        {"right button", false, false, TrayIconEvent::right_up, false, false, {}},
        {"double click", true, true, TrayIconEvent::double_click, true, true, {}},
        {"pointer enters", false, false, TrayIconEvent::enter, false, false, {}},
    };
    for (const auto& c : cases) {
        Desktop d(c.visible, c.focused);
        on_tray_icon(d.app, c.event);
        auto state = d.shell->window_state("main");
        EXPECT_EQ(state->visible, c.visible_after) << c.name;
        EXPECT_EQ(state->focused, c.focused_after) << c.name;
        EXPECT_EQ(d.events(), c.events) << c.name;
    }
}

TEST(TrayClick, UnansweredQueriesBringTheWindowForward) {
    // The window is in front, so an answered click would hide it. With either query failing, the
    // click must show it instead, so that an error cannot leave the window out of reach.
    for (Op failing : {Op::is_visible, Op::is_focused}) {
        Desktop d(true, true);
        d.shell->fail(failing, "no answer");
        on_tray_icon(d.app, TrayIconEvent::left_up);
        EXPECT_TRUE(d.shell->window_state("main")->visible);
        EXPECT_EQ(d.events(), std::vector<std::string>{"window-visibility true"});
    }
}

TEST(TrayMenuChoice, LockAndQuitRaiseVaultLockWithTheirReasons) {
    Desktop d(true, true);
    std::vector<std::string> heard;
    // Listeners receive the payload as JSON text, hence the quotes inside the expected strings
    // below.
    d.app.listen("vault-lock", [&](App&, const std::string& payload) { heard.push_back(payload); });

    on_tray_menu(d.app, "lock");
    // Choosing lock a second time raises the event again, and the unknown item after it raises
    // nothing.
    on_tray_menu(d.app, "lock");
    on_tray_menu(d.app, "no_such_item");
    EXPECT_TRUE(d.shell->records_of(Op::request_exit).empty());
    on_tray_menu(d.app, "quit");

    EXPECT_EQ(heard, (std::vector<std::string>{"\"manual\"", "\"manual\"", "\"quit\""}));
    // The lock reaches everybody before the loop is asked to end.
    auto records = d.shell->records();
    auto quit_lock = std::find_if(records.begin(), records.end(),
                                  [](const auto& r) { return r.op == Op::emit && r.detail == "quit"; });
    auto exit =
        std::find_if(records.begin(), records.end(), [](const auto& r) { return r.op == Op::request_exit; });
    // Guards the dereference below. A missing quit lock needs no check of its own: its iterator
    // would be the end, which is not before `exit`, so the order check fails.
    ASSERT_NE(exit, records.end());
    EXPECT_LT(quit_lock, exit);
    EXPECT_EQ(exit->detail, 0);
}

TEST(TrayMenuChoice, OpenAndSecondLaunchBringTheWindowForward) {
    {
        Desktop d;
        on_tray_menu(d.app, "open");
        EXPECT_TRUE(d.shell->window_state("main")->focused);
        EXPECT_EQ(d.events(), std::vector<std::string>{"window-visibility true"});
    }
    {
        Desktop d;
        on_second_instance(d.app, {"tavlin-vault", "--whatever"}, "/elsewhere");
        EXPECT_TRUE(d.shell->window_state("main")->focused);
    }
}

TEST(WindowEvents, CloseRequestHidesAndKeepsTheApplication) {
    Desktop d(true, true);
    on_window_event(d.app, "main", platform::CloseRequested{});
    EXPECT_FALSE(d.shell->window_state("main")->visible);
    EXPECT_TRUE(d.app.window("main").has_value());
    EXPECT_TRUE(d.shell->records_of(Op::request_exit).empty());
    EXPECT_EQ(d.events(), std::vector<std::string>{"window-visibility false"});
}

TEST(RunEvents, ReopenShowsTheWindowOnlyWhenNoneIsVisible) {
    {
        Desktop d;
        on_run_event(d.app, platform::Reopen{.has_visible_windows = false});
        EXPECT_TRUE(d.shell->window_state("main")->visible);
    }
    {
        // The window starts visible but unfocused, so a handler that wrongly brought it forward
        // would show up as focus or as an event.
        Desktop d(true, false);
        on_run_event(d.app, platform::Reopen{.has_visible_windows = true});
        EXPECT_FALSE(d.shell->window_state("main")->focused);
        EXPECT_TRUE(d.events().empty());
    }
}

TEST(ScreenLockWatch, SleepAndLockingEachLockOnce) {
    using namespace std::chrono_literals;
    using Reasons = std::vector<std::string_view>;
    // Starting 1000 hours after the epoch leaves room for the case that sets the clock back by an
    // hour.
    const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
    struct Poll {
        // Counted from `t0`, not from the poll before, so the gap is the difference between
        // neighbouring entries.
        std::chrono::seconds since_start;
        bool locked;
        Reasons reasons;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    // Sleep is judged by the gap to the previous poll: 62 - 2 = 60 s reports it, the next gap of 2
    // s does not, and a backward step of 3602 s is no sleep. Locking is reported only on the
    // change from unlocked to locked. When both happen in one poll, sleep comes first.
    const Case cases[] = {
        {"steady polls", {{2s, false, {}}, {4s, false, {}}}},
        {"a minute asleep", {{2s, false, {}}, {62s, false, {"sleep"}}, {64s, false, {}}}},
        {"exactly 12 s is no sleep", {{12s, false, {}}, {24s, false, {}}}},
        {"13 s is", {{13s, false, {"sleep"}}}},
        {"clock set back", {{2s, false, {}}, {-3600s, false, {}}, {-3598s, false, {}}}},
        {"locked once, stays locked", {{2s, true, {"screen_lock"}}, {4s, true, {}}, {6s, true, {}}}},
        {"locked again after unlock",
         {{2s, true, {"screen_lock"}}, {4s, false, {}}, {6s, true, {"screen_lock"}}}},
        {"slept and locked", {{30s, true, {"sleep", "screen_lock"}}}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh watch, which the polls then share and update, so they must run in
        // the order listed.
        ScreenWatch watch{.previous = t0};
        for (const auto& p : c.polls)
            EXPECT_EQ(poll_screen_lock(watch, t0 + p.since_start, p.locked), p.reasons)
                << c.name << " at " << p.since_start.count() << " s";
    }
}

}  // namespace
}  // namespace tavlin
