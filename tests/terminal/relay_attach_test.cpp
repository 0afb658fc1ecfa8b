// The relay's attach requests for the person at this computer: attention once per attach id, and
// the "terminal-attach" event for the page; malformed ones change nothing.
#include <gtest/gtest.h>

#include "app_base/window.hpp"
#include "platform/headless/headless_shell.hpp"
#include "terminal/terminal_relay.hpp"

namespace tavlin::terminal {
namespace {

using platform::headless::HeadlessShell;
using platform::headless::Op;

// Feeds attach messages to attach_notifier one at a time and checks what they leave in a headless
// shell's records. Desktop builds that shell with one hidden main window and a host whose
// callbacks do nothing. After each message the test compares the emitted events with the expected
// one, and at the end it counts the attention requests. The flag app_base::needs_attention
// outlives a Desktop, so it is cleared both when one is built and when it is destroyed.
struct NoHost : platform::ShellHost {
    platform::ShellResult ready() override { return {}; }
    void page_call(platform::PageCall) override {}
    void window_event(const std::string&, const platform::WindowEvent&) override {}
    void tray_menu(const std::string&, const std::string&) override {}
    void tray_icon(const std::string&, platform::TrayIconEvent) override {}
    void second_instance(std::vector<std::string>, std::string) override {}
    void run_event(const platform::RunEvent&) override {}
};

struct Desktop {
    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    NoHost host;
    platform::App app{shell};

    Desktop() {
        app_base::needs_attention.store(false);
        platform::ShellConfig config;
        config.windows = {platform::WindowSpec{.label = app_base::main_window, .visible = false}};
        EXPECT_TRUE(shell->build(config, host));
    }
    // The quit is posted before run is called, so the loop already holds the task that ends it;
    // run blocks this thread, which could not ask for the quit afterwards.
    ~Desktop() {
        shell->post([this] { shell->quit(); });
        shell->run();
        app_base::needs_attention.store(false);
    }
    // Rebuilt from the shell's whole record on each call, so the list only grows and a caller
    // finds new events by comparing sizes.
    std::vector<Json> events() const {
        std::vector<Json> out;
        for (const auto& r : shell->records_of(Op::emit))
            if (r.target == "terminal-attach") out.push_back(Json::parse(r.detail.dump()));
        return out;
    }
};

TEST(RelayAttach, OnlyWellFormedRequestsAskForAttentionAndReachThePage) {
    Desktop d;
    struct Case {
        Json message;
        std::optional<Json> event;
    };
    // Numbers 0 and 999 pass while -1, 1000 and 3.5 do not. An unusable optional field does not
    // reject the request: target "remote" is left out of the event and expires_at 5 becomes null.
    // For attach_done, approved has to be a boolean.
    const std::vector<Case> cases = {
        {{{"t", "attach"}, {"attach_id", "a1"}, {"number", 1000}}, std::nullopt},
        {{{"t", "attach"}, {"attach_id", "a1"}, {"number", -1}}, std::nullopt},
        {{{"t", "attach"}, {"attach_id", "a1"}, {"number", 3.5}}, std::nullopt},
        {{{"t", "attach"}, {"number", 7}}, std::nullopt},
        {{{"t", "attach"}, {"attach_id", "a1"}, {"number", 999}, {"target", "local"}, {"expires_at", "soon"}},
         Json{{"kind", "attach"},
              {"attach_id", "a1"},
              {"number", 999},
              {"expires_at", "soon"},
              {"target", "local"}}},
        {{{"t", "attach"}, {"attach_id", "a2"}, {"number", 0}, {"target", "remote"}, {"expires_at", 5}},
         Json{{"kind", "attach"}, {"attach_id", "a2"}, {"number", 0}, {"expires_at", nullptr}}},
        {{{"t", "attach_done"}, {"attach_id", "a1"}, {"approved", "yes"}}, std::nullopt},
        {{{"t", "attach_done"}, {"attach_id", "a1"}, {"approved", false}},
         Json{{"kind", "attach_done"}, {"attach_id", "a1"}, {"approved", false}}},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        attach_notifier(d.app, c.message);
        const auto events = d.events();
        // Stops the test on a mismatch, because events.back() below needs at least one event. The
        // totals run 0 through the four malformed requests, then 1, 2, 2 and 3.
        ASSERT_EQ(events.size(), seen + (c.event ? 1 : 0)) << c.message.dump();
        if (c.event) {
            EXPECT_EQ(events.back(), *c.event) << c.message.dump();
        }
        seen = events.size();
    }
    // Each attach id asked once; the result did not touch the window.
    EXPECT_EQ(d.shell->records_of(Op::request_attention).size(), 2u);
}

}  // namespace
}  // namespace tavlin::terminal
