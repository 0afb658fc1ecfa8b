/*
 * Checks the application layer, meaning answers to page calls, shared state, events, windows,
 * trays and services, over a HeadlessShell that needs no desktop. An App passes its operations to
 * the shell, which records them and can be told to fail one. Tests play the user or the page
 * through the shell with invoke, click_tray_menu or quit, and then compare the records and what
 * the handlers heard. Where an event loop is needed, Running runs it on a second thread; what the
 * handlers collect there is read after finish() has joined it.
 */
#include "platform/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/headless/headless_shell.hpp"

namespace tavlin::platform {
namespace {

using headless::HeadlessShell;
using headless::Op;

// Each command passed in is granted to the window "main" and to no other; with the default empty
// set no command is granted.
ShellConfig main_window_config(std::set<std::string> commands = {}) {
    ShellConfig config;
    config.identifier = "ai.tavlin.vault";
    config.windows = {WindowSpec{.label = "main", .title = "Tavlin Zuzid", .width = 800, .height = 600}};
    for (const auto& c : commands) config.permissions[c] = {"main"};
    return config;
}

// Collects answers from any thread.
struct Answers {
    std::mutex mutex;
    std::vector<Answer> got;
    // The sink holds a pointer to this object, so an Answers has to outlive every Answerer and
    // shell that uses it. The tests declare it first for that reason.
    Answerer::Sink sink() {
        return [this](Answer a) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(a));
        };
    }
    // Hands out a copy made under the lock, so the caller can compare it while other threads may
    // still be adding.
    std::vector<Answer> all() {
        std::lock_guard lock(mutex);
        return got;
    }
};

TEST(Answerer, TakesExactlyOneAnswer) {
    Answers answers;
    {
        Answerer answerer(answers.sink(), "diag_log");
        // Copies share one call: once the copy has answered, the original is refused and reports
        // itself as answered.
        Answerer copy = answerer;
        EXPECT_TRUE(copy.succeed("null"));
        EXPECT_FALSE(answerer.fail("too late"));
        EXPECT_FALSE(copy.succeed("1"));
        EXPECT_TRUE(answerer.answered());
    }
    // Read after both handles are gone, so this also shows that destroying an answered call adds
    // no second answer.
    EXPECT_EQ(answers.all(), std::vector<Answer>{Answer::success("null")});
}

TEST(Answerer, RacingThreadsDeliverOneAnswer) {
    // Repeated because a single round could easily miss a race.
    for (int round = 0; round < 20; ++round) {
        Answers answers;
        std::atomic<int> winners = 0;
        {
            Answerer answerer(answers.sink(), "update_check");
            // Declared after answerer, so the threads are joined before it goes away. Both counts
            // below are read after that and are final.
            std::vector<std::jthread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&, i] { winners += answerer.succeed(std::to_string(i)) ? 1 : 0; });
        }
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(answers.all().size(), 1u);
    }
}

TEST(Answerer, DroppedUnansweredCallIsAnsweredWithFailure) {
    Answers answers;
    { Answerer answerer(answers.sink(), "terminal_open"); }
    // The Answerer was destroyed without being used, and its destruction delivers the failure; a
    // waiting page is not left without an answer.
    ASSERT_EQ(answers.all().size(), 1u);
    EXPECT_FALSE(answers.all()[0].ok);
    EXPECT_EQ(answers.all()[0].text, unanswered_text("terminal_open"));
}

struct Loopback {
    int port = 0;
};
// A second type, looked up without having been managed in one test and put between two Loopbacks
// in the next.
struct Channel {};

TEST(AppState, OneValuePerTypeFoundByType) {
    App app(std::make_shared<HeadlessShell>());
    auto loopback = std::make_shared<Loopback>(Loopback{4242});
    app.manage(loopback);
    EXPECT_EQ(app.state<Loopback>(), loopback);
    // A type that was not managed gives a null pointer, not a failure.
    EXPECT_EQ(app.state<Channel>(), nullptr);
    // A copy of the handle sees the same application.
    App copy = app;
    EXPECT_EQ(copy.state<Loopback>()->port, 4242);
}

