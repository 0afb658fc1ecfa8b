/*
 * Drives the window, tray, attention and screen-lock handlers against the headless shell and reads
 * back the operations it recorded and the window state it keeps. Most tests build a Desktop, call
 * a handler directly with its app and compare events(). What a handler hands to the event loop
 * needs a RunningDesktop, and settle() has to come before a look at the tray. The attention mark
 * and the local-shell tray text belong to the process, so the fixtures empty them around each
 * test. The screen-lock tests supply their own times and lock states, so no real pause takes
 * place.
 */
#include "app/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/screen_lock.hpp"
#include "support/temp_home.hpp"

namespace tavlin::app {
namespace {

using namespace std::chrono_literals;
using namespace app_base;
using platform::App;
using platform::MenuItem;
using platform::TrayIconEvent;
using platform::headless::HeadlessShell;
using platform::headless::Op;

// Ignores what the shell reports, so a handler runs only when a test calls it and the shell's own
// events cannot add records a test did not ask for.
struct NoHost : platform::ShellHost {
    platform::ShellResult ready() override { return {}; }
    void page_call(platform::PageCall) override {}
    void window_event(const std::string&, const platform::WindowEvent&) override {}
    void tray_menu(const std::string&, const std::string&) override {}
    void tray_icon(const std::string&, TrayIconEvent) override {}
    void second_instance(std::vector<std::string>, std::string) override {}
    void run_event(const platform::RunEvent&) override {}
};

// The attention mark and the tray state belong to the process; every test that reads them
// starts and ends with both empty.
struct CleanTrayState {
    CleanTrayState() { reset(); }
    ~CleanTrayState() { reset(); }
    static void reset() {
        needs_attention.store(false);
        // What lock_tray_state() returns is a temporary that ends with this statement, so nothing
        // it holds is carried out of reset().
        lock_tray_state()->local_shell.reset();
    }
};

// A built application with a main window in a chosen state; its handlers are called directly.
// Its event loop does not run, so what is handed to the loop stays there. HOME is a folder of the
// test's own, so what the handlers clear away (the open-files copies) is never the person's.
struct Desktop : CleanTrayState {
    // Declared before the shell and the app, so HOME already points at the test's folder when they
    // are built and the folder outlasts them. The base class empties the process-wide state before
    // any of these members exist and again after they are gone.
    test_support::TempHome home{"tavlin-window-"};
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    NoHost host;
    App app{shell};

    // Focus cannot be given in the window's spec, so it is set once the window is built. The
    // set-up must emit nothing itself, since the tests compare the whole of events(). EXPECT is
    // used because ASSERT contains a return that a constructor does not allow.
    explicit Desktop(bool visible = false, bool focused = false) {
        platform::ShellConfig config;
        config.windows = {platform::WindowSpec{.label = "main", .visible = visible}};
        EXPECT_TRUE(shell->build(config, host));
        if (focused) {
            EXPECT_TRUE(app.window("main")->set_focus());
        }
    }

    // Gives each emit as its target, a blank and its payload as JSON text. A boolean therefore
    // reads window-visibility true, while a string keeps its quotes, as in vault-lock "sleep".
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& r : shell->records_of(Op::emit)) out.push_back(r.target + " " + r.detail.dump());
        return out;
    }
    size_t emitted_so_far() const { return shell->records_of(Op::emit).size(); }
};

// A desktop with the tray built and its event loop running on a thread of its own, for what the
// handlers hand to the loop.
struct RunningDesktop : Desktop {
    // As a member of the derived class the thread starts after Desktop is complete, so run() finds
    // a built shell. The tray is built afterwards, with the loop already running.
    std::jthread loop{[this] { shell->run(); }};

    explicit RunningDesktop(bool visible = false, bool focused = false) : Desktop(visible, focused) {
        EXPECT_TRUE(build_tray(app));
    }
    // The body of a destructor runs before the members go. The thread's own destructor joins it,
    // and run() is given no stop token, so without quit() first the join would have nothing to end
    // the loop it waits for.
    ~RunningDesktop() { shell->quit(); }

