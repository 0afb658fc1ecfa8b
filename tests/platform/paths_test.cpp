#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tavlin::platform {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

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
void point_xdg_elsewhere(ScopedEnv& env) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
        env.set(name, std::string("/elsewhere/") + name);
    }
}

TEST(Paths, FoldersLieUnderHomeAndIgnoreXdg) {
    ScopedEnv env;
    std::string templ = (fs::temp_directory_path() / "tavlin-paths-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const fs::path home = templ;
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
    fs::remove_all(home);
}

TEST(Paths, WithoutHomeThePasswdEntryDecides) {
    const fs::path expected = passwd_home();
    for (const std::optional<std::string>& home :
         {std::optional<std::string>{}, std::optional<std::string>("")}) {
        SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
        ScopedEnv env;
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
    ScopedEnv env;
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
