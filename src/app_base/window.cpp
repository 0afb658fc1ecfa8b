/*
 * Derives the tray's look from two pieces of shared state, the mutex-guarded tray state and the
 * atomic attention mark, and brings the main window forward. Code that changes either piece then
 * requests a refresh, which rebuilds the whole look on the loop thread. A throttled request sets
 * the mark; showing the window clears it.
 */
#include "app_base/window.hpp"

#include <algorithm>
#include <utility>

#include "core/json.hpp"

namespace tavlin::app_base {

using platform::App;
using platform::MenuItem;
using platform::ShellResult;

namespace {

std::mutex tray_state_mutex;
TrayState tray_state;

TrayLook tray_look(const std::optional<LocalShellTray>& local_shell, bool attention) {
    using namespace tray_texts;
    TrayLook look;
    if (local_shell) {
        look.tooltip = local_shell->tooltip;
        look.title = std::string(local_shell_title);
        // Pushed before the three fixed items, so ending the shell heads a menu of four.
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

}  // namespace

std::atomic<bool> needs_attention{false};

// The mutex is not recursive: a thread still holding the result must not call present_tray_look or
// refresh_tray, which lock it again.
TrayStateLock lock_tray_state() {
    return TrayStateLock(tray_state_mutex, tray_state);
}

bool take_attention(App& app) {
    if (!needs_attention.exchange(false)) return false;
    request_tray_refresh(app);
    return true;
}

TrayLook present_tray_look() {
    auto local_shell = lock_tray_state()->local_shell;  // copied, so the lock is not held below
    return tray_look(local_shell, needs_attention.load());
}

// ---------------------------------------------------------------------------------------------
// Tray

void request_tray_refresh(App& app) {
    (void)app.run_on_main([](App& a) { refresh_tray(a); });
}

void refresh_tray(App& app) {
    // Computed when the refresh runs, not when it was requested, so of several queued refreshes
    // the last one shows the newest state.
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
    // Dumping adds the quotes and escapes: manual goes out as "manual", quotes included.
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
    // A refusal leaves the recorded time alone, so repeated requests cannot prolong the silence:
    // let through at 0 s, a key is refused at 599 s and admitted at 600 s.
    if (auto it = last_.find(std::string(key)); it != last_.end() && now - it->second < quiet_period)
        return false;
    // A key already in the table only has its time overwritten and needs no room. A new one at 512
    // entries brings the table down to 511 or fewer before it is inserted.
    if (!last_.contains(std::string(key)) && last_.size() >= sweep_at) {
        std::erase_if(last_, [now](const auto& entry) { return now - entry.second >= quiet_period; });
        // Still full of live keys: the oldest makes room, so the table never grows past its bound.
        while (last_.size() >= sweep_at)
            last_.erase(std::ranges::min_element(last_, {}, [](const auto& entry) { return entry.second; }));
    }
    last_.insert_or_assign(std::string(key), now);
    return true;
}

AttentionThrottle& attention_throttle() {
    static AttentionThrottle throttle(SteadyClock::shared());
    return throttle;
}

void show_main_window_throttled(App& app, std::string_view key, AttentionThrottle& throttle) {
    if (!throttle.admit(key)) return;
    // Set before the refresh is requested, so that refresh finds the mark.
    needs_attention.store(true);
    request_tray_refresh(app);
    if (auto window = app.window(main_window)) (void)window->request_attention();
}

void show_main_window_for(const App& app, std::string_view key) {
    App own = app;
    show_main_window_throttled(own, key);
}

}  // namespace tavlin::app_base
