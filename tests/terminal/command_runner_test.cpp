/*
 * Runs short /bin/sh scripts through run_local and checks what comes back: the output kept under
 * its caps, the exit status, the one answer to a marker line, and the end of a run by time limit,
 * stop flag or output that never closes. Later tests spawn a program on a pseudo-terminal and
 * follow it through exit check, reading, writing and kill. Several checks bound the elapsed time
 * from both sides, so they depend on the waits built into the code under test.
 */
#include "terminal/command_runner.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ssh/pty.hpp"

namespace tavlin::terminal {
namespace {

using namespace std::chrono_literals;

// The limit is there to keep a hanging script from blocking the suite; tests about time pass their
// own.
RunResult<RunOutput> run_sh(const std::string& script, std::chrono::nanoseconds limit = 10s,
                            const OnMarker& on_marker = {}, std::string_view marker = "MARK",
                            const StopFlag& stop = nullptr) {
    return run_local(marker, {"/bin/sh", "-c", script}, limit, on_marker, stop);
}

// Reads the VmRSS line: stol skips the blanks after the colon and stops before the unit, so
// "VmRSS:   5120 kB" gives 5120. Answers 0 when there is no such line.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

TEST(RunLocal, AnEmptyCommandLineStartsNothing) {
    const auto result = run_local("M", {}, 1s, {}, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "nothing to run");
}

TEST(RunLocal, ExitStatusSignalAndNoProgram) {
    const auto three = run_sh("exit 3");
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, (RunOutput{"", "", 3, false}));
    const auto killed = run_sh("kill -KILL $$");
    ASSERT_TRUE(killed);
    // A program ended by a signal has no exit status. The same empty status comes with a time-out,
    // so timed_out is what tells the two apart.
    EXPECT_EQ(killed->exit, std::nullopt);
    EXPECT_FALSE(killed->timed_out);
    // A program that cannot be started is an error of the run, not a run with a failing exit
    // status.
    EXPECT_FALSE(run_local("M", {"/nonexistent/program"}, 1s, {}, nullptr));
}

TEST(RunLocal, LinesAreKeptUnderTheCap) {
    // The first line is longer than the whole cap of 65536 bytes. It is dropped whole, not cut,
    // and the reading goes on, so the short line after it is kept.
    const auto long_line = run_sh("head -c 70000 /dev/zero | tr '\\0' a; echo; echo 0123456789");
    ASSERT_TRUE(long_line);
    EXPECT_EQ(long_line->stdout_text, "0123456789\n");
    // A carriage return before the line feed is dropped, and a last line without a line feed gets
    // one.
    const auto endings = run_sh("printf 'a\\r\\nb'");
    ASSERT_TRUE(endings);
    EXPECT_EQ(endings->stdout_text, "a\nb\n");
    // 64999 bytes and a line feed are kept; 536 more do not fit, 535 do, to exactly 65536 bytes.
    const auto edge = run_sh(
        "head -c 64999 /dev/zero | tr '\\0' a; echo; "
        "head -c 536 /dev/zero | tr '\\0' b; echo; head -c 535 /dev/zero | tr '\\0' c; echo");
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->stdout_text.size(), 65536u);
    // The line feed is counted too: 65000 + 537 is one byte over the cap, while 65000 + 536 meets
    // it. A dropped line does not close the buffer to a shorter one after it.
    EXPECT_EQ(edge->stdout_text.find('b'), std::string::npos);
    EXPECT_TRUE(edge->stdout_text.ends_with(std::string(535, 'c') + "\n"));
}

TEST(RunLocal, StandardErrorKeepsItsFirst64KiBAndTheProgramEnds) {
    const auto result = run_sh("head -c 100000 /dev/zero | tr '\\0' e >&2; exit 0");
    ASSERT_TRUE(result);
    // Standard error is cut at a byte, not at a line: of one line of 100000 bytes the first 65536
    // stay.
    EXPECT_EQ(result->stderr_text, std::string(65536, 'e'));
    EXPECT_EQ(result->exit, 0);
}

TEST(RunLocal, TheMarkerIsAnsweredOnceThroughStandardInput) {
    int asked = 0;
    // Only a line that begins with the marker asks, so "x MARK" does not, and "MARK two" comes
    // after the one answer was given. The answer reaches the program as it is, so its own line
    // feed is what ends `read v`.
    const auto result =
        run_sh("echo 'x MARK'; echo 'MARK one'; read v; echo \"got $v\"; echo 'MARK two'; exit 0", 10s,
               [&](const std::string& line) -> std::optional<std::string> {
                   ++asked;
                   EXPECT_EQ(line, "MARK one");
                   return std::string("secret\n");
               });
    ASSERT_TRUE(result);
    EXPECT_EQ(asked, 1);
    // Marker lines stay in the output. The answer shows up only because the script prints it.
    EXPECT_EQ(result->stdout_text, "x MARK\nMARK one\ngot secret\nMARK two\n");
}

