// The guards that keep tests off the person's files: the run folder every test binary moves into,
// the temporary folders that stop a test they cannot be made for, and the one way tests delete.
#include "support/test_guard.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/guarded_remove.hpp"
#include "support/temp_home.hpp"

namespace tavlin::test_support {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
    return env_or_empty(name);
}

bool inside(const fs::path& inner, const fs::path& outer) {
    return removal_detail::within(inner, outer);
}

// A helper that returns a value cannot use ASSERT, so a missing passwd home fails the test here
// and the checks go on with a path that is nobody's home.
fs::path passwd() {
    const auto home = removal_detail::passwd_home();
    EXPECT_TRUE(home.has_value()) << "this user has no passwd home";
    return home.value_or("/nonexistent");
}

TEST(TestGuard, TheProcessRunsInARunFolderOfItsOwn) {
    const fs::path run = env("TAVLIN_TEST_RUN_DIR");
    // Without the guard this name is empty and fs::canonical below would throw, so the test ends
    // here with a plain reason.
    ASSERT_FALSE(run.empty()) << "the guard did not run";
    // The run folder lies in the build tree, named through a short link.
    EXPECT_TRUE(inside(fs::canonical(run), fs::canonical(env("TAVLIN_TEST_RUNS"))));
    // A socket address holds 108 bytes. With the link "/tmp/tvr-XXXXXX/r" the path is 69 bytes
    // long wherever the build tree lies; a longer link or socket name uses up the slack below 80.
    EXPECT_LE((run / "home" / ".local/share/ai.tavlin.vault/agent-bridge.sock").string().size(), 80u);
    EXPECT_EQ(env("HOME"), (run / "home").string());
    EXPECT_EQ(env("TMPDIR"), (run / "tmp").string());
    EXPECT_EQ(fs::temp_directory_path(), run / "tmp");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        EXPECT_TRUE(inside(env(name), run / "home")) << name << "=" << env(name);
    struct stat runtime {};
    ASSERT_EQ(::stat(env("XDG_RUNTIME_DIR").c_str(), &runtime), 0);
    EXPECT_TRUE(inside(env("XDG_RUNTIME_DIR"), run));
    // The guard sets the mode with chmod after mkdir, so the umask of whoever starts the tests
    // cannot change these bits.
    EXPECT_EQ(runtime.st_mode & 0777, 0700u);
    // The guard sets this suffix only when the environment has none, so the check also relies on
    // the caller not having set another one.
    EXPECT_EQ(env("TAVLIN_TEST_KEY_SERVICE_SUFFIX"), ".test");
}

TEST(TestGuard, RefusesAHomeThatIsThePersonsOrNone) {
    const TempDir scratch("tavlin-guard-");
    const fs::path link = scratch.path() / "home-link";
    fs::create_symlink(passwd(), link);
    struct Case {
        std::string home;
        bool throwaway;
        bool refused;
    };
    // The comparison is made on the resolved path, so "/tmp/.." counts as "/" and the link counts
    // as the passwd home. An empty or relative HOME is refused before anything is resolved. The
    // scratch folder is the one row that passes without `throwaway`.
    const std::vector<Case> cases = {
        {"", false, true},
        {"relative/home", false, true},
        {"/", false, true},
        {"//", false, true},
        {"/tmp/..", false, true},
        {passwd().string(), false, true},
        {passwd().string() + "/", false, true},
        {link.string(), false, true},
        {scratch.path().string(), false, false},
        // Inside the SSH fixture the passwd home is a tmpfs of the fixture's own; "/" never is.
        {passwd().string(), true, false},
        {"/", true, true},
    };
    for (const Case& c : cases) {
        // The rows share one expectation, so the trace is what tells which HOME failed.
        SCOPED_TRACE("HOME=\"" + c.home + "\"" + (c.throwaway ? " in the fixture" : ""));
        EXPECT_EQ(home_refusal(c.home, c.throwaway).has_value(), c.refused);
    }
}

TEST(TestGuard, ANamespaceIsLeftOnlyForAnotherInode) {
    const auto own = namespace_inode("mnt");
    ASSERT_TRUE(own);
    EXPECT_FALSE(left_namespace("mnt", std::to_string(*own)));
    // Each string fails at another step of the parse: "" and "mnt" hold no number, "-1" has a sign
    // an unsigned inode cannot take, "12x" leaves a rest behind, and "0" parses but is refused as
    // no inode.
    for (const char* recorded : {"", "0", "mnt", "12x", "-1"})
        EXPECT_FALSE(left_namespace("mnt", recorded)) << recorded;
    // Any other nonzero number counts as the namespace that was left; no namespace with that inode
    // has to exist.
    EXPECT_TRUE(left_namespace("mnt", std::to_string(*own + 1)));
    // With the variable unset, fixture_home() answers before it looks at the file system, so a
    // HOME on a tmpfs alone does not make a fixture.
    EXPECT_FALSE(fixture_home(env("HOME").c_str())) << "TAVLIN_TEST_OUTER_MNT_NS is not set here";
}

