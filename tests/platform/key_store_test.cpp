/*
 * Runs the key stores through tables of steps, each an operation and the answer it must give, so
 * that the in-memory store and the Secret Service store are held to one contract. Steps run in
 * table order against one store, and later rows rely on what earlier rows left there. Other tests
 * cover injected failures, use from several threads, a bus that cannot be reached and the quick
 * search that may answer only "not found". The fixture tests lock and unlock a real keyring in a
 * private session, so each must leave it unlocked and without its items for the next.
 */
#include "platform/key_store.hpp"

// Must come before the libsecret header, which declares the D-Bus path functions used by the
// fixture below only when this is defined.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_service_search.hpp"
#include "support/env_guard.hpp"
#include "support/fake_prompter.hpp"
#include "support/private_bus.hpp"
#include "support/temp_home.hpp"

namespace tavlin::platform {
namespace {

using test_support::EnvGuard;

// What a data key may well contain: NUL and 0xFF bytes, and a NUL at the very end.
const Bytes binary = {0x00, 0xff, 0x41, 0x00, 0x80, 0x0a, 0xfe, 0xff, 0x00};

// One operation on a key store and what it must answer.
struct Step {
    // FailReads and FailWrites are no key store operations: they switch the memory store's
    // injected failures on or off between other steps.
    enum Op { Store, Read, Remove, FailReads, FailWrites };
    // NotFound is a successful read that holds no bytes; Fails is a read that could not tell.
    // Keeping the two apart is what many of the tables are about.
    enum Outcome { Ok, Found, NotFound, Fails };
    const char* what;
    Op op;
    std::string service;
    std::string account;
    Bytes bytes{};  // Store: what is written. Read with Found: what must come back.
    Outcome outcome = Ok;
    std::string
        text{};  // Fails: the error text. FailReads, FailWrites: the text to fail with, or "" to stop.
};

// Plays the steps in order on one store. A failed ASSERT returns from this function only, so the
// remaining steps are skipped while the calling test carries on with its next line.
void run_steps(KeyStore& store, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        switch (step.op) {
            case Step::FailReads:
            case Step::FailWrites: {
                // The cast to a reference throws std::bad_cast for any other kind of store, so
                // tables with these two operations work on a MemoryKeyStore only.
                auto& memory = dynamic_cast<MemoryKeyStore&>(store);
                // An empty text becomes nullopt, which ends the injected failure; any other text
                // becomes the error that later operations report.
                auto text = step.text.empty() ? std::nullopt : std::optional<std::string>(step.text);
                if (step.op == Step::FailReads)
                    memory.fail_reads(text);
                else
                    memory.fail_writes(text);
                break;
            }
            case Step::Read: {
                auto got = store.read(step.service, step.account);
                // A read answers in two layers: got tells whether the store could look, *got
                // whether there was an item, and **got is its bytes. Each layer is asserted before
                // the next is opened.
                switch (step.outcome) {
                    case Step::Found:
                        ASSERT_TRUE(got) << got.error().text;
                        ASSERT_TRUE(got->has_value()) << "not found";
                        EXPECT_EQ(**got, step.bytes);
                        break;
                    case Step::NotFound:
                        ASSERT_TRUE(got) << got.error().text;
                        EXPECT_FALSE(got->has_value());
                        break;
                    case Step::Fails:
                        ASSERT_FALSE(got);
                        EXPECT_EQ(got.error().text, step.text);
                        break;
                    // Ok is the default outcome of a Step, so a Read row that names no outcome
                    // ends here instead of passing unchecked.
                    case Step::Ok:
                        FAIL() << "a read is Found, NotFound or Fails";
                }
                break;
            }
            case Step::Store:
            case Step::Remove: {
                // Both operations answer only with success or an error, so one check serves them.
                // Any outcome other than Fails, including the default Ok, demands success.
                auto done = step.op == Step::Store ? store.store(step.service, step.account, step.bytes)
                                                   : store.remove(step.service, step.account);
                if (step.outcome == Step::Fails) {
                    ASSERT_FALSE(done);
                    EXPECT_EQ(done.error().text, step.text);
                } else {
                    ASSERT_TRUE(done) << done.error().text;
                }
                break;
            }
        }
    }
}

// What every key store must do, on items under `service` and `other`.
std::vector<Step> contract(const std::string& service, const std::string& other) {
    using S = Step;
    // The order matters: the replacement is read back before the other service is written, and the
    // first item is read again afterwards to show that the two do not mix. The last rows remove
    // what is left, because items in a real keyring outlive the store object and would be found by
    // the next run.
    return {
        {"a never stored item is not found", S::Read, service, "key", {}, S::NotFound},
        {"removing a missing item succeeds", S::Remove, service, "key"},
        {"store binary bytes", S::Store, service, "key", binary},
        {"they come back byte for byte", S::Read, service, "key", binary, S::Found},
        {"store again replaces", S::Store, service, "key", to_bytes("second")},
        {"the replacement is read", S::Read, service, "key", to_bytes("second"), S::Found},
        {"another account is another item", S::Read, service, "other-key", {}, S::NotFound},
        {"another service is another item", S::Read, other, "key", {}, S::NotFound},
        {"store under the other service", S::Store, other, "key", to_bytes("third")},
        {"the other service has its own bytes", S::Read, other, "key", to_bytes("third"), S::Found},
        {"and the first item is untouched", S::Read, service, "key", to_bytes("second"), S::Found},
        {"empty bytes are stored", S::Store, service, "empty", {}},
        {"empty bytes are found, not missing", S::Read, service, "empty", {}, S::Found},
        {"remove", S::Remove, service, "key"},
        {"a removed item is not found", S::Read, service, "key", {}, S::NotFound},
        {"removing touches no other item", S::Read, other, "key", to_bytes("third"), S::Found},
        {"removing twice succeeds", S::Remove, service, "key"},
        {"clean up", S::Remove, other, "key"},
        {"clean up empty", S::Remove, service, "empty"},
    };
}

// The same table is run against the real keyring further down, so a change to the contract has to
// hold for both stores.
TEST(MemoryKeyStore, KeepsTheStoreContract) {
    MemoryKeyStore store;
    run_steps(store, contract("svc", "svc-other"));
}

// A read failure must hide even the fact that an item is missing, and a failed write must leave
// the old bytes in place: "kept" is still read after the replacement with "lost" was refused.
TEST(MemoryKeyStore, InjectedFailures) {
    using S = Step;
    MemoryKeyStore store;
    // The injected text is the last field of a step, so the rows that set it must spell out the
    // unused service, account, bytes and outcome before it.
    run_steps(store,
              {
                  {"store an item", S::Store, "svc", "key", to_bytes("kept")},
                  {"reads start failing", S::FailReads, "", "", {}, S::Ok, "reads broke"},
                  {"a stored item fails", S::Read, "svc", "key", {}, S::Fails, "reads broke"},
                  {"a missing item fails too, it is not 'not found'",
                   S::Read,
                   "svc",
                   "none",
                   {},
                   S::Fails,
                   "reads broke"},
                  {"reads work again", S::FailReads, "", "", {}, S::Ok, ""},
                  {"the item is read", S::Read, "svc", "key", to_bytes("kept"), S::Found},
                  {"writes start failing", S::FailWrites, "", "", {}, S::Ok, "writes broke"},
                  {"a replacement fails", S::Store, "svc", "key", to_bytes("lost"), S::Fails, "writes broke"},
                  {"a new item fails", S::Store, "svc", "new", to_bytes("lost"), S::Fails, "writes broke"},
                  {"a removal fails", S::Remove, "svc", "key", {}, S::Fails, "writes broke"},
                  {"reads still work", S::Read, "svc", "key", to_bytes("kept"), S::Found},
                  {"nothing was added", S::Read, "svc", "new", {}, S::NotFound},
                  {"writes work again", S::FailWrites, "", "", {}, S::Ok, ""},
                  {"a replacement works", S::Store, "svc", "key", to_bytes("new")},
                  {"and is read", S::Read, "svc", "key", to_bytes("new"), S::Found},
              });
}

// Each thread has an account that no other thread touches, where exact bytes can be expected, and
// all of them write one shared account, where only the presence of an item can be.
TEST(MemoryKeyStore, SharedBetweenThreads) {
    MemoryKeyStore store;
    constexpr int threads = 8;
    constexpr int rounds = 300;
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs. The store is captured by reference and outlives the threads, which are
        // joined before the test ends.
        workers.emplace_back([&store, t] {
            const std::string own = "account-" + std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                const Bytes mine = to_bytes(own + "/" + std::to_string(i));
                // An ASSERT in here returns from the lambda, so it ends this thread's rounds but
                // not those of the others.
                ASSERT_TRUE(store.store("svc", own, mine));
                ASSERT_TRUE(store.store("svc", "shared", mine));
                auto got = store.read("svc", own);
                ASSERT_TRUE(got && got->has_value());
                ASSERT_EQ(**got, mine);
                // Another thread may have replaced the shared item since the line above wrote it,
                // so its bytes are not compared. It is never removed, so it must be there.
                auto shared = store.read("svc", "shared");
                ASSERT_TRUE(shared && shared->has_value());
                // Removes the account's item in rounds 0, 3, 6 and so on up to 297. The last round
                // is 299, and 299 % 3 is 2, so each thread's final item stays for the check after
                // the loop.
                if (i % 3 == 0) {
                    ASSERT_TRUE(store.remove("svc", own));
                }
            }
        });
    }
    // Destroying a jthread joins it, so all writes are finished before the results are read.
    workers.clear();
    for (int t = 0; t < threads; ++t) {
        auto got = store.read("svc", "account-" + std::to_string(t));
        ASSERT_TRUE(got && got->has_value());
        // For thread 2 this expects "account-2/299", the bytes of its last round.
        EXPECT_EQ(**got, to_bytes("account-" + std::to_string(t) + "/" + std::to_string(rounds - 1)));
    }
}