TEST(AppStateDeathTest, SecondValueOfATypeIsFatal) {
    // In this style the child process runs the test binary again instead of going on from a bare
    // fork, which matters once other threads may exist. The Channel between the two Loopbacks
    // shows that it is the repeated type, not a second value as such, that is fatal.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            App app(std::make_shared<HeadlessShell>());
            app.manage(std::make_shared<Loopback>());
            app.manage(std::make_shared<Channel>());
            app.manage(std::make_shared<Loopback>());
        },
        "Loopback is already managed");
}

TEST(AppEvents, ListenersRunInRegistrationOrderEachOnItsOwn) {
    auto shell = std::make_shared<HeadlessShell>();
    App app(shell);
    std::vector<std::string> calls;
    app.listen("vault-lock", [&](App&, const std::string& p) { calls.push_back("first " + p); });
    // Throws after noting its call. The third listener must still run and emit must still report
    // success.
    app.listen("vault-lock", [&](App&, const std::string& p) {
        calls.push_back("second " + p);
        throw std::runtime_error("listener fault");
    });
    app.listen("window-visibility", [&](App&, const std::string& p) { calls.push_back("other " + p); });
    app.listen("vault-lock", [&](App& a, const std::string& p) {
        calls.push_back("third " + p);
        // The handle a listener gets reaches the same application.
        EXPECT_NE(a.state<Loopback>(), nullptr);
    });
    // Added after the listeners were registered; it is found because the lookup happens when the
    // event is emitted.
    app.manage(std::make_shared<Loopback>());

    EXPECT_TRUE(app.emit("vault-lock", "\"manual\""));
    EXPECT_EQ(calls, (std::vector<std::string>{"first \"manual\"", "second \"manual\"", "third \"manual\""}));

    auto emitted = shell->records_of(Op::emit);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].target, "vault-lock");
    // Listeners get the payload as JSON text, quotes included, while the record holds the parsed
    // value. So "\"manual\"" is heard with its quotes and recorded as plain manual.
    EXPECT_EQ(emitted[0].detail, "manual");
}

TEST(AppEvents, FailedPageDeliveryStillReachesListeners) {
    auto shell = std::make_shared<HeadlessShell>();
    App app(shell);
    int heard = 0;
    app.listen("vault-lock", [&](App&, const std::string&) { ++heard; });
    // Makes the delivery to the page fail. The caller gets that error, and the listener is called
    // all the same.
    shell->fail(Op::emit, "page gone");
    auto emitted = app.emit("vault-lock", "\"quit\"");
    ASSERT_FALSE(emitted);
    EXPECT_EQ(emitted.error().text, "page gone");
    EXPECT_EQ(heard, 1);
}

// Runs an application over the headless shell on its own thread, with `setup` as its hook.
struct Running {
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    App app{shell};
    std::vector<RunEvent> run_events;
    std::optional<ShellValue<int>> result;
    // Declared last so that it is destroyed first: the jthread joins before the members used by
    // the loop go away. That join waits for the loop to end, so each test has to bring about its
    // end.
    std::jthread loop;

    // The loop thread writes run_events and result, so they may be read only after the join.
    void start(ShellConfig config) {
        loop = std::jthread([this, config = std::move(config)] {
            result = app.run(config, [this](App&, const RunEvent& e) { run_events.push_back(e); });
        });
    }
    // Gives the exit status, or -1 if run() returned an error. It joins the thread, so it can be
    // called once per start.
    int finish() {
        loop.join();
        return result && *result ? **result : -1;
    }
};

