#include "core/process_memory.hpp"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/pidfd.hpp"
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

// A tracer's view of a keeper that stopped itself before it split: the keeper is let run to its
// fork and held there, and the worker, traced too (with `options` as well), is at its first stop.
// Returns the worker's pid.
pid_t trace_to_the_split(pid_t keeper, long options) {
    int status = 0;
    require(::waitpid(keeper, &status, 0) == keeper && WIFSTOPPED(status), "stopped");
    require(
        ::ptrace(PTRACE_SETOPTIONS, keeper, nullptr, PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL | options) == 0,
        "options");
    require(::ptrace(PTRACE_CONT, keeper, nullptr, nullptr) == 0, "continued");
    require(::waitpid(keeper, &status, 0) == keeper && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_FORK << 8)),
            "held at the fork");
    unsigned long worker = 0;
    require(::ptrace(PTRACE_GETEVENTMSG, keeper, nullptr, &worker) == 0, "the worker's pid");
    const pid_t worker_pid = static_cast<pid_t>(worker);
    require(::waitpid(worker_pid, &status, __WALL) == worker_pid, "the worker's first stop");
    return worker_pid;
}

// Peers know a worker by its keeper's /proc entries, which are closed to the user's other
// processes while the keeper is not dumpable: the worker must not run on before they are open.
// The keeper is held at its fork (as a tracer holds it) while its worker is let go; the worker
// reports through a pipe whether its keeper's entries were open to it.
[[noreturn]] void hold_the_keeper_at_its_fork() {
    auto report = sys::pipe();
    require(report.has_value(), "pipe");
    const pid_t keeper = ::fork();
    require(keeper >= 0, "fork");
    if (keeper == 0) {
        (void)report->read.close();
        require(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "traced");
        // Root reads every /proc entry; another user sees what a peer of this one sees.
        if (::geteuid() == 0)
            require(::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0,
                    "another user");
        ::raise(SIGSTOP);
        require(split_into_keeper_and_worker().has_value(), "split");
        struct stat info {};
        const std::string exe = "/proc/" + std::to_string(::getppid()) + "/exe";
        const bool open = ::stat(exe.c_str(), &info) == 0;
        (void)sys::write_all(report->write.get(), open ? "open" : "closed");
        std::_Exit(0);
    }
    (void)report->write.close();
    const pid_t worker_pid = trace_to_the_split(keeper, 0);
    require(::ptrace(PTRACE_DETACH, worker_pid, nullptr, nullptr) == 0, "the worker let go");

    // While the keeper is held, the worker says nothing (a fault shows at once: "closed").
    pollfd said{report->read.get(), POLLIN, 0};
    require(::poll(&said, 1, 500) == 0, "the worker ran on before its keeper was open");
    require(::ptrace(PTRACE_DETACH, keeper, nullptr, nullptr) == 0, "the keeper let go");
    char word[16] = {};
    const auto n = sys::read_full(report->read.get(), std::span<char>(word, sizeof word));
    require(n.has_value() && std::string(word, *n) == "open", "the keeper was open to its worker");
    int status = 0;
    require(::waitpid(keeper, &status, 0) == keeper && WIFEXITED(status), "the keeper ended");
    std::_Exit(0);
}

TEST(ProcessMemory, TheWorkerRunsOnOnlyOnceItsKeeperIsOpen) {
    EXPECT_EXIT(hold_the_keeper_at_its_fork(), ::testing::ExitedWithCode(0), "");
}

// A worker that ends its keeper first: held at its own end (a tracer holds it there, before its
// memory and descriptors are let go), it must already have let its streams go, and its keeper
// must end with its code without waiting for it.
[[noreturn]] void hold_a_worker_that_ends_its_keeper_first() {
    auto output = sys::pipe();
    require(output.has_value(), "pipe");
    const pid_t keeper = ::fork();
    require(keeper >= 0, "fork");
    if (keeper == 0) {
        (void)output->read.close();
        require(::dup2(output->write.get(), STDOUT_FILENO) == STDOUT_FILENO, "stdout");
        (void)output->write.close();
        require(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "traced");
        ::raise(SIGSTOP);
        require(split_into_keeper_and_worker().has_value(), "split");
        (void)sys::write_all(STDOUT_FILENO, "answer\n");
        end_keeper_first(6);
    }
    (void)output->write.close();
    const pid_t worker_pid = trace_to_the_split(keeper, PTRACE_O_TRACEEXIT);
    int status = 0;
    require(::ptrace(PTRACE_CONT, worker_pid, nullptr, nullptr) == 0, "the worker runs");
    require(::ptrace(PTRACE_DETACH, keeper, nullptr, nullptr) == 0, "the keeper let go");
    require(::waitpid(worker_pid, &status, __WALL) == worker_pid &&
                (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)),
            "the worker held at its end");

    // The output ends while the worker is still held.
    std::string said;
    for (;;) {
        pollfd readable{output->read.get(), POLLIN, 0};
        require(::poll(&readable, 1, 5000) == 1, "the output ended while the worker was held");
        char piece[64];
        const ssize_t n = ::read(output->read.get(), piece, sizeof piece);
        require(n >= 0, "read");
        if (n == 0) break;
        said.append(piece, static_cast<std::size_t>(n));
    }
    require(said == "answer\n", "the answer came whole");
    // And so has the keeper, with the worker's code.
    auto ended = sys::pidfd_open(keeper);
    require(ended.has_value(), "pidfd");
    pollfd gone{ended->get(), POLLIN, 0};
    require(::poll(&gone, 1, 5000) == 1, "the keeper ended while the worker was held");
    require(::waitpid(keeper, &status, 0) == keeper && WIFEXITED(status) && WEXITSTATUS(status) == 6,
            "the keeper ended with the worker's code");
    require(::ptrace(PTRACE_DETACH, worker_pid, nullptr, nullptr) == 0, "the worker let go");
    std::_Exit(0);
}