TEST(RunLocal, AClosedStandardInputDoesNotEndThisProcess) {
    // The script closes its input before it prints the marker, so the answer meets a pipe without
    // a reader. Such a write raises SIGPIPE, which by default would end the test process; the
    // sleep keeps the program alive meanwhile.
    const auto result =
        run_sh("exec 0<&-; echo MARK; sleep 0.3; exit 4", 10s,
               [](const std::string&) -> std::optional<std::string> { return std::string(1 << 20, 'z'); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit, 4);
}

TEST(RunLocal, TimeLimitStopsTheWholeGroupEvenWhenTermIsIgnored) {
    const auto start = std::chrono::steady_clock::now();
    // An ignored signal stays ignored in the programs a shell starts, so neither the shell nor its
    // sleep heeds TERM.
    const auto result = run_sh("trap '' TERM; echo started; sleep 100", 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->exit, std::nullopt);
    // 300 ms of limit and at least 900 ms between the polite signal and the forced end.
    EXPECT_GE(took, 1200ms);
    EXPECT_LT(took, 6s);
}

TEST(RunLocal, TheStopFlagEndsTheRunWithoutTimeOut) {
    // The flag is shared, so it outlives whichever of the thread and the run ends last.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::jthread setter([stop] {
        std::this_thread::sleep_for(200ms);
        stop->store(true);
    });
    const auto result = run_sh("sleep 100", 30s, {}, "MARK", stop);
    ASSERT_TRUE(result);
    // An empty exit status with timed_out false is how a caller tells a stop it asked for from a
    // limit that ran out.
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->exit, std::nullopt);
}

TEST(RunLocal, OutputHeldOpenByAnOrphanIsGivenUpAfterTwoSeconds) {
    const auto start = std::chrono::steady_clock::now();
    // The shell ends at once, but the sleep it leaves behind holds the output open for 9 seconds,
    // so its end cannot be awaited.
    const auto result = run_sh("echo before; sleep 9 & exit 0");
    ASSERT_TRUE(result);
    // What had already been printed is given up with the rest, while the exit status below is
    // kept.
    EXPECT_EQ(result->stdout_text, "");
    EXPECT_EQ(result->exit, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST(RunLocal, OutputAfterTheMarkerDoesNotPileUp) {
    const long before = resident_kib();
    // fold makes lines of 80 bytes, so the output is many ordinary lines and not one over the cap.
    // The answer is empty, so nothing is written to the program.
    const auto result =
        run_sh("echo MARK; head -c 200000000 /dev/zero | tr '\\0' y | fold -w 80; exit 0", 120s,
               [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit, 0);
    // The bound is in KiB: 20 MiB of growth against 200 MB printed.
    EXPECT_LT(resident_kib() - before, 20 * 1024) << "200 MB of output after the marker";
}

// ---- the program of a terminal tab --------------------------------------------------------------

TEST(PtyChildOps, HasExitedLeavesTheStatusForALaterWait) {
    auto child = ssh::PtySpawner().spawn_in_pty({"/bin/sh", "-c", "exit 7"}, 80, 24);
    ASSERT_TRUE(child);
    // Polls for at most 300 times 10 ms, about 3 seconds.
    for (int i = 0; i < 300 && !child_has_exited(*child); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(child_has_exited(*child));
    EXPECT_TRUE(child_has_exited(*child));
    int status = 0;
    // The checks above must not have collected the child, or this wait would find none and the
    // status 7 would be lost.
    ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // Once collected, the pid may belong to another process, so the handle is told before
    // kill_child() sees it again.
    child->set_reaped();
    EXPECT_TRUE(child_has_exited(*child));
    kill_child(*child);  // a finished handle returns at once
}

TEST(PtyChildOps, KillingAShellThatTrapsHangUpTakesTwoSeconds) {
    auto child = ssh::PtySpawner().spawn_in_pty({"/bin/sh", "-c", "trap '' HUP; sleep 100"}, 80, 24);
    ASSERT_TRUE(child);
    // Gives the shell time to set its trap; a hang-up that came earlier would end it at once and
    // the lower bound would fail.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    kill_child(*child);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(child->reaped());
}

TEST(PtyChildOps, WritesAndReadsThroughTheMaster) {
    auto child = ssh::PtySpawner().spawn_in_pty({"/bin/cat"}, 80, 24);
    ASSERT_TRUE(child);
    auto reader = clone_reader(*child);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(write_to_child(*child, "ping\n"));
    std::string seen;
    char buffer[256];
    // The terminal echoes the typed line as "ping\r\n" and then cat prints its own. Reads may
    // split the text anywhere, so the pieces are joined before the search.
    while (seen.find("ping\r\nping") == std::string::npos) {
        auto got = reader->read(buffer);
        ASSERT_TRUE(got && *got > 0);
        seen.append(buffer, *got);
    }
    kill_child(*child);
    // At most the tail of cat's line can be left, so 256 bytes cannot be filled once the child is
    // gone.
    auto rest = reader->read_exact(std::span<char>(buffer, sizeof buffer));
    ASSERT_FALSE(rest);
}

}  // namespace
}  // namespace tavlin::terminal
