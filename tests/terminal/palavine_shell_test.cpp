// Palavine's shells on this computer: the open a relay viewer asks for, its guards against an
// opt-out in flight, the guard that keeps viewers off the window's own shells, the listener that
// shows every Palavine shell, the tray's end item, and the opt-in commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window.hpp"
#include "app_base/window.hpp"
#include "core/clock.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_local.hpp"
#include "terminal/terminal_sessions.hpp"
#include "terminal_fakes.hpp"

namespace tavlin::terminal {
namespace {

using namespace std::chrono_literals;
using platform::headless::HeadlessShell;
using platform::headless::Op;
using Ends = std::vector<std::pair<std::string, EndCause>>;

// Corvane's side of a Palavine open: the id it answers, what it was told.
class PalavineCalls final : public TerminalCalls {
public:
    Result<OpenedTerminal> open_with(const std::string&, const std::optional<std::string>&,
                                     const std::optional<std::string>&) override {
        // A Palavine open has its own call, open_local(); with this one failing, a session cannot
        // come from the wrong one.
        return std::unexpected(failure("x", ""));
    }
    Result<HeartbeatEnds> heartbeat(const std::vector<std::string>&) override { return HeartbeatEnds{}; }
    // Locked because an end can be reported from another thread, as by the racing opt-outs below.
    Result<void> end(const std::string& id, EndCause cause) override {
        std::lock_guard lock(mutex);
        ends.emplace_back(id, cause);
        return {};
    }
    Result<void> suggestion(const std::string&, const std::string&, const std::string&,
                            std::uint64_t) override {
        return {};
    }
    std::optional<std::string> device_header() override { return std::nullopt; }
    bool session_check() override { return true; }
    Result<bool> status() override { return true; }
    Result<std::string> open_local(const std::string& ticket) override {
        // The hook runs before the lock is taken: it may end sessions, which comes back through
        // end(), and a second lock of the same mutex on this thread would hang.
        if (during_open) during_open();
        std::lock_guard lock(mutex);
        // Noted even when the answer is a refusal, so the tests can tell "not asked" from "asked
        // and refused".
        tickets.push_back(ticket);
        return answer;
    }
    // Answers a copy, so a test compares without holding the lock.
    Ends ended() {
        std::lock_guard lock(mutex);
        return ends;
    }

    std::mutex mutex;
    std::vector<std::string> tickets;
    Ends ends;
    Result<std::string> answer = std::string("tl_one");
    std::function<void()> during_open;
};

class PalavineShellTest : public ::testing::Test {
protected:
    // The terminal starts unlocked for an account, so a test that wants a refusal for a locked
    // vault has to take the session away.
    void SetUp() override { set_terminal_session(*terminal_, std::string("acc-1"), 600, unix_now()); }
    // Ends the programs the test started and clears the tray entry, which belongs to the process
    // and would otherwise show up in the next test.
    void TearDown() override {
        end_all(*table_, EndCause::quit);
        app_base::lock_tray_state()->local_shell.reset();
    }

    // The answers are read from the fixture when the open asks for them, so a test can change them
    // between two opens, or from a hook during one.
    PalavineShellContext context() {
        return PalavineShellContext{table_, terminal_, [this] { return opted_in_; },
                                    [this]() -> std::optional<ShellLaunch> {
                                        // This hook marks the moment after an open has begun and
                                        // before Corvane is asked.
                                        if (during_launch) during_launch();
                                        return launch_;
                                    }};
    }
    Result<std::string> open(std::string ticket = "tk-1") {
        return open_palavine_shell(context(), PalavineOpenRequest{std::move(ticket), 5000, 1}, sink_);
    }