TEST(ProcessMemory, AWorkerThatEndsItsKeeperFirstIsNotWaitedFor) {
    EXPECT_EXIT(hold_a_worker_that_ends_its_keeper_first(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(end_keeper_first(4), ::testing::ExitedWithCode(4), "");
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

// What a process that traces the open keeper could make it do, run in the keeper by a signal
// handler it had before the split: make a process every way there is, and become a subreaper.
// Each way reports one byte on `made_report`: 'y' when it worked, 'n' when it was refused.
int made_report = -1;

void report(bool made) {
    const char said = made ? 'y' : 'n';
    (void)::write(made_report, &said, 1);
}

void make_processes_in_the_keeper(int) {
    const auto made = [](long child) {
        if (child == 0) ::_exit(0);
        report(child > 0);
    };
    made(::fork());
    made(::syscall(SYS_fork));
    made(::syscall(SYS_vfork));
    made(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    clone_args args{};
    args.exit_signal = SIGCHLD;
    made(::syscall(SYS_clone3, &args, sizeof args));
    report(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0);
}

[[noreturn]] void make_the_keeper_make_processes() {
    auto reports = sys::pipe();
    require(reports.has_value(), "pipe");
    made_report = reports->write.get();
    ::signal(SIGURG, make_processes_in_the_keeper);
    require(split_into_keeper_and_worker().has_value(), "split");
    require(::kill(::getppid(), SIGURG) == 0, "signalled");
    char said[6] = {};
    const auto n = sys::read_full(reports->read.get(), std::span<char>(said, sizeof said));
    require(n.has_value() && *n == sizeof said, "the keeper reported");
    require(std::string(said, sizeof said) == "nnnnnn", "the keeper made a process or became a subreaper");
    // The worker makes processes as ever, and its keeper still ends as it ends.
    const pid_t own = ::fork();
    if (own == 0) ::_exit(0);
    require(own > 0 && ::waitpid(own, nullptr, 0) == own, "the worker made a process");
    std::_Exit(0);
}

TEST(ProcessMemory, TheOpenKeeperMakesNoProcess) {
    EXPECT_EXIT(make_the_keeper_make_processes(), ::testing::ExitedWithCode(0), "");
}

// The program the worker hands over may split, once: the first process it makes passes, the next
// does not (dash cannot fork and ends with 2; with the fork let through it would end with 7).
[[noreturn]] void hand_over_a_program_that_splits() {
    require(split_into_keeper_and_worker().has_value(), "split");
    exec_in_keeper("/bin/sh", {"sh", "-c", "/bin/true || exit 1; /bin/true 2>/dev/null; exit 7"}, {});
    std::_Exit(3);
}

TEST(ProcessMemory, TheUpdatedProgramMaySplitOnce) {
    EXPECT_EXIT(hand_over_a_program_that_splits(), ::testing::ExitedWithCode(2), "");
}

// The keeper holds /dev/null where its streams were; the program it is handed gets the worker's.
[[noreturn]] void look_at_the_keepers_streams() {
    auto streams = sys::pipe();
    require(streams.has_value(), "pipe");
    for (int stream : {STDIN_FILENO, STDOUT_FILENO})
        require(::dup2(streams->write.get(), stream) == stream, "dup2");
    // Kept open across the hand-over, for the new program to compare its streams with.
    require(::dup2(streams->write.get(), 9) == 9, "dup2");
    const pid_t keeper = ::getpid();
    require(split_into_keeper_and_worker().has_value(), "split");
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const std::string link = "/proc/" + std::to_string(keeper) + "/fd/" + std::to_string(stream);
        char target[64] = {};
        require(::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/dev/null",
                "the keeper holds /dev/null");
    }
    exec_in_keeper(
        "/bin/sh",
        {"sh", "-c",
         "test /proc/$$/fd/1 -ef /proc/$$/fd/9 && test /proc/$$/fd/0 -ef /proc/$$/fd/9 && exit 5; exit 1"},
        {});
    std::_Exit(2);
}

TEST(ProcessMemory, TheKeeperHoldsNoStreamAndHandsTheWorkersOn) {
    EXPECT_EXIT(look_at_the_keepers_streams(), ::testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace tavlin
