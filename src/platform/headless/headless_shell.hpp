// A shell with no display: windows, tray, clipboard, opener and notifications are plain records,
// every operation is written down (and can be made to fail), and the event loop runs on the
// calling thread over a queue that tests and the headless driver feed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace tavlin::platform::headless {

enum class Op {
    plugin,
    build,
    request_exit,
    relaunch,
    run_on_main,
    show_app,
    show,
    hide,
    unminimize,
    set_focus,
    is_visible,
    is_focused,
    request_attention,
    show_inactive,
    window_changed,  // not an operation: the window's visible/focused state changed
    emit,
    channel_send,
    create_tray,
    set_tray_tooltip,
    set_tray_title,
    set_tray_menu,
    clipboard_write_secret,
    clipboard_write_text,
    clipboard_read,
    clipboard_clear,
    open,
    notify,
    pick_file,
};

std::string_view op_name(Op op);

// One operation as it was asked of the shell. `target` is the window label, tray id, event name,
// opened target or plugin name; `detail` what came with it. `failed` marks an injected failure.
struct Record {
    Op op;
    std::string target;
    nlohmann::ordered_json detail;  // members in the order they came
    bool failed = false;
    // A channel message as it was sent. The observer gets the text alone (a terminal's output
    // comes at thousands of messages a second, and reading each one only to write it out again
    // was most of the cost); `records` and `records_of` read it into `detail`.
    std::string text{};
};

struct WindowState {
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool attention = false;
};

struct TrayState {
    std::string icon_png;
    bool icon_is_template = false;
    std::string tooltip;
    std::optional<std::string> title;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = false;
};

class HeadlessShell final : public Shell {
public:
    HeadlessShell();
    ~HeadlessShell() override;

    // -- what tests and the driver see ---------------------------------------------------------
    // Called for every record as it is made, from the thread that made it, one at a time. Channel
    // messages go to the observer only; without one they are kept with the rest.
    void set_observer(std::function<void(const Record&)> observer);
    std::vector<Record> records() const;
    std::vector<Record> records_of(Op op) const;
    std::optional<WindowState> window_state(const std::string& label) const;
    std::optional<TrayState> tray_state(const std::string& id) const;
    std::optional<std::string> clipboard_text() const;
    bool clipboard_concealed() const;

    // Until cleared, `op` fails with `text` (the record is still made, marked failed).
    void fail(Op op, std::string text);
    void clear_failure(Op op);

    // What the person chooses in the next file chooser: a path, or none for a cancelled one.
    // Each answer serves one chooser, in the order queued; a chooser with none queued fails.
    void queue_pick(std::optional<std::string> path);

    // -- what the person and the system do (from any thread; run on the loop) -----------------
    // Calls a page command from a window's page; `on_answer` gets its one answer from any thread.
    void invoke(std::string command, nlohmann::json args, std::function<void(Answer)> on_answer,
                std::string window = "main");
    void click_tray_menu(std::string tray_id, std::string item_id);
    void tray_icon_event(std::string tray_id, TrayIconEvent event);
    void close_window(std::string label);
    void set_window_focus(std::string label, bool focused);
    void drop_files(std::string label, std::vector<std::string> paths);
    void launch_again(std::vector<std::string> args, std::string cwd);
    void reopen(bool has_visible_windows);
    // The shell's own quit (not the tray's): the loop ends with 0.
    void quit();
    // Runs `task` on the loop thread.
    void post(std::function<void()> task);

    // -- Shell -------------------------------------------------------------------------------
    void install_plugin(const Plugin& plugin) override;
    ShellResult build(const ShellConfig& config, ShellHost& host) override;
    int run() override;
    ShellResult request_exit(int code) override;
    ShellResult relaunch() override;
    ShellResult run_on_main(std::function<void()> task) override;

    bool has_window(std::string_view label) override;
    ShellResult show_app() override;
    ShellResult show(std::string_view label) override;
    ShellResult hide(std::string_view label) override;
    ShellResult unminimize(std::string_view label) override;
    ShellResult set_focus(std::string_view label) override;
    ShellValue<bool> is_visible(std::string_view label) override;
    ShellValue<bool> is_focused(std::string_view label) override;
    ShellResult request_attention(std::string_view label) override;
    ShellResult show_inactive(std::string_view label) override;

    ShellResult emit_to_page(std::string_view name, std::string_view payload_json) override;
    // A channel argument is the channel's number; what is sent on it is recorded as channel_send.
    std::optional<EventChannel> event_channel(std::string_view window, const nlohmann::json& value) override;

    ShellResult create_tray(const TraySpec& wanted) override;
    bool has_tray(std::string_view id) override;
    ShellResult set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
    ShellResult set_tray_title(std::string_view id, std::optional<std::string_view> title) override;
    ShellResult set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) override;

    Clipboard& clipboard() override;
    Opener& opener() override;
    Notifier& notifier() override;
    // Answers from queue_pick; each chooser is recorded as pick_file.
    FilePicker& file_picker() override;

    // Status of a run whose setup or build failed: the process stops.
    static constexpr int stopped_status = 101;

private:
    class HeadlessClipboard;
    class HeadlessOpener;
    class HeadlessNotifier;
    class HeadlessFilePicker;

    // Records the operation; answers the injected failure for it, if any.
    ShellResult note(Op op, std::string target, nlohmann::ordered_json detail = nullptr,
                     std::string text = {});
    void note_window_change(const std::string& label, const WindowState& before, const WindowState& after);
    // Changes a window under the lock and records what changed.
    ShellResult change_window(Op op, std::string_view label, const std::function<void(WindowState&)>& change);
    ShellResult missing_window(std::string_view label) const;

    mutable std::mutex mutex_;  // state below
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool ending_ = false;
    bool ended_ = false;
    int exit_code_ = 0;
    ShellHost* host_ = nullptr;
    std::map<std::string, WindowState, std::less<>> windows_;
    std::map<std::string, TrayState, std::less<>> trays_;
    std::map<Op, std::string> failures_;
    std::optional<std::string> clipboard_;
    bool clipboard_concealed_ = false;
    std::deque<std::optional<std::string>> picks_;
    std::optional<std::thread::id> loop_thread_;

    mutable std::mutex record_mutex_;  // records and observer; keeps their order one
    std::vector<Record> records_;
    std::function<void(const Record&)> observer_;

    std::unique_ptr<HeadlessClipboard> clipboard_service_;
    std::unique_ptr<HeadlessOpener> opener_service_;
    std::unique_ptr<HeadlessNotifier> notifier_service_;
    std::unique_ptr<HeadlessFilePicker> file_picker_service_;
};

}  // namespace tavlin::platform::headless
