// Programs started on a pseudo-terminal: size, environment, and no inherited descriptors.
#include "ssh/pty.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/env_guard.hpp"

namespace tavlin::ssh {
namespace {

// Gives the numbers of the open descriptors, leaving out the one the listing itself uses, so that
// two calls compare equal when nothing was leaked between them. The entries . and .. are in both
// sets and cancel out.
std::set<std::string> open_descriptors() {
    std::set<std::string> out;
    DIR* d = ::opendir("/proc/self/fd");
    const std::string own = std::to_string(::dirfd(d));
    while (dirent* e = ::readdir(d))
        if (e->d_name != own) out.insert(e->d_name);
    ::closedir(d);
    return out;
}

// Reads the terminal until the program closes it, then reaps it.
std::string read_all(PtyChild& child) {
    std::string out;
    char buffer[4096];
    while (true) {
        // A silent program ends the loop after ten seconds. A hang-up also wakes poll, so output
        // still buffered is read before the read fails.
        pollfd p{child.master(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::read(child.master(), buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the slave side is gone
        out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(child.pid(), &status, 0);
    // The process has been collected, so its id may pass to another one and must not be waited on
    // or signalled again.
    child.set_reaped();
    return out;
}

TEST(PtySpawner, ProgramSeesItsTerminalAndNothingElse) {
    test_support::EnvGuard env("SSH_AUTH_SOCK", "/tmp/agent.sock");
    env.set("SSH_AGENT_PID", "1");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(::dup2(pair[0], 7), 7);  // no close-on-exec
    const auto before = open_descriptors();

    PtySpawner spawner;
    auto child = spawner.spawn_in_pty(
        {"sh", "-c", "stty size; echo $TERM; ls /proc/self/fd; echo \"[${SSH_AUTH_SOCK}${SSH_AGENT_PID}]\""},
        80, 24);
    ASSERT_TRUE(child) << child.error().text;
    const std::string out = read_all(*child);
    // stty prints rows before columns, so 80 columns by 24 rows reads 24 80.
    EXPECT_NE(out.find("24 80"), std::string::npos) << out;
    EXPECT_NE(out.find("xterm-256color"), std::string::npos) << out;
    EXPECT_NE(out.find("[]"), std::string::npos) << out;
    const auto listing_at = out.find("xterm-256color");
    // The terminal name is 14 characters long, so the slice runs from behind it to the bracket of
    // the last echo. With "24 80" and its two-character line end in front, the name starts at 7
    // and the listing at 21.
    const std::string listing = out.substr(listing_at + 14, out.find('[') - listing_at - 14);
    EXPECT_EQ(listing.find('7'), std::string::npos) << listing;
    child->release();
    ::close(7);
    ::close(pair[0]);
    ::close(pair[1]);
    auto after = open_descriptors();
    after.erase("7");
    auto expected = before;
    // The first set was taken with these three open, so they are struck from both sets and what
    // still differs comes from the spawn.
    expected.erase("7");
    expected.erase(std::to_string(pair[0]));
    expected.erase(std::to_string(pair[1]));
    after.erase(std::to_string(pair[0]));
    after.erase(std::to_string(pair[1]));
    EXPECT_EQ(after, expected);
}

TEST(PtySpawner, ShellGetsOnlyItsOwnEnvironmentAndDirectory) {
    PtySpawner spawner;
    auto child = spawner.spawn_shell_in_pty({"/bin/sh", "-c", "pwd; env"}, 100, 30,
                                            {{"A", "1"}, {"TERM", "dumb"}}, "/tmp");
    ASSERT_TRUE(child);
    const std::string out = read_all(*child);
    // The terminal turns a newline into a carriage return and a newline. The given variables are
    // the whole environment, so HOME has to be missing.
    EXPECT_NE(out.find("/tmp\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("A=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
}

TEST(PtySpawner, FailuresLeaveNoDescriptorsOpen) {
    const auto before = open_descriptors();
    PtySpawner spawner;
    auto none = spawner.spawn_in_pty({}, 80, 24);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "no program");
    // The failed exec comes back as the spawn's own error, not as an exit status of the child.
    auto missing = spawner.spawn_in_pty({"/nonexistent/program"}, 80, 24);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error.code.value(), ENOENT);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tavlin::ssh
