/*
 * Opens a private bus connection in two steps, finding an address and then connecting to it, and
 * turns a GLib error from either step into a plain string.
 */
#include "platform/glib/dbus_connect.hpp"

namespace tavlin::platform {
namespace {

// The error's own text, without the D-Bus error name GDBus puts in front of remote errors. The
// error is freed.
std::string error_text(GError* error) {
    if (error == nullptr) return {};
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    // Copied before the free below, since the message belongs to the error.
    std::string text = error->message != nullptr ? error->message : "";
    g_error_free(error);
    return text;
}

}  // namespace

// The unique_ptr never passes null here, so neither call needs a check.
void DbusConnectionClose::operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

std::expected<DbusConnection, std::string> connect_bus(const std::optional<std::string>& address,
                                                       GBusType type) {
    GError* error = nullptr;
    // Both branches give a string owned here, so one g_free serves either. Only the lookup can
    // give null, and a failed lookup returns before error is used again.
    gchar* resolved =
        address ? g_strdup(address->c_str()) : g_dbus_address_get_for_bus_sync(type, nullptr, &error);
    if (resolved == nullptr) return std::unexpected(error_text(error));
    // The message-bus flag makes GDBus send the Hello call, without which the bus gives no unique
    // name and routes no calls.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        resolved,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(resolved);
    if (connection == nullptr) return std::unexpected(error_text(error));
    return DbusConnection(connection);
}

}  // namespace tavlin::platform