    // Waits until the loop has run everything handed to it so far.
    void settle() {
        // The marker is posted last, so by the time it runs, earlier work has run too; this rests
        // on the loop keeping the order of posts. Calling it from the loop's own thread would wait
        // for itself forever.
        std::promise<void> done;
        shell->post([&done] { done.set_value(); });
        done.get_future().wait();
    }

    // Dereferences without a check, which relies on the constructor having built the tray under
    // this id.
    platform::headless::TrayState tray() const { return *shell->tray_state("tavlin"); }
    size_t attention_requests() const { return shell->records_of(Op::request_attention).size(); }
};

// ---- main window and tray handlers ----------------------------------------------------------

TEST(TrayClick, LeftClickTogglesTheWindowBetweenInFrontAndHidden) {
    struct Case {
        const char* name;
        bool visible, focused;
        TrayIconEvent event;
        bool visible_after, focused_after;
        std::vector<std::string> events;
    };
    // Of the events tried only left_up acts, so a press and its release toggle the window once and
    // not twice. Hiding needs the window both visible and focused: the row with visible but not
    // focused ends focused, not hidden.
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
        // A new desktop for each row, so neither window state nor recorded events carry over.
        Desktop d(c.visible, c.focused);
        on_tray_icon(d.app, c.event);
        auto state = d.shell->window_state("main");
        EXPECT_EQ(state->visible, c.visible_after) << c.name;
        EXPECT_EQ(state->focused, c.focused_after) << c.name;
        EXPECT_EQ(d.events(), c.events) << c.name;
    }
}

TEST(TrayClick, UnansweredQueriesBringTheWindowForward) {
    for (Op failing : {Op::is_visible, Op::is_focused}) {
        // The window starts in front, where a click would normally hide it. With either query
        // failing, the handler must not take it to be in front, so the click shows it. Hiding on a
        // guess could take away a window the person cannot find again.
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
    // The listener gets the payload as JSON text, which is why the expected reasons below carry
    // their own quotes.
    d.app.listen("vault-lock", [&](App&, const std::string& payload) { heard.push_back(payload); });
    const auto open_files = d.home.path() / ".cache" / "ai.tavlin.vault" / "open-files";
    const auto copy = open_files / "copy";
    std::filesystem::create_directories(open_files);
    // The unnamed stream closes at the end of the statement, so the file is complete before a
    // handler looks at it.
    std::ofstream(copy) << "decrypted";
    ASSERT_TRUE(std::filesystem::exists(copy));

    // Two choices in a row must raise two locks, without any throttle between them. The unknown
    // item after them must raise none, which the exact list of heard payloads proves.
    on_tray_menu(d.app, "lock");
    on_tray_menu(d.app, "lock");
    on_tray_menu(d.app, "no_such_item");
    EXPECT_TRUE(d.shell->records_of(Op::request_exit).empty());
    on_tray_menu(d.app, "quit");
    // Quitting takes the decrypted copies away with it.
    EXPECT_FALSE(std::filesystem::exists(copy));

    EXPECT_EQ(heard, (std::vector<std::string>{"\"manual\"", "\"manual\"", "\"quit\""}));
    // The lock reaches everybody before the loop is asked to end.
    auto records = d.shell->records();
    // Compares the payload as well as the operation, because the two manual locks are emits too
    // and would be found first.
    auto quit_lock = std::find_if(records.begin(), records.end(),
                                  [](const auto& r) { return r.op == Op::emit && r.detail == "quit"; });
    auto exit =
        std::find_if(records.begin(), records.end(), [](const auto& r) { return r.op == Op::request_exit; });
    // Checked before the iterator is dereferenced below. The lock needs no such check: were it
    // missing, quit_lock would be the end iterator and the comparison of positions would fail.
    ASSERT_NE(exit, records.end());
    EXPECT_LT(quit_lock, exit);
    EXPECT_EQ(exit->detail, 0);
}

TEST(TrayMenuChoice, OpenAndSecondLaunchBringTheWindowForward) {
    {
        // The default Desktop is hidden and unfocused, so the focus seen afterwards can only come
        // from the handler.
        Desktop d;
        on_tray_menu(d.app, "open");
        EXPECT_TRUE(d.shell->window_state("main")->focused);
        EXPECT_EQ(d.events(), std::vector<std::string>{"window-visibility true"});
    }
    {
        Desktop d;
        // Neither an unknown option nor a foreign working folder may keep a second launch from
        // bringing the window forward.
        on_second_instance(d.app, {"tavlin-vault", "--whatever"}, "/elsewhere");
        EXPECT_TRUE(d.shell->window_state("main")->focused);
    }
}

TEST(WindowEvents, CloseRequestHidesAndKeepsTheApplication) {
    // Closing must hide the window and leave it existing: the tray can only bring it back if
    // window("main") still finds it. The page hears of it as it does for a click on the tray.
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
        // Visible but not focused, so a handler that showed the window regardless would be caught
        // by a change of focus or by an event.
        Desktop d(true, false);
        on_run_event(d.app, platform::Reopen{.has_visible_windows = true});
        EXPECT_FALSE(d.shell->window_state("main")->focused);
        EXPECT_TRUE(d.events().empty());
    }
}

