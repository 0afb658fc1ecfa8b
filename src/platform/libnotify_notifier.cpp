#include "platform/libnotify_notifier.hpp"

#include <dlfcn.h>

#include <expected>
#include <type_traits>

// Only for the functions' types: the library itself is loaded at run time, and GLib's functions
// are taken from it.
#include <libnotify/notify.h>

#include "core/text.hpp"

namespace tavlin::platform {
namespace {

struct Libnotify {
    decltype(&notify_init) init = nullptr;
    decltype(&notify_uninit) uninit = nullptr;
    decltype(&notify_notification_new) notification_new = nullptr;
    decltype(&notify_notification_show) show = nullptr;
    // GLib's, which the library links.
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
};

std::string loader_error(std::string_view what) {
    const char* error = dlerror();
    std::string text = "notifications are not available: ";
    text.append(error ? error : what);
    return text;
}

std::expected<Libnotify, std::string> load_libnotify() {
    const std::string name(libnotify_library);
    // Never closed: the library registers its types with GObject, which cannot forget them.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(loader_error(name + " could not be loaded"));
    Libnotify lib;
    const auto find = [handle](auto& slot, const char* symbol) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, symbol));
        return slot != nullptr;
    };
    if (!find(lib.init, "notify_init") || !find(lib.uninit, "notify_uninit") ||
        !find(lib.notification_new, "notify_notification_new") ||
        !find(lib.show, "notify_notification_show") || !find(lib.object_unref, "g_object_unref") ||
        !find(lib.error_free, "g_error_free"))
        return std::unexpected(loader_error(name + " lacks a function"));
    return lib;
}

// Loaded once for the process, on the first notification; a failure is kept as well.
const std::expected<Libnotify, std::string>& libnotify() {
    static const std::expected<Libnotify, std::string> loaded = load_libnotify();
    return loaded;
}

}  // namespace

bool glib_text(std::string_view text) {
    // GLib's own check, for a text of a given length: well-formed and without a NUL byte.
    return utf8_valid(text) && text.find('\0') == std::string_view::npos;
}

LibnotifyNotifier::~LibnotifyNotifier() {
    std::lock_guard lock(mutex_);
    if (initialised_) libnotify()->uninit();
}

void LibnotifyNotifier::set_app_name(std::string name) {
    std::lock_guard lock(mutex_);
    app_name_ = std::move(name);
}

ShellResult LibnotifyNotifier::notify(std::string_view title, std::string_view body) {
    if (!glib_text(title) || !glib_text(body)) return std::unexpected(not_text);
    std::lock_guard lock(mutex_);
    const auto& lib = libnotify();
    if (!lib) return std::unexpected(ShellError{lib.error()});
    if (!initialised_) {
        if (!lib->init(app_name_.c_str()))
            return std::unexpected(ShellError{"notifications are not available"});
        initialised_ = true;
    }
    const std::string title_text(title), body_text(body);
    NotifyNotification* notification = lib->notification_new(title_text.c_str(), body_text.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = lib->show(notification, &error);
    lib->object_unref(notification);
    if (!shown) {
        std::string text = error ? error->message : "the notification could not be shown";
        if (error) lib->error_free(error);
        return std::unexpected(ShellError{std::move(text)});
    }
    return {};
}

}  // namespace tavlin::platform
