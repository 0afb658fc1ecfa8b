/*
 * Runs real shell commands through run_piped_command and checks what comes back: the text of both
 * streams, the exit code, and the flags for truncation and timeout. The scripts provoke the hard
 * endings, such as too much output, a signal, the time limit, and processes that outlive the
 * command. Several tests depend on real time, so the sleeps and limits in them belong together.
 */
#include "ssh_run/piped_run.hpp"

#include <gtest/gtest.h>

#include "core/process.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> sh(std::string script) {
    return {"/bin/sh", "-c", std::move(script)};
}

TEST(PipedRun, CapsEachStream) {
    // 70000 bytes against a cap of 65536 loses the last 4464. Stderr has its own cap and stays
    // whole, and the exit code is still read.
    const PipedOutcome run = run_piped_command(
        sh("head -c 70000 /dev/zero | tr '\\0' x; echo err >&2; exit 3"), {}, 10s, run_output_cap);
    EXPECT_EQ(run.stdout_text.size(), 65536u);
    EXPECT_EQ(run.stderr_text, "err\n");
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(run.truncated);
    EXPECT_FALSE(run.timed_out);
}

TEST(PipedRun, EnvironmentAndClosedInput) {
    ::setenv("SSH_AGENT_PID", "1", 1);
    // The agent variable set above must not reach the command, while X must. `cat` ends at once
    // only because its input is closed; otherwise it would run into the time limit.
    const PipedOutcome run = run_piped_command(sh("echo \"${SSH_AGENT_PID-none} $X\"; cat; echo done"),
                                               {{"X", "set"}}, 10s, run_output_cap);
    ::unsetenv("SSH_AGENT_PID");
    EXPECT_EQ(run.stdout_text, "none set\ndone\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(run.truncated);
}

TEST(PipedRun, AMissingProgramIs127) {
    // A failed start is an ordinary outcome with 127, the shell's code for a command not found,
    // and the reason in stderr.
    const PipedOutcome run = run_piped_command({"/nonexistent/ssh"}, {}, 10s, run_output_cap);
    EXPECT_EQ(run.exit_code, 127);
    EXPECT_EQ(run.stderr_text, "/nonexistent/ssh could not be started");
    EXPECT_EQ(run.stdout_text, "");
}

TEST(PipedRun, KilledBySignalHasNoExitCode) {
    const PipedOutcome run = run_piped_command(sh("kill -9 $$"), {}, 10s, run_output_cap);
    // An absent exit code alone does not mean a timeout, so `timed_out` has to be checked as well.
    EXPECT_FALSE(run.exit_code);
    EXPECT_FALSE(run.timed_out);
}

TEST(PipedRun, TheLimitDropsTheUnfinishedLine) {
    // Both streams stop in the middle of a line when the two seconds are over. Each is cut after
    // its last newline, losing "half" and "err half", and a single note is added to stderr.
    const PipedOutcome run = run_piped_command(
        sh("echo whole; printf half; echo 'err whole' >&2; printf 'err half' >&2; sleep 30"), {}, 2s,
        run_output_cap);
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.exit_code);
    EXPECT_EQ(run.stdout_text, "whole\n");
    EXPECT_EQ(run.stderr_text,
              "err whole\ntavlin: the command was stopped at its time limit in the middle of a line, so that "
              "unfinished line is left out.\n");
    EXPECT_TRUE(run.truncated);
    // No slot may still hold a process group once the run has been stopped.
    for (std::size_t i = 0; i < process::ChildGroups::slot_count; ++i)
        EXPECT_EQ(process::child_groups().at(i), 0);
}

TEST(PipedRun, AChildHoldingTheOutputIsReadForTwoSeconds) {
    const auto start = std::chrono::steady_clock::now();
    // setsid takes the child out of the command's process group, so it survives the command and
    // keeps the output open for about ten seconds. The command ends at 0.2 s; "late", written at 1
    // s, falls within the two seconds of reading.
    const PipedOutcome run =
        run_piped_command(sh("echo first; setsid sh -c 'sleep 1; echo late; sleep 9' & sleep 0.2; exit 0"),
                          {}, 20s, run_output_cap);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "first\nlate\n");
    EXPECT_EQ(run.stderr_text,
              "tavlin: another process kept this command's output open, so it was read for only 2 seconds "
              "after the "
              "command ended. Anything later is missing.\n");
    EXPECT_TRUE(run.truncated);
    EXPECT_LT(took, 8s) << "read for about two seconds after the end, not until the child ends";
}

TEST(PipedRun, WhatTheCommandLeftInItsGroupEndsWithIt) {
    // Without setsid the subshell stays in the command's group and is ended with it, so "never" is
    // not printed. "partial" has no newline and is dropped as an unfinished line.
    const PipedOutcome run =
        run_piped_command(sh("(sleep 30; echo never) & printf partial; exit 0"), {}, 20s, run_output_cap);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(
        run.stderr_text,
        "tavlin: what the command left running here was ended with it, in the middle of a line, so that "
        "unfinished line is left out.\n");
    EXPECT_TRUE(run.truncated);
}

}  // namespace
}  // namespace tavlin::ssh_run
