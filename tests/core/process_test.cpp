/*
 * Starts small real programs and checks what they receive, what they answer and how they end; the
 * table of child groups and the environment lists are checked without starting anything. A child
 * that runs to its end goes through one path: spawn gives its pid and pipe ends, drain gathers its
 * output, and wait reaps it, in that order. A child that is not left to finish is ended with
 * kill_and_wait instead. The environment cases change this process's own variables first, because
 * the lists are built from them.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/env_guard.hpp"

namespace tavlin::process {
namespace {

TEST(ChildGroups, TakesTheFirstFreeSlotAndRunsUnrecordedWhenFull) {
    ChildGroups groups;
    std::vector<std::size_t> slots;
    // Groups 100 to 163 fill the 64 slots in order, so slot n holds group 100 + n; the clear of
    // slot 5 below therefore names group 105.
    for (pid_t group = 100; group < 164; ++group) {
        auto slot = groups.register_group(group);
        ASSERT_TRUE(slot.has_value()) << group;
        slots.push_back(*slot);
    }
    EXPECT_EQ(slots.front(), 0u);
    EXPECT_EQ(slots.back(), 63u);
    EXPECT_EQ(groups.register_group(999), std::nullopt) << "a 65th run goes unrecorded";

    groups.clear(5, 105);
    EXPECT_EQ(groups.at(5), 0);
    EXPECT_EQ(groups.register_group(777), 5u);
    EXPECT_EQ(groups.register_group(0), std::nullopt);
}

TEST(ChildGroups, ClearLeavesASlotTakenByAnotherRun) {
    ChildGroups groups;
    ASSERT_EQ(groups.register_group(100), 0u);
    // The signal handler emptied the slot and a new run took it meanwhile.
    groups.clear(0, 100);
    ASSERT_EQ(groups.register_group(200), 0u);
    // This late clear still names group 100 while slot 0 now holds 200. Emptying by index alone
    // would lose the record of the newer run.
    groups.clear(0, 100);
    EXPECT_EQ(groups.at(0), 200);
}

// Runs the launch's program to its end with its output read; the exit code.
std::optional<int> run_to_end(Child& child, Output& output, const DrainLimits& limits = {}) {
    // Draining comes before waiting: a child that fills a pipe nobody reads blocks in its write
    // and would never end.
    EXPECT_TRUE(drain(child, output, limits));
    const auto status = wait(child.pid);
    EXPECT_TRUE(status);
    return status ? exit_code_of(*status) : std::nullopt;
}

TEST(Spawn, AProgramThatCannotStartIsTheErrorOfTheStart) {
    // The code tells the causes apart: /dev/null exists but cannot be executed, so EACCES, while a
    // missing working folder gives ENOENT though /bin/true is there. An empty argv names no
    // program and is EINVAL.
    const struct {
        Launch launch;
        int error;
    } cases[] = {
        {{.argv = {"/nonexistent/program"}}, ENOENT},
        {{.argv = {"tavlin-no-such-program-on-path"}}, ENOENT},
        {{.argv = {"/dev/null"}}, EACCES},
        {{.argv = {"/bin/true"}, .working_dir = "/nonexistent/folder"}, ENOENT},
        {{.argv = {}}, EINVAL},
    };
    for (const auto& c : cases) {
        const auto child = spawn(c.launch);
        ASSERT_FALSE(child) << (c.launch.argv.empty() ? "" : c.launch.argv[0]);
        EXPECT_EQ(child.error().code.value(), c.error);
    }
}

TEST(Spawn, EachStreamFollowsItsPlan) {
    auto child = spawn({.argv = {"/bin/sh", "-c", "cat; printf err >&2; exit 3"},
                        .environment = environment_with({}),
                        .in = Stdio::pipe,
                        .out = Stdio::pipe,
                        .err = Stdio::pipe});
    ASSERT_TRUE(child);
    ASSERT_TRUE(sys::write_all(child->in.get(), "to standard input"));
    // cat ends only at the end of its input, so the write end has to go before the output is
    // drained; held open, it would keep both sides waiting.
    child->in = sys::Fd();
    Output output;
    EXPECT_EQ(run_to_end(*child, output), 3);
    EXPECT_EQ(output.out, "to standard input");
    EXPECT_EQ(output.err, "err");

    // On /dev/null the program reads an empty input and its writes go nowhere.
    auto quiet = spawn({.argv = {"/bin/sh", "-c", "cat; echo gone; echo gone >&2"},
                        .environment = environment_with({}),
                        .out = Stdio::null,
                        .err = Stdio::null});
    ASSERT_TRUE(quiet);
    Output nothing;
    EXPECT_EQ(run_to_end(*quiet, nothing), 0);
    EXPECT_EQ(nothing.out, "");
}

TEST(Spawn, TheChildLeadsItsOwnGroupWhenAsked) {
    for (const bool own_group : {false, true}) {
        auto child =
            spawn({.argv = {"sleep", "30"}, .environment = environment_with({}), .own_group = own_group});
        ASSERT_TRUE(child);
        // The group is read right after spawn returns, so it must be set by then. Without
        // own_group the child stays in this process's group, whose id is not the child's pid.
        EXPECT_EQ(::getpgid(child->pid) == child->pid, own_group);
        kill_and_wait(child->pid);
    }
}

TEST(Spawn, OnlyTheStandardStreamsReachTheChildWhenAsked) {
    // A descriptor this process left without close-on-exec.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const sys::Fd read_end(ends[0]), write_end(ends[1]);
    // The probe exits 0 when the descriptor exists in the shell and 1 when it does not, which is
    // why the case with only_standard expects 1.
    const std::string probe = "[ -e /proc/self/fd/" + std::to_string(ends[1]) + " ]";
    for (const bool only_standard : {false, true}) {
        auto child = spawn({.argv = {"/bin/sh", "-c", probe},
                            .environment = environment_with({}),
                            .only_standard_streams = only_standard});
        ASSERT_TRUE(child);
        Output output;
        EXPECT_EQ(run_to_end(*child, output), only_standard ? 1 : 0);
    }
}

TEST(Spawn, TheEnvironmentIsTheProcessesWithTheChanges) {
    test_support::EnvGuard env;
    env.set("TAVLIN_KEPT", "kept");
    env.set("TAVLIN_REMOVED", "removed");
    env.set("TAVLIN_CHANGED", "before");
    // A nullopt removes a variable, while an empty string keeps it with no value. For a name given
    // twice the later change wins.
    const std::vector<std::string> environment = environment_with({{"TAVLIN_REMOVED", std::nullopt},
                                                                   {"TAVLIN_CHANGED", "first"},
                                                                   {"TAVLIN_CHANGED", "last"},
                                                                   {"TAVLIN_EMPTY", ""},
                                                                   {"TAVLIN_NEVER_SET", std::nullopt}});
    const auto holds = [&](std::string_view entry) {
        return std::find(environment.begin(), environment.end(), entry) != environment.end();
    };
    EXPECT_TRUE(holds("TAVLIN_KEPT=kept"));
    EXPECT_TRUE(holds("TAVLIN_CHANGED=last"));
    EXPECT_TRUE(holds("TAVLIN_EMPTY="));
    // Finding the right entry is not enough: a stale one for the same name beside it could be the
    // one a program reads.
    for (const std::string& entry : environment) {
        EXPECT_FALSE(entry.starts_with("TAVLIN_REMOVED=")) << entry;
        EXPECT_FALSE(entry.starts_with("TAVLIN_NEVER_SET=")) << entry;
        EXPECT_NE(entry, "TAVLIN_CHANGED=first");
        EXPECT_NE(entry, "TAVLIN_CHANGED=before");
    }
}

TEST(Spawn, AProgramThatHoldsASecretGetsOnlyTheAllowedEnvironment) {
    test_support::EnvGuard env;
    struct Case {
        const char* name;
        const char* value;
        bool kept;
    };
    const Case cases[] = {
        {"PATH", "/usr/bin:/bin", true},
        {"HOME", "/home/ana", true},
        {"LANG", "de_DE.UTF-8", true},
        {"LC_TIME", "C", true},
        {"TERM", "xterm", true},
        {"DISPLAY", ":1", true},
        {"XDG_RUNTIME_DIR", "/run/user/1000", true},
        {"GIT_DIR", "/w/.git", true},
        {"TAVLIN_WRAPPED", "ssh", true},
        // What would load code into ssh or its libraries, and whatever else the start brought.
        {"OPENSSL_CONF", "/tmp/engine.cnf", false},
        {"LD_PRELOAD", "/tmp/x.so", false},
        {"GCONV_PATH", "/tmp/gconv", false},
        {"GIO_MODULE_DIR", "/tmp/gio", false},
        {"SOMETHING_ELSE", "x", false},
    };
    for (const Case& c : cases) env.set(c.name, c.value);
    const std::vector<std::string> environment =
        allowed_environment({{"SSH_ASKPASS", "/usr/bin/tavlin-vault"}, {"HOME", std::nullopt}});
    const auto holds = [&](std::string_view entry) {
        return std::find(environment.begin(), environment.end(), entry) != environment.end();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A change still applies: HOME removed.
        const bool kept = c.kept && std::string_view(c.name) != "HOME";
        EXPECT_EQ(holds(std::string(c.name) + "=" + c.value), kept);
    }
    EXPECT_TRUE(holds("SSH_ASKPASS=/usr/bin/tavlin-vault"));
}

TEST(Drain, TheCapStopsTheReadingOrDropsTheRest) {
    for (const bool stop_at_cap : {true, false}) {
        // 200000 bytes are more than a pipe holds by default on Linux (65536), so head can finish
        // only while someone reads. "done" on standard error then shows that the shell got past
        // it.
        auto child = spawn({.argv = {"/bin/sh", "-c", "head -c 200000 /dev/zero; printf done >&2"},
                            .environment = environment_with({}),
                            .out = Stdio::pipe,
                            .err = Stdio::pipe});
        ASSERT_TRUE(child);
        Output output;
        const auto end = drain(*child, output, {.cap = 1000, .stop_at_cap = stop_at_cap});
        ASSERT_TRUE(end);
        if (stop_at_cap) {
            EXPECT_EQ(*end, DrainEnd::over_cap);
            EXPECT_LE(output.out.size(), 1000u);
            // Reading stopped early, so the child may be blocked in its write; waiting without
            // killing it could hang.
            kill_and_wait(child->pid);
        } else {
            EXPECT_EQ(*end, DrainEnd::closed);
            // The first 1000 bytes are kept and the other 199000 are read and dropped, so the
            // child still runs to its end and exits with 0.
            EXPECT_EQ(output.out, std::string(1000, '\0'));
            EXPECT_EQ(output.err, "done");
            EXPECT_EQ(exit_code_of(*wait(child->pid)), 0);
        }
    }
}

}  // namespace
}  // namespace tavlin::process