#ifdef TAVLIN_TEST_HOOKS
// With the variable unset the factory gives the Secret Service store; with "memory" two calls give
// stores that share their items.
TEST(DefaultKeyStore, MemoryChoiceIsOneStorePerProcess) {
    {
        // The inner block ends this guard before the next one sets the same variable.
        EnvGuard unset("TAVLIN_KEY_STORE", std::nullopt);
        // The returned owner lives only until the end of the statement, so the cast pointer is
        // compared with null and not kept.
        EXPECT_NE(dynamic_cast<SecretServiceKeyStore*>(make_default_key_store().get()), nullptr);
    }

    EnvGuard memory("TAVLIN_KEY_STORE", "memory");
    auto first = make_default_key_store();
    auto second = make_default_key_store();
    ASSERT_NE(dynamic_cast<MemoryKeyStore*>(first.get()), nullptr);
    ASSERT_TRUE(first->store("svc", "shared-by-factory", binary));
    // Written through the first store and read through the second, which works only if both reach
    // the same items.
    auto got = second->read("svc", "shared-by-factory");
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, binary);
    // The items last as long as the process, so one left here could be seen by a later test that
    // uses the factory.
    ASSERT_TRUE(first->remove("svc", "shared-by-factory"));
}
#endif

// Without a session bus the store cannot look, so nothing may read as "not found". (Outside the
// SecretService suite: this process must never have connected to a bus before.)
TEST(SecretServiceKeyStore, UnreachableServiceIsAnError) {
    // The address names a socket that does not exist, so connecting fails at once and no real
    // session bus is touched.
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavlin-test-bus");
    SecretServiceKeyStore store;
    auto read = store.read("ai.tavlin.vault.device-only", "data-key");
    ASSERT_FALSE(read) << "an unreachable key store read as " << (read->has_value() ? "found" : "not found");
    EXPECT_TRUE(read.error().text.starts_with("the Secret Service is not available: ")) << read.error().text;
    EXPECT_EQ(read.error().trouble, KeyStoreTrouble::unreachable);
    auto stored = store.store("ai.tavlin.vault.device-only", "data-key", binary);
    // A write reports the very same error as the read, text and kind alike.
    EXPECT_EQ(stored, std::unexpected(read.error()));
}

