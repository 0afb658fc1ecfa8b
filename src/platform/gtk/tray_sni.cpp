/*
 * Puts a tray icon on the session bus as a StatusNotifierItem object, with its menu served next to
 * it by libdbusmenu. SniTray::create() decodes the icon, exports the object and builds the menu,
 * and then asks for a bus name and watches for the watcher; the item is registered once the name
 * is owned and the watcher is there, in whichever order that happens. Hosts read the state through
 * property(), so a setter changes the state first and signals afterwards. Clicks and menu choices
 * come in through static callbacks holding a plain pointer to the Impl, which therefore must stay
 * at one address.
 */
#include "platform/gtk/tray_sni.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>

namespace tavlin::platform::gtk {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description before they reach our
// callbacks. A property listed here needs an answer in property(), with a variant of the type
// given here.
constexpr const char* item_xml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)XML";

// Each item of this process gets a bus name of its own, as the protocol asks.
std::atomic<unsigned> item_count{0};

// Gives a floating variant for the caller to put into a larger one or return. Without an icon it
// is an empty array, which still carries the full type because the builder was told it.
GVariant* pixmaps(const std::optional<IconPixmap>& icon) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        // The element size is 1, so the length counts bytes. The bytes are copied, and the variant
        // does not depend on the icon afterwards.
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
        // The "@" takes the finished byte array as it is, and the builder takes over its floating
        // reference.
        g_variant_builder_add(&builder, "(ii@ay)", icon->width, icon->height, bytes);
    }
    return g_variant_builder_end(&builder);
}

}  // namespace

// Decodes the image with a pixbuf loader and reorders its pixels to the alpha-first bytes
// IconPixmap carries. Gives nothing when decoding fails or the pixels are not 8-bit RGB.
std::optional<IconPixmap> icon_pixmap_from_image(std::string_view bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Closing tells the loader that no more bytes follow, which is when a truncated image shows up
    // as a failure. It is done after a failed write too, because a loader must be closed before it
    // is released.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    // The pixbuf belongs to the loader and no reference is taken here, so the pixels must be read
    // before the loader is released.
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<IconPixmap> icon;
    if (pixbuf && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
        gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
        const int width = gdk_pixbuf_get_width(pixbuf);
        const int height = gdk_pixbuf_get_height(pixbuf);
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        // Rows may be padded, so the step between rows is the stride: three RGB pixels fill 9
        // bytes, but their row may take 12.
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        icon = IconPixmap{width, height, {}};
        // The cast makes the whole product a size_t rather than an int. An icon of 22 by 22 takes
        // 1936 bytes.
        icon->argb.reserve(static_cast<std::size_t>(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < width; ++x) {
                const guchar* p = row + x * channels;
                // The pixel 10, 20, 30 with alpha 128 is stored as 128, 10, 20, 30. Without an
                // alpha channel there is no fourth byte to read, since p[3] would lie outside this
                // pixel, and the pixel counts as opaque.
                icon->argb += static_cast<char>(alpha ? p[3] : 0xFF);
                icon->argb += static_cast<char>(p[0]);
                icon->argb += static_cast<char>(p[1]);
                icon->argb += static_cast<char>(p[2]);
            }
        }
    }
    g_object_unref(loader);
    return icon;
}

// A single underscore in a dbusmenu label marks the access key and a doubled one shows as an
// underscore, so "my_file" becomes "my__file".
std::string dbusmenu_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

struct SniTray::Impl {
    std::string id;
    std::string tooltip;
    std::optional<std::string> title;
    std::optional<IconPixmap> icon;
    bool item_is_menu = false;
    Handlers handlers;

    // Null or zero means not obtained yet. The destructor relies on that when create() gives up
    // halfway.
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::string bus_name;
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    // The two conditions for registering, kept up to date by the name and watcher callbacks.
    bool name_owned = false;
    bool watcher_present = false;
    DbusmenuServer* menu = nullptr;

    // The watch and the name go first, so their callbacks stop before the rest is taken down. The
    // bus goes last, because unregistering the object still needs it.
    ~Impl() {
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (own_id) g_bus_unown_name(own_id);
        if (object_id) g_dbus_connection_unregister_object(bus, object_id);
        if (menu) g_object_unref(menu);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
    }

