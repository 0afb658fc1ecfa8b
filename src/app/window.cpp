#include "app/window.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "local_vault/files.hpp"
#include "local_vault/picked.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::app {

using platform::App;
using platform::ShellResult;

namespace {

// The tray icon: a 32 x 32 padlock in black on transparent ground, shown as a template image.
constexpr unsigned char tray_icon_png[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a, 0xf4, 0x00,
    0x00, 0x00, 0x4c, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd5, 0xd1, 0x09, 0x00, 0x30, 0x08, 0x43,
    0x41, 0xf7, 0x5f, 0x3a, 0x1d, 0xa1, 0x88, 0xa6, 0x52, 0x79, 0x81, 0xfc, 0x09, 0x1e, 0x14, 0x6a, 0x04,
    0x21, 0x1f, 0x46, 0x97, 0x8e, 0x2e, 0xb7, 0x22, 0x94, 0xac, 0x75, 0x79, 0x75, 0xae, 0x04, 0xe8, 0x9c,
    0x6d, 0x5f, 0x6e, 0x41, 0x00, 0x18, 0x03, 0xa8, 0xb9, 0x00, 0xf6, 0x01, 0xec, 0x47, 0x0a, 0x40, 0xe6,
    0x5d, 0x05, 0x80, 0x7f, 0x00, 0xc0, 0x4a, 0x00, 0x79, 0x92, 0x03, 0xc5, 0x7e, 0x5c, 0xb2, 0x35, 0x77,
    0x59, 0x7d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The page's reason key keeps at most this many characters after "window:".
constexpr std::size_t window_key_chars = 128;

// A wall-clock gap longer than this between two polls means the computer slept (or its clock
// jumped forward).
constexpr std::chrono::seconds sleep_gap{12};

}  // namespace

ShellResult build_tray(App& app) {
    auto look = app_base::present_tray_look();
    // The menu opens on the secondary click; a left click goes to on_tray_icon.
    return app.build_tray(platform::TraySpec{
        .id = std::string(app_base::tray_id),
        .icon_png = std::string(reinterpret_cast<const char*>(tray_icon_png), sizeof tray_icon_png),
        .icon_is_template = true,
        .tooltip = std::move(look.tooltip),
        .title = std::move(look.title),
        .menu = std::move(look.menu),
        .menu_on_left_click = false,
        .on_menu = on_tray_menu,
        .on_icon = on_tray_icon,
    });
}

std::string window_show_key(const std::optional<std::string>& key) {
    return "window:" + clean_text(key.value_or(""), window_key_chars);
}

CommandResult<void> window_show(App& app, std::optional<std::string> key) {
    app_base::show_main_window_for(app, window_show_key(key));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Handlers

void on_second_instance(App& app, std::vector<std::string>, std::string) {
    app_base::show_main_window(app);
}

void on_tray_menu(App& app, const std::string& item_id) {
    using namespace app_base::tray_texts;
    if (item_id == open_id) {
        app_base::show_main_window(app);
    } else if (item_id == lock_id) {
        (void)app_base::emit_vault_lock(app, "manual");
    } else if (item_id == quit_id) {
        // The terminals end as quitting before the lock's listeners run: the agent channel's lock
        // watch, which one of them closes, would race to end them as locked.
        terminal::end_all_terminals_soon(app, terminal::EndCause::quit);
        (void)app_base::emit_vault_lock(app, "quit");
        local_vault::clear_open_files();
        // When the loop cannot be asked to end, end the process at once, once the terminals the
        // lock above hung up have ended (the exit sequence would have waited for them).
        if (!app.exit(0)) {
            terminal::await_terminal_endings(app);
            end_process(0);
        }
    } else if (item_id == local_shell_end_id) {
        // Ending shells can take a while, so never on the loop thread; a process that cannot
        // start a thread any more cannot keep its promises either, and stops. Only Palavine's
        // shells end: the window's own stay.
        if (auto table = terminal::session_table(app)) {
            auto thread = start_thread(
                "", 0, [table] { terminal::end_palavine_shells(*table, terminal::EndCause::closed); });
            if (!thread) {
                std::fprintf(stderr, "tavlin: %s\n", failure_text(thread.error()).c_str());
                end_process(start_failed_status);
            }
            // Holds the session table it ends; the process's end waits for nothing of it.
            thread->detach();
        }
    }
}

void on_tray_icon(App& app, platform::TrayIconEvent event) {
    if (event != platform::TrayIconEvent::left_up) return;
    auto window = app.window(app_base::main_window);
    if (!window) return;
    auto visible = window->is_visible();
    if (!visible || !*visible) return app_base::show_main_window(app);
    auto focused = window->is_focused();
    if (!focused || !*focused) return app_base::show_main_window(app);
    (void)window->hide();
    app_base::emit_window_visibility(app, false);
}

void on_window_event(App& app, const std::string& label, const platform::WindowEvent& event) {
    if (std::holds_alternative<platform::CloseRequested>(event)) {
        // Closing the window never quits; the application stays in the tray.
        if (auto window = app.window(label)) (void)window->hide();
        app_base::emit_window_visibility(app, false);
    } else if (const auto* focus = std::get_if<platform::FocusChanged>(&event)) {
        // The person came to the window: what was waiting is in front of them now.
        if (focus->focused && app_base::take_attention(app)) app_base::emit_window_visibility(app, true);
    } else if (const auto* dropped = std::get_if<platform::FilesDropped>(&event)) {
        local_vault::on_files_dropped(app, dropped->paths);
    }
}

// ---------------------------------------------------------------------------------------------
// Screen-lock watcher

std::vector<std::string_view> poll_screen_lock(ScreenWatch& watch, std::chrono::system_clock::time_point now,
                                               bool locked) {
    std::vector<std::string_view> reasons;
    // A clock set back counts as no gap.
    if (now - watch.previous > sleep_gap) reasons.push_back("sleep");
    // One lock per locking: a screen that stays locked is not reported again.
    if (locked && !watch.was_locked) reasons.push_back("screen_lock");
    watch.was_locked = locked;
    watch.previous = now;
    return reasons;
}

WatchClock WatchClock::system() {
    return WatchClock{
        .now = [] { return std::chrono::system_clock::now(); },
        .pause =
            [](std::chrono::seconds interval) {
                std::this_thread::sleep_for(interval);
                return true;
            },
    };
}

void watch_screen_lock(App& app, platform::ScreenLock& screen, const WatchClock& clock) {
    ScreenWatch watch{.previous = clock.now()};
    while (clock.pause(screen_poll_interval)) {
        const auto now = clock.now();
        for (auto reason : poll_screen_lock(watch, now, screen.is_locked()))
            (void)app_base::emit_vault_lock(app, reason);
    }
}

void watch_screen_lock(App app) {
    platform::DbusScreenLock screen;
    watch_screen_lock(app, screen, WatchClock::system());
}

}  // namespace tavlin::app
