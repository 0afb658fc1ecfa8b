// The desktop services the shell offers besides windows: the clipboard (GTK) and notifications
// (libnotify). Opening files and addresses is platform/xdg_opener's.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/gtk/main_thread.hpp"
#include "platform/shell.hpp"

namespace tavlin::platform::gtk {

// The CLIPBOARD selection. Each operation runs on the main thread; callers elsewhere wait.
class GtkClipboardService final : public Clipboard {
public:
    explicit GtkClipboardService(std::shared_ptr<MainThread> main) : main_(std::move(main)) {}

    // Offers the text with the extra target "x-kde-passwordManagerHint" holding "secret", the
    // mark clipboard managers read to keep a password out of their history.
    ShellResult write_secret(std::string_view text) override;
    // Both fail when the clipboard could not be taken, so a caller never believes a copy that
    // did not happen.
    ShellResult write_text(std::string_view text) override;
    ShellValue<std::optional<std::string>> read_text() override;
    // Gives up the clipboard only while it still holds what we put there; what another program
    // copied since is left alone.
    ShellResult clear() override;

private:
    std::shared_ptr<MainThread> main_;
};

// Desktop notifications through libnotify. Without a notification server every call fails with
// the bus's own explanation, quickly.
class LibnotifyNotifier final : public Notifier {
public:
    ~LibnotifyNotifier() override;
    // The application name the notifications carry; set before the first one.
    void set_app_name(std::string name);
    ShellResult notify(std::string_view title, std::string_view body) override;

private:
    std::mutex mutex_;
    std::string app_name_ = "Tavlin Zuzid";
    bool initialised_ = false;
};

// True when the text can be handed to GLib as a C string: valid UTF-8 without a NUL byte.
bool glib_text(std::string_view text);

// The failures every part of the shell shares: the loop is gone, or a text fails glib_text.
inline const ShellError loop_ended{"the event loop has ended"};
inline const ShellError not_text{"the text is not valid UTF-8 or holds a NUL byte"};

}  // namespace tavlin::platform::gtk