// Where no session bus can be found (no address, no bus in the runtime folder, no X display for
// dbus-launch), the store says so without asking GLib; wherever one may be found, GLib is asked and
// gives its own reason. Either way nothing reads as "not found".
TEST(SecretServiceKeyStore, NoSessionBusToFindIsToldWithoutAskingGlib) {
    test_support::TempDir runtime("tavlin-runtime-");
    test_support::TempDir runtime_with_bus("tavlin-runtime-bus-");
    // An empty plain file named "bus" is enough here: the store only has to see that a bus may be
    // there and leave the rest to GLib, which then fails to connect.
    std::FILE* bus = std::fopen((runtime_with_bus.path() / "bus").c_str(), "w");
    ASSERT_NE(bus, nullptr);
    std::fclose(bus);
    // The full text the store gives when it answers by itself. GLib's own reasons follow the same
    // opening words but end differently, which is how the test tells the two apart.
    const std::string none = std::string(secret_service_unavailable) + std::string(no_session_bus_reason);
    struct Case {
        const char* what;
        std::optional<std::string> address, display, runtime_dir;
        bool glib_asked;
    };
    const Case cases[] = {
        {"nothing to find a bus by", std::nullopt, std::nullopt, runtime.path().string(), false},
        {"an address", "unix:path=/nonexistent/tavlin-test-bus", std::nullopt, runtime.path().string(), true},
        {"a bus in the runtime folder", std::nullopt, std::nullopt, runtime_with_bus.path().string(), true},
        {"an X display for dbus-launch", std::nullopt, ":9876", runtime.path().string(), true},
        {"no runtime folder named", std::nullopt, std::nullopt, std::nullopt, true},
    };
    // All three variables are set or unset for each case, so nothing from the session that runs
    // the tests can offer a bus.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard env("DBUS_SESSION_BUS_ADDRESS", c.address);
        env.set("DISPLAY", c.display);
        env.set("XDG_RUNTIME_DIR", c.runtime_dir);
        SecretServiceKeyStore store;
        // Preparing reports nothing to the caller; the trouble has to show in the first operation
        // after it.
        store.prepare();
        auto read = store.read("ai.tavlin.vault.device-only", "data-key");
        ASSERT_FALSE(read) << "read as " << (read->has_value() ? "found" : "not found");
        EXPECT_EQ(read.error().trouble, KeyStoreTrouble::unreachable);
        EXPECT_TRUE(read.error().text.starts_with(secret_service_unavailable)) << read.error().text;
        // The text differs from the store's own answer exactly when GLib was asked. With a display
        // of ":9876", for instance, it must begin with the same words and yet not equal none.
        EXPECT_EQ(read.error().text != none, c.glib_asked) << read.error().text;
        if (!c.glib_asked) {
            // Where the store answers by itself, writing and removing must fail with the same
            // error as reading.
            EXPECT_EQ(store.store("ai.tavlin.vault.device-only", "data-key", binary),
                      std::unexpected(read.error()));
            EXPECT_EQ(store.remove("ai.tavlin.vault.device-only", "data-key"), std::unexpected(read.error()));
        }
    }
}

