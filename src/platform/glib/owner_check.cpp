#include "platform/owner_check.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/glib/dbus_connect.hpp"
#include "platform/glib/glib_parts.hpp"

namespace tavlin::platform {
namespace {

constexpr const char* kFprintName = "net.reactivated.Fprint";
constexpr const char* kFprintManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kFprintManager = "net.reactivated.Fprint.Manager";
constexpr const char* kFprintDevice = "net.reactivated.Fprint.Device";
constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitAuthority = "org.freedesktop.PolicyKit1.Authority";
// polkit's CheckAuthorization flag that lets it ask the person.
constexpr guint32 kAllowUserInteraction = 1;
// fprintd answers at once; a bus that does not is treated as having no reader.
constexpr int kFprintTimeoutMs = 10000;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The error's own text, without the D-Bus error name GDBus puts in front of remote errors.
std::string error_text(GError* error) {
    if (error == nullptr) return {};
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message != nullptr ? error->message : "";
}

// The system bus, or in builds with test hooks the bus TAVLIN_OWNER_CHECK_BUS names, on a
// connection of our own.
std::expected<DbusConnection, std::string> connect() {
    std::optional<std::string> address;
#ifdef TAVLIN_TEST_HOOKS
    if (const char* other = std::getenv("TAVLIN_OWNER_CHECK_BUS"); other != nullptr && *other != '\0')
        address = other;
#endif
    return connect_bus(address, G_BUS_TYPE_SYSTEM);
}

std::expected<VariantPtr, std::string> call(GDBusConnection* connection, const char* name, const char* path,
                                            const char* interface, const char* method, GVariant* parameters,
                                            const char* reply_type, int timeout_ms) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, name, path, interface, method, parameters,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  timeout_ms, nullptr, &raw);
    ErrorPtr error(raw);
    if (reply == nullptr) return std::unexpected(error_text(error.get()));
    return VariantPtr(reply);
}

// The start time of this process in clock ticks since boot (field 22 of /proc/self/stat), which
// polkit wants beside the process id so that a reused id cannot stand for us.
std::optional<std::uint64_t> process_start_time() {
    std::ifstream in("/proc/self/stat");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string stat = buffer.str();
    // The command name (field 2) may hold blanks and parentheses; the fields after it do not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
            if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace glib {

std::expected<void, OwnerCheckUnavailable> owner_check_available() {
    auto unavailable = [](std::string text) {
        return std::unexpected(OwnerCheckUnavailable{std::move(text)});
    };
    auto connection = connect();
    if (!connection) return unavailable(std::move(connection.error()));
    auto device = call(connection->get(), kFprintName, kFprintManagerPath, kFprintManager, "GetDefaultDevice",
                       nullptr, "(o)", kFprintTimeoutMs);
    if (!device) return unavailable(std::move(device.error()));
    const gchar* device_path = nullptr;
    g_variant_get(device->get(), "(&o)", &device_path);
    // An empty user name stands for the user making the call.
    auto fingers = call(connection->get(), kFprintName, device_path, kFprintDevice, "ListEnrolledFingers",
                        g_variant_new("(s)", ""), "(as)", kFprintTimeoutMs);
    if (!fingers) return unavailable(std::move(fingers.error()));
    VariantPtr list(g_variant_get_child_value(fingers->get(), 0));
    if (g_variant_n_children(list.get()) == 0) return unavailable("no fingerprints are enrolled");
    return {};
}

bool owner_check_verify() {
    auto connection = connect();
    if (!connection) return false;
    const auto start_time = process_start_time();
    if (!start_time) return false;

    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(::getpid())));
    g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(*start_time));
    g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(::getuid())));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    const std::string action(kOwnerCheckAction);
    GVariant* parameters = g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action.c_str(),
                                         &details, kAllowUserInteraction, "");
    // The person may take as long as they like to answer the prompt.
    auto reply = call(connection->get(), kPolkitName, kPolkitPath, kPolkitAuthority, "CheckAuthorization",
                      parameters, "((bba{ss}))", G_MAXINT);
    if (!reply) return false;
    gboolean authorized = FALSE;
    gboolean challenge = FALSE;
    GVariant* result_details = nullptr;
    g_variant_get(reply->get(), "((bb@a{ss}))", &authorized, &challenge, &result_details);
    g_variant_unref(result_details);
    return authorized == TRUE;
}

}  // namespace glib
}  // namespace tavlin::platform