TEST(HeadlessShell, PageCallsPassTheGateThenTheHandler) {
    Running r;
    std::thread::id loop_thread;
    r.app.on_invoke([&](App&, PageCall& call) {
        loop_thread = std::this_thread::get_id();
        // Returning false says that the handler does not know the command, and the caller is then
        // told that it was not found.
        if (call.command != "state_get") return false;
        call.answerer.succeed(call.args.dump());
        return true;
    });
    r.start(main_window_config({"state_get", "diag_log"}));

    Answers answers;
    auto ask = [&](std::string command, std::string window = "main") {
        r.shell->invoke(std::move(command), {{"k", 1}}, answers.sink(), std::move(window));
    };
    ask("state_get");
    // The trailing space makes it another name: commands are compared exactly, with no trimming.
    ask("state_get ");          // not a command the configuration names
    ask("diag_log");            // granted, but the handler does not know it
    ask("state_get", "other");  // not granted to that window
    // Comes after the four calls, so they are dealt with before the loop ends and their answers
    // appear in the order asked.
    r.shell->quit();
    EXPECT_EQ(r.finish(), 0);

    EXPECT_EQ(answers.all(), (std::vector<Answer>{
                                 Answer::success(R"({"k":1})"),
                                 Answer::error(command_not_found_text("state_get ")),
                                 Answer::error(command_not_found_text("diag_log")),
                                 Answer::error(command_not_allowed_text("state_get", "other")),
                             }));
    // Calls are delivered on the loop thread, not the one that made them.
    EXPECT_NE(loop_thread, std::this_thread::get_id());
    // Without this, the comparison above would also hold if the handler had never run, since a
    // default id differs from that of any running thread.
    EXPECT_NE(loop_thread, std::thread::id());
}

TEST(HeadlessShell, ExitRunsTheExitEventOnceAndEndsWithItsCode) {
    Running r;
    std::vector<std::string> order;
    // Tasks handed over from setup wait until it has returned, which is why "setup" comes first
    // although they are posted during it.
    r.app.on_setup([&](App& app) -> ShellResult {
        order.push_back("setup");
        // Work handed to the loop runs after setup, in order.
        (void)app.run_on_main([&](App&) { order.push_back("task 1"); });
        (void)app.run_on_main([&](App& a) {
            order.push_back("task 2");
            (void)a.exit(7);
            (void)a.exit(9);  // the first request decides
        });
        return {};
    });
    r.start(main_window_config());
    EXPECT_EQ(r.finish(), 7);
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "task 1", "task 2"}));
    // Two exit requests were made, but one Exit event arrives, carrying the code of the first.
    ASSERT_EQ(r.run_events.size(), 1u);
    EXPECT_EQ(std::get<Exit>(r.run_events[0]).code, 7);
    // Nothing runs on a loop that has ended.
    EXPECT_FALSE(r.app.run_on_main([](App&) {}));
}

TEST(HeadlessShell, FailedSetupOrBuildStopsTheApplication) {
    {
        Running r;
        r.app.on_setup([](App&) -> ShellResult { return std::unexpected(ShellError{"tray refused"}); });
        r.start(main_window_config());
        // A failed setup counts as a finished run with a status of its own, and no Exit event is
        // sent. A failed build, below, gives an error in place of a status.
        EXPECT_EQ(r.finish(), HeadlessShell::stopped_status);
        EXPECT_TRUE(r.run_events.empty());
    }
    {
        Running r;
        // Has to be set before start(), since the window is built at the beginning of run().
        r.shell->fail(Op::build, "no display");
        r.start(main_window_config());
        // Joined directly, because finish() would reduce the error to -1 and its text could not be
        // compared.
        r.loop.join();
        ASSERT_TRUE(r.result.has_value());
        ASSERT_FALSE(*r.result);
        EXPECT_EQ(r.result->error().text, "no display");
    }
}