// The socket a bare search connects to: the first address, where it is a Unix socket; any other
// kind is left to GLib.
TEST(BareSecretSearch, FindsTheBusSocketInTheAddress) {
    struct Case {
        const char* address;
        std::string socket;
    };
    // A comma separates the keys of one address and a semicolon separates addresses, so a comma
    // within a path is written %2c and has to be decoded: "/tmp/a%2cb%20c" becomes "/tmp/a,b c".
    // An abstract socket's name begins with a NUL byte, which is added as a one-character string
    // because a literal would be cut off there.
    const Case cases[] = {
        {"unix:path=/run/user/1000/bus", "/run/user/1000/bus"},
        {"unix:path=/tmp/dbus-x,guid=0123abcd", "/tmp/dbus-x"},
        {"unix:guid=0123abcd,path=/tmp/dbus-x", "/tmp/dbus-x"},
        {"unix:abstract=/tmp/dbus-y,guid=0123abcd", std::string(1, '\0') + "/tmp/dbus-y"},
        {"unix:path=/tmp/a%2cb%20c", "/tmp/a,b c"},
        {"unix:path=/tmp/first;unix:path=/tmp/second", "/tmp/first"},
        {"tcp:host=127.0.0.1,port=4000;unix:path=/tmp/second", ""},
        {"autolaunch:", ""},
        {"unix:tmpdir=/tmp", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(bus_socket_name(c.address), c.socket) << c.address;
}

// The Secret Service tests talk to a real gnome-keyring in a private session bus; they run only
// under tests/run-with-keyring (the secret_service_keyring test), never against a person's keyring.
class SecretService : public ::testing::Test {
protected:
    // GoogleTest calls TearDown even when this skips or fails halfway, so both members start as
    // null and may still be null there.
    void SetUp() override {
        if (!testing::keyring_requested()) GTEST_SKIP() << "runs under tests/run-with-keyring";
        // Checked before anything connects, since the tests go on to lock the default collection
        // and write to it, which must not happen to a person's own keyring.
        ASSERT_TRUE(testing::on_private_keyring_bus());
        GError* error = nullptr;
        service_ = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        ASSERT_NE(service_, nullptr) << error->message;
        // The alias gives the object path of whichever collection is the default one. The returned
        // string belongs to the fixture.
        default_path_ = secret_service_read_alias_dbus_path_sync(service_, "default", nullptr, &error);
        ASSERT_NE(default_path_, nullptr) << "the test keyring has no default collection";
    }
    void TearDown() override {
        g_free(default_path_);
        // g_free accepts null, but g_object_unref does not, hence the test for a skipped or failed
        // SetUp.
        if (service_) g_object_unref(service_);
    }

    // Locks the collection the stores write to. The service answers with the paths it really
    // locked, and an empty list fails, because a test that went on with an open keyring would
    // prove nothing about a locked one.
    void lock_default_collection() {
        // libsecret reads the paths up to a null entry, so the list must end with one.
        const gchar* paths[] = {default_path_, nullptr};
        GError* error = nullptr;
        gchar** locked = nullptr;
        secret_service_lock_dbus_paths_sync(service_, paths, nullptr, &locked, &error);
        ASSERT_EQ(error, nullptr) << error->message;
        ASSERT_TRUE(locked != nullptr && locked[0] != nullptr) << "the default collection did not lock";
        g_strfreev(locked);
    }

    // Unlocking through the Secret Service raises a prompt, which has no display here; the
    // keyring daemon's own interface takes the password directly instead.
    void unlock_default_collection() {
        // The password the private keyring was set up with has to be in the environment; without
        // it the keyring stays locked and the test fails here.
        const char* secret = std::getenv("TAVLIN_TEST_KEYRING_PASSWORD");
        ASSERT_NE(secret, nullptr);
        // The connection and the name are borrowed from the proxy and must not be released. Using
        // the same connection for both calls matters, as a session belongs to the client that
        // opened it.
        GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
        const char* name = g_dbus_proxy_get_name(G_DBUS_PROXY(service_));
        GError* error = nullptr;
        // A secret is handed over within a session. The "plain" kind sends it without encryption,
        // so no keys have to be agreed on first and the input is just an empty string.
        GVariant* opened = g_dbus_connection_call_sync(
            bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(opened, nullptr) << error->message;
        const gchar* session = nullptr;
        GVariant* output = nullptr;
        // "&o" lends the session path out of the reply instead of copying it, so opened has to
        // live until the password value below is built. The output is a reference of its own and
        // is released separately.
        g_variant_get(opened, "(v&o)", &output, &session);
        // The four parts of a secret are the session, the parameters, the value and the content
        // type. A plain session has no parameters, so that array has length 0, and strlen leaves
        // the closing NUL out of the password.
        GVariant* password = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret, strlen(secret), 1), "text/plain");
        // The call takes over the floating password value, so it is not released here.
        GVariant* unlocked = g_dbus_connection_call_sync(
            bus, name, "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", default_path_, password), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
        // Both are released before the assertion, which would otherwise return without doing so
        // when unlocking fails.
        g_variant_unref(output);
        g_variant_unref(opened);
        ASSERT_NE(unlocked, nullptr) << error->message;
        g_variant_unref(unlocked);
    }

    ::SecretService* service_ = nullptr;
    // Object path of the default collection, owned here and freed with g_free.
    gchar* default_path_ = nullptr;
};

// Returns what the command prints, or nothing when it could not be started. The exit status is
// dropped, so callers judge by the output alone, and error messages are caught only where the
// command itself adds 2>&1.
std::string run_output(const char* command) {
    std::string out;
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Appending by length keeps NUL bytes, which the raw key bytes contain. The loop ends when a
    // read gives 0 bytes.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST_F(SecretService, KeepsTheStoreContract) {
    SecretServiceKeyStore store;
    run_steps(store, contract("ai.tavlin.vault.test", "ai.tavlin.vault.test-other"));
}

// Under the test hooks the items go under a test-only service name, never the program's own.
TEST_F(SecretService, OtherClientsSeeTheItemAndItsRawBytes) {
    const std::string own = "ai.tavlin.vault.device-only";
    const std::string filed = secret_service_name(own);
    // Checked before the first write, so the test stops rather than touch an item under the
    // program's own service name.
    ASSERT_NE(filed, own);
    SecretServiceKeyStore store;
    ASSERT_TRUE(store.store(own, "data-key", binary));

    // With both output streams read, it does not matter on which one the tool prints the
    // attributes.
    const std::string found = run_output(("secret-tool search service " + filed + " 2>&1").c_str());
    EXPECT_NE(found.find("attribute.service = " + filed + "\n"), std::string::npos) << found;
    EXPECT_NE(found.find("attribute.account = data-key\n"), std::string::npos) << found;
    // Nothing may be filed under the program's own name. As errors are caught too, an empty answer
    // also means the tool had no complaint.
    EXPECT_EQ(run_output(("secret-tool search service " + own + " 2>&1").c_str()), "");
    // The bytes are kept as they are, not in some text encoding of them.
    EXPECT_EQ(to_bytes(run_output(("secret-tool lookup service " + filed + " account data-key").c_str())),
              binary);

    ASSERT_TRUE(store.remove(own, "data-key"));
    EXPECT_EQ(run_output(("secret-tool search service " + filed + " 2>&1").c_str()), "");
}

#ifdef TAVLIN_TEST_HOOKS
// A search over the bare bus answers only the "not found" it is sure of: no item matches and the
// default collection is unlocked. A match, or a locked collection, is left to the full store. A bus
// it cannot reach turns it off for the process: the full store answers from then on.
TEST_F(SecretService, BareSearchAnswersOnlyANotFoundItIsSureOf) {
    using namespace std::chrono_literals;
    // Whether the quick search is switched off is remembered for the whole process, so an earlier
    // test could have left it off.
    reset_bare_search();
    SecretServiceKeyStore store;
    const std::string service = "ai.tavlin.vault.test-bare";
    ASSERT_TRUE(store.store(service, "key", binary));
    // The quick search takes the name as it is filed in the keyring, while the store's own methods
    // take the plain service name and are given service below.
    const std::string filed = secret_service_name(service);
    struct Case {
        const char* what;
        std::string service, account;
        bool locked;
        BareSearch answer;
    };
    const Case cases[] = {
        {"an item never stored", filed, "never-stored", false, BareSearch::not_found},
        {"an item of another service", filed + "-other", "key", false, BareSearch::not_found},
        {"a stored item", filed, "key", false, BareSearch::ask_fully},
        {"an item never stored, the keyring locked", filed, "never-stored", true, BareSearch::ask_fully},
        {"a stored item, the keyring locked", filed, "key", true, BareSearch::ask_fully},
        {"once unlocked again", filed, "never-stored", false, BareSearch::not_found},
    };
    // A locked case unlocks again before the next one starts; the last case checks that the search
    // is sure again after that.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.locked) lock_default_collection();
        // EXPECT and not ASSERT: an early return would skip the unlocking and leave the keyring
        // locked for the tests that follow.
        EXPECT_EQ(bare_secret_search(c.service, c.account, 10s), c.answer);
        if (c.locked) unlock_default_collection();
    }
    // Several items at once: "none stored" only when not one of them is there.
    struct Several {
        const char* what;
        std::vector<std::string> accounts;
        bool locked;
        bool none;
    };
    const Several several[] = {
        {"none of them stored", {"never-stored", "nor-this"}, false, true},
        {"one of them stored", {"never-stored", "key"}, false, false},
        {"none stored, the keyring locked", {"never-stored", "nor-this"}, true, false},
    };
    for (const Several& c : several) {
        SCOPED_TRACE(c.what);
        if (c.locked) lock_default_collection();
        // False does not mean that something is stored, only that the store is not sure. In the
        // locked case no item exists and the answer is still false.
        EXPECT_EQ(store.none_stored(service, c.accounts), c.none);
        if (c.locked) unlock_default_collection();
    }
    ASSERT_TRUE(store.remove(service, "key"));
    // This item was answered with ask_fully before, so the search must look anew and not repeat an
    // earlier answer.
    EXPECT_EQ(bare_secret_search(filed, "key", 10s), BareSearch::not_found) << "a removed item";

    {
        EnvGuard nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavlin-test-bus");
        // Clears what the search remembers, so that it really tries the unreachable address.
        reset_bare_search();
        EXPECT_EQ(bare_secret_search(filed, "never-stored", 10s), BareSearch::ask_fully);
    }
    // The bad address no longer applies, yet the search stays off, because one failure to connect
    // counts until the next reset.
    EXPECT_EQ(bare_secret_search(filed, "never-stored", 10s), BareSearch::ask_fully) << "off for the process";
    EXPECT_FALSE(store.none_stored(service, std::vector<std::string>{"never-stored"}));
    run_steps(store,
              {{"the full store still answers", Step::Read, service, "never-stored", {}, Step::NotFound}});
    // Switches the search on again for later tests in this process.
    reset_bare_search();
}
#endif

