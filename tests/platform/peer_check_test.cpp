/*
 * Checks how the program judges who is at the other end of a Unix socket, and whether a process
 * carries code that is not its own, using real child processes. A test starts a child that
 * connects to a Listener, accepts the connection and hands the descriptor to PeerCheck or
 * check_run_peer; foreign_code is given a process id instead. The children block in a read so that
 * they are still alive while they are inspected. Shutting the connection down, or closing the
 * child's standard input, releases them, so that step has to come before the wait that reaps them.
 */
#include "platform/peer_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sys.hpp"
#include "support/outside_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::platform {
namespace {

// A listener at a fresh path and the connection a peer makes to it.
struct Listener {
    // EXPECT is used because the ASSERT macros contain a return statement that a constructor does
    // not allow. A failed bind or listen therefore marks the test as failed, but the test body
    // still runs.
    Listener() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed above and the last byte is left out of the copy, so the path
        // stays null-terminated whatever its length. A path too long for sun_path would be cut
        // short rather than overrun the array.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // With a backlog, a client's connect() completes before accept() is called, so the child
        // and the test need no further agreement about timing.
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    // Blocks until a client has connected, so the child that will connect has to be started first.
    sys::Fd accept() { return sys::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

    // The declaration order matters: path is built from dir, and the constructor body needs both
    // path and fd. Destruction runs backwards, so the socket is closed before the directory object
    // goes.
    test_support::TempDir dir{"tavlin-peer-"};
    std::filesystem::path path = dir.path() / "s";
    sys::Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

// A child that connects to `path` as another program (or, with a uid, as another user of this
// one) and waits for its parent to end the connection.
pid_t connect_from_child(const std::filesystem::path& path, std::optional<uid_t> uid, bool exec_python) {
    // Built before fork(), so the child has nothing left to assemble before it calls execl. The
    // final recv(1) keeps python3 alive until the test shuts the connection down.
    const std::string script =
        "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\ns.recv(1)\n";
    const pid_t child = ::fork();
    // The parent leaves here with the child's process id, or with -1 if fork() failed, which the
    // callers catch with ASSERT_GT(child, 0).
    if (child != 0) return child;
    // This branch does not look at uid: python3 runs as the current user. Exit status 127 means
    // that it could not be executed.
    if (exec_python) {
        ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), path.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The user has to change before connect(), because the kernel records a Unix socket peer's
    // credentials at the moment it connects.
    if (uid && ::setuid(*uid) != 0) ::_exit(126);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The exit codes differ by step, 126 for setuid and 125 for connect, so a parent that reads
    // the status can tell how far the child got.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(125);
    // recv returns 0 once the parent shuts the connection down. The child then leaves through
    // _exit, which skips the destructors and exit handlers it inherited from the test process,
    // among them those of the copied Listener.
    char byte;
    (void)::recv(fd, &byte, 1, 0);
    ::_exit(0);
}

// Both ends of the pair are created here, so the peer of a is this very process and its id must
// equal getpid().
TEST(PeerCheck, ThisProgramPassesWithItsProcessId) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const sys::Fd a(pair[0]), b(pair[1]);
    const PeerIdentity peer = PeerCheck::this_program().check(a.get());
    EXPECT_TRUE(peer.ours);
    EXPECT_EQ(peer.pid, ::getpid());
}

TEST(PeerCheck, AnotherExecutableOrNoneKnownDoesNotPass) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const sys::Fd a(pair[0]), b(pair[1]);
    // The peer is again this process. What changes is the program it is compared with: first none
    // at all, then python3 in /usr/bin, which is not the file this test runs from.
    for (const auto& self : {std::optional<ProgramFile>(),
                             std::optional(ProgramFile{*executable_id("/usr/bin/python3"), "/usr/bin"})}) {
        const PeerIdentity peer = PeerCheck(self).check(a.get());
        EXPECT_FALSE(peer.ours);
        EXPECT_EQ(peer.pid, ::getpid()) << "the process id is known also for a peer that fails";
    }
}

// python3 runs under the same user as the test, so the executable is what sets this peer apart.
TEST(PeerCheck, AForeignProgramDoesNotPass) {
    Listener listener;
    const pid_t child = connect_from_child(listener.path, std::nullopt, true);
    ASSERT_GT(child, 0);
    const sys::Fd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    const PeerIdentity peer = PeerCheck::this_program().check(connection.get());
    EXPECT_FALSE(peer.ours);
    // exec keeps the process id, so the number fork() returned is also that of the python3 that
    // connected.
    EXPECT_EQ(peer.pid, child);
    ::shutdown(connection.get(), SHUT_RDWR);
    ::waitpid(child, nullptr, 0);
}

// Neither the door's check nor a run's passes it.
TEST(PeerCheck, ThisProgramRunByAnotherUserDoesNotPass) {
    // Changing to an arbitrary other user takes privileges, so without root the case is skipped
    // instead of failing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    Listener listener;
    ::chmod(listener.dir.path().c_str(), 0755);
    ::chmod(listener.path.c_str(), 0777);
    // Both chmod calls have to precede this fork. To connect, uid 65534 needs search permission on
    // the directory and write permission on the socket. With exec_python false the child stays the
    // same program, so the user is the difference under test.
    const pid_t child = connect_from_child(listener.path, 65534, false);
    ASSERT_GT(child, 0);
    const sys::Fd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    const PeerIdentity peer = PeerCheck::this_program().check(connection.get());
    EXPECT_FALSE(peer.ours);
    EXPECT_EQ(peer.pid, child);
    // Nothing here puts the marker into the child's environment, yet the expected verdict is
    // other_user and not outside_run: the differing user is what gets reported.
    const RunPeerSeen seen = check_run_peer(connection.get(), RunTree{listener.path.string(), std::nullopt});
    EXPECT_EQ(seen.verdict, RunPeer::other_user);
    EXPECT_EQ(seen.pid, child);
    ::shutdown(connection.get(), SHUT_RDWR);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 0 shows that the child got through setuid and connect and then ended normally, so the
    // verdicts above were about a real connection from the other user.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child is a plain fork under the same user, so neither program nor user sets it apart; what
// does is that it has ended. The waitpid before the check matters, since an ended child keeps its
// number and its /proc entry until it is reaped.
TEST(PeerCheck, APeerWhoseProcessHasEndedDoesNotPass) {
    Listener listener;
    const pid_t child = connect_from_child(listener.path, std::nullopt, false);
    ASSERT_GT(child, 0);
    const sys::Fd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    ::shutdown(connection.get(), SHUT_RDWR);
    ::waitpid(child, nullptr, 0);
    // Its /proc entry is gone (or, where the kernel gives a pidfd, the pidfd names no live
    // process), whatever took its number since.
    EXPECT_FALSE(PeerCheck::this_program().check(connection.get()).ours);
}

// ---- code that is not the program's own -------------------------------------------------------

// A python3 that loads the given libraries, says "ready" and waits for its standard input to end.
class Python {
public:
    // The caller's variables come first and the inherited ones after them, so a lookup that takes
    // the first match finds the test's value when a name occurs twice.
    Python(std::vector<std::string> environment, std::vector<std::string> libraries) {
        std::vector<std::string> words = {"/usr/bin/python3", "-c",
                                          "import ctypes, sys\nfor p in sys.argv[1:]: "
                                          "ctypes.CDLL(p)\nprint('ready', flush=True)\nsys.stdin.read()\n"};
        // With -c, python3 puts "-c" in sys.argv[0], so the libraries appended here are exactly
        // what the script reads from sys.argv[1:].
        words.insert(words.end(), libraries.begin(), libraries.end());
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        // These hold pointers into words and environment, so neither vector may change between
        // here and execve. Both arrays need the closing null pointer.
        std::vector<char*> argv, envp;
        for (std::string& word : words) argv.push_back(word.data());
        for (std::string& entry : environment) envp.push_back(entry.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        int in[2], out[2];
        // The pipe ends close on exec, but the copies dup2 makes on 0 and 1 do not carry that
        // flag, so python3 keeps just those two. If a pipe cannot be made, the object stays not
        // ready and pid() stays -1.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // As long as this write end is open, python3 waits in sys.stdin.read(); closing it is what
        // ends the process.
        in_ = sys::Fd(in[1]);
        const sys::Fd said(out[0]);
        // Waiting for the word means the libraries are loaded before anyone inspects the process.
        // If execve or a CDLL call fails, the pipe ends without it and ready() stays false. That
        // end is seen because the parent closed its own copy of out[1].
        std::string line;
        char c;
        while (::read(said.get(), &c, 1) == 1 && c != '\n') line += c;
        ready_ = line == "ready";
    }
    ~Python() { end(); }
    // The input is closed before the wait, since python3 exits when its input ends and waiting
    // first would block. Setting pid_ to -1 lets the destructor call this again after an explicit
    // end() without waiting a second time.
    void end() {
        (void)in_.close();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }

private:
    // Also -1 when fork() failed, and again after end().
    pid_t pid_ = -1;
    sys::Fd in_;
    bool ready_ = false;
};

TEST(ForeignCode, LoaderVariablesLibrariesFromElsewhereAndTracers) {
    test_support::TempDir dir{"tavlin-foreign-"};
    const std::filesystem::path system_lib = "/usr/lib/x86_64-linux-gnu/libz.so.1";
    ASSERT_TRUE(std::filesystem::exists(system_lib));
    // The same bytes under another folder: the copy differs from the system library in where it
    // lies, not in what it contains.
    const std::filesystem::path copy = dir.path() / "libz.so.1";
    std::filesystem::copy_file(system_lib, copy);
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> libraries;
        // The folder passed to foreign_code as the program's own. /usr/bin fits python3, while
        // /usr/sbin makes python3's own executable count as foreign.
        std::filesystem::path program_folder;
        ForeignCode found;
    };
    // The rows fix three rules. A variable counts even if the file it names was never created, as
    // with none.so for LD_AUDIT. An empty LD_PRELOAD does not count. Names are matched whole, so
    // OPENSSL_CONFX is not taken for OPENSSL_CONF.
    const Case cases[] = {
        {"nothing of anyone else's", {}, {}, "/usr/bin", ForeignCode::none},
        {"a system library", {}, {system_lib}, "/usr/bin", ForeignCode::none},
        {"an empty LD_PRELOAD", {"LD_PRELOAD="}, {}, "/usr/bin", ForeignCode::none},
        {"LD_PRELOAD", {"LD_PRELOAD=" + system_lib.string()}, {}, "/usr/bin", ForeignCode::loader_variable},
        {"LD_AUDIT",
         {"LD_AUDIT=" + (dir.path() / "none.so").string()},
         {},
         "/usr/bin",
         ForeignCode::loader_variable},
        {"LD_LIBRARY_PATH",
         {"LD_LIBRARY_PATH=" + dir.path().string()},
         {},
         "/usr/bin",
         ForeignCode::loader_variable},
        // Variables that have a library load code from a file they name.
        {"OPENSSL_CONF",
         {"OPENSSL_CONF=" + (dir.path() / "engine.cnf").string()},
         {},
         "/usr/bin",
         ForeignCode::loader_variable},
        {"OPENSSL_MODULES",
         {"OPENSSL_MODULES=" + dir.path().string()},
         {},
         "/usr/bin",
         ForeignCode::loader_variable},
        {"GIO_MODULE_DIR",
         {"GIO_MODULE_DIR=" + dir.path().string()},
         {},
         "/usr/bin",
         ForeignCode::loader_variable},
        {"GTK_PATH", {"GTK_PATH=" + dir.path().string()}, {}, "/usr/bin", ForeignCode::loader_variable},
        {"GCONV_PATH", {"GCONV_PATH=" + dir.path().string()}, {}, "/usr/bin", ForeignCode::loader_variable},
        {"a variable that loads nothing",
         {"OPENSSL_CONFX=" + dir.path().string()},
         {},
         "/usr/bin",
         ForeignCode::none},
        {"a copy of a system library from elsewhere", {}, {copy}, "/usr/bin", ForeignCode::foreign_object},
        // Python's own executable lies in /usr/bin, outside the system library folders.
        {"code from outside the program's folder", {}, {}, "/usr/sbin", ForeignCode::foreign_object},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a process of its own, because the environment is set at exec. The
        // destructor ends it before the next row starts.
        Python python(c.environment, c.libraries);
        ASSERT_TRUE(python.ready());
        EXPECT_EQ(foreign_code(python.pid(), c.program_folder), c.found);
    }
}

TEST(ForeignCode, ATracedProcessAndOneThatEnded) {
    Python python({}, {});
    ASSERT_TRUE(python.ready());
    // PTRACE_SEIZE attaches without stopping the process, so python3 is inspected while traced but
    // otherwise undisturbed.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, python.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(foreign_code(python.pid(), "/usr/bin"), ForeignCode::traced);
    // Kept aside because end() resets pid() to -1.
    const pid_t ended = python.pid();
    ::kill(ended, SIGKILL);
    // Reaping removes the /proc entry. Before that, the killed process would still be there as a
    // zombie.
    python.end();
    EXPECT_EQ(foreign_code(ended, "/usr/bin"), ForeignCode::unreadable);
}

// ---- the processes of a run ---------------------------------------------------------------------

// Runs a python3 client of `path` that stays connected until the other end closes.
std::vector<std::string> stays_connected(const std::filesystem::path& path) {
    // A word list for execve, with the path as the script's sys.argv[1].
    return {"/usr/bin/python3", "-c",
            "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\ns.recv(1)\n",
            path.string()};
}

TEST(RunPeers, TheRunsRootAndWhatItStartedAreTheRun) {
    Listener listener;
    // Nothing is bound at this path. It serves as a text to be looked for in the environment of
    // the processes, and differs from the path the client connects to.
    const std::string marker = (listener.dir.path() / "run.sock").string();
    const auto python = executable_id("/usr/bin/python3");
    const auto shell = executable_id("/bin/sh");
    ASSERT_TRUE(python && shell);
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::vector<std::string> environment;
        // The executable the connecting process must be running; nullopt accepts any, as the first
        // two rows show.
        std::optional<ExecutableId> program;
        RunPeer verdict;
        // The executable the run's first process must be running. Left empty, as in most rows, it
        // is not compared.
        std::optional<ExecutableId> root = {};
    };
    const std::vector<std::string> direct = stays_connected(listener.path);
    // The word after the script becomes $0 and the rest become "$@". The trailing ":" gives the
    // shell something to do after the client, so it cannot replace itself with python3, and the
    // client really is a child of the root.
    std::vector<std::string> below = {"/bin/sh", "-c", "\"$@\"; :", "sh"};
    below.insert(below.end(), direct.begin(), direct.end());
    // With direct, the peer and the root are one process; with below, the peer is python3 and the
    // root is sh. So below with root set to python gives other_program although the peer itself
    // matches. The last two rows show that the marker must be a variable's whole value: neither a
    // longer value nor one that merely contains it will do.
    const Case cases[] = {
        {"the root", direct, {"SSH_AUTH_SOCK=" + marker}, std::nullopt, RunPeer::in_run},
        {"the root under any variable's name",
         direct,
         {"TAVLIN_JUMP_SSH_AUTH_SOCK=" + marker},
         std::nullopt,
         RunPeer::in_run},
        {"the program the socket expects", direct, {"SSH_AUTH_SOCK=" + marker}, python, RunPeer::in_run},
        {"another program of the run", direct, {"SSH_AUTH_SOCK=" + marker}, shell, RunPeer::other_program},
        {"a process the root started", below, {"SSH_AUTH_SOCK=" + marker}, python, RunPeer::in_run},
        {"a root that runs the file the run started",
         direct,
         {"SSH_AUTH_SOCK=" + marker},
         python,
         RunPeer::in_run,
         python},
        {"a process below a root that runs the file the run started",
         below,
         {"SSH_AUTH_SOCK=" + marker},
         python,
         RunPeer::in_run,
         shell},
        {"a root that runs another file than the run started",
         below,
         {"SSH_AUTH_SOCK=" + marker},
         python,
         RunPeer::other_program,
         python},
        {"the root itself, running another file",
         direct,
         {"SSH_AUTH_SOCK=" + marker},
         std::nullopt,
         RunPeer::other_program,
         shell},
        {"a child of ours that is not the run's",
         direct,
         {"SSH_AUTH_SOCK=" + marker + "x"},
         std::nullopt,
         RunPeer::outside_run},
        {"the marker only inside a value",
         direct,
         {"PATH_LIST=/x:" + marker},
         std::nullopt,
         RunPeer::outside_run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char*> argv, envp;
        // Copied because execve takes pointers to non-const characters and the table is const.
        std::vector<std::string> words = c.command, environment = c.environment;
        for (std::string& word : words) argv.push_back(word.data());
        for (std::string& entry : environment) envp.push_back(entry.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // By the time this returns, python3 itself has connected, so the exec is over and /proc
        // shows the row's environment rather than the test's.
        const sys::Fd connection = listener.accept();
        ASSERT_TRUE(connection.valid());
        const RunPeerSeen seen = check_run_peer(connection.get(), RunTree{marker, c.program, c.root});
        EXPECT_EQ(seen.verdict, c.verdict);
        EXPECT_TRUE(seen.pid.has_value());
        ::shutdown(connection.get(), SHUT_RDWR);
        ::waitpid(child, nullptr, 0);
    }
}

// The tracer pid in the process's status, 0 when none.
pid_t tracer_of(pid_t pid) {
    // "TracerPid:" is 10 characters long, and stoi skips the blank after it, so "TracerPid: 1234"
    // gives 1234. A status file that cannot be opened reads as 0, the same as an untraced process.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("TracerPid:")) return std::stoi(line.substr(10));
    return 0;
}

TEST(RunPeers, ATracerOnThePeerOrOnTheWayToTheRunsRootIsSeen) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    Listener listener;
    const std::string marker = (listener.dir.path() / "run.sock").string();
    const std::vector<std::string> direct = stays_connected(listener.path);
    std::vector<std::string> words = {"/bin/sh", "-c", "\"$@\"; :", "sh"};
    words.insert(words.end(), direct.begin(), direct.end());
    std::string variable = "SSH_AUTH_SOCK=" + marker;
    // The shell stays the parent of python3 here too, so the two rounds attach to two different
    // processes while the peer on the connection is python3 in both.
    for (const bool trace_root : {false, true}) {
        SCOPED_TRACE(trace_root ? "the run's root traced" : "the peer traced");
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        char* envp[] = {variable.data(), nullptr};
        const pid_t root = ::fork();
        ASSERT_GE(root, 0);
        if (root == 0) {
            ::execve(argv[0], argv.data(), envp);
            ::_exit(127);
        }
        const sys::Fd connection = listener.accept();
        ASSERT_TRUE(connection.valid());
        // Shows that the peer is accepted before the tracer arrives, so the later verdict can be
        // put down to strace alone.
        const RunPeerSeen before = check_run_peer(connection.get(), RunTree{marker, std::nullopt});
        ASSERT_EQ(before.verdict, RunPeer::in_run);
        const pid_t target = trace_root ? root : *before.pid;
        std::string pid_text = std::to_string(target);
        const pid_t tracer = ::fork();
        ASSERT_GE(tracer, 0);
        if (tracer == 0) {
            ::execl("/usr/bin/strace", "strace", "-qq", "-o", "/dev/null", "-p", pid_text.c_str(), nullptr);
            ::_exit(127);
        }
        // strace attaches at some moment after the fork, so the status is polled every 10 ms, up
        // to 6000 times or about a minute, before the verdict is asked for.
        for (int tries = 0; tracer_of(target) == 0 && tries < 6000; ++tries) ::usleep(10'000);
        ASSERT_NE(tracer_of(target), 0);
        EXPECT_EQ(check_run_peer(connection.get(), RunTree{marker, std::nullopt}).verdict, RunPeer::traced);
        ::kill(tracer, SIGKILL);
        ::waitpid(tracer, nullptr, 0);
        ::shutdown(connection.get(), SHUT_RDWR);
        ::waitpid(root, nullptr, 0);
    }
}

TEST(RunPeers, ThisProcessAndProcessesItDidNotStartAreOutside) {
    Listener listener;
    const std::string marker = listener.path.string();
    {
        // The peer is this process itself: it has the right user and program but is not something
        // the run started.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const sys::Fd a(pair[0]), b(pair[1]);
        EXPECT_EQ(check_run_peer(a.get(), RunTree{marker, std::nullopt}).verdict, RunPeer::outside_run);
    }
    // A process of the user with the marker in its environment, which is no child of ours.
    test_support::EnvGuard variable("SSH_AUTH_SOCK", marker);
    // Runs on a thread of its own so that this one can go on to accept the connection and close
    // it, which is what lets the client finish.
    std::thread outsider([&] { (void)test_support::run_outside(stays_connected(listener.path)); });
    const sys::Fd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    const RunPeerSeen seen = check_run_peer(connection.get(), RunTree{marker, std::nullopt});
    EXPECT_EQ(seen.verdict, RunPeer::outside_run);
    ::shutdown(connection.get(), SHUT_RDWR);
    // Comes after the shutdown, since the client sits in recv until then and the thread would not
    // end.
    outsider.join();
}

}  // namespace
}  // namespace tavlin::platform