TEST(HeadlessShell, PageCallsTheLoopNeverRunsAreAnsweredAsDropped) {
    enum class Ending { exit_before_the_call_runs, setup_fails, call_after_the_end };
    struct Case {
        const char* name;
        Ending ending;
        int status;
    };
    const Case cases[] = {
        {"the loop ends with the call still queued", Ending::exit_before_the_call_runs, 3},
        {"setup fails with the call queued", Ending::setup_fails, HeadlessShell::stopped_status},
        {"the call comes after the loop ended", Ending::call_after_the_end, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before Running, so the sink stays valid for calls the shell may still drop
        // while it is being destroyed.
        Answers answers;
        Running r;
        bool handled = false;
        r.app.on_invoke([&](App&, PageCall& call) {
            handled = true;
            return call.answerer.succeed("null");
        });
        r.app.on_setup([&](App& app) -> ShellResult {
            if (c.ending == Ending::setup_fails) return std::unexpected(ShellError{"no tray"});
            // Requested during setup, with the page call already queued, so the loop ends with
            // status 3 without running that call.
            if (c.ending == Ending::exit_before_the_call_runs) (void)app.exit(3);
            return {};
        });
        const auto call = [&] { r.shell->invoke("state_get", nullptr, answers.sink()); };
        // In the first two rows the call is made before the loop starts, so it is certain to be
        // waiting when setup runs.
        if (c.ending != Ending::call_after_the_end) call();
        r.start(main_window_config({"state_get"}));
        if (c.ending == Ending::call_after_the_end) r.shell->quit();
        EXPECT_EQ(r.finish(), c.status);
        // Made after the join, so the loop is known to be over and the call cannot be slipped in
        // before its end.
        if (c.ending == Ending::call_after_the_end) call();
        EXPECT_FALSE(handled);
        // Exactly one answer arrives, with the same text as when a handler drops an Answerer
        // unused.
        EXPECT_EQ(answers.all(), std::vector<Answer>{Answer::error(unanswered_text("state_get"))});
    }
}

TEST(HeadlessShell, WindowOperationsRecordChangesAndInjectedFailures) {
    Running r;
    std::vector<std::pair<std::string, bool>> focus_events;
    r.app.on_window_event([&](App& app, const std::string& label, const WindowEvent& e) {
        // A close request does not remove the window by itself; the handler turns it into a hide,
        // so the window can still be found below.
        if (std::holds_alternative<CloseRequested>(e)) (void)app.window(label)->hide();
        if (auto* f = std::get_if<FocusChanged>(&e)) focus_events.emplace_back(label, f->focused);
    });
    r.app.on_setup([](App& app) -> ShellResult {
        EXPECT_FALSE(app.window("settings").has_value());
        auto main = app.window("main");
        EXPECT_TRUE(main.has_value());
        EXPECT_TRUE(main->show());
        EXPECT_TRUE(main->set_focus());
        EXPECT_TRUE(main->show());  // no change, no record of one
        return {};
    });
    r.start(main_window_config());
    r.shell->close_window("main");
    r.shell->set_window_focus("main", true);
    r.shell->quit();
    EXPECT_EQ(r.finish(), 0);

    std::vector<nlohmann::ordered_json> changes;
    for (const auto& rec : r.shell->records_of(Op::window_changed)) changes.push_back(rec.detail);
    // The records match, in order, the first show, set_focus, the hide caused by the close
    // request, and the focus set from outside. Hiding also takes the focus away, and the repeated
    // show adds no entry.
    EXPECT_EQ(changes, (std::vector<nlohmann::ordered_json>{
                           {{"visible", true}, {"focused", false}},
                           {{"visible", true}, {"focused", true}},
                           {{"visible", false}, {"focused", false}},
                           {{"visible", false}, {"focused", true}},
                       }));
    // One event for the focus set through the shell. Neither set_focus during setup nor the focus
    // lost by hiding was reported to the handler.
    EXPECT_EQ(focus_events, (std::vector<std::pair<std::string, bool>>{{"main", true}}));

    // An injected failure fails the operation and leaves the window as it was.
    r.shell->fail(Op::hide, "hide refused");
    auto main = r.app.window("main");
    auto hidden = main->hide();
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().text, "hide refused");
    // A hide that went through would have cleared the focus, so this shows that the window was not
    // touched. The failed attempt is still recorded, marked as failed.
    EXPECT_TRUE(r.shell->window_state("main")->focused);
    EXPECT_TRUE(r.shell->records_of(Op::hide).back().failed);
    r.shell->fail(Op::is_visible, "unknown");
    EXPECT_FALSE(main->is_visible());
}

