// The tray icon as a StatusNotifierItem on the session bus, with its menu served over dbusmenu.
// Desktop tray hosts (the StatusNotifierWatcher) find it by the name it registers; a left click
// arrives as Activate, separate from the menu. Use it on the GTK main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace tavlin::platform::gtk {

class SniTray {
public:
    struct Handlers {
        std::function<void(const std::string& item_id)> on_menu;
        std::function<void(TrayIconEvent)> on_icon;
    };

    // Fails when the icon is not an image or the session bus cannot be reached.
    static ShellValue<std::unique_ptr<SniTray>> create(const TraySpec& tray, Handlers handlers);
    ~SniTray();
    SniTray(const SniTray&) = delete;
    SniTray& operator=(const SniTray&) = delete;

    void set_tooltip(std::string_view tooltip);
    void set_title(std::optional<std::string_view> title);
    void set_menu(const std::vector<MenuItem>& menu);

    struct Impl;

private:
    explicit SniTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The icon in the item's IconPixmap form: width, height and ARGB32 pixels in network byte order.
struct IconPixmap {
    int width = 0;
    int height = 0;
    std::string argb;
};

// Decodes PNG (or any image GdkPixbuf reads) bytes; none when they are no image.
std::optional<IconPixmap> icon_pixmap_from_image(std::string_view bytes);

// A menu label as dbusmenu shows it: an underscore would mark a mnemonic, so each is doubled.
std::string dbusmenu_label(std::string_view label);

}  // namespace tavlin::platform::gtk
