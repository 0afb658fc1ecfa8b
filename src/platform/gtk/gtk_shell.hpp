// The shell a person sees: a GtkApplication with one GTK window and WebKit view per declared
// window, the page served from the application's own scheme, the tray as a StatusNotifierItem,
// and the clipboard, opener and notifications of the desktop.
//
// Build and run on the thread that is to be the GTK main thread. Every other operation may be
// called from any thread: it runs there directly on the main thread, and is handed to it from
// elsewhere (operations without an answer return at once; those with one wait for it). Once the
// loop has ended, every operation fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace tavlin::platform::gtk {

class GtkShell final : public Shell {
public:
    // `args` are the process's arguments, the program first: a second launch hands them to the
    // first, and a relaunch starts the program with them again.
    explicit GtkShell(std::vector<std::string> args);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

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
    // A channel is passed by the page as its number (the page's Channel turns into it in JSON).
    std::optional<EventChannel> event_channel(std::string_view window, const nlohmann::json& value) override;

    ShellResult create_tray(const TraySpec& wanted) override;
    bool has_tray(std::string_view id) override;
    ShellResult set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
    ShellResult set_tray_title(std::string_view id, std::optional<std::string_view> title) override;
    ShellResult set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) override;

    Clipboard& clipboard() override;
    Opener& opener() override;
    Notifier& notifier() override;
    // GtkFileChooserNative over the window on screen; not to be awaited on the main thread.
    FilePicker& file_picker() override;

    // Status of a run whose display could not be opened or whose setup failed.
    static constexpr int stopped_status = 101;

#ifdef TAVLIN_TEST_HOOKS
    // Runs `body` as the body of an async function in a window's page and gives its result as
    // JSON text, or the page's error. Not from the main thread.
    ShellValue<std::string> run_page_script_for_test(std::string_view label, std::string body);
    // The call key of the page on screen in a window.
    ShellValue<std::string> page_key_for_test(std::string_view label);
    // The entries (their actions' names) of the last context menu the window showed.
    ShellValue<std::vector<std::string>> context_menu_for_test(std::string_view label);
#endif

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavlin::platform::gtk