// A person who dismisses the unlock prompt: every operation asks once, then fails as locked; a
// read never answers "not found", or a caller would make a new data key.
TEST_F(SecretService, LockedKeyringIsAnErrorNeverNotFound) {
    SecretServiceKeyStore store;
    // Stored while the keyring is open, so the first read below concerns an item that truly exists
    // and the second one that does not. Both must fail alike.
    ASSERT_TRUE(store.store("ai.tavlin.vault.test-locked", "key", binary));
    test_support::FakePrompter prompter("dismiss");
    ASSERT_TRUE(prompter.ready());
    lock_default_collection();

    // All five results are collected first and checked only after unlocking, since a failed ASSERT
    // in between would return with the keyring still locked.
    auto stored = store.read("ai.tavlin.vault.test-locked", "key");
    auto missing = store.read("ai.tavlin.vault.test-locked", "never-stored");
    auto replaced = store.store("ai.tavlin.vault.test-locked", "key", to_bytes("new"));
    auto added = store.store("ai.tavlin.vault.test-locked", "new", to_bytes("new"));
    auto removed = store.remove("ai.tavlin.vault.test-locked", "key");
    // Counted before the unlocking, so that only the five operations can have added to it.
    const std::size_t prompts = prompter.prompts();
    unlock_default_collection();

    const std::string locked_text = "the keyring \"Login\" is locked";
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text, locked_text);
    ASSERT_FALSE(missing) << "a locked keyring must not read as 'not found'";
    EXPECT_EQ(missing.error().text, locked_text);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text, locked_text);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text, locked_text);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text, locked_text);
    // The text is for people; callers tell a locked keyring from an unreachable one by this kind,
    // so it is checked on each error too.
    for (const auto* failed :
         {&stored.error(), &missing.error(), &replaced.error(), &added.error(), &removed.error()})
        EXPECT_EQ(failed->trouble, KeyStoreTrouble::locked) << failed->text;
    // Five operations give five prompts: a dismissed prompt is neither repeated within an
    // operation nor remembered for the next.
    EXPECT_EQ(prompts, 5u) << "each operation asks once and no more";

    // Once unlocked, the item is there as it was before the lock.
    run_steps(store,
              {
                  {"unchanged", Step::Read, "ai.tavlin.vault.test-locked", "key", binary, Step::Found},
                  {"nothing added", Step::Read, "ai.tavlin.vault.test-locked", "new", {}, Step::NotFound},
                  {"clean up", Step::Remove, "ai.tavlin.vault.test-locked", "key"},
              });
}

