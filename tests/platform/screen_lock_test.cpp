/*
 * Checks how the locked state of the screen is read over D-Bus, with fake services on private
 * buses in place of the desktop's. The fixture starts one bus as the system bus and one as the
 * session bus; a test puts fakes on them and then polls a DbusScreenLock. The fakes look into an
 * Answer on every request, so a test can change the state between polls. They hold that Answer by
 * reference, so it must be declared before the service. One source that says locked is enough,
 * while missing, hung, oddly typed or unreachable ones count as unlocked.
 */
#include "platform/screen_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/env_guard.hpp"
#include "support/private_bus.hpp"

namespace tavlin::platform {
namespace {

using testing::FakeService;
using testing::PrivateBus;

// `type` is what the fake declares (and so may answer): "b", or "s" for a service of another shape.
std::string logind_xml(const char* type) {
    return std::string(
               "<node><interface name=\"org.freedesktop.login1.Session\"><property name=\"LockedHint\" "
               "type=\"") +
           type + "\" access=\"read\"/></interface></node>";
}

std::string screensaver_xml(const std::string& interface, const char* type) {
    return "<node><interface name=\"" + interface + "\"><method name=\"GetActive\"><arg type=\"" + type +
           "\" direction=\"out\"/></method></interface></node>";
}

// A value the test can change while the fake service keeps answering with it.
struct Answer {
    // Atomic because the fake may read it on another thread while the test writes it.
    // fake_screensaver also takes 3, for a call that gets no reply; as_variant would turn 3 into
    // false.
    std::atomic<int> value{0};  // 0 false, 1 true, 2 not a boolean
    GVariant* as_variant() const {
        // Read once, so a change made in between cannot mix two states in one answer. The variant
        // returned is a new floating reference that the receiver takes over.
        const int v = value.load();
        return v == 2 ? g_variant_new_string("yes") : g_variant_new_boolean(v == 1);
    }
};

// The declared type is fixed when the service starts. A value of 2 must therefore be set
// beforehand, while switching between 0 and 1 later works on the running fake.
std::unique_ptr<FakeService> fake_logind(const PrivateBus& bus, const Answer& hint) {
    return FakeService::start({.bus_address = bus.address(),
                               .name = "org.freedesktop.login1",
                               .path = "/org/freedesktop/login1/session/auto",
                               .interface_xml = logind_xml(hint.value == 2 ? "s" : "b"),
                               .on_get = [&hint](const std::string& property) -> GVariant* {
                                   return property == "LockedHint" ? hint.as_variant() : nullptr;
                               }});
}

std::unique_ptr<FakeService> fake_screensaver(const PrivateBus& bus, const std::string& name,
                                              const Answer& active) {
    // Derives the object path from the bus name: "org.gnome.ScreenSaver" becomes
    // "/org/gnome/ScreenSaver".
    std::string path = "/" + name;
    for (char& c : path)
        if (c == '.') c = '/';
    return FakeService::start({.bus_address = bus.address(),
                               .name = name,
                               .path = path,
                               .interface_xml = screensaver_xml(name, active.value == 2 ? "s" : "b"),
                               .on_call = [&active](const std::string& method, GVariant*) -> GVariant* {
                                   if (method != "GetActive") return nullptr;
                                   if (active.value.load() == 3) return nullptr;  // hangs
                                   GVariant* value = active.as_variant();
                                   // A D-Bus method returns a tuple, even for one value. The tuple
                                   // takes over the floating reference of value, so there is
                                   // nothing to release here.
                                   return g_variant_new_tuple(&value, 1);
                               }});
}

class DbusScreenLockTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can dereference both
    // buses without checking them.
    void SetUp() override {
        system_ = PrivateBus::start();
        session_ = PrivateBus::start();
        ASSERT_TRUE(system_ && session_) << "dbus-daemon could not be started";
    }

    // Makes a new object on each call; a test about consecutive polls has to keep one.
    DbusScreenLock lock() { return DbusScreenLock({system_->address(), session_->address()}); }

