#include "support/test_guard.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "support/guarded_remove.hpp"

namespace tavlin::test_support {

namespace fs = std::filesystem;

std::optional<std::string> home_refusal(std::string_view home, bool throwaway) {
    if (home.empty()) return "HOME is unset or empty, which the program reads as the passwd home";
    if (home.front() != '/') return "HOME \"" + std::string(home) + "\" is not an absolute path";
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::path(home), error);
    if (error) return "HOME \"" + std::string(home) + "\" cannot be resolved: " + error.message();
    if (resolved == resolved.root_path()) return "HOME is \"/\"";
    if (throwaway) return std::nullopt;
    if (const auto passwd = removal_detail::passwd_home(); passwd && resolved == *passwd)
        return "HOME \"" + std::string(home) + "\" is the passwd home";
    return std::nullopt;
}

std::optional<ino_t> namespace_inode(const char* kind) {
    struct stat st {};
    if (::stat(("/proc/self/ns/" + std::string(kind)).c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

bool left_namespace(const char* kind, std::string_view recorded) {
    ino_t before = 0;
    const auto [end, error] = std::from_chars(recorded.data(), recorded.data() + recorded.size(), before);
    if (error != std::errc() || end != recorded.data() + recorded.size() || before == 0) return false;
    const auto now = namespace_inode(kind);
    return now && *now != before;
}

bool fixture_home(const char* home) {
    const char* outer = std::getenv("TAVLIN_TEST_OUTER_MNT_NS");
    if (home == nullptr || outer == nullptr || !left_namespace("mnt", outer)) return false;
    struct statfs on {};
    return ::statfs(home, &on) == 0 && on.f_type == TMPFS_MAGIC;
}

namespace {

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(
        stderr,
        "test guard: %s; no test runs (start tests with HOME in a throw-away folder, as scripts/test "
        "does)\n",
        why.c_str());
    std::fflush(stderr);
    std::abort();
}

void set(const char* name, const fs::path& value) {
    ::setenv(name, value.c_str(), 1);
}

// Where the run folders go: TAVLIN_TEST_RUNS when it names one, else test-runs in the build tree.
fs::path runs_root() {
    if (const char* given = std::getenv("TAVLIN_TEST_RUNS"); given != nullptr && given[0] == '/')
        return given;
    return fs::path(TAVLIN_BINARY_DIR) / "test-runs";
}

// A run folder under the build tree, and the short name the process uses for it: a socket under
// HOME (the door's, a fake door's) must fit sun_path's 108 bytes wherever the tree is checked out,
// so HOME and TMPDIR name the folder through a link in /tmp.
struct RunFolder {
    fs::path real;
    fs::path alias;
};

std::string errno_text() {
    return std::error_code(errno, std::system_category()).message();
}

RunFolder make_run_folder() {
    std::error_code error;
    const fs::path root = runs_root();
    fs::create_directories(root, error);
    if (error) stop("the run folders' folder " + root.string() + " cannot be made: " + error.message());
    std::string pattern = (root / "c-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) stop("no run folder in " + root.string() + ": " + errno_text());
    const fs::path run = pattern;
    // Other users (a test's login made for sudo, a mode started as nobody) may pass through the
    // run folder to a scratch folder in its tmp they were given, but list nothing.
    for (const auto& [part, mode] : {std::pair{"home", 0700}, {"tmp", 0711}, {"runtime", 0700}}) {
        if (::mkdir((run / part).c_str(), mode) != 0 || ::chmod((run / part).c_str(), mode) != 0)
            stop("the run folder's " + std::string(part) + " cannot be made: " + errno_text());
    }
    std::string short_name = "/tmp/tvr-XXXXXX";
    if (::mkdtemp(short_name.data()) == nullptr)
        stop("no short name for the run folder in /tmp: " + errno_text());
    if (::chmod(run.c_str(), 0711) != 0 || ::chmod(short_name.c_str(), 0711) != 0)
        stop("the run folder cannot be opened to pass through: " + errno_text());
    const fs::path alias = fs::path(short_name) / "r";
    if (::symlink(run.c_str(), alias.c_str()) != 0)
        stop("the run folder's short name cannot be made: " + errno_text());
    set("TAVLIN_TEST_RUNS", root);
    ::setenv("TAVLIN_TEST_BUILD_DIR", TAVLIN_BINARY_DIR, 0);
    set("TAVLIN_TEST_RUN_DIR", alias);
    return {run, alias};
}

void point_xdg_into(const fs::path& home) {
    set("XDG_CONFIG_HOME", home / ".config");
    set("XDG_DATA_HOME", home / ".local" / "share");
    set("XDG_CACHE_HOME", home / ".cache");
    set("XDG_STATE_HOME", home / ".local" / "state");
}

class RunFolderGuard final : public ::testing::Environment {
public:
    void SetUp() override {
        // A death test's child runs with the folders its parent's guard set.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        const char* home = std::getenv("HOME");
        const bool throwaway = fixture_home(home);
        if (auto refused = home_refusal(home ? home : "", throwaway)) stop(*refused);
        // Items the tests put in a keyring never take the names the program's own items have.
        ::setenv("TAVLIN_TEST_KEY_SERVICE_SUFFIX", ".test", 0);
        if (throwaway) {
            point_xdg_into(home);
            return;
        }
        run_ = make_run_folder();
        set("HOME", run_.alias / "home");
        point_xdg_into(run_.alias / "home");
        set("XDG_RUNTIME_DIR", run_.alias / "runtime");
        set("TMPDIR", run_.alias / "tmp");
    }

    void TearDown() override {
        if (run_.real.empty()) return;
        if (auto removed = remove_tree(run_.real); !removed) {
            std::fprintf(stderr, "test guard: the run folder stays: %s\n", removed.message());
            return;
        }
        ::unlink(run_.alias.c_str());
        ::rmdir(run_.alias.parent_path().c_str());
    }

private:
    RunFolder run_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new RunFolderGuard);

}  // namespace
}  // namespace tavlin::test_support