// A person who unlocks: the operation that found the keyring locked asks once and then does its
// work, and the keyring stays unlocked for the next one.
TEST_F(SecretService, LockedKeyringAsksToBeUnlockedThenGoesOn) {
    SecretServiceKeyStore store;
    test_support::FakePrompter prompter("accept");
    ASSERT_TRUE(prompter.ready());
    // Each step is run on its own as the first operation to meet a locked keyring, not as one
    // sequence.
    const std::vector<Step> steps = {
        {"read finds the item", Step::Read, "ai.tavlin.vault.test-unlock", "key", binary, Step::Found},
        {"read finds no item", Step::Read, "ai.tavlin.vault.test-unlock", "never-stored", {}, Step::NotFound},
        {"store replaces", Step::Store, "ai.tavlin.vault.test-unlock", "key", to_bytes("new")},
        {"store adds", Step::Store, "ai.tavlin.vault.test-unlock", "added", to_bytes("new")},
        {"remove", Step::Remove, "ai.tavlin.vault.test-unlock", "key"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Puts the item back to the same bytes before each step, as the steps replace or remove
        // it. This needs the keyring open, which the previous round left it.
        ASSERT_TRUE(store.store("ai.tavlin.vault.test-unlock", "key", binary));
        lock_default_collection();
        // The prompter counts over the whole test, so each round compares with the count at its
        // start.
        const std::size_t before = prompter.prompts();
        run_steps(store, {step});
        EXPECT_EQ(prompter.prompts(), before + 1);
        // A read of a missing item would have to ask if the keyring were locked, so an unchanged
        // count shows that it stayed open.
        run_steps(store, {{"no second prompt",
                           Step::Read,
                           "ai.tavlin.vault.test-unlock",
                           "never-stored",
                           {},
                           Step::NotFound}});
        EXPECT_EQ(prompter.prompts(), before + 1) << "the keyring stays unlocked";
    }
    // "added" was stored in the fourth round and has been through the fifth round's lock since.
    // "key" was already removed by the last step, and removing it again succeeds by the contract.
    run_steps(store, {
                         {"stored while unlocking", Step::Read, "ai.tavlin.vault.test-unlock", "added",
                          to_bytes("new"), Step::Found},
                         {"clean up", Step::Remove, "ai.tavlin.vault.test-unlock", "added"},
                         {"clean up", Step::Remove, "ai.tavlin.vault.test-unlock", "key"},
                     });
}

}  // namespace
}  // namespace tavlin::platform
