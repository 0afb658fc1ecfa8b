#include "core/process_memory.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sys.hpp"

namespace tavlin {
namespace {

// Each case runs in a child of its own (a death test's fork): the test process keeps its memory
// as it was.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
}

bool dumpable() {
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
}

TEST(ProcessMemory, ClosingMakesTheProcessNotDumpableWithoutCoreDumps) {
    EXPECT_EXIT(
        {
            require(dumpable() && !process_memory_closed(), "a process starts open");
            require(close_process_memory().has_value(), "closed");
            require(!dumpable() && process_memory_closed(), "not dumpable");
            rlimit core{};
            require(::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0,
                    "no core");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The worker of a split: closed from its birth, with its keeper (its parent) waiting for it.
void require_worker(pid_t keeper) {
    require(has_keeper() && !dumpable() && process_memory_closed(), "a closed worker with a keeper");
    require(::getppid() == keeper, "the keeper is the worker's parent");
    rlimit core{};
    require(::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_max == 0, "no core");
}

TEST(ProcessMemory, TheKeeperEndsAsItsWorkerEnds) {
    // Each worker ends in its own way; the keeper (the death test's process) ends the same way.
    EXPECT_EXIT(
        {
            const pid_t keeper = ::getpid();
            require(split_into_keeper_and_worker().has_value(), "split");
            require_worker(keeper);
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(
        {
            require(split_into_keeper_and_worker().has_value(), "split");
            ::raise(SIGUSR2);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGUSR2), "");
}

TEST(ProcessMemory, ASignalSentToTheKeeperReachesTheWorker) {
    EXPECT_EXIT(
        {
            require(split_into_keeper_and_worker().has_value(), "split");
            ::signal(SIGTERM, [](int) { std::_Exit(9); });
            // As the agent that started the process would: at the pid it knows.
            require(::kill(::getppid(), SIGTERM) == 0, "signalled");
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(9), "");
}

// The new program runs as the keeper's pid, with the environment given and no other.
[[noreturn]] void hand_a_program_to_the_keeper() {
    const pid_t keeper = ::getpid();
    require(split_into_keeper_and_worker().has_value(), "split");
    const std::vector<std::string> argv = {
        "sh", "-c", "test \"$$\" = \"$KEEPER\" && test -z \"$HOME\" && exit 5; exit 1"};
    const std::vector<std::string> environment = {"KEEPER=" + std::to_string(keeper)};
    exec_in_keeper("/bin/sh", argv, environment);
    std::_Exit(2);
}

TEST(ProcessMemory, TheKeeperStartsWhatItsWorkerHandsItInTheSameProcess) {
    EXPECT_EXIT(hand_a_program_to_the_keeper(), ::testing::ExitedWithCode(5), "");
    EXPECT_EXIT(
        {
            // Without a keeper nothing is handed over and the caller goes on.
            require(exec_in_keeper("/bin/true", {"true"}, {}) == ENOSYS, "no keeper");
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tavlin
