/*
 * Runs short shell scripts through run_with_marker_input and checks the ProcessRun that comes
 * back. Each script prints what it read from its input, so the captured output shows whether the
 * callback's text arrived and in what order. The callback runs when a line with the marker is
 * seen, and returns either the text to write or nothing.
 */
#include "ssh/marker_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tavlin::ssh {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(std::string script) {
    return {"/bin/sh", "-c", std::move(script)};
}

TEST(MarkerRun, FeedsOnlyAfterTheMarkerLine) {
    std::vector<std::string> lines;
    const ProcessRun run = run_with_marker_input(
        "READY",
        sh("echo before; echo 'READY now'; read a; read b; echo \"got $a/$b\"; echo err >&2; exit 3"), {},
        10s, [&](std::string_view line) -> std::optional<SecretText> {
            lines.emplace_back(line);
            return SecretText("GO\nsecret\n");
        });
    // The callback gets the whole line without its newline, and "before" never reaches it because
    // it lacks the marker.
    EXPECT_EQ(lines, std::vector<std::string>{"READY now"});
    EXPECT_EQ(run.out, "before\nREADY now\ngot GO/secret\n");
    EXPECT_EQ(run.err, "err\n");
    EXPECT_EQ(run.exit_code, std::optional<int>(3));
    EXPECT_FALSE(run.timed_out);
}

TEST(MarkerRun, NothingFedClosesInputAndTheEnvironmentIsSet) {
    const ProcessRun run =
        run_with_marker_input("READY",
                              sh("echo READY; if read a; then echo read; else echo closed; fi; echo "
                                 "\"[$EMPTY][${SSH_AGENT_PID-unset}]\""),
                              {{"EMPTY", ""}}, 10s, [](std::string_view) { return std::nullopt; });
    // The read fails at end of input; an input left open would block it until the limit. The
    // "-unset" form prints its word only for an absent variable, so an empty one would show as
    // "[]".
    EXPECT_EQ(run.out, "READY\nclosed\n[][unset]\n");
    EXPECT_EQ(run.exit_code, std::optional<int>(0));
}

TEST(MarkerRun, TheLimitKillsTheGroup) {
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe, so killing the shell alone could leave a
    // reader waiting the full 30 seconds.
    const ProcessRun run = run_with_marker_input("READY", sh("echo started; sleep 30 & sleep 30"), {}, 300ms,
                                                 [](std::string_view) { return std::nullopt; });
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, std::nullopt);
    EXPECT_EQ(run.out, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MarkerRun, AnInputReadyOnlyAfterTheLimitIsNotGiven) {
    // The feeder answers after the time is up (a release that took too long): nothing is written.
    const ProcessRun run = run_with_marker_input(
        "READY", sh("echo READY; if read a; then echo \"read $a\"; else echo closed; fi; sleep 30"), {},
        100ms, [](std::string_view) -> std::optional<SecretText> {
            // 200ms outlasts the 100ms limit, so the text exists only once time is up.
            std::this_thread::sleep_for(200ms);
            return SecretText("late\n");
        });
    EXPECT_TRUE(run.input_not_given);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.out.find("read late"), std::string::npos) << run.out;
}

TEST(MarkerRun, AProgramThatCannotStartEndsWith127) {
    const ProcessRun run = run_with_marker_input("READY", {"/nonexistent/program"}, {}, 5s,
                                                 [](std::string_view) { return std::nullopt; });
    // A failed start is reported as an exit code, 127 as in a shell.
    EXPECT_EQ(run.exit_code, std::optional<int>(127));
}

}  // namespace
}  // namespace tavlin::ssh
