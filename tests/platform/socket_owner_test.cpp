// The owner of a loopback connection's other end, asked of the kernel for real sockets: one of
// this process, one a child of another uid made, and one nobody holds any more.
#include "platform/socket_owner.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/sys.hpp"

namespace tavlin::platform {
namespace {

struct Listener {
    sys::Fd fd;
    sys::InetAddress address;
};

Listener listen_on_loopback(int family) {
    auto fd = sys::socket(family, SOCK_STREAM);
    EXPECT_TRUE(fd);
    EXPECT_TRUE(sys::bind(fd->get(), sys::loopback_address(family, 0)));
    EXPECT_TRUE(sys::listen(fd->get(), 8));
    auto address = sys::local_address(fd->get());
    EXPECT_TRUE(address);
    return Listener{std::move(*fd), *address};
}

TEST(SocketOwner, TheKernelNamesTheUserAndTheSocketOfAConnectionsOtherEnd) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Listener listener = listen_on_loopback(family);
        auto client = sys::socket(family, SOCK_STREAM);
        ASSERT_TRUE(client);
        ASSERT_TRUE(sys::connect(client->get(), listener.address));
        auto accepted = sys::accept_from(listener.fd.get());
        ASSERT_TRUE(accepted);

        struct stat st {};
        ASSERT_EQ(::fstat(client->get(), &st), 0);
        // sock_diag, and /proc/net for a kernel without it, say the same.
        for (const auto& owner : {local_peer_owner(accepted->connection.get()),
                                  local_peer_owner_from_proc(accepted->connection.get())}) {
            ASSERT_TRUE(owner);
            EXPECT_EQ(owner->uid, ::geteuid());
            EXPECT_EQ(owner->inode, st.st_ino);
        }
        // Asked from the client's side, the other end is the accepted socket.
        ASSERT_EQ(::fstat(accepted->connection.get(), &st), 0);
        EXPECT_EQ(local_peer_owner(client->get())->inode, st.st_ino);

        // Once no process holds the other end, it speaks for nobody.
        ASSERT_TRUE(client->close());
        EXPECT_FALSE(local_peer_owner(accepted->connection.get()));
        EXPECT_FALSE(local_peer_owner_from_proc(accepted->connection.get()));
    }
    // A socket that is no TCP connection has no such owner.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const sys::Fd a(pair[0]), b(pair[1]);
    EXPECT_FALSE(local_peer_owner(a.get()));
}

TEST(SocketOwner, AConnectionFromAnotherUserIsThatUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process of another user";
    Listener listener = listen_on_loopback(AF_INET);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Connects as nobody and holds the socket until the parent closes the pipe.
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, listener.address.get(), listener.address.size) != 0) ::_exit(4);
        char byte;
        (void)::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    auto accepted = sys::accept_from(listener.fd.get());
    ASSERT_TRUE(accepted);
    const auto owner = local_peer_owner(accepted->connection.get());
    const auto in_proc = local_peer_owner_from_proc(accepted->connection.get());
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, 65534u);
    EXPECT_NE(owner->inode, 0u);
    ASSERT_TRUE(in_proc);
    EXPECT_EQ(in_proc->uid, 65534u);
    EXPECT_EQ(in_proc->inode, owner->inode);
}

}  // namespace
}  // namespace tavlin::platform