TEST(HeadlessShell, TrayIsFoundByIdAndReachesItsHandlers) {
    Running r;
    std::vector<std::string> heard;
    // Filled in on the loop thread; an empty value after finish() would mean that setup never
    // reached the second build_tray.
    std::optional<ShellResult> duplicate;
    r.app.on_setup([&](App& app) -> ShellResult {
        auto built = app.build_tray(TraySpec{
            .id = "tavlin",
            .icon_png = "png",
            .tooltip = "Tavlin Zuzid",
            .menu = {{"open", "Open"}, {"quit", "Quit"}},
            .on_menu = [&](App&, const std::string& id) { heard.push_back("menu " + id); },
            .on_icon =
                [&](App&, TrayIconEvent e) {
                    heard.push_back(e == TrayIconEvent::left_up ? "left up" : "other");
                },
        });
        if (!built) return built;
        // A second tray under the same id is refused and takes nothing from the first.
        duplicate = app.build_tray(TraySpec{
            .id = "tavlin",
            .tooltip = "another",
            .on_menu = [&](App&, const std::string& id) { heard.push_back("second menu " + id); },
            .on_icon = [&](App&, TrayIconEvent) { heard.push_back("second icon"); },
        });
        return {};
    });
    r.start(main_window_config());
    r.shell->click_tray_menu("tavlin", "open");
    // No tray has this id, so the click reaches no handler and leaves no trace in heard.
    r.shell->click_tray_menu("elsewhere", "open");
    r.shell->tray_icon_event("tavlin", TrayIconEvent::left_up);
    r.shell->click_tray_menu("tavlin", "quit");
    r.shell->quit();
    EXPECT_EQ(r.finish(), 0);
    ASSERT_TRUE(duplicate.has_value());
    ASSERT_FALSE(*duplicate);
    EXPECT_EQ(duplicate->error().text, tray_exists_text("tavlin"));
    EXPECT_EQ(heard, (std::vector<std::string>{"menu open", "left up", "menu quit"}));
    // Still the first tray's tooltip: the refused one changed neither the handlers nor the state.
    EXPECT_EQ(r.shell->tray_state("tavlin")->tooltip, "Tavlin Zuzid");

    EXPECT_FALSE(r.app.tray("other").has_value());
    auto tray = r.app.tray("tavlin");
    ASSERT_TRUE(tray.has_value());
    EXPECT_TRUE(tray->set_tooltip("Tavlin Zuzid — something is waiting for you"));
    EXPECT_TRUE(tray->set_title("•"));
    EXPECT_TRUE(tray->set_menu({{"lock", "Lock now"}}));
    auto state = r.shell->tray_state("tavlin");
    EXPECT_EQ(state->tooltip, "Tavlin Zuzid — something is waiting for you");
    EXPECT_EQ(state->title, "•");
    // set_menu replaces the whole menu, so Open and Quit are gone and the one new item is left.
    EXPECT_EQ(state->menu, (std::vector<MenuItem>{{"lock", "Lock now"}}));
    // nullopt removes the title altogether, which the state shows as having no title and not as an
    // empty one.
    EXPECT_TRUE(tray->set_title(std::nullopt));
    EXPECT_FALSE(r.shell->tray_state("tavlin")->title.has_value());

    // A second tray with the same id is refused.
    EXPECT_FALSE(r.app.build_tray(TraySpec{.id = "tavlin"}));
}

TEST(HeadlessShell, TrayTheShellRefusedCanBeAskedForAgain) {
    Running r;
    std::vector<std::string> heard;
    r.app.on_setup([&](App& app) -> ShellResult {
        // The handler keeps its own copy of name, because it is called long after this helper has
        // returned, and reports which of the two trays received the click.
        auto tray = [&](std::string name) {
            return TraySpec{.id = "tavlin", .on_menu = [&heard, name](App&, const std::string& id) {
                                heard.push_back(name + " " + id);
                            }};
        };
        r.shell->fail(Op::create_tray, "no status notifier host");
        auto refused = app.build_tray(tray("first"));
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().text, "no status notifier host");
        }
        // The injected failure has to be lifted first, or the second request would be refused like
        // the first.
        r.shell->clear_failure(Op::create_tray);
        // The refused tray left no handlers behind to stand in the way of the next one.
        return app.build_tray(tray("second"));
    });
    r.start(main_window_config());
    r.shell->click_tray_menu("tavlin", "open");
    r.shell->quit();
    EXPECT_EQ(r.finish(), 0);
    // One entry from the second tray: the handlers of the refused one were not kept alongside it.
    EXPECT_EQ(heard, (std::vector<std::string>{"second open"}));
}

