#include "platform/screen_lock.hpp"

#include <gio/gio.h>

#include <mutex>

#include "platform/glib/dbus_connect.hpp"
#include "platform/glib/glib_parts.hpp"

namespace tavlin::platform {
namespace {

// The watcher asks every two seconds; a service that does not answer within one must not make
// it fall behind.
constexpr int call_timeout_ms = 1000;

struct Question {
    const char* service;
    const char* path;
    const char* interface;
    const char* method;
    const char* parameters_type;  // for a property read; null for a plain method
    const char* property_interface;
    const char* property;
};

constexpr Question logind_locked_hint{"org.freedesktop.login1",
                                      "/org/freedesktop/login1/session/auto",
                                      "org.freedesktop.DBus.Properties",
                                      "Get",
                                      "(ss)",
                                      "org.freedesktop.login1.Session",
                                      "LockedHint"};
constexpr Question freedesktop_screensaver{"org.freedesktop.ScreenSaver",
                                           "/org/freedesktop/ScreenSaver",
                                           "org.freedesktop.ScreenSaver",
                                           "GetActive",
                                           nullptr,
                                           nullptr,
                                           nullptr};
constexpr Question gnome_screensaver{"org.gnome.ScreenSaver",
                                     "/org/gnome/ScreenSaver",
                                     "org.gnome.ScreenSaver",
                                     "GetActive",
                                     nullptr,
                                     nullptr,
                                     nullptr};

// True only when the service answered "true"; no answer, an error or another shape is false.
bool answers_true(GDBusConnection* bus, const Question& q) {
    if (!bus) return false;
    GVariant* parameters =
        q.parameters_type ? g_variant_new(q.parameters_type, q.property_interface, q.property) : nullptr;
    GError* error = nullptr;
    // No auto-start: asking whether the screen is locked must never start a screen saver.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, q.service, q.path, q.interface, q.method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    bool locked = false;
    GVariant* value = g_variant_get_child_value(reply, 0);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return locked;
}

// The questions of DbusScreenLock, on connections of our own: a bus that goes away must not take
// the application with it.
class BusScreenLock final : public ScreenLock {
public:
    explicit BusScreenLock(DbusScreenLock::Buses buses) : buses_(std::move(buses)) {}

    bool is_locked() override {
        std::lock_guard lock(mutex_);
        GDBusConnection* system = reach(system_, buses_.system, G_BUS_TYPE_SYSTEM);
        if (answers_true(system, logind_locked_hint)) return true;
        GDBusConnection* session = reach(session_, buses_.session, G_BUS_TYPE_SESSION);
        return answers_true(session, freedesktop_screensaver) || answers_true(session, gnome_screensaver);
    }

private:
    // The bus, connecting again after it went away; null when it cannot be reached now.
    static GDBusConnection* reach(DbusConnection& held, const std::optional<std::string>& address,
                                  GBusType type) {
        if (held && g_dbus_connection_is_closed(held.get())) held.reset();
        if (!held) {
            if (auto connected = connect_bus(address, type)) held = std::move(*connected);
        }
        return held.get();
    }

    DbusScreenLock::Buses buses_;
    std::mutex mutex_;
    DbusConnection system_;
    DbusConnection session_;
};

}  // namespace

std::unique_ptr<ScreenLock> glib::make_screen_lock(const DbusScreenLock::Buses& buses) {
    return std::make_unique<BusScreenLock>(buses);
}

}  // namespace tavlin::platform
