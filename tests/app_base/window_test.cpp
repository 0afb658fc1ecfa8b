#include "app_base/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "platform/headless/headless_shell.hpp"

namespace tavlin::app_base {
namespace {

using namespace std::chrono_literals;
using platform::App;
using platform::TrayIconEvent;
using platform::headless::HeadlessShell;
using platform::headless::Op;

struct NoHost : platform::ShellHost {
    platform::ShellResult ready() override { return {}; }
    void page_call(platform::PageCall) override {}
    void window_event(const std::string&, const platform::WindowEvent&) override {}
    void tray_menu(const std::string&, const std::string&) override {}
    void tray_icon(const std::string&, TrayIconEvent) override {}
    void second_instance(std::vector<std::string>, std::string) override {}
    void run_event(const platform::RunEvent&) override {}
};

// A built shell with a hidden main window and no tray; its event loop does not run. The
// attention mark belongs to the process, so each test starts and ends with it cleared.
struct Desktop {
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    NoHost host;
    App app{shell};

    Desktop() {
        needs_attention.store(false);
        platform::ShellConfig config;
        config.windows = {platform::WindowSpec{.label = main_window, .visible = false}};
        EXPECT_TRUE(shell->build(config, host));
    }
    ~Desktop() {
        // What the tests handed the shell runs before the shell goes, so none of it is left over
        // (a task kept in the queue still holds the application).
        shell->post([this] { shell->quit(); });
        shell->run();
        needs_attention.store(false);
    }
};

TEST(Tray, RefreshWithoutTheTrayDoesNothing) {
    Desktop d;
    needs_attention.store(true);
    refresh_tray(d.app);
    for (Op op : {Op::set_tray_tooltip, Op::set_tray_title, Op::set_tray_menu})
        EXPECT_TRUE(d.shell->records_of(op).empty()) << op_name(op);
}

TEST(Attention, AKeyAsksAgainOnlyAfterTheQuietPeriod) {
    FakeClock clock;
    AttentionThrottle throttle(clock);
    EXPECT_TRUE(throttle.admit("window:a"));
    EXPECT_TRUE(throttle.admit("window:b"));
    clock.advance(599s);
    EXPECT_FALSE(throttle.admit("window:a"));
    clock.advance(1s);
    EXPECT_TRUE(throttle.admit("window:a"));
    EXPECT_TRUE(throttle.admit("window:b"));
    // A key refused does not restart its quiet period.
    clock.advance(300s);
    EXPECT_FALSE(throttle.admit("window:a"));
    clock.advance(300s);
    EXPECT_TRUE(throttle.admit("window:a"));
}

TEST(Attention, SweepingAFullTableKeepsTheKeysStillQuiet) {
    FakeClock clock;
    AttentionThrottle throttle(clock);
    const auto key = [](int i) { return "key-" + std::to_string(i); };
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(throttle.admit(key(i)));
    clock.advance(300s);
    for (int i = 300; i < int(AttentionThrottle::sweep_at); ++i) ASSERT_TRUE(throttle.admit(key(i)));
    clock.advance(300s);
    // The table is full: this sweeps out the first 300 keys, which are 600 s old.
    EXPECT_TRUE(throttle.admit("newcomer"));
    for (int i = 300; i < int(AttentionThrottle::sweep_at); ++i)
        EXPECT_FALSE(throttle.admit(key(i))) << key(i);
    EXPECT_TRUE(throttle.admit(key(0)));
}

TEST(Attention, AFullTableOfLiveKeysDropsTheOldest) {
    FakeClock clock;
    AttentionThrottle throttle(clock);
    const auto key = [](int i) { return "key-" + std::to_string(i); };
    for (int i = 0; i < int(AttentionThrottle::sweep_at); ++i) {
        ASSERT_TRUE(throttle.admit(key(i)));
        clock.advance(1s);
    }
    EXPECT_TRUE(throttle.admit("newcomer"));
    EXPECT_TRUE(throttle.admit(key(0))) << "the oldest key was dropped for the newcomer";
    for (int i = 2; i < int(AttentionThrottle::sweep_at); ++i) EXPECT_FALSE(throttle.admit(key(i))) << key(i);
    EXPECT_FALSE(throttle.admit("newcomer"));
}

TEST(Attention, ThrottledAskAfterTheQuietPeriodMarksAgain) {
    Desktop d;
    FakeClock clock;
    AttentionThrottle throttle(clock);
    show_main_window_throttled(d.app, "relay:attach", throttle);
    needs_attention.store(false);
    show_main_window_throttled(d.app, "relay:attach", throttle);
    EXPECT_FALSE(needs_attention.load());
    clock.advance(AttentionThrottle::quiet_period);
    show_main_window_throttled(d.app, "relay:attach", throttle);
    EXPECT_TRUE(needs_attention.load());
    EXPECT_EQ(d.shell->records_of(Op::request_attention).size(), 2u);
}

}  // namespace
}  // namespace tavlin::app_base
