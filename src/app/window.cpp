#include "app/window.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include "app/app_config.hpp"
#include "terminal/terminal_host.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "app/app.hpp"
#include "local_vault/files.hpp"
#include "local_vault/picked.hpp"

namespace tavlin::app {

using platform::App;
using platform::MenuItem;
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

// A wall-clock gap longer than this between two polls means the computer slept (or its clock
// jumped forward).
constexpr std::chrono::seconds sleep_gap{12};

// The page's reason key keeps at most this many characters after "window:".
constexpr std::size_t window_key_chars = 128;

std::mutex tray_state_mutex;
TrayState tray_state;

// Reads and clears the attention mark; the tray loses its waiting look when the mark was set.
bool take_attention(App& app) {
    if (!needs_attention.exchange(false)) return false;
    request_tray_refresh(app);
    return true;
}

// What the tray shows for a state: a local shell wins over the attention mark.
struct TrayLook {
    std::string tooltip;
    std::optional<std::string> title;  // none: no text beside the icon
    std::vector<MenuItem> menu;
};

TrayLook tray_look(const std::optional<LocalShellTray>& local_shell, bool attention) {
    using namespace tray_texts;
    TrayLook look;
    if (local_shell) {
        look.tooltip = local_shell->tooltip;
        look.title = std::string(local_shell_title);
        look.menu.push_back(MenuItem{std::string(local_shell_end_id), local_shell->end_label});
    } else if (attention) {
        look.tooltip = waiting_tooltip;
        look.title = std::string(waiting_title);
    } else {
        look.tooltip = tooltip;
    }
    look.menu.push_back(MenuItem{std::string(open_id), std::string(open_label)});
    look.menu.push_back(MenuItem{std::string(lock_id), std::string(lock_label)});
    look.menu.push_back(MenuItem{std::string(quit_id), std::string(quit_label)});
    return look;
}

TrayLook present_tray_look() {
    auto local_shell = lock_tray_state()->local_shell;  // copied, so the lock is not held below
    return tray_look(local_shell, needs_attention.load());
}

}  // namespace

std::atomic<bool> needs_attention{false};

// ---------------------------------------------------------------------------------------------
// Tray

TrayStateLock lock_tray_state() {
    return TrayStateLock(tray_state_mutex, tray_state);
}

ShellResult build_tray(App& app) {
    auto look = present_tray_look();
    // The menu opens on the secondary click; a left click goes to on_tray_icon.
    return app.build_tray(platform::TraySpec{
        .id = std::string(tray_id),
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

void request_tray_refresh(App& app) {
    (void)app.run_on_main([](App& a) { refresh_tray(a); });
}

void refresh_tray(App& app) {
    const auto look = present_tray_look();
    auto tray = app.tray(tray_id);
    if (!tray) return;
    (void)tray->set_tooltip(look.tooltip);
    (void)tray->set_title(look.title ? std::optional<std::string_view>(*look.title) : std::nullopt);
    (void)tray->set_menu(look.menu);
}

// ---------------------------------------------------------------------------------------------
// Main window

void emit_window_visibility(App& app, bool visible) {
    (void)app.emit(window_visibility_event, visible ? "true" : "false");
}

ShellResult emit_vault_lock(App& app, std::string_view reason) {
    return app.emit(vault_lock_event, Json(reason).dump());
}

void show_main_window(App& app) {
    (void)app.show_app();
    if (auto window = app.window(main_window)) {
        (void)window->show();
        (void)window->unminimize();
        (void)window->set_focus();
        emit_window_visibility(app, true);
    }
    (void)take_attention(app);
}

bool AttentionThrottle::admit(std::string_view key) {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    if (auto it = last_.find(std::string(key)); it != last_.end() && now - it->second < quiet_period)
        return false;
    if (last_.size() >= sweep_at)
        std::erase_if(last_, [now](const auto& entry) { return now - entry.second >= quiet_period; });
    last_.insert_or_assign(std::string(key), now);
    return true;
}

AttentionThrottle& attention_throttle() {
    static AttentionThrottle throttle(SteadyClock::shared());
    return throttle;
}

void show_main_window_throttled(App& app, std::string_view key, AttentionThrottle& throttle) {
    if (!throttle.admit(key)) return;
    needs_attention.store(true);
    request_tray_refresh(app);
    if (auto window = app.window(main_window)) (void)window->request_attention();
}

void show_main_window_for(const App& app, std::string_view key) {
    App own = app;
    show_main_window_throttled(own, key);
}

std::string window_show_key(const std::optional<std::string>& key) {
    return "window:" + clean_text(key.value_or(""), window_key_chars);
}

CommandResult<void> window_show(App& app, std::optional<std::string> key) {
    show_main_window_for(app, window_show_key(key));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Handlers

void on_second_instance(App& app, std::vector<std::string>, std::string) {
    show_main_window(app);
}

void on_tray_menu(App& app, const std::string& item_id) {
    using namespace tray_texts;
    if (item_id == open_id) {
        show_main_window(app);
    } else if (item_id == lock_id) {
        (void)emit_vault_lock(app, "manual");
    } else if (item_id == quit_id) {
        (void)emit_vault_lock(app, "quit");
        local_vault::clear_open_files();
        // When the loop cannot be asked to end, end the process at once; the lock above has run.
        if (!app.exit(0)) end_process(0);
    } else if (item_id == local_shell_end_id) {
        // Ending shells can take a while, so never on the loop thread; a process that cannot
        // start a thread any more cannot keep its promises either, and stops.
        if (auto table = terminal::session_table(app)) {
            auto thread = start_thread(
                "", 0, [table] { terminal::end_local_sessions(*table, terminal::EndCause::closed); });
            if (!thread) {
                std::fprintf(stderr, "tavlin: %s\n", failure_text(thread.error()).c_str());
                end_process(start_failed_status);
            }
            thread->detach();
        }
    }
}

void on_tray_icon(App& app, platform::TrayIconEvent event) {
    if (event != platform::TrayIconEvent::left_up) return;
    auto window = app.window(main_window);
    if (!window) return;
    auto visible = window->is_visible();
    if (!visible || !*visible) return show_main_window(app);
    auto focused = window->is_focused();
    if (!focused || !*focused) return show_main_window(app);
    (void)window->hide();
    emit_window_visibility(app, false);
}

void on_window_event(App& app, const std::string& label, const platform::WindowEvent& event) {
    if (std::holds_alternative<platform::CloseRequested>(event)) {
        // Closing the window never quits; the application stays in the tray.
        if (auto window = app.window(label)) (void)window->hide();
        emit_window_visibility(app, false);
    } else if (const auto* focus = std::get_if<platform::FocusChanged>(&event)) {
        // The person came to the window: what was waiting is in front of them now.
        if (focus->focused && take_attention(app)) emit_window_visibility(app, true);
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
            (void)emit_vault_lock(app, reason);
    }
}

void watch_screen_lock(App app) {
    platform::DbusScreenLock screen;
    watch_screen_lock(app, screen, WatchClock::system());
}

}  // namespace tavlin::app
