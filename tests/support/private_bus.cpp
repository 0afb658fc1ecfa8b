/*
 * Supplies D-Bus surroundings for tests: a dbus-daemon child process, fake services that talk on
 * it, and a check that the session bus is the recorded one. The address read from the daemon's
 * output goes into a service's setup, so the bus has to be started first. A service lives on its
 * own thread, which makes the connection, claims the name, runs the main loop and closes the
 * connection again. The starting thread waits for that thread's verdict under a mutex, and later
 * ends it by posting a quit to its loop and joining it.
 */
#include "support/private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

extern char** environ;

namespace tavlin::testing {

// Just the exact value "1" counts; unset, empty or "true" all answer false.
bool keyring_requested() {
    const char* flag = std::getenv("TAVLIN_TEST_KEYRING");
    return flag != nullptr && std::string_view(flag) == "1";
}

::testing::AssertionResult on_private_keyring_bus() {
    // Checked before the session bus is contacted, so a run without a recorded id fails without
    // connecting to it.
    const char* recorded = std::getenv("TAVLIN_TEST_KEYRING_BUS_ID");
    if (recorded == nullptr || *recorded == '\0')
        return ::testing::AssertionFailure()
               << "TAVLIN_TEST_KEYRING_BUS_ID is not set: not under tests/run-with-keyring";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        auto failed = ::testing::AssertionFailure() << "no session bus: " << error->message;
        g_error_free(error);
        return failed;
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (answer == nullptr) {
        auto failed = ::testing::AssertionFailure()
                      << "the session bus did not say its id: " << error->message;
        g_error_free(error);
        return failed;
    }
    // "&s" lends a pointer into the answer instead of copying, so the id has to be in a
    // std::string before the answer is released.
    const gchar* id = nullptr;
    g_variant_get(answer, "(&s)", &id);
    const std::string seen = id;
    g_variant_unref(answer);
    if (seen != recorded)
        return ::testing::AssertionFailure() << "the session bus is " << seen << ", not the private bus "
                                             << recorded << " of tests/run-with-keyring";
    return ::testing::AssertionSuccess();
}

std::unique_ptr<PrivateBus> PrivateBus::start() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copy on standard output without close-on-exec, while both original pipe ends
    // close when the daemon is executed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With our copy of the write end still open, the read below would never see end of file if the
    // daemon died without printing an address.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return nullptr;
    }
    std::string address;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
    close(out[0]);
    // The output ended, or its first line was empty, before an address came; the child is still
    // reaped so that no zombie stays behind.
    if (address.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return nullptr;
    }
    return std::unique_ptr<PrivateBus>(new PrivateBus(pid, std::move(address)));
}

// Blocks until the daemon has gone, so the bus no longer exists once the object is destroyed.
PrivateBus::~PrivateBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

FakeService::FakeService(Setup setup) : setup_(std::move(setup)) {}

std::unique_ptr<FakeService> FakeService::start(Setup setup) {
    std::unique_ptr<FakeService> service(new FakeService(std::move(setup)));
    service->thread_ = std::thread([s = service.get()] { s->serve(); });
    std::unique_lock lock(service->mutex_);
    service->changed_.wait(lock, [&] { return service->ready_.has_value(); });
    // On failure the lock, declared after the service, is released first; the service's destructor
    // then takes the same mutex and joins the thread.
    if (!*service->ready_) return nullptr;
    return service;
}

void FakeService::serve() {
    context_ = g_main_context_new();
    // Must come before the object is registered: GDBus delivers the calls to the context that is
    // the thread's default at registration, here the one this loop runs.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bool ok = false;
    bus_ = g_dbus_connection_new_for_address_sync(
        setup_.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(setup_.interface_xml.c_str(), nullptr);
    if (bus_ && node) {
        static const GDBusInterfaceVTable vtable{method_call, get_property, nullptr, {}};
        // The object is registered before the name is requested, so a client that sees the name
        // owned finds the object there.
        const guint id = g_dbus_connection_register_object(bus_, setup_.path.c_str(), node->interfaces[0],
                                                           &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", setup_.name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // Stays 0 when the request itself fails. A name owned by another connection gives 3
        // instead of 1, so either way the start counts as failed.
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        ok = id != 0 && result == 1;  // primary owner
    }
    if (node) g_dbus_node_info_unref(node);
    {
        // The context and loop are stored before this locked write, so a thread that reads the
        // flag under the mutex sees them too.
        std::lock_guard lock(mutex_);
        ready_ = ok;
    }
    changed_.notify_all();
    if (ok) g_main_loop_run(loop_);
    // Each held invocation is ours, and returning an error both consumes it and frees its caller
    // from waiting; this has to happen while the connection is still open.
    for (GDBusMethodInvocation* call : unanswered_)
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                                   "the service ended");
    unanswered_.clear();
    if (bus_) {
        // Once the connection is closed the bus drops its name, leaving it free for another
        // service.
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    // The loop and the context stay until the destructor has joined this thread: it may still
    // be posting the quit to them while this thread ends.
    g_main_context_pop_thread_default(context_);
}

FakeService::~FakeService() {
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        running = ready_.value_or(false);
    }
    // A service that never started its loop has ended (or is ending) on its own.
    if (running)
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                // Runs from the loop on the service's thread. A quit posted before
                // g_main_loop_run() has begun waits in the context, whereas a direct call that
                // early would be lost.
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop_);
    thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
}

void FakeService::method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    // Without a handler every call counts as unanswered. A floating reply is taken over when it is
    // returned below.
    GVariant* reply = self->setup_.on_call ? self->setup_.on_call(method, parameters) : nullptr;
    if (reply) g_dbus_method_invocation_return_value(invocation, reply);
    // Unanswered, like a hung service, until the service ends.
    else
        self->unanswered_.push_back(invocation);  // ours until answered
}

GVariant* FakeService::get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    GVariant* value = self->setup_.on_get ? self->setup_.on_get(name) : nullptr;
    // GDBus expects an error to be set whenever a getter gives null, so a missing handler and an
    // unknown property both end here.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

}  // namespace tavlin::testing
