#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/gtk/start_env.hpp"

namespace tavlin::platform::gtk {
namespace {

std::optional<std::string> library_path() {
    const char* value = g_getenv("LD_LIBRARY_PATH");
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// What the person's library path held, the folder (if any), what the programs started meanwhile
// see, and that the person's value is back afterwards.
TEST(StartOnlyLibraryFolder, PutsTheFolderBeforeThePersonsAndGivesTheirsBack) {
    struct Case {
        const char* label;
        std::optional<std::string> person;
        std::optional<std::string> folder;
        std::optional<std::string> during;
    };
    const Case cases[] = {
        {"unset", std::nullopt, "/opt/tz/speech", "/opt/tz/speech"},
        {"the person's folders", "/home/p/lib:/opt/x", "/opt/tz/speech", "/opt/tz/speech:/home/p/lib:/opt/x"},
        // An empty entry would name the current folder: none is added.
        {"empty", "", "/opt/tz/speech", "/opt/tz/speech"},
        {"no folder", "/home/p/lib", std::nullopt, "/home/p/lib"},
        {"no folder, unset", std::nullopt, std::nullopt, std::nullopt},
    };
    const auto kept = library_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.person)
            g_setenv("LD_LIBRARY_PATH", c.person->c_str(), TRUE);
        else
            g_unsetenv("LD_LIBRARY_PATH");
        {
            const StartOnlyLibraryFolder start(c.folder);
            EXPECT_EQ(library_path(), c.during);
        }
        EXPECT_EQ(library_path(), c.person);
    }
    if (kept)
        g_setenv("LD_LIBRARY_PATH", kept->c_str(), TRUE);
    else
        g_unsetenv("LD_LIBRARY_PATH");
}

// The test programs link WebKit with the system's flite: no folder of ours to hand on.
TEST(LateSpeechFolder, IsNoneWhereTheProcessTookTheSystemsFlite) {
    EXPECT_EQ(late_speech_folder(), std::nullopt);
}

}  // namespace
}  // namespace tavlin::platform::gtk
