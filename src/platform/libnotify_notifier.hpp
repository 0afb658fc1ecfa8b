// Desktop notifications through libnotify, which is loaded when the first notification is shown
// rather than when the program starts: most runs of the program (its command modes) never show
// one, and the library brings the image loaders with it. The window and the command modes share
// this one notifier.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace tavlin::platform {

// The library loaded, by the name its package installs it under.
inline constexpr std::string_view libnotify_library = "libnotify.so.4";

// Without the library every call fails with the loader's explanation; without a notification
// server, with the bus's own. Either way quickly, and nothing else is affected.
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

// The failure of a text that fails glib_text.
inline const ShellError not_text{"the text is not valid UTF-8 or holds a NUL byte"};

}  // namespace tavlin::platform
