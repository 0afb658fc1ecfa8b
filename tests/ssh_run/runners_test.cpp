#include "ssh_run/runners.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "bridge/modes.hpp"

extern char** environ;

namespace tavlin::ssh_run {
namespace {

TEST(ChildGroups, TakesTheFirstFreeSlotAndRunsUnrecordedWhenFull) {
    ChildGroups groups;
    std::vector<std::size_t> slots;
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
    groups.clear(0, 100);
    EXPECT_EQ(groups.at(0), 200);
}

// The command modes' handler ends a recorded child group and then the process dies by the signal.
TEST(HelperSignal, EndsRecordedGroupsThenDiesByTheSignal) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // The "command mode": a sleep in a group of its own, recorded, then wait for a signal.
        ::close(report[0]);
        bridge::install_helper_signals();
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t sleeper = 0;
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        if (posix_spawnp(&sleeper, "sleep", nullptr, &attributes, argv, environ) != 0) ::_exit(2);
        const ChildGroupSlot slot(sleeper);
        if (!slot.recorded()) ::_exit(3);
        if (::write(report[1], &sleeper, sizeof sleeper) != sizeof sleeper) ::_exit(4);
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t sleeper = 0;
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    ASSERT_GT(sleeper, 0);
    ASSERT_EQ(::kill(-sleeper, 0), 0) << "the sleep's group runs";

    ASSERT_EQ(::kill(program, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // Killed and reaped by the handler: not even a zombie is left in the group.
    errno = 0;
    EXPECT_EQ(::kill(-sleeper, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tavlin::ssh_run