    // The table's initializer uses the calls, so this member has to stay declared before it.
    std::shared_ptr<PalavineCalls> calls_ = std::make_shared<PalavineCalls>();
    std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>(std::nullopt, calls_);
    std::shared_ptr<Terminal> terminal_ = std::make_shared<Terminal>();
    std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
    bool opted_in_ = true;
    // cat stands for the shell: it waits for input and prints it back, which shows that both
    // directions work.
    std::optional<ShellLaunch> launch_ = ShellLaunch{{"/bin/cat"}, {{"PATH", "/usr/bin:/bin"}}, "/"};
    std::function<void()> during_launch;
};

TEST_F(PalavineShellTest, OpensALocalShellForTheViewer) {
    std::vector<std::vector<std::string>> heard;
    // The listener is handed the whole list of Palavine shells each time, not the one that
    // changed.
    table_->palavine_listener = std::make_shared<const PalavineListener>(
        [&](const std::vector<std::string>& ids) { heard.push_back(ids); });
    const auto id = open();
    ASSERT_TRUE(id) << failure_text(id.error());
    EXPECT_EQ(*id, "tl_one");
    EXPECT_EQ(calls_->tickets, std::vector<std::string>{"tk-1"});
    // The id Corvane answered is the key of the session in the table.
    const auto session = find_terminal_session(*table_, "tl_one");
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->local);
    EXPECT_TRUE(session->palavine);
    EXPECT_EQ(session->environment, launch_->environment);
    // Told exactly once for the open, and with the session already in the list.
    EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"tl_one"}}));

    ASSERT_TRUE(write_to_session(*table_, "tl_one", "hi\n"));
    bool echoed = false;
    // The output arrives on another thread, so the sink is polled under its mutex for about 3
    // seconds at most.
    for (int i = 0; i < 300 && !echoed; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(sink_->mutex);
        for (const auto& chunk : sink_->chunks)
            echoed = echoed || chunk.second.find("hi") != std::string::npos;
    }
    EXPECT_TRUE(echoed);
    end_session(*table_, "tl_one", EndCause::closed);
    // Corvane hears of the end once, with the cause that was given here.
    EXPECT_EQ(calls_->ended(), (Ends{{"tl_one", EndCause::closed}}));
    EXPECT_EQ(heard.back(), std::vector<std::string>{});
}

TEST_F(PalavineShellTest, RefusalsLeaveNoSession) {
    // The exact wording is part of the check: these texts carry the code before the colon and the
    // sentence the person reads.
    const std::string turn_on =
        "not_opted_in: This computer does not let Palavine open a shell on it. Turn on \"Let my Palavine "
        "open a "
        "shell on this computer\" in Tavlin Zuzid's Settings there.";
    const std::string bad_shape = "unexpected_answer: Corvane's answer is not the documented shape";
    // `asked` says whether the ticket was handed to Corvane. The checks made on this computer come
    // first and leave the ticket unused; only a refused or malformed answer comes after it.
    struct Case {
        const char* name;
        bool opted_in, unlocked;
        std::optional<ShellLaunch> launch;
        Result<std::string> answer;
        std::string failure;
        bool asked;
    };
    // The program has to be an absolute path, which is what tells this launch from the relative
    // "cat" in the table.
    const ShellLaunch cat{{"/bin/cat"}, {}, "/"};
    // The id must begin with "tl_", have more behind it, hold no dot and be at most 64 characters:
    // 3 + 62 = 65 is refused, and 3 + 61 = 64 passes at the end of the test.
    const Case cases[] = {
        {"opted out", false, true, cat, std::string("tl_one"), turn_on, false},
        {"locked here", true, false, cat, std::string("tl_one"),
         "vault_locked: Unlock Tavlin Zuzid on this computer first.", false},
        {"no shell", true, true, std::nullopt, std::string("tl_one"),
         "shell_missing: This computer has no shell Tavlin Zuzid can start.", false},
        {"relative shell", true, true, ShellLaunch{{"cat"}, {}, "/"}, std::string("tl_one"),
         "shell_missing: This computer has no shell Tavlin Zuzid can start.", false},
        {"id without tl_", true, true, cat, std::string("ts_abcd"), bad_shape, true},
        {"id of three", true, true, cat, std::string("tl_"), bad_shape, true},
        {"id of 65", true, true, cat, "tl_" + std::string(62, 'a'), bad_shape, true},
        {"id with a dot", true, true, cat, std::string("tl_a.b"), bad_shape, true},
        {"Corvane refuses", true, true, cat, std::unexpected(failure("not_enabled", "off")),
         "not_enabled: off", true},
    };
    for (const auto& c : cases) {
        // All rows share one fixture, so each sets every input anew and clears the tickets of the
        // row before.
        opted_in_ = c.opted_in;
        set_terminal_session(*terminal_, c.unlocked ? std::optional<std::string>("acc-1") : std::nullopt, 600,
                             unix_now());
        launch_ = c.launch;
        calls_->answer = c.answer;
        calls_->tickets.clear();
        const auto opened = open();
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(failure_text(opened.error()), c.failure) << c.name;
        EXPECT_EQ(calls_->tickets.size(), c.asked ? 1u : 0u) << c.name;
        EXPECT_TRUE(table_->sessions.empty()) << c.name;
        // An id of the wrong shape is not sent back either: no session was made under it, so no
        // end is reported.
        EXPECT_TRUE(calls_->ended().empty()) << c.name;
    }
    // The last row left a refusal as the answer, so every input is put back before the open that
    // must pass.
    calls_->answer = "tl_" + std::string(61, 'a');
    opted_in_ = true;
    set_terminal_session(*terminal_, std::string("acc-1"), 600, unix_now());
    launch_ = cat;
    EXPECT_TRUE(open()) << "64 characters pass";
}

