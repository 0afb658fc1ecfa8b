// What the person sees of the application outside its page: the tray (tooltip, title and menu,
// kept up to date from the attention mark and the local-shell state), the one main window and
// how it comes forward or hides, the events "window-visibility" and "vault-lock", and the
// screen-lock watcher that locks the vault when the screen locks or the computer sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "platform/screen_lock.hpp"
#include "platform/shell.hpp"

namespace tavlin::app {

inline constexpr std::string_view vault_lock_event = "vault-lock";
inline constexpr std::string_view window_visibility_event = "window-visibility";
inline constexpr std::string_view tray_id = "tavlin";

// The tray's texts and its menu items' ids and labels.
namespace tray_texts {
inline constexpr std::string_view tooltip = "Tavlin Zuzid";
inline constexpr std::string_view waiting_tooltip = "Tavlin Zuzid \u2014 something is waiting for you";
inline constexpr std::string_view waiting_title = "\u2022";
inline constexpr std::string_view local_shell_title = "Palavine shell";
inline constexpr std::string_view open_id = "open";
inline constexpr std::string_view open_label = "Open Tavlin Zuzid";
inline constexpr std::string_view lock_id = "lock";
inline constexpr std::string_view lock_label = "Lock now";
inline constexpr std::string_view quit_id = "quit";
inline constexpr std::string_view quit_label = "Quit";
inline constexpr std::string_view local_shell_end_id = "palavine_local_end";
}  // namespace tray_texts

// ---- attention and tray state -----------------------------------------------------------------

// Set when a request asked for the person's attention; read and cleared in one exchange when the
// main window is shown or gains focus, so only one of several clearings refreshes the tray.
extern std::atomic<bool> needs_attention;

// While Palavine has a shell open on this computer: the tooltip to show and the label of the menu
// item that ends the shell. The terminal host fills and empties it, then asks for a tray refresh.
struct LocalShellTray {
    std::string tooltip;
    std::string end_label;
    friend bool operator==(const LocalShellTray&, const LocalShellTray&) = default;
};
struct TrayState {
    std::optional<LocalShellTray> local_shell;
};

// The process's TrayState, held under its mutex for as long as this lives.
class TrayStateLock {
public:
    TrayState& operator*() const { return state_; }
    TrayState* operator->() const { return &state_; }

private:
    friend TrayStateLock lock_tray_state();
    TrayStateLock(std::mutex& mutex, TrayState& state) : lock_(mutex), state_(state) {}
    std::unique_lock<std::mutex> lock_;
    TrayState& state_;
};
TrayStateLock lock_tray_state();

// Builds the tray "tavlin" in its present look, with the menu and icon handlers below. Setup
// stops the process when this fails.
platform::ShellResult build_tray(platform::App& app);

// Hands refresh_tray to the loop thread; a failure to hand it over is ignored.
void request_tray_refresh(platform::App& app);
// On the loop thread: shows the present look on the tray; nothing when there is no tray.
void refresh_tray(platform::App& app);

// ---- main window ------------------------------------------------------------------------------

// Brings the main window forward (shown, un-minimised, focused), tells the page, and clears the
// attention mark.
void show_main_window(platform::App& app);

// Asks for the person's attention once per key in 600 seconds: marks the tray as waiting and asks
// the desktop to mark the application. Neither shows nor focuses the window, so a page or an agent
// can never pull the window in front of what the person is doing.
class AttentionThrottle {
public:
    static constexpr std::chrono::seconds quiet_period{600};
    // The table is swept of keys older than the quiet period once it holds this many.
    static constexpr std::size_t sweep_at = 512;

    explicit AttentionThrottle(const Clock& clock) : clock_(clock) {}
    // True, and the time recorded, unless `key` was let through within the quiet period.
    bool admit(std::string_view key);

private:
    const Clock& clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Clock::time_point> last_;
};
// The process's throttle, on the monotonic clock.
AttentionThrottle& attention_throttle();

void show_main_window_throttled(platform::App& app, std::string_view key,
                                AttentionThrottle& throttle = attention_throttle());
void show_main_window_for(const platform::App& app, std::string_view key);

// ---- events -----------------------------------------------------------------------------------

// Emits "window-visibility" with true or false; a failure is ignored.
void emit_window_visibility(platform::App& app, bool visible);
// Emits "vault-lock" with the reason ("manual", "quit", "sleep", "screen_lock") as a JSON string.
platform::ShellResult emit_vault_lock(platform::App& app, std::string_view reason);

// ---- handlers ---------------------------------------------------------------------------------

// "open", "lock", "quit" and "palavine_local_end"; any other id does nothing.
void on_tray_menu(platform::App& app, const std::string& item_id);
// A left click toggles the main window between in front and hidden; other tray events do nothing.
void on_tray_icon(platform::App& app, platform::TrayIconEvent event);
// A close request hides the window (only "quit" ends the application); focus gained clears the
// attention mark; dropped files are offered to the page.
void on_window_event(platform::App& app, const std::string& label, const platform::WindowEvent& event);
// A second launch brings this instance's main window forward; its arguments are ignored.
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

// Page command: asks for the person's attention under the key window_show_key gives.
CommandResult<void> window_show(platform::App& app, std::optional<std::string> key);
// "window:" and the page's key with its control characters dropped, at most 128 characters of it;
// a missing key counts as empty.
std::string window_show_key(const std::optional<std::string>& key);

// ---- screen-lock watcher ----------------------------------------------------------------------

// What the watcher remembers between two polls.
struct ScreenWatch {
    std::chrono::system_clock::time_point previous{};
    bool was_locked = false;  // false at start, so a screen locked already locks at the first poll
};
// One poll at wall-clock time `now` with the screen `locked` or not: the lock reasons to emit, in
// order. "sleep" when more than 12 s passed since the previous poll (the computer slept or the
// clock jumped forward); "screen_lock" when the screen became locked since the previous poll.
std::vector<std::string_view> poll_screen_lock(ScreenWatch& watch, std::chrono::system_clock::time_point now,
                                               bool locked);

// The watcher's time. It reads the wall clock because the monotonic clock stands still while the
// computer sleeps, so only the wall clock shows a sleep as a gap between two polls.
struct WatchClock {
    std::function<std::chrono::system_clock::time_point()> now;
    // Waits between two polls; answering false ends the watch (the system's clock never does).
    std::function<bool(std::chrono::seconds)> pause;

    static WatchClock system();
};
inline constexpr std::chrono::seconds screen_poll_interval{2};

// Polls `screen` every 2 seconds and emits what poll_screen_lock finds; failures to emit are
// ignored. Returns only when the clock's pause ends the watch.
void watch_screen_lock(platform::App& app, platform::ScreenLock& screen, const WatchClock& clock);
// Body of the watcher thread: this session's screen and the system's clock. Never returns.
void watch_screen_lock(platform::App app);

}  // namespace tavlin::app
