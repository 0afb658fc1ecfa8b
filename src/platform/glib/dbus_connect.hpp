// Connections to a D-Bus message bus that belong to the code holding them.
//
// GLib's shared connection for a bus type ends the whole process when the bus closes it. A
// connection of our own only reports itself closed, so a bus that goes away (a desktop session
// restarting its bus, a system bus being replaced) costs an answer, not the application, and the
// holder can connect again.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tavlin::platform {

// Closes the connection, then lets go of it.
struct DbusConnectionClose {
    void operator()(GDBusConnection* connection) const;
};
using DbusConnection = std::unique_ptr<GDBusConnection, DbusConnectionClose>;

// A new connection to the bus at `address`, or, when none is given, to the bus of `type` that
// this process is meant to use (found again on every call, from the environment as GLib reads
// it). The failure is GLib's text, without a D-Bus error name in front of it.
std::expected<DbusConnection, std::string> connect_bus(const std::optional<std::string>& address,
                                                       GBusType type);

}  // namespace tavlin::platform
