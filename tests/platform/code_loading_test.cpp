/*
 * Checks how environment entries are sorted by name into those for the loader, those for libraries
 * and those that write keys, and which of them are taken out. The first test works on plain
 * strings, one entry at a time and then as a list. The second sets real variables and has them
 * removed, so it does its work in a child process and reports through the exit code.
 */
#include "platform/code_loading.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tavlin::platform {
namespace {

TEST(CodeLoading, EntriesThatLoadCodeOrWriteKeysAreKnownByName) {
    struct Case {
        const char* entry;
        std::optional<CodeLoading> kind;
    };
    const Case cases[] = {
        {"LD_PRELOAD=/tmp/x.so", CodeLoading::loader},
        {"LD_AUDIT=/tmp/a.so", CodeLoading::loader},
        {"LD_LIBRARY_PATH=/tmp", CodeLoading::loader},
        {"OPENSSL_CONF=/tmp/openssl.cnf", CodeLoading::library},
        {"GIO_EXTRA_MODULES=/tmp", CodeLoading::library},
        {"GTK_MODULES=/tmp/m.so", CodeLoading::library},
        {"GST_PLUGIN_PATH_1_0=/tmp", CodeLoading::library},
        {"__EGL_VENDOR_LIBRARY_DIRS=/tmp", CodeLoading::library},
        {"SSLKEYLOGFILE=/tmp/keys", CodeLoading::key_writer},
        {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222", CodeLoading::key_writer},
        // An empty value names nothing.
        {"LD_PRELOAD=", std::nullopt},
        {"SSLKEYLOGFILE=", std::nullopt},
        // Only the whole name counts.
        {"OPENSSL_CONFX=/tmp", std::nullopt},
        {"XOPENSSL_CONF=/tmp", std::nullopt},
        {"OPENSSL_CONF", std::nullopt},
        // What the program and its tests need stays.
        {"TAVLIN_TEST_CA_FILE=/tmp/ca.pem", std::nullopt},
        {"ASAN_OPTIONS=detect_leaks=1", std::nullopt},
        {"HOME=/home/ana", std::nullopt},
        {"PATH=/usr/bin", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(code_loading_entry(c.entry), c.kind);
    }
    // LD_PRELOAD= stays because its value is empty, while OPENSSL_CONF and SSLKEYLOGFILE go. The
    // entries that remain keep their order.
    const std::vector<std::string> environment = {"HOME=/h", "OPENSSL_CONF=/c", "SSLKEYLOGFILE=/k",
                                                  "LD_PRELOAD=", "TAVLIN_KEY_STORE=memory"};
    EXPECT_EQ(without_code_loading(environment),
              (std::vector<std::string>{"HOME=/h", "LD_PRELOAD=", "TAVLIN_KEY_STORE=memory"}));
}

// Each case runs in a child of its own: the test process keeps its environment.
TEST(CodeLoading, TheStartTakesTheLibrariesVariablesOutOfItsOwnEnvironment) {
    // The child ends with 1 if a listed variable is still set, with 2 if TAVLIN_TEST_CA_FILE was
    // lost along the way, and with 0 otherwise. It sets none of the loader's variables itself, yet
    // the second loop looks for them too. The empty pattern accepts whatever the child writes to
    // its error stream.
    EXPECT_EXIT(
        {
            for (const CodeLoadingVariable& variable : kCodeLoadingVariables)
                if (variable.kind != CodeLoading::loader)
                    ::setenv(std::string(variable.name).c_str(), "/tmp/x", 1);
            ::setenv("TAVLIN_TEST_CA_FILE", "/tmp/ca.pem", 1);
            leave_code_loading_variables({"tavlin-vault"});
            for (const CodeLoadingVariable& variable : kCodeLoadingVariables)
                if (std::getenv(std::string(variable.name).c_str())) std::_Exit(1);
            std::_Exit(std::getenv("TAVLIN_TEST_CA_FILE") ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavlin::platform