// A temporary folder that cannot be made ends the process before the next line of the test.
TEST(TempHomeDeathTest, AFolderThatCannotBeMadeStopsTheTestAtOnce) {
    // In this style gtest starts the test binary anew for each death statement. The guard's SetUp
    // sees the death test flag in that child and returns, so the child keeps the parent's HOME and
    // makes no run folder that nobody would remove.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Here the lookup of the temporary folder fails, before mkdtemp is reached, and the message
    // names the value of TMPDIR. Were the constructor to return, the child would exit with 0,
    // which EXPECT_DEATH does not accept as a death.
    EXPECT_DEATH(
        {
            EnvGuard tmp("TMPDIR", "/nonexistent/tavlin-missing-tmp");
            TempHome home("tavlin-never-");
            std::fprintf(stderr, "the test went on with HOME=\"%s\"\n", std::getenv("HOME"));
            std::exit(0);
        },
        "TempDir: mkdtemp .*/nonexistent/tavlin-missing-tmp.*the test stops here");
    // Here the temporary folder exists, but the slash in the prefix asks for a parent that does
    // not, so mkdtemp itself fails. The message shows the X's unfilled because TempDir keeps a
    // copy of the pattern from before the call.
    EXPECT_DEATH(
        {
            TempDir dir("no-such-folder/tavlin-never-");
            std::fprintf(stderr, "the test went on in \"%s\"\n", dir.path().c_str());
            std::exit(0);
        },
        "TempDir: mkdtemp .*no-such-folder/tavlin-never-XXXXXX: No such file or directory; the test stops "
        "here");
}

TEST(GuardedRemove, RefusesWhatIsNotInsideATemporaryFolderOrTheBuildTree) {
    const TempDir scratch("tavlin-remove-");
    fs::create_symlink("/usr", scratch.path() / "up");
    // Each of these is handed to the real remove_tree() below and most are real folders, so add
    // only paths that must be refused. The list covers the permitted roots themselves as well as
    // what lies outside them.
    const std::vector<fs::path> refused = {
        "relative/folder",
        "/",
        "/tmp",
        "/tmp/",
        env("TAVLIN_TEST_RUNS"),
        fs::path(env("TAVLIN_TEST_RUNS")).parent_path(),
        passwd(),
        passwd().parent_path(),
        "/usr/share/doc",
        scratch.path() / "up" / "share",  // through a link to a folder outside
    };
    for (const fs::path& path : refused) {
        SCOPED_TRACE(path.string());
        // The reason and the removal are asked for separately, so a remove_tree() that stopped
        // heeding the refusal would fail here too.
        EXPECT_TRUE(removal_refusal(path).has_value());
        EXPECT_FALSE(remove_tree(path));
    }
    EXPECT_TRUE(fs::exists("/usr/share"));
}

TEST(GuardedRemove, RemovesAFolderOfItsOwnAndALinkNotWhatItPointsAt) {
    const TempDir scratch("tavlin-remove-");
    const TempDir kept("tavlin-kept-");
    std::ofstream(kept.path() / "sentinel") << "kept";
    const fs::path tree = scratch.path() / "tree";
    fs::create_directories(tree / "a" / "b");
    std::ofstream(tree / "a" / "b" / "file") << "x";
    // One link lies inside the tree and one is removed by its own name, since the walk through a
    // folder and the top path could treat links differently.
    fs::create_directory_symlink(kept.path(), tree / "a" / "outside");
    fs::create_directory_symlink(kept.path(), scratch.path() / "link");

    EXPECT_TRUE(remove_tree(scratch.path() / "link"));
    // symlink_status looks at the link itself. A plain exists() would follow it to the kept
    // folder, which is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / "link")));
    EXPECT_TRUE(remove_tree(tree));
    EXPECT_FALSE(fs::exists(tree));
    // A path that does not exist counts as removed, so clean-up may run twice or after a step that
    // made nothing.
    EXPECT_TRUE(remove_tree(scratch.path() / "never-made"));
    std::ifstream sentinel(kept.path() / "sentinel");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(sentinel), {}), "kept");
}

// A bind mount left in a scratch folder would take the bound folder with it: the folder is refused
// whole, and nothing under the mount goes. (In a mount namespace of its own, as root.)
TEST(GuardedRemove, RefusesAFolderHoldingAMount) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts in a namespace of its own (root only)";
    const TempDir scratch("tavlin-remove-");
    const TempDir bound("tavlin-bound-");
    std::ofstream(bound.path() / "sentinel") << "kept";
    const fs::path tree = scratch.path() / "tree";
    fs::create_directories(tree / "inner");
    const auto outer = namespace_inode("mnt");
    ASSERT_TRUE(outer);

    // The child alone enters the new mount namespace, so the mounts do not reach the test process.
    // It leaves through _exit with a number for the step that failed, which skips the TempDir
    // destructors it shares with the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new namespace can still pass mounts back to the old one where "/" is shared, so the
        // whole tree is made private before anything is mounted.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(10);
        if (!left_namespace("mnt", std::to_string(*outer))) _exit(11);
        // Both kinds are needed: a bind of a folder on the same file system keeps its device
        // number, while a tmpfs brings a new one, so a check by device alone would miss the bind.
        for (const char* kind : {"bind", "tmpfs"}) {
            const fs::path point = tree / "inner";
            const int made = std::string(kind) == "bind"
                                 ? ::mount(bound.path().c_str(), point.c_str(), nullptr, MS_BIND, nullptr)
                                 : ::mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr);
            if (made != 0) _exit(12);
            const auto refusal = removal_refusal(tree);
            if (!refusal || refusal->find("a mount at") == std::string::npos) _exit(13);
            if (remove_tree(tree)) _exit(14);
            // The mount point is used again in the next round, and the parent can remove the tree
            // only when nothing holds it.
            if (::umount(point.c_str()) != 0) _exit(15);
        }
        // The inner folder must be there as well: a refusal that came halfway through a removal
        // would have taken it.
        _exit(fs::exists(bound.path() / "sentinel") && fs::exists(tree / "inner") ? 0 : 16);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, and the numbers below would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace, 11: not left, 12: no mount, 13: not refused, "
                                         "14: removed, 15: no unmount, 16: something went";
    EXPECT_TRUE(fs::exists(bound.path() / "sentinel"));
    EXPECT_TRUE(remove_tree(tree)) << "once unmounted the folder goes";
}

}  // namespace
}  // namespace tavlin::test_support
