#include "platform/peer_check.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/sys.hpp"
#include "support/temp_home.hpp"

namespace tavlin::platform {
namespace {

// A listener at a fresh path and the connection a peer makes to it.
struct Listener {
    Listener() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    sys::Fd accept() { return sys::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

    test_support::TempDir dir{"tavlin-peer-"};
    std::filesystem::path path = dir.path() / "s";
    sys::Fd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

// A child that connects to `path` as another program (or, with a uid, as another user of this
// one) and waits for its parent to end the connection.
pid_t connect_from_child(const std::filesystem::path& path, std::optional<uid_t> uid, bool exec_python) {
    const std::string script = "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\ns.recv(1)\n";
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (exec_python) {
        ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (uid && ::setuid(*uid) != 0) ::_exit(126);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(125);
    char byte;
    (void)::recv(fd, &byte, 1, 0);
    ::_exit(0);
}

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
    for (const auto& self : {std::optional<ExecutableId>(), executable_id("/usr/bin/python3")}) {
        const PeerIdentity peer = PeerCheck(self).check(a.get());
        EXPECT_FALSE(peer.ours);
        EXPECT_EQ(peer.pid, ::getpid()) << "the process id is known also for a peer that fails";
    }
}

TEST(PeerCheck, AForeignProgramDoesNotPass) {
    Listener listener;
    const pid_t child = connect_from_child(listener.path, std::nullopt, true);
    ASSERT_GT(child, 0);
    const sys::Fd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    const PeerIdentity peer = PeerCheck::this_program().check(connection.get());
    EXPECT_FALSE(peer.ours);
    EXPECT_EQ(peer.pid, child);
    ::shutdown(connection.get(), SHUT_RDWR);
    ::waitpid(child, nullptr, 0);
}

TEST(PeerCheck, ThisProgramRunByAnotherUserDoesNotPass) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    Listener listener;
    ::chmod(listener.dir.path().c_str(), 0755);
    ::chmod(listener.path.c_str(), 0777);
    const pid_t child = connect_from_child(listener.path, 65534, false);
    ASSERT_GT(child, 0);
    const sys::Fd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    const PeerIdentity peer = PeerCheck::this_program().check(connection.get());
    EXPECT_FALSE(peer.ours);
    EXPECT_EQ(peer.pid, child);
    ::shutdown(connection.get(), SHUT_RDWR);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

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

}  // namespace
}  // namespace tavlin::platform