TEST(HeadlessShell, ServicesRecordWhatTheyWereAsked) {
    auto shell = std::make_shared<HeadlessShell>();
    App app(shell);
    EXPECT_TRUE(app.clipboard().write_secret("hunter2"));
    EXPECT_EQ(shell->clipboard_text(), "hunter2");
    EXPECT_TRUE(shell->clipboard_concealed());
    EXPECT_EQ(app.clipboard().read_text().value(), "hunter2");
    EXPECT_TRUE(app.clipboard().clear());
    // An empty clipboard is a successful read without text. value() would throw if the read itself
    // had failed. The record further down holds a length in place of the secret, 7 for "hunter2".
    EXPECT_EQ(app.clipboard().read_text().value(), std::nullopt);
    // The secret itself is not kept in the record.
    EXPECT_EQ(shell->records_of(Op::clipboard_write_secret)[0].detail.dump(), R"({"bytes":7})");

    EXPECT_TRUE(app.opener().open("https://vault.tavlin.ai/"));
    shell->fail(Op::open, "Operation not supported");
    EXPECT_EQ(app.opener().open("mailto:a@b").error().text, "Operation not supported");
    auto opened = shell->records_of(Op::open);
    // The refused open is recorded as well, so there are two entries and the second is marked as
    // failed.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].target, "https://vault.tavlin.ai/");
    EXPECT_TRUE(opened[1].failed);

    EXPECT_TRUE(app.notifier().notify("Update ready", "Restart to install."));
    EXPECT_EQ(shell->records_of(Op::notify)[0].detail,
              (nlohmann::ordered_json{{"title", "Update ready"}, {"body", "Restart to install."}}));

    auto channel = app.event_channel("main", 5);
    ASSERT_TRUE(channel.has_value());
    // The channel id must be a number: 5 is accepted here, while the text "5" gives no channel at
    // the end of the test.
    EXPECT_EQ(channel->id, 5u);
    EXPECT_TRUE(channel->send(R"({"output":"aGk="})"));
    EXPECT_EQ(shell->records_of(Op::channel_send)[0].detail, (nlohmann::ordered_json{{"output", "aGk="}}));
    EXPECT_FALSE(app.event_channel("main", "5").has_value());
}

TEST(HeadlessShell, FileChooserGivesTheQueuedAnswersInOrder) {
    Running r;
    r.start(main_window_config());
    r.shell->queue_pick(std::string("/home/me/r\xe9sum\xe9.txt"));  // a file name need not be text
    r.shell->queue_pick(std::nullopt);

    // The loop thread cannot wait for a chooser that needs the loop; the queue stays as it was.
    std::promise<ShellValue<std::optional<std::string>>> from_loop;
    ASSERT_TRUE(r.app.run_on_main([&](App& a) { from_loop.set_value(a.file_picker().pick_file()); }));
    // get() waits until the loop thread has run the task, so the refusal is settled before the
    // queue is used from this thread.
    auto refused = from_loop.get_future().get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the file chooser cannot be awaited on the event-loop thread");

    EXPECT_EQ(r.app.file_picker().pick_file().value(), std::string("/home/me/r\xe9sum\xe9.txt"));
    EXPECT_EQ(r.app.file_picker().pick_file().value(), std::nullopt) << "a cancelled chooser";
    // Both queued answers are used up. The chooser then reports an error instead of passing for a
    // cancelled one, which is a success without a path.
    auto none_queued = r.app.file_picker().pick_file();
    ASSERT_FALSE(none_queued);
    EXPECT_EQ(none_queued.error().text, "no answer is queued for the file chooser");
    // pick_file was called four times, but three calls are on record.
    EXPECT_EQ(r.shell->records_of(Op::pick_file).size(), 3u);
    r.shell->quit();
    EXPECT_EQ(r.finish(), 0);
}

TEST(HeadlessShell, PluginsAreInstalledInRegistrationOrder) {
    auto shell = std::make_shared<HeadlessShell>();
    App app(shell);
    // Plugins reach the shell as soon as they are added, so no loop has to run for the records to
    // be there.
    app.plugin(SingleInstancePlugin{});
    app.plugin(NotificationsPlugin{});
    app.plugin(OpenerPlugin{});
    std::vector<std::string> names;
    for (const auto& r : shell->records_of(Op::plugin)) names.push_back(r.target);
    EXPECT_EQ(names, (std::vector<std::string>{"single_instance", "notifications", "opener"}));
}

}  // namespace
}  // namespace tavlin::platform
