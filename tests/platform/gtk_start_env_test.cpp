#include <glib.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavlin::platform::gtk