    // The null destination sends the signal to whoever listens. Floating parameters are taken over
    // by the call, and null stands for a signal without arguments.
    void emit(const char* signal, GVariant* parameters = nullptr) {
        g_dbus_connection_emit_signal(bus, nullptr, item_path, item_interface, signal, parameters, nullptr);
    }

    // A host that starts (or restarts) after us learns of the item only when we tell it.
    void register_with_watcher() {
        // Both name_acquired() and watcher_appeared() come here: the earlier one returns at this
        // line and the later one sends the call. When the watcher restarts, the name is still
        // owned and the item is registered again.
        if (!name_owned || !watcher_present) return;
        g_dbus_connection_call(bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
    }

    // Makes a new variant for each read, from the current state. Null means an unknown name, which
    // get_property() turns into a D-Bus error.
    GVariant* property(const char* name) const {
        const std::string_view n(name);
        // D-Bus has no null string, so a missing title needs a string in its place.
        const char* label = title ? title->c_str() : "";
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(id.c_str());
        if (n == "Title" || n == "XAyatanaLabel") return g_variant_new_string(label);
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        if (n == "IconPixmap") return pixmaps(icon);
        if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps(std::nullopt);
        // The four fields are icon name, icon pixels, title and text; our tooltip travels as the
        // title.
        if (n == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), tooltip.c_str(), "");
        if (n == "ItemIsMenu") return g_variant_new_boolean(item_is_menu);
        // Must be the path the dbusmenu server was created with, or hosts would look for the menu
        // in the wrong place.
        if (n == "Menu") return g_variant_new_object_path(menu_path);
        if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
            n == "AttentionMovieName" || n == "XAyatanaLabelGuide")
            return g_variant_new_string("");
        return nullptr;
    }

    // The protocol reports a click as one call, without press and release, so both events are made
    // here, one straight after the other.
    void click(TrayIconEvent down, TrayIconEvent up) {
        if (!handlers.on_icon) return;
        handlers.on_icon(down);
        handlers.on_icon(up);
    }

    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view m(method);
        // Answer first: the host must not wait while the application reacts to the click.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Scroll is in the interface but matches none of these names: it is answered and has no
        // further effect.
        if (m == "Activate")
            self->click(TrayIconEvent::left_down, TrayIconEvent::left_up);
        else if (m == "SecondaryActivate")
            self->click(TrayIconEvent::middle_down, TrayIconEvent::middle_up);
        else if (m == "ContextMenu")
            self->click(TrayIconEvent::right_down, TrayIconEvent::right_up);
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer data) {
        GVariant* value = static_cast<Impl*>(data)->property(name);
        // GDBus expects an error to be set whenever a getter returns null.
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
        return value;
    }

    static void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->name_owned = true;
        self->register_with_watcher();
    }

    static void name_lost(GDBusConnection*, const gchar*, gpointer data) {
        // Holds back further registrations until the name is acquired again; the exported object
        // stays in place.
        static_cast<Impl*>(data)->name_owned = false;
    }

    static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher_present = true;
        self->register_with_watcher();
    }

    static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        // Also runs at the start when no watcher is on the bus. The watch goes on, so a watcher
        // that comes later is still noticed.
        static_cast<Impl*>(data)->watcher_present = false;
    }

    // What the handler of a menu entry needs to report a choice. The id is a copy, because the
    // items given to build_menu() may be gone by the time of the click.
    struct ItemTarget {
        Impl* tray;
        std::string item_id;
    };

    static void item_activated(DbusmenuMenuitem*, guint, gpointer data) {
        auto* target = static_cast<ItemTarget*>(data);
        if (target->tray->handlers.on_menu) target->tray->handlers.on_menu(target->item_id);
    }

    // Builds a new tree and makes it the server's root in place of the one before. It needs `menu`
    // to exist already; an empty list gives a root without entries.
    void build_menu(const std::vector<MenuItem>& items) {
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const auto& item : items) {
            DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
            const std::string label = dbusmenu_label(item.label);
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
            dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
            dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
            // The target lives as long as the entry: a click can still arrive for an entry of the
            // menu just replaced.
            g_signal_connect_data(
                entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(item_activated),
                new ItemTarget{this, item.id},
                [](gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }, GConnectFlags{});
            // The root takes a reference of its own, so ours can be dropped right after. The same
            // holds for the server and the root below.
            dbusmenu_menuitem_child_append(root, entry);
            g_object_unref(entry);
        }
        dbusmenu_server_set_root(menu, root);
        g_object_unref(root);
    }
};