// ---- tray look and attention ------------------------------------------------------------------

const std::vector<MenuItem> plain_menu = {
    {"open", "Open Tavlin Zuzid"}, {"lock", "Lock now"}, {"quit", "Quit"}};

TEST(Tray, FollowsTheLocalShellAndTheAttentionMark) {
    const LocalShellTray one{"Palavine is using a shell on this computer",
                             "Palavine is using a shell on this computer \u2014 End"};
    const LocalShellTray two{"Palavine is using 2 shells on this computer",
                             "Palavine is using 2 shells on this computer \u2014 End"};
    // Puts the item that ends the shell in front of the standing menu. The menus are compared in
    // order, so its place is part of what is tested.
    const auto with_end = [&](const LocalShellTray& shell) {
        std::vector<MenuItem> menu = {{"palavine_local_end", shell.end_label}};
        menu.insert(menu.end(), plain_menu.begin(), plain_menu.end());
        return menu;
    };
    const std::string waiting = "Tavlin Zuzid \u2014 something is waiting for you";
    // The state to set, then the look expected from it. A title of nullopt means that the tray
    // shows no title at all.
    struct Step {
        const char* name;
        std::optional<LocalShellTray> local_shell;
        bool attention;
        std::string tooltip;
        std::optional<std::string> title;
        std::vector<MenuItem> menu;
    };
    // One desktop walks through the steps in order, as the state changes in a running application.
    const Step steps[] = {
        {"something waits", std::nullopt, true, waiting, "\u2022", plain_menu},
        {"a shell opens: it wins over the mark", one, true, one.tooltip, "Palavine shell", with_end(one)},
        {"a second shell", two, true, two.tooltip, "Palavine shell", with_end(two)},
        {"the shells end: the mark shows again", std::nullopt, true, waiting, "\u2022", plain_menu},
        {"the mark is cleared", std::nullopt, false, "Tavlin Zuzid", std::nullopt, plain_menu},
        {"a shell with no mark", one, false, one.tooltip, "Palavine shell", with_end(one)},
        {"at rest again", std::nullopt, false, "Tavlin Zuzid", std::nullopt, plain_menu},
    };
    RunningDesktop d;
    const auto built = d.tray();
    EXPECT_EQ(built.tooltip, "Tavlin Zuzid");
    EXPECT_EQ(built.title, std::nullopt);
    EXPECT_EQ(built.menu, plain_menu);
    EXPECT_FALSE(built.menu_on_left_click);  // a left click toggles the window instead
    for (const auto& step : steps) {
        // Both parts of the state are set before the refresh is asked for, and settle() lets the
        // loop apply it. Without the wait the tray could still show the step before. The temporary
        // from lock_tray_state() is gone by the end of this line, so it is not held during the
        // refresh.
        lock_tray_state()->local_shell = step.local_shell;
        needs_attention.store(step.attention);
        request_tray_refresh(d.app);
        d.settle();
        const auto tray = d.tray();
        EXPECT_EQ(tray.tooltip, step.tooltip) << step.name;
        EXPECT_EQ(tray.title, step.title) << step.name;
        EXPECT_EQ(tray.menu, step.menu) << step.name;
    }
}

