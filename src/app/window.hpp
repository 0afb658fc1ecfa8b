// The desktop's handlers outside the page: building the tray with its menu and icon handlers,
// window events, a second launch, the page's window_show command, and the screen-lock watcher
// that locks the vault when the screen locks or the computer sleeps. How the tray looks and how
// the main window comes forward is in app_base/window.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_base/window.hpp"
#include "core/failure.hpp"
#include "platform/screen_lock.hpp"
#include "platform/shell.hpp"

namespace tavlin::app {

// Builds the tray "tavlin" in its present look, with the menu and icon handlers below. Setup
// stops the process when this fails.
platform::ShellResult build_tray(platform::App& app);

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
