// A D-Bus message bus of the test's own (dbus-daemon with the session configuration) and fake
// services on it, for testing code that asks system services over D-Bus without touching the
// machine's real buses.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavlin::testing {

// Whether this test runs under tests/run-with-keyring (TAVLIN_TEST_KEYRING=1); elsewhere a
// keyring test skips.
bool keyring_requested();

// Whether the session bus is the private one tests/run-with-keyring started: it answers the bus
// id that script recorded in TAVLIN_TEST_KEYRING_BUS_ID. A keyring test that is not on that bus
// would write into a keyring of someone else's; it fails instead.
::testing::AssertionResult on_private_keyring_bus();

class PrivateBus {
public:
    // None when dbus-daemon cannot be started.
    static std::unique_ptr<PrivateBus> start();
    ~PrivateBus();
    const std::string& address() const { return address_; }

private:
    PrivateBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}
    pid_t pid_;
    std::string address_;
};

// One object with one interface under a well-known name, served from a thread of its own.
// `on_call` answers a method (a reply tuple, or null to leave the call unanswered); `on_get`
// gives a property's value (or null for none). Both run on the service's thread.
class FakeService {
public:
    struct Setup {
        std::string bus_address;
        std::string name;
        std::string path;
        std::string interface_xml;  // one <node> with one <interface>
        std::function<GVariant*(const std::string& method, GVariant* parameters)> on_call{};
        std::function<GVariant*(const std::string& property)> on_get{};
    };

    // Returns once the name is owned; none when that failed.
    static std::unique_ptr<FakeService> start(Setup setup);
    ~FakeService();

private:
    explicit FakeService(Setup setup);
    void serve();
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant*, GDBusMethodInvocation*, gpointer);
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GError**, gpointer);

    Setup setup_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::vector<GDBusMethodInvocation*> unanswered_;  // the service's thread only
    std::optional<bool> ready_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace tavlin::testing