TEST_F(PalavineShellTest, EightLocalShellsAreTheLimitAndCorvaneIsNotAsked) {
    // Half of the eight are the window's own shells and half Palavine's, so the limit holds for
    // both kinds together. The 0 is the open generation of a new table.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(register_session(*table_, "local-" + std::to_string(i),
                                     test::session_running({}, true, i % 2), 0));
    const auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(
        failure_text(opened.error()),
        "too_many: At most 8 terminals on this computer can be open at once. Close one, then open another.");
    // The limit is checked before the ticket is used.
    EXPECT_TRUE(calls_->tickets.empty());
}

TEST_F(PalavineShellTest, AnOptOutDuringTheOpenWins) {
    // The generation goes up first and the shells in the table end after it. An open still under
    // way has nothing in the table to end, so the number is its only sign of the opt-out.
    auto opt_out = [this] {
        table_->palavine_generation.fetch_add(1);
        end_palavine_shells(*table_, EndCause::policy);
    };
    // Before Corvane is asked.
    during_launch = opt_out;
    // opted_in_ stays true throughout, so this refusal can only come from the changed generation.
    // The text differs from that of a computer that never opted in.
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(
        failure_text(opened.error()),
        "not_opted_in: This computer stopped letting Palavine open a shell on it, so it was not opened.");
    EXPECT_TRUE(calls_->tickets.empty());
    during_launch = nullptr;

    // While Corvane opens its session: the shell is killed and Corvane told.
    calls_->during_open = opt_out;
    // This time Corvane has already made its session when the opt-out lands, so refusing here is
    // not enough: it must be told to end that one as well.
    opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(
        failure_text(opened.error()),
        "not_opted_in: This computer stopped letting Palavine open a shell on it while it was opening, so it "
        "was not opened.");
    // The cause is the opt-out's, not that of a shell closed by its user.
    EXPECT_EQ(calls_->ended(), (Ends{{"tl_one", EndCause::policy}}));
    EXPECT_TRUE(table_->sessions.empty());
    calls_->during_open = nullptr;

    // Racing opt-outs: whatever moment each lands at, none of the opened shells outlives them.
    std::atomic<bool> done{false};
    // Raises the generation and ends the shells about every millisecond, so the opt-outs land at
    // changing points of the opens below.
    std::jthread racer([&] {
        while (!done.load()) {
            opt_out();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Whether a single open succeeds depends on the timing, so its result is ignored. Each has an
    // id of its own, so a survivor could not be hidden by the next.
    for (int i = 0; i < 20; ++i) {
        calls_->answer = "tl_race" + std::to_string(i);
        (void)open();
    }
    done.store(true);
    // Joined first, so that no other opt-out runs during the last one. That one takes a shell
    // opened after the racer's final round; what is still listed then was missed.
    racer.join();
    opt_out();
    EXPECT_TRUE(palavine_session_list(*table_).empty());
}

TEST_F(PalavineShellTest, ViewersCannotReachTheWindowsShells) {
    ASSERT_TRUE(register_session(*table_, "local-w", test::session_running({}, true, false), 0));
    ASSERT_TRUE(register_session(*table_, "tl_p", test::session_running({}, true, true), 0));
    ASSERT_TRUE(register_session(*table_, "ts_s", test::session_running({}), 0));
    // The refusal reads as if there were no such session, so a viewer does not learn that the
    // window has a shell by that id.
    EXPECT_EQ(failure_text(relay_session_guard(*table_, "local-w").error()),
              "not_found: No such session for this browser.");
    // The guard refuses only a window's shell it finds. Palavine's own, a session that is not
    // local and an unknown id all pass.
    for (const char* passes : {"tl_p", "ts_s", "nothing"})
        EXPECT_TRUE(relay_session_guard(*table_, passes)) << passes;
    // Being refused to a viewer does not end the shell.
    EXPECT_TRUE(find_terminal_session(*table_, "local-w"));
}

TEST_F(PalavineShellTest, EndingPalavineShellsLeavesTheWindowsOwn) {
    // The two flags are `local` and `palavine`; the second alone separates the window's shell from
    // the others.
    auto window = test::session_running({}, true, false);
    auto one = test::session_running({}, true, true);
    auto sink = std::make_shared<test::RecordingSink>();
    // The sink is set before the session enters the table, so the end cannot come before there is
    // someone to hear it.
    one->sink = sink;
    ASSERT_TRUE(register_session(*table_, "local-w", window, 0));
    ASSERT_TRUE(register_session(*table_, "tl_a", one, 0));
    ASSERT_TRUE(register_session(*table_, "tl_b", test::session_running({}, true, true), 0));
    end_palavine_shells(*table_, EndCause::closed);
    EXPECT_EQ(palavine_session_list(*table_), std::vector<std::string>{});
    EXPECT_TRUE(find_terminal_session(*table_, "local-w"));
    EXPECT_EQ(sink->ended_with(), std::vector<EndCause>{EndCause::closed});
    // One report for each Palavine shell and none for the window's, which goes on running.
    EXPECT_EQ(calls_->ended(), (Ends{{"tl_a", EndCause::closed}, {"tl_b", EndCause::closed}}));
    end_palavine_shells(*table_, EndCause::closed);  // none left: nothing happens
    EXPECT_EQ(calls_->ended().size(), 2u);
}

TEST(PalavineReports, TheOfferAndTheRelayQuestionReadTheStatusAnswer) {
    struct Case {
        const char* name;
        Result<Json> answer;
        bool offered_before, offered_after, relay;
    };
    // Offered needs `enabled` true and a `palavine_local` that is an object; null or absent means
    // no. `relay` is read on its own, so it holds in the disabled row, and only a real true
    // counts, not the string. A refusal as not enabled takes the offer back, while an unreachable
    // server says nothing about it and leaves the earlier state.
    const Case cases[] = {
        {"offered", Json::parse(R"({"enabled":true,"relay":true,"palavine_local":{"opted_in":false}})"),
         false, true, true},
        {"not offered", Json::parse(R"({"enabled":true,"relay":false,"palavine_local":null})"), true, false,
         false},
        {"disabled", Json::parse(R"({"enabled":false,"relay":true,"palavine_local":{"opted_in":true}})"),
         true, false, true},
        {"relay as a string", Json::parse(R"({"enabled":true,"relay":"true"})"), true, false, false},
        {"turned off", std::unexpected(failure("not_enabled", "off")), true, false, false},
        {"unreachable", std::unexpected(failure("cvn_unreachable", "down")), true, true, false},
    };
    for (const auto& c : cases) {
        TerminalHost host;
        // The 0 is the switch generation of a new host.
        host.set_palavine_offered(0, c.offered_before);
        std::vector<Json> bodies;
        // The same function serves both questions below, so `bodies` collects what each of them
        // sends.
        auto post = [&](const Json& body) {
            bodies.push_back(body);
            return c.answer;
        };
        // This flag belongs to the process and not to the host, so a row could otherwise change
        // what the next one sends.
        palavine_local_left_out.store(false);
        sync_palavine_opt_in(host, post, true);
        EXPECT_EQ(host.palavine_offered(), c.offered_after) << c.name;
        // Only the first body is fixed here: the state of the switch goes out with the question.
        EXPECT_EQ(bodies.front(), Json::parse(R"({"palavine_local":true})")) << c.name;
        EXPECT_EQ(relay_allowed(post, false), c.relay) << c.name;
    }
    // Left clear for the tests that follow in this process.
    palavine_local_left_out.store(false);
}

// ---- what the person sees ------------------------------------------------------------------------

struct NoHost : platform::ShellHost {
    // The shell needs a host to call. The tests read what happened from the shell's own records,
    // so these callbacks do nothing.
    platform::ShellResult ready() override { return {}; }
    void page_call(platform::PageCall) override {}
    void window_event(const std::string&, const platform::WindowEvent&) override {}
    void tray_menu(const std::string&, const std::string&) override {}
    void tray_icon(const std::string&, platform::TrayIconEvent) override {}
    void second_instance(std::vector<std::string>, std::string) override {}
    void run_event(const platform::RunEvent&) override {}
};

// An application with a hidden main window, a terminal host and its loop on a thread.
struct Desktop {
    // Declared first, so HOME has moved before the application is built and the folder goes only
    // after everything else is destroyed.
    test_support::TempHome home{"tavlin-palavine-"};
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    NoHost host;
    platform::App app{shell};
    std::shared_ptr<PalavineCalls> calls = std::make_shared<PalavineCalls>();
    std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>(std::nullopt, calls);
    // No test here moves this clock, so all of a test falls within one quiet period of the
    // throttle.
    FakeClock clock;
    app_base::AttentionThrottle throttle{clock};
    std::jthread loop;

    Desktop() {
        platform::ShellConfig config;
        // The window starts hidden, so that showing it for a new shell can be seen in the records.
        config.windows = {platform::WindowSpec{.label = "main", .visible = false}};
        EXPECT_TRUE(shell->build(config, host));
        app.manage(std::make_shared<TerminalHost>());
        app.manage(std::make_shared<Terminal>());
        install_session_table(app, table);
        install_palavine_listener(*table, palavine_listener(app, table, throttle));
        // Started last: the loop must not run before the states, the table and the listener are in
        // place.
        loop = std::jthread([this] { shell->run(); });
    }
    // The order matters. The shells end while the loop still runs, settle() lets their last
    // notices through, and only then is the listener taken away, since it was made from this
    // object's application and throttle. The loop is stopped and joined after that, before any
    // member goes.
    ~Desktop() {
        end_all(*table, EndCause::quit);
        settle();
        {
            // The listener is shared with whoever is reporting a change at that moment, so it is
            // replaced under the mutex that belongs to it.
            std::lock_guard lock(table->palavine_mutex);
            table->palavine_listener.reset();
        }
        shell->quit();
        loop.join();
        app_base::lock_tray_state()->local_shell.reset();
    }
    // Waits until the loop has reached a task queued now, and with it the work queued before. It
    // needs a running loop, and called on the loop's own thread it would wait for itself.
    void settle() {
        std::promise<void> done;
        shell->post([&done] { done.set_value(); });
        done.get_future().wait();
    }
    // Puts a running session straight into the table, without asking Corvane, then tells the
    // listener and waits until the loop has shown the result.
    void add(const std::string& id) {
        ASSERT_TRUE(register_session(*table, id, test::session_running({}, true, true),
                                     table->open_generation.load()));
        notify_palavine_listener(*table);
        settle();
    }
    std::size_t count(Op op) const { return shell->records_of(op).size(); }
    // The lists sent to the page, in the order they were sent, as text that can be compared whole.
    std::vector<std::string> palavine_events() const {
        std::vector<std::string> out;
        for (const auto& r : shell->records_of(Op::emit))
            if (r.target == "terminal-palavine-local") out.push_back(r.detail.dump());
        return out;
    }
    // None when the tray has no entry for Palavine. The entry is copied while the state is locked.
    std::optional<std::string> tray_tooltip() const {
        const auto shown = app_base::lock_tray_state()->local_shell;
        return shown ? std::optional(shown->tooltip) : std::nullopt;
    }
};

TEST(PalavineNotice, EachShellIsAnnouncedOnceAndTheTrayFollows) {
    Desktop d;
    d.add("tl_a");
    EXPECT_EQ(d.count(Op::notify), 1u);
    const auto notice = d.shell->records_of(Op::notify).front().detail;
    EXPECT_EQ(notice["title"], "Tavlin Zuzid");
    EXPECT_EQ(notice["body"],
              "Tavlin Palavine opened a shell on this computer. End it from the Tavlin Zuzid menu.");
    // Shown without being activated, then the attention request.
    EXPECT_EQ(d.count(Op::show_inactive), 1u);
    EXPECT_EQ(d.count(Op::set_focus), 0u);
    EXPECT_EQ(d.count(Op::request_attention), 1u);
    EXPECT_TRUE(d.shell->window_state("main")->visible);
    EXPECT_FALSE(d.shell->window_state("main")->focused);
    EXPECT_EQ(d.tray_tooltip(), std::optional<std::string>("Palavine is using a shell on this computer"));

    d.add("tl_b");
    EXPECT_EQ(d.count(Op::notify), 2u);
    EXPECT_EQ(d.count(Op::show_inactive), 1u) << "the window is visible now";
    // A second shell asks for attention though the clock has not moved; it is the return of the
    // same id at the end of this test that stays quiet.
    EXPECT_EQ(d.count(Op::request_attention), 2u);
    EXPECT_EQ(d.tray_tooltip(), std::optional<std::string>("Palavine is using 2 shells on this computer"));
    EXPECT_EQ(app_base::lock_tray_state()->local_shell->end_label,
              "Palavine is using 2 shells on this computer \u2014 End");

    // The listener is told the same list again and must find nobody in it who has not been
    // announced.
    notify_palavine_listener(*d.table);  // nothing new
    d.settle();
    EXPECT_EQ(d.count(Op::notify), 2u);

    // Ending a session tells the listener by itself, so no call to notify_palavine_listener() is
    // needed here.
    end_session(*d.table, "tl_a", EndCause::closed);
    d.settle();
    EXPECT_EQ(d.tray_tooltip(), std::optional<std::string>("Palavine is using a shell on this computer"));
    end_session(*d.table, "tl_b", EndCause::closed);
    d.settle();
    EXPECT_EQ(d.tray_tooltip(), std::nullopt);
    const auto events = d.palavine_events();
    // At least one event for each of the four changes. The repeated notice may add another, so
    // only the first two and the last are compared.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], R"({"sessions":["tl_a"]})");
    EXPECT_EQ(events[1], R"({"sessions":["tl_a","tl_b"]})");
    EXPECT_EQ(events.back(), R"({"sessions":[]})");

    // Back within the quiet period: the notification again, the window left alone.
    d.add("tl_a");
    // An id that has ended is new again when it comes back, so the person is told once more.
    EXPECT_EQ(d.count(Op::notify), 3u);
    EXPECT_EQ(d.count(Op::request_attention), 2u);
}

TEST(PalavineNotice, TheTrayItemEndsOnlyPalavinesShells) {
    Desktop d;
    // Entered without the helper, as a shell of the window's own that the tray item has to leave
    // alone.
    ASSERT_TRUE(register_session(*d.table, "local-w", test::session_running({}, true, false), 0));
    d.add("tl_a");
    d.add("tl_b");
    app::on_tray_menu(d.app, "palavine_local_end");
    // The menu call may return before the shells have ended, so the list is polled for about 3
    // seconds at most.
    for (int i = 0; i < 300 && !palavine_session_list(*d.table).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(palavine_session_list(*d.table).empty());
    EXPECT_TRUE(find_terminal_session(*d.table, "local-w"));
    EXPECT_EQ(d.calls->ended(), (Ends{{"tl_a", EndCause::closed}, {"tl_b", EndCause::closed}}));
}

TEST(PalavineCommands, TheOptInCommandsEdgeCases) {
    Desktop d;
    auto terminal = d.app.state<Terminal>();
    auto host = d.app.state<TerminalHost>();
    // Each step from here takes one obstacle away and meets the next, which fixes the order of the
    // checks: vault, offer, then saving.
    EXPECT_EQ(terminal_palavine_local_set(d.app, "", true).error().text(),
              "vault_locked: Unlock your vault to use the terminal.");
    set_terminal_session(*terminal, std::string("acc-1"), 600, unix_now());
    EXPECT_EQ(terminal_palavine_local_set(d.app, "acc-1", true).error().text(),
              "not_enabled: Opening a shell on this computer from Palavine is not turned on for you.");
    // The offer is given with the host's current switch generation.
    host->set_palavine_offered(host->switch_generation.load(), true);
    // The home of this test is new and holds no pairing, so there is no account to save the choice
    // under.
    EXPECT_EQ(terminal_palavine_local_set(d.app, "acc-1", true).error().text(),
              "not_saved: The setting could not be saved (this computer is not paired to an account).");

    // With no Palavine shell open this is not an error.
    EXPECT_EQ(terminal_palavine_local_end(d.app)->dump(), "null");
    d.add("tl_a");
    const auto generation = d.table->palavine_generation.load();
    // Turning it off succeeds where turning it on did not: it needs neither an account id nor a
    // pairing.
    const auto off = terminal_palavine_local_set(d.app, "", false);
    ASSERT_TRUE(off) << off.error().text();
    EXPECT_EQ(off->dump(), R"({"offered":true,"on":false,"sessions":[]})");
    // The same number an open under way is checked against, so turning the setting off also stops
    // a shell that is not in the table yet.
    EXPECT_EQ(d.table->palavine_generation.load(), generation + 1);
    EXPECT_EQ(d.calls->ended(), (Ends{{"tl_a", EndCause::policy}}));
    // Asked afterwards, the state is the one the command answered: still offered, but off.
    EXPECT_EQ(terminal_palavine_local(d.app)->dump(), R"({"offered":true,"on":false,"sessions":[]})");
}

}  // namespace
}  // namespace tavlin::terminal
