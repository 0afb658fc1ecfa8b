/*
 * Checks where the desktop module is looked for and how LibnotifyNotifier behaves on a message bus
 * of the test's own. Both notifier tests start that bus first and put its address into
 * DBUS_SESSION_BUS_ADDRESS before they create the notifier, so the notification goes there and not
 * to the desktop in use. In the first, a fake service holds the notification name and its callback
 * fills a vector that the test reads under the same mutex. In the second, nobody holds the name,
 * so sending has to fail.
 */
#include "platform/desktop_module.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/libnotify_notifier.hpp"
#include "support/env_guard.hpp"
#include "support/private_bus.hpp"

namespace tavlin::platform {
namespace {

using testing::FakeService;
using testing::PrivateBus;

// The module is looked for beside the program, then where the install rules put it relative to
// the program's folder; nothing else decides.
TEST(DesktopModule, PathsFollowFromTheProgramOnly) {
    struct Case {
        const char* program;
        std::vector<std::string> paths;
    };
    // The second path swaps the program's last folder for lib, whatever that folder is called:
    // /opt/tz/bin gives /opt/tz/lib, and build/dev gives build/lib.
    const Case cases[] = {
        {"/usr/bin/tavlin-vault",
         {"/usr/bin/tavlin-desktop.so", "/usr/lib/tavlin-zuzid/modules/tavlin-desktop.so"}},
        {"/opt/tz/bin/tavlin-vault",
         {"/opt/tz/bin/tavlin-desktop.so", "/opt/tz/lib/tavlin-zuzid/modules/tavlin-desktop.so"}},
        {"/home/p/src/build/dev/tavlin-vault",
         {"/home/p/src/build/dev/tavlin-desktop.so",
          "/home/p/src/build/lib/tavlin-zuzid/modules/tavlin-desktop.so"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        std::vector<std::string> got;
        for (const auto& path : desktop_module_paths(c.program)) got.push_back(path.string());
        EXPECT_EQ(got, c.paths);
    }
}

// The order of the arguments of Notify fixes the indexes the callback reads: 0 is the
// application's name, 3 the title and 4 the body. The out types must agree with the tuples the
// callback returns.
constexpr const char* notifications_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

struct Shown {
    std::string app, title, body;
};

// libnotify is loaded by name when the first notification goes out, and the notification reaches
// the desktop's notification service as it did when the program linked the library.
TEST(LibnotifyNotifier, LoadsTheLibraryAndShowsTheNotification) {
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << "dbus-daemon could not be started";
    std::mutex mutex;
    std::vector<Shown> shown;
    auto service =
        FakeService::start({.bus_address = bus->address(),
                            .name = "org.freedesktop.Notifications",
                            .path = "/org/freedesktop/Notifications",
                            .interface_xml = notifications_xml,
                            .on_call = [&](const std::string& method, GVariant* parameters) -> GVariant* {
                                if (method == "GetCapabilities") {
                                    // The ^as format reads a null-terminated array of strings, so
                                    // the closing nullptr is what ends the list.
                                    const gchar* caps[] = {"body", nullptr};
                                    return g_variant_new("(^as)", caps);
                                }
                                if (method == "GetServerInformation")
                                    return g_variant_new("(ssss)", "fake", "tests", "1", "1.2");
                                const gchar *app = nullptr, *title = nullptr, *body = nullptr;
                                // With &s the pointers borrow from the parameters instead of
                                // copying, so they are good only while those live; the strings in
                                // Shown are made as copies for that reason.
                                g_variant_get_child(parameters, 0, "&s", &app);
                                g_variant_get_child(parameters, 3, "&s", &title);
                                g_variant_get_child(parameters, 4, "&s", &body);
                                std::lock_guard lock(mutex);
                                shown.push_back({app, title, body});
                                return g_variant_new("(u)", 7u);
                            }});
    ASSERT_TRUE(service) << "the fake notification service did not start";
    // Set before the first notification, because that is when the session bus gets looked up; the
    // address is known only once the bus runs.
    test_support::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", bus->address());

    LibnotifyNotifier notifier;
    notifier.set_app_name("Tavlin Zuzid");
    auto result = notifier.notify("Tavlin", "Tap 42 on your phone");
    ASSERT_TRUE(result) << result.error().text;
    // The callback adds to the vector under this mutex, so the test holds it too while it reads.
    std::lock_guard lock(mutex);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app, "Tavlin Zuzid");
    EXPECT_EQ(shown[0].title, "Tavlin");
    EXPECT_EQ(shown[0].body, "Tap 42 on your phone");
}

// Without a notification service the call fails with the bus's explanation, not the loader's,
// and text GLib cannot take is refused before anything is loaded or sent.
TEST(LibnotifyNotifier, FailsQuicklyWithoutAServiceAndRefusesNonText) {
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << "dbus-daemon could not be started";
    test_support::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", bus->address());
    LibnotifyNotifier notifier;
    auto result = notifier.notify("Tavlin", "body");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text.find("notifications are not available"), std::string::npos)
        << result.error().text;

    // The length 3 is passed because a plain literal would end at the zero byte and give "a",
    // which is valid text. No service runs here either, so comparing with not_text tells this
    // refusal from the bus failure just above.
    auto refused = notifier.notify("Tavlin", std::string("a\0b", 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), not_text);
}

}  // namespace
}  // namespace tavlin::platform
