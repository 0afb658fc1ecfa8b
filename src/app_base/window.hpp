// What the person sees of the application outside its page, as every subsystem may touch it: the
// tray's look (tooltip, title and menu, kept up to date from the attention mark and the
// local-shell state), how the one main window comes forward, and the events "window-visibility"
// and "vault-lock". Building the tray and handling its clicks is the application's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "platform/shell.hpp"

namespace tavlin::app_base {

inline constexpr const char* main_window = "main";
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

// Reads and clears the attention mark, answering whether it was set; the tray loses its waiting
// look when it was.
bool take_attention(platform::App& app);

// What the tray shows: a local shell wins over the attention mark.
struct TrayLook {
    std::string tooltip;
    std::optional<std::string> title;  // none: no text beside the icon
    std::vector<platform::MenuItem> menu;
};
// The look of the present tray state and attention mark.
TrayLook present_tray_look();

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
    // The table holds at most this many keys: a new key finding it full sweeps out the keys older
    // than the quiet period, then the oldest ones while it is still full.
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

}  // namespace tavlin::app_base