    std::unique_ptr<PrivateBus> system_;
    std::unique_ptr<PrivateBus> session_;
};

// Which source is up, where, and what it says; -1 means the service is not there.
struct Sources {
    const char* name;
    int logind;          // on the system bus
    int logind_session;  // a login manager on the wrong bus
    int freedesktop;
    int gnome;
    bool locked;
};

TEST_F(DbusScreenLockTest, AnySourceSayingLockedIsEnough) {
    const Sources cases[] = {
        {"nothing to ask", -1, -1, -1, -1, false},
        {"login manager: locked", 1, -1, -1, -1, true},
        {"login manager: unlocked", 0, -1, -1, -1, false},
        {"freedesktop screen saver active", -1, -1, 1, -1, true},
        {"gnome screen saver active", -1, -1, -1, 1, true},
        {"login manager unlocked, gnome screen saver active", 0, -1, -1, 1, true},
        {"everything says unlocked", 0, -1, 0, 0, false},
        {"a login manager on the session bus is not the login manager", -1, 1, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer logind, logind_session, freedesktop, gnome;
        // Declared after the answers, so the fakes are stopped before what they refer to is gone.
        // The buses last for the whole test but the fakes for one row, which lets the next row
        // start with empty buses.
        std::vector<std::unique_ptr<FakeService>> services;
        auto up = [&](int state, Answer& answer, auto start) {
            if (state < 0) return;
            // Set before start runs, because the fakes read it to choose the type they declare.
            answer.value = state;
            services.push_back(start(answer));
            ASSERT_TRUE(services.back());
        };
        up(c.logind, logind, [&](Answer& a) { return fake_logind(*system_, a); });
        up(c.logind_session, logind_session, [&](Answer& a) { return fake_logind(*session_, a); });
        up(c.freedesktop, freedesktop,
           [&](Answer& a) { return fake_screensaver(*session_, "org.freedesktop.ScreenSaver", a); });
        up(c.gnome, gnome,
           [&](Answer& a) { return fake_screensaver(*session_, "org.gnome.ScreenSaver", a); });
        EXPECT_EQ(lock().is_locked(), c.locked);
    }
}

TEST_F(DbusScreenLockTest, FollowsTheScreenFromOnePollToTheNext) {
    Answer hint, active;
    auto logind = fake_logind(*system_, hint);
    auto saver = fake_screensaver(*session_, "org.gnome.ScreenSaver", active);
    ASSERT_TRUE(logind && saver);
    // One object is kept for all four polls, so an answer remembered from an earlier poll would
    // show up as a wrong reading.
    auto screen = lock();
    EXPECT_FALSE(screen.is_locked());
    active.value = 1;
    EXPECT_TRUE(screen.is_locked());
    active.value = 0;
    EXPECT_FALSE(screen.is_locked());
    // The screen saver is inactive again by now, so this change has to be noticed through the
    // login manager alone.
    hint.value = 1;
    EXPECT_TRUE(screen.is_locked());
}

TEST_F(DbusScreenLockTest, AnswersOfAnotherShapeCountAsUnlocked) {
    Answer hint, active;
    // Set before the fakes start, so that they declare a string and answer "yes" where a boolean
    // is expected.
    hint.value = 2;
    active.value = 2;
    auto logind = fake_logind(*system_, hint);
    auto saver = fake_screensaver(*session_, "org.freedesktop.ScreenSaver", active);
    ASSERT_TRUE(logind && saver);
    EXPECT_FALSE(lock().is_locked());
}

TEST_F(DbusScreenLockTest, AHungScreenSaverDoesNotHoldUpThePoll) {
    Answer hung, active;
    hung.value = 3;
    active.value = 1;
    auto stuck = fake_screensaver(*session_, "org.freedesktop.ScreenSaver", hung);
    auto gnome = fake_screensaver(*session_, "org.gnome.ScreenSaver", active);
    ASSERT_TRUE(stuck && gnome);
    const auto start = std::chrono::steady_clock::now();
    // The first screen saver gives no reply, so the true reading has to come from the second one.
    EXPECT_TRUE(lock().is_locked());
    // Well under the 25 seconds GDBus waits by default for a reply, so a call left at that default
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Polls until the screen reads `locked` or a few seconds have passed; gives the last reading.
bool settles_at(DbusScreenLock& screen, bool locked) {
    // Reads once before looking at the clock, then every 50 ms. The result is the last reading and
    // not whether it matched, so a caller waiting for unlocked must expect false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool now = screen.is_locked();
    while (now != locked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = screen.is_locked();
    }
    return now;
}

TEST_F(DbusScreenLockTest, ABusThatGoesAwayCostsAnswersAndIsReachedAgain) {
    // No addresses given: the buses are the ones the environment names, as on a desktop.
    test_support::EnvGuard env("DBUS_SYSTEM_BUS_ADDRESS", system_->address());
    env.set("DBUS_SESSION_BUS_ADDRESS", session_->address());
    Answer hint;
    hint.value = 1;
    auto logind = fake_logind(*system_, hint);
    ASSERT_TRUE(logind);
    // Made without addresses and kept through the loss of the bus, so the same object has to
    // recover.
    DbusScreenLock screen;
    EXPECT_TRUE(screen.is_locked());

    // The bus goes away under the held connection. The polls go on answering "unlocked" for as
    // long as it takes the connection to notice, and the process carries on.
    logind.reset();
    system_.reset();
    // Ten polls 50 ms apart cover about half a second, in which the object may or may not yet have
    // noticed the lost connection; both must read as unlocked.
    for (int poll = 0; poll < 10; ++poll) {
        EXPECT_FALSE(screen.is_locked());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Another bus comes up in its place and is asked from then on.
    system_ = PrivateBus::start();
    ASSERT_TRUE(system_);
    // The variable has to name the new daemon before the next polls, since the kept object was
    // given no address of its own.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", system_->address());
    logind = fake_logind(*system_, hint);
    ASSERT_TRUE(logind);
    // Reconnecting need not succeed on the very first poll, hence the wait instead of a single
    // reading.
    EXPECT_TRUE(settles_at(screen, true));
}

TEST(DbusScreenLock, UnreachableBusesCountAsUnlocked) {
    DbusScreenLock screen({"unix:path=/nonexistent/system_bus_socket", "unix:path=/nonexistent/session_bus"});
    EXPECT_FALSE(screen.is_locked());
    // A second poll shows that a failed connection leaves the object usable and gives the same
    // answer.
    EXPECT_FALSE(screen.is_locked());
}

}  // namespace
}  // namespace tavlin::platform
