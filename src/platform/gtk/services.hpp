// The desktop services the shell offers besides windows: the clipboard (GTK). Notifications are
// platform/libnotify_notifier's, opening files and addresses platform/xdg_opener's.
#pragma once

#include <memory>
#include <string>

#include "platform/gtk/main_thread.hpp"
#include "platform/libnotify_notifier.hpp"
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

// The failure every part of the shell shares besides not_text: the loop is gone.
inline const ShellError loop_ended{"the event loop has ended"};

}  // namespace tavlin::platform::gtk
