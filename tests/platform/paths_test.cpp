#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::platform {
namespace {

namespace fs = std::filesystem;

using test_support::EnvGuard;
using test_support::TempDir;

fs::path passwd_home() {
    const passwd* entry = getpwuid(geteuid());
    EXPECT_NE(entry, nullptr);
    return entry ? fs::path(entry->pw_dir) : fs::path();
}

struct Folder {
    const char* name;
    Result<fs::path> (*resolve)();
    const char* under_home;
};

const Folder folders[] = {
    {"data", data_dir, ".local/share/ai.tavlin.vault"},
    {"cache", cache_dir, ".cache/ai.tavlin.vault"},
    {"log", log_dir, ".local/state/ai.tavlin.vault"},
};

// Every mode must land in the same folders whatever environment started it, so the XDG
// variables pointing elsewhere must change nothing.
void point_xdg_elsewhere(EnvGuard& env) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
        env.set(name, std::string("/elsewhere/") + name);
    }
}

TEST(Paths, FoldersLieUnderHomeAndIgnoreXdg) {
    EnvGuard env;
    const TempDir made("tavlin-paths-");
    const fs::path home = made.path();
    ASSERT_FALSE(home.empty());
    env.set("HOME", home.string());
    point_xdg_elsewhere(env);

    ASSERT_EQ(home_dir(), home);
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.name);
        auto path = folder.resolve();
        ASSERT_TRUE(path) << failure_text(path.error());
        EXPECT_EQ(*path, home / folder.under_home);
        EXPECT_FALSE(fs::exists(*path)) << "resolving must not create the folder";
    }
}

TEST(Paths, WithoutHomeThePasswdEntryDecides) {
    const fs::path expected = passwd_home();
    for (const std::optional<std::string>& home :
         {std::optional<std::string>{}, std::optional<std::string>("")}) {
        SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
        EnvGuard env;
        env.set("HOME", home);
        point_xdg_elsewhere(env);

        EXPECT_EQ(home_dir(), expected);
        for (const auto& folder : folders) {
            SCOPED_TRACE(folder.name);
            EXPECT_EQ(folder.resolve(), expected / folder.under_home);
        }
    }
}

TEST(Paths, RelativeHomeIsRefused) {
    EnvGuard env;
    env.set("HOME", "relative/home");
    auto home = home_dir();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().code, "home_dir_unknown");
    EXPECT_EQ(home.error().message, "HOME is not an absolute path");
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.name);
        EXPECT_EQ(folder.resolve(), std::unexpected(home.error()));
    }
}

}  // namespace
}  // namespace tavlin::platform