TEST(Attention, WindowShowMarksOnceAndTheWindowComingForwardClearsTheMark) {
    // The process's throttle remembers keys across runs of this test in one process.
    static int run = 0;
    // Raised here and only read on the next line, so one run uses pairing-1 and agent-request-1,
    // the next pairing-2 and agent-request-2. With fixed keys a repeated run could fall into the
    // quiet period of the run before.
    const std::string pairing = "pairing-" + std::to_string(++run);
    const std::string agent_request = "agent-request-" + std::to_string(run);
    RunningDesktop d;  // the window is hidden
    EXPECT_TRUE(window_show(d.app, pairing));
    d.settle();
    // The window stays where it is; the tray and the desktop tell the person.
    EXPECT_FALSE(d.shell->window_state("main")->visible);
    EXPECT_TRUE(d.shell->window_state("main")->attention);
    EXPECT_EQ(d.tray().title, "\u2022");
    EXPECT_TRUE(d.events().empty());
    EXPECT_EQ(d.attention_requests(), 1u);

    // The same key again within the quiet period changes nothing.
    EXPECT_TRUE(window_show(d.app, pairing));
    d.settle();
    EXPECT_EQ(d.attention_requests(), 1u);

    // The person brings the window forward themselves: the page is told and the mark goes.
    on_window_event(d.app, "main", platform::FocusChanged{false});
    // Losing focus must leave the mark alone; only gaining it counts as the person having come to
    // the window.
    EXPECT_TRUE(needs_attention.load());
    on_window_event(d.app, "main", platform::FocusChanged{true});
    d.settle();
    EXPECT_EQ(d.events(), std::vector<std::string>{"window-visibility true"});
    EXPECT_EQ(d.tray().tooltip, "Tavlin Zuzid");
    EXPECT_EQ(d.tray().title, std::nullopt);
    // Focus gained with no mark is nothing to tell.
    on_window_event(d.app, "main", platform::FocusChanged{true});
    EXPECT_EQ(d.events().size(), 1u);

    // Another key marks again; showing the window clears it too.
    EXPECT_TRUE(window_show(d.app, agent_request));
    d.settle();
    EXPECT_EQ(d.tray().title, "\u2022");
    show_main_window(d.app);
    d.settle();
    EXPECT_FALSE(needs_attention.load());
    EXPECT_EQ(d.tray().title, std::nullopt);
}

TEST(Attention, WindowShowKeyDropsControlCharactersAndKeeps128) {
    const std::string letters(300, 'k');
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::string reason;
    };
    // In the row of spread-out controls the line feed and the tab go, 127 letters and one accented
    // letter make 128 characters in 129 bytes, and zz is cut off. The row of controls alone gives
    // its length of 8 since it holds two two-byte UTF-8 controls, U+0085 and U+009F, after four
    // single bytes.
    const Case cases[] = {
        {"missing", std::nullopt, "window:"},
        {"empty", "", "window:"},
        {"plain", "pairing", "window:pairing"},
        {"300 letters", letters, "window:" + letters.substr(0, 128)},
        {"only control characters", std::string("\x01\x07\n\x7f\xc2\x85\xc2\x9f", 8), "window:"},
        {"letters, a bell and a line feed", "abc\a\n", "window:abc"},
        // Controls do not count towards the 128 kept characters; characters, not bytes, do.
        {"controls spread out", "\n" + std::string(127, 'x') + "\t\xc3\xa9zz",
         "window:" + std::string(127, 'x') + "\xc3\xa9"},
        {"a blank is no control", " a b ", "window: a b "},
    };
    for (const auto& c : cases) EXPECT_EQ(window_show_key(c.key), c.reason) << c.name;
}

