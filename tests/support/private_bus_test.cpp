/*
 * Checks that a fake service which cannot start answers null, and that such failures leave a
 * running service on the same bus working. The cases share one echo setup, altered so that a
 * different step of starting fails in each. After the repeated failures a separate client
 * connection calls the first service and compares the text it sends back.
 */
#include "support/private_bus.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavlin::testing {
namespace {

std::string echo_xml() {
    return "<node><interface name=\"ai.tavlin.Echo\"><method name=\"Echo\"><arg type=\"s\" direction=\"in\"/>"
           "<arg type=\"s\" direction=\"out\"/></method></interface></node>";
}

FakeService::Setup echo_setup(const std::string& bus_address) {
    return {.bus_address = bus_address,
            .name = "ai.tavlin.Echo",
            .path = "/ai/tavlin/Echo",
            .interface_xml = echo_xml(),
            .on_call = [](const std::string&, GVariant* parameters) -> GVariant* {
                // The child comes with a reference of our own and the tuple takes another, so ours
                // is released once the tuple is built.
                GVariant* text = g_variant_get_child_value(parameters, 0);
                GVariant* reply = g_variant_new_tuple(&text, 1);
                g_variant_unref(text);
                return reply;
            }};
}

// A service that cannot start answers none and cleans up after itself, whichever step failed;
// the one already serving is not disturbed and still answers.
TEST(FakeService, AFailedStartEndsCleanly) {
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << "dbus-daemon could not be started";
    // Declared after the bus, so it is destroyed first and its thread ends while the daemon still
    // runs.
    auto first = FakeService::start(echo_setup(bus->address()));
    ASSERT_TRUE(first);

    struct Case {
        const char* why;
        FakeService::Setup setup;
    };
    Case cases[] = {
        {"the name is owned already", echo_setup(bus->address())},
        {"the interface does not parse", echo_setup(bus->address())},
        {"the bus cannot be reached", echo_setup("unix:path=/nonexistent/tavlin-test-bus")},
    };
    // A free name, so that the taken one cannot be the reason this case fails.
    cases[1].setup.name = "ai.tavlin.Other";
    cases[1].setup.interface_xml = "<node><interface";
    // Twenty rounds of three cases make 60 failed starts, each with a thread to start and join.
    for (int round = 0; round < 20; ++round) {
        for (Case& c : cases) {
            SCOPED_TRACE(c.why);
            // The setup is passed by value, so each round starts from an unchanged copy.
            EXPECT_EQ(FakeService::start(c.setup), nullptr);
        }
    }

    GDBusConnection* client = g_dbus_connection_new_for_address_sync(
        bus->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(client, nullptr);
    // The 5000 ms limit turns a missing answer into a null reply, and so a failed test, instead of
    // a long wait.
    GVariant* reply =
        g_dbus_connection_call_sync(client, "ai.tavlin.Echo", "/ai/tavlin/Echo", "ai.tavlin.Echo", "Echo",
                                    g_variant_new("(s)", "still here"), G_VARIANT_TYPE("(s)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    const gchar* echoed = nullptr;
    g_variant_get(reply, "(&s)", &echoed);
    EXPECT_STREQ(echoed, "still here");
    g_variant_unref(reply);
    g_object_unref(client);
}

}  // namespace
}  // namespace tavlin::testing