SniTray::SniTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because the unique_ptr has to be able to delete it.
SniTray::~SniTray() = default;

// Each early return destroys the Impl, which gives back whatever was obtained up to then. Success
// means the item is exported, not that a host shows it.
ShellValue<std::unique_ptr<SniTray>> SniTray::create(const TraySpec& tray, Handlers handlers) {
    auto impl = std::make_unique<Impl>();
    impl->id = tray.id;
    impl->tooltip = tray.tooltip;
    impl->title = tray.title;
    impl->item_is_menu = tray.menu_on_left_click;
    impl->handlers = std::move(handlers);
    // Decoded before the bus is touched, so a bad image fails without leaving a trace there.
    impl->icon = icon_pixmap_from_image(tray.icon_png);
    if (!impl->icon) return std::unexpected(ShellError{"the tray icon is not an image"});

    GError* error = nullptr;
    // This connection is shared within the process. We own a reference to it and not the
    // connection, so the destructor releases it without closing it.
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!impl->bus) {
        std::string text = fmt::format("the tray needs the session bus: {}", error->message);
        g_error_free(error);
        return std::unexpected(ShellError{std::move(text)});
    }

    impl->node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    // The third entry would be the property setter; it is null because the interface has just
    // readable properties.
    static const GDBusInterfaceVTable vtable{Impl::method_call, Impl::get_property, nullptr, {}};
    // The XML describes one interface, hence index 0. The raw pointer stays good when the
    // unique_ptr is moved into the SniTray, since the Impl itself does not move.
    impl->object_id = g_dbus_connection_register_object(impl->bus, item_path, impl->node->interfaces[0],
                                                        &vtable, impl.get(), nullptr, &error);
    if (!impl->object_id) {
        std::string text = fmt::format("the tray could not be put on the session bus: {}", error->message);
        g_error_free(error);
        return std::unexpected(ShellError{std::move(text)});
    }

    // The menu is served before the name is requested, so a host that learns of the item finds its
    // Menu path answering.
    impl->menu = dbusmenu_server_new(menu_path);
    impl->build_menu(tray.menu);

    // The counter is raised before use: the first tray of process 4321 is
    // "org.kde.StatusNotifierItem-4321-1".
    impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++item_count);
    impl->own_id =
        g_bus_own_name_on_connection(impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     Impl::name_acquired, Impl::name_lost, impl.get(), nullptr);
    // Watching does not start a watcher. The callbacks of the name and of the watch arrive later
    // through the main loop, so the item is not registered yet when create() returns.
    impl->watch_id =
        g_bus_watch_name_on_connection(impl->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       Impl::watcher_appeared, Impl::watcher_vanished, impl.get(), nullptr);
    return std::unique_ptr<SniTray>(new SniTray(std::move(impl)));
}

void SniTray::set_tooltip(std::string_view tooltip) {
    // Stored before the signal, which carries no text: a host answers it by reading ToolTip again.
    impl_->tooltip = std::string(tooltip);
    impl_->emit("NewToolTip");
}

void SniTray::set_title(std::optional<std::string_view> title) {
    impl_->title = title ? std::optional<std::string>(std::string(*title)) : std::nullopt;
    impl_->emit("NewTitle");
    // Unlike NewTitle this signal carries the new label itself, followed by the guide its
    // signature asks for.
    impl_->emit("XAyatanaNewLabel", g_variant_new("(ss)", impl_->title ? impl_->title->c_str() : "", ""));
}

// No item signal is needed: the Menu path stays the same, and the dbusmenu server tells hosts of
// the new layout itself.
void SniTray::set_menu(const std::vector<MenuItem>& menu) {
    impl_->build_menu(menu);
}

}  // namespace tavlin::platform::gtk