// ---- screen-lock watcher ------------------------------------------------------------------

TEST(ScreenLockWatch, SleepAndLockingEachLockOnce) {
    using namespace std::chrono_literals;
    using Reasons = std::vector<std::string_view>;
    // Well after the epoch, so the rows that set the clock back an hour still give a time later
    // than it.
    const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
    struct Poll {
        // Counted from t0, not from the poll before, so the gap that decides about sleep is the
        // difference between two neighbouring rows.
        std::chrono::seconds since_start;
        bool locked;
        Reasons reasons;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    // Sleep is a gap of more than 12 s since the last poll: from 2 s to 62 s is 60 s and reports
    // it, 12 s to 24 s does not. A clock set back gives a negative gap, which is no sleep, and the
    // next gap is counted from the new time: -3600 s to -3598 s is 2 s. A lock is reported on the
    // change from unlocked to locked, after sleep if both apply.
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
        // One watch goes through all polls of a row, since it carries the last time and the last
        // lock state from poll to poll.
        ScreenWatch watch{.previous = t0};
        for (const auto& p : c.polls)
            EXPECT_EQ(poll_screen_lock(watch, t0 + p.since_start, p.locked), p.reasons)
                << c.name << " at " << p.since_start.count() << " s";
    }
}

TEST(ScreenLockWatch, WatcherPollsEveryTwoSecondsAndLocksTheVault) {
    const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
    struct Poll {
        std::chrono::seconds since_start;
        bool locked;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
        std::vector<std::string> locks;
    };
    // The same rules as above, seen through the loop: 2 s to 15 s is 13 s and locks, 2 s to 14 s
    // is 12 s and does not.
    const Case cases[] = {
        {"13 s between two polls", {{2s, false}, {15s, false}, {17s, false}}, {"vault-lock \"sleep\""}},
        {"12 s between two polls", {{2s, false}, {14s, false}, {16s, false}}, {}},
        {"clock set back an hour", {{2s, false}, {-3600s, false}, {-3598s, false}}, {}},
        {"locked at two polls in a row",
         {{2s, true}, {4s, true}, {6s, true}},
         {"vault-lock \"screen_lock\""}},
        {"locked, unlocked, locked",
         {{2s, true}, {4s, false}, {6s, true}},
         {"vault-lock \"screen_lock\"", "vault-lock \"screen_lock\""}},
        {"woke up locked",
         {{2s, false}, {90s, true}},
         {"vault-lock \"sleep\"", "vault-lock \"screen_lock\""}},
    };
    for (const auto& c : cases) {
        Desktop d;
        platform::FakeScreenLock screen;
        // Number of polls handed out so far. now() reads entry polled - 1, so the time and the
        // lock state belong to the same poll; before the first pause it gives t0.
        std::size_t polled = 0;
        std::vector<std::chrono::seconds> pauses;
        const WatchClock clock{
            .now = [&] { return polled == 0 ? t0 : t0 + c.polls[polled - 1].since_start; },
            .pause =
                [&](std::chrono::seconds interval) {
                    pauses.push_back(interval);
                    // Returning false ends the watch once the rows are used up. The pause has been
                    // noted by then, so a row of three polls records four pauses.
                    if (polled == c.polls.size()) return false;
                    screen.set_locked(c.polls[polled++].locked);
                    return true;
                },
        };
        // Runs on the test's own thread and comes back only because pause() finally answers false.
        watch_screen_lock(d.app, screen, clock);
        // No event loop runs here, so the locks must have been emitted by the watcher itself and
        // not handed on to the loop.
        EXPECT_EQ(d.events(), c.locks) << c.name;
        EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(c.polls.size() + 1, 2s)) << c.name;
    }
}

}  // namespace
}  // namespace tavlin::app
