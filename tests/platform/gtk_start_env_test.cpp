#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/gtk/start_env.hpp"

namespace tavlin::platform::gtk {
namespace {

std::optional<std::string> env(const char* name) {
    const char* value = g_getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// What the person's environment held, what the start sees, and what is left for the programs
// started after it.
TEST(StartOnlyEnvironment, SetsForTheStartOnlyWhatThePersonLeftUnset) {
    struct Case {
        std::optional<std::string> person;
        std::string during;
    };
    const Case cases[] = {
        {std::nullopt, "disable"},
        {"gles", "gles"},
        {"", ""},  // set to nothing is set: the person's choice, not ours
    };
    const char* name = "TAVLIN_TEST_START_ONLY";
    for (const auto& c : cases) {
        const std::string label = c.person ? "'" + *c.person + "'" : "unset";
        if (c.person)
            g_setenv(name, c.person->c_str(), TRUE);
        else
            g_unsetenv(name);
        {
            const StartOnlyEnvironment::Value values[] = {{name, "disable"}};
            const StartOnlyEnvironment start(values);
            EXPECT_EQ(env(name), c.during) << label;
        }
        EXPECT_EQ(env(name), c.person) << label;
    }
    g_unsetenv(name);
}

TEST(StartOnlyEnvironment, TakesBackEachOfSeveralItSet) {
    g_unsetenv("TAVLIN_TEST_START_A");
    g_setenv("TAVLIN_TEST_START_B", "mine", TRUE);
    g_unsetenv("TAVLIN_TEST_START_C");
    {
        const StartOnlyEnvironment::Value values[] = {
            {"TAVLIN_TEST_START_A", "1"}, {"TAVLIN_TEST_START_B", "2"}, {"TAVLIN_TEST_START_C", "3"}};
        const StartOnlyEnvironment start(values);
        EXPECT_EQ(env("TAVLIN_TEST_START_A"), "1");
        EXPECT_EQ(env("TAVLIN_TEST_START_B"), "mine");
        EXPECT_EQ(env("TAVLIN_TEST_START_C"), "3");
    }
    EXPECT_EQ(env("TAVLIN_TEST_START_A"), std::nullopt);
    EXPECT_EQ(env("TAVLIN_TEST_START_B"), "mine");
    EXPECT_EQ(env("TAVLIN_TEST_START_C"), std::nullopt);
    g_unsetenv("TAVLIN_TEST_START_B");
}

// Whether this process maps Mesa's EGL driver, which glvnd's libEGL loads as it reads its list.
bool maps_mesa_egl() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libEGL_mesa.so") != std::string::npos) return true;
    return false;
}

// Asks EGL its first question, as WebKit would, after `settle` (whether settle_egl_on_no_driver
// runs first) in a process of its own, with `files` and `folders` as glvnd's variables; ends with
// a status made of whether it settled (1), Mesa's driver was then loaded (2), and the variables
// were as before (4).
[[noreturn]] void first_question(bool settle, const char* files, const char* folders) {
    const auto put = [](const char* name, const char* value) {
        if (value)
            g_setenv(name, value, TRUE);
        else
            g_unsetenv(name);
    };
    put("__EGL_VENDOR_LIBRARY_FILENAMES", files);
    put("__EGL_VENDOR_LIBRARY_DIRS", folders);
    const bool settled = settle && settle_egl_on_no_driver();
    void* egl = dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!egl) std::_Exit(100);
    using Query = const char* (*)(void*, int);
    auto query = reinterpret_cast<Query>(dlsym(egl, "eglQueryString"));
    if (!query) std::_Exit(100);
    query(nullptr, 0x3055);  // EGL_EXTENSIONS
    const auto was = [](const char* value) {
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const bool unchanged = env("__EGL_VENDOR_LIBRARY_FILENAMES") == was(files) &&
                           env("__EGL_VENDOR_LIBRARY_DIRS") == was(folders);
    std::_Exit((settled ? 1 : 0) | (maps_mesa_egl() ? 2 : 0) | (unchanged ? 4 : 0));
}

TEST(SettleEglOnNoDriver, LoadsNoDriverUnlessThePersonChoseTheDrivers) {
    const char* mesa = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
    if (!std::ifstream(mesa)) GTEST_SKIP() << "no Mesa EGL driver here to keep out";
    // Each in a process started afresh, not forked from this one: EGL reads its list of drivers
    // once per process.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_question(false, nullptr, nullptr), ::testing::ExitedWithCode(2 | 4), "")
        << "left alone, EGL loads Mesa's driver";
    struct Case {
        const char* files;
        const char* folders;
        int status;
    };
    const Case cases[] = {
        {nullptr, nullptr, 1 | 4},                          // settled: no driver
        {mesa, nullptr, 2 | 4},                             // the person's list of drivers
        {nullptr, "/usr/share/glvnd/egl_vendor.d", 2 | 4},  // the person's folder of them
        {"", nullptr, 4},                                   // the person's empty list: theirs
    };
    for (const auto& c : cases)
        EXPECT_EXIT(first_question(true, c.files, c.folders), ::testing::ExitedWithCode(c.status), "")
            << (c.files ? c.files : "-") << " " << (c.folders ? c.folders : "-");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace tavlin::platform::gtk
