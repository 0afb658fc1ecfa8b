/*
 * Runs the system call wrappers against the real kernel, with live children, sockets, pipes and
 * files, and checks what each answers on success and on failure. Failures come back as values
 * carrying an errno code, which the tests compare directly, and descriptors are held in owning Fd
 * objects, so assigning an empty Fd is how a test closes one. Order matters in many places: a
 * stream ends only once its writing side is closed, a port chosen by the kernel is known only
 * after the bind, and a child can be reaped just once.
 */
#include "core/sys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::sys {
namespace {

// A child that has ended stays this process's to reap (its pid cannot be reused) until waitpid.
TEST(SysWait, HasEndedLeavesTheChildToBeReaped) {
    auto child =
        process::spawn({.argv = {"/bin/sh", "-c", "exit 7"}, .environment = process::environment_with({})});
    ASSERT_TRUE(child);
    // With true the call waits for the end, as the shell may still be running here; with false, on
    // the next line, it only looks. Neither one reaps, so the exit code 7 is still there for
    // waitpid below.
    EXPECT_EQ(has_ended(child->pid, true), true);
    EXPECT_EQ(has_ended(child->pid, false), true) << "still there after the first look";
    const auto status = waitpid(child->pid);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ(process::exit_code_of(**status), 7);
    // The child was reaped above, so the kernel no longer knows the pid as a child of this
    // process.
    EXPECT_EQ(waitpid(child->pid).error().code.value(), ECHILD);
}

TEST(SysWait, ARunningChildIsNeitherEndedNorReaped) {
    // Thirty seconds outlasts the checks below, and limits how long the child lingers if an
    // assertion leaves the test before the kill.
    auto child = process::spawn({.argv = {"sleep", "30"}, .environment = process::environment_with({})});
    ASSERT_TRUE(child);
    EXPECT_EQ(has_ended(child->pid, false), false);
    // Two layers: the outer value says the call worked, the empty inner one that WNOHANG found no
    // child to reap yet.
    const auto running = waitpid(child->pid, WNOHANG);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(kill(child->pid, SIGKILL));
    const auto status = waitpid(child->pid);
    ASSERT_TRUE(status && status->has_value());
    // A child ended by a signal has a status but no exit code, so this is empty and not a number
    // such as 137.
    EXPECT_EQ(process::exit_code_of(**status), std::nullopt);
}

TEST(SysSockets, AUnixAddressMustFit) {
    const struct {
        std::string path;
        bool fits;
    } cases[] = {
        {"", false},
        {"/tmp/s", true},
        {"/" + std::string(106, 'a'), true},  // 107 bytes and the NUL: sun_path's 108
        {"/" + std::string(107, 'a'), false},
    };
    for (const auto& c : cases) {
        const auto address = unix_address(c.path);
        EXPECT_EQ(address.has_value(), c.fits) << c.path.size();
        if (address) {
            EXPECT_EQ(std::string(address->sun_path), c.path);
        } else {
            // The empty path is refused with the same code as the one that is too long.
            EXPECT_EQ(address.error().code.value(), ENAMETOOLONG);
        }
    }
}

TEST(SysStreams, ReadFullStopsAtTheEndOfTheStream) {
    auto ends = pipe();
    ASSERT_TRUE(ends);
    ASSERT_TRUE(write_all(ends->write.get(), "abc"));
    // Closing the only write end is what ends the stream. Without it read_full, with 3 of its 8
    // bytes filled, would block for more.
    ends->write = Fd();
    char buffer[8];
    EXPECT_EQ(read_full(ends->read.get(), buffer), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(read_full(ends->read.get(), buffer), 0u);
}

int error_of(const IoError& error) {
    return error.code.value();
}

// The answer of a call, its value (if any) left out.
template <class T>
IoResult<void> without_value(const IoResult<T>& answer) {
    if (!answer) return std::unexpected(answer.error());
    return {};
}

// A TCP port on 127.0.0.1 that is bound but never listened on: a connect to it is refused, and
// no other program can take it while the socket lives.
struct RefusingPort {
    Fd socket;
    std::uint16_t port = 0;
};
RefusingPort refusing_port() {
    auto socket = sys::socket(AF_INET, SOCK_STREAM);
    EXPECT_TRUE(socket);
    // Port 0 lets the kernel pick a free port, which is then read back from the bound socket.
    EXPECT_TRUE(bind(socket->get(), loopback_address(AF_INET, 0)));
    const auto local = local_address(socket->get());
    EXPECT_TRUE(local);
    return {std::move(*socket), local ? local->port() : std::uint16_t(0)};
}

TEST(SysSockets, InetAddressesReadAndTell) {
    const struct {
        int family;
        std::string text;
        int error;  // 0: it reads
        bool loopback;
        bool unspecified;
    } cases[] = {
        {AF_INET, "127.0.0.1", 0, true, false},
        {AF_INET, "127.8.9.10", 0, true, false},
        {AF_INET, "10.1.2.3", 0, false, false},
        {AF_INET, "0.0.0.0", 0, false, true},
        {AF_INET6, "::1", 0, true, false},
        {AF_INET6, "::", 0, false, true},
        {AF_INET6, "2001:db8::5", 0, false, false},
        {AF_INET6, "::ffff:127.0.0.1", 0, false, false},  // a mapped address is not ::1
        {AF_INET, "::1", EINVAL, false, false},
        {AF_INET, "1.2.3", EINVAL, false, false},
        {AF_INET, "", EINVAL, false, false},
        {AF_INET, std::string("127.0.0.1\0.5", 13), EINVAL, false, false},
        {AF_UNIX, "127.0.0.1", EAFNOSUPPORT, false, false},
    };
    for (const auto& c : cases) {
        const auto address = inet_address(c.family, c.text, 4242);
        if (c.error != 0) {
            ASSERT_FALSE(address) << c.text;
            EXPECT_EQ(error_of(address.error()), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->family(), c.family) << c.text;
        EXPECT_EQ(address->port(), 4242) << c.text;
        EXPECT_EQ(address->host_bytes().size(), c.family == AF_INET ? 4u : 16u) << c.text;
        EXPECT_EQ(address->is_loopback(), c.loopback) << c.text;
        EXPECT_EQ(address->is_unspecified(), c.unspecified) << c.text;
    }
    for (const int family : {AF_INET, AF_INET6}) {
        EXPECT_TRUE(loopback_address(family, 1).is_loopback());
        EXPECT_EQ(loopback_address(family, 1).port(), 1);
        EXPECT_TRUE(any_address(family).is_unspecified());
    }
}

TEST(SysSockets, AnAddressTheSystemGaveIsCopiedOnlyWhole) {
    const InetAddress v4 = loopback_address(AF_INET, 80);
    EXPECT_EQ(inet_address(v4.get(), v4.size)->port(), 80);
    // One byte short of the full size is refused, so a cut-off address is not read past its end.
    EXPECT_EQ(error_of(inet_address(v4.get(), v4.size - 1).error()), EINVAL);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // The size is ample here; it is the family that is refused.
    EXPECT_EQ(error_of(inet_address(reinterpret_cast<const sockaddr*>(&local), sizeof local).error()),
              EAFNOSUPPORT);
}

TEST(SysSockets, ALoopbackConnectionCarriesBytesBothWays) {
    auto listener = sys::socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(listener);
    ASSERT_TRUE(set_reuse_address(listener->get()));
    ASSERT_TRUE(bind(listener->get(), loopback_address(AF_INET, 0)));
    // Once the socket listens, the kernel completes connections by itself. That is why one thread
    // can connect first and accept afterwards without a deadlock.
    ASSERT_TRUE(sys::listen(listener->get(), 4));
    const auto bound = local_address(listener->get());
    ASSERT_TRUE(bound);
    ASSERT_NE(bound->port(), 0);

    auto client = sys::socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(client);
    ASSERT_TRUE(connect(client->get(), loopback_address(AF_INET, bound->port())));
    EXPECT_TRUE(socket_error(client->get()));
    auto accepted = accept_from(listener->get());
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->peer.is_loopback());
    // The client never bound a port, so the kernel gave it one at connect; both sides must agree
    // on which.
    EXPECT_EQ(accepted->peer.port(), local_address(client->get())->port());
    EXPECT_EQ(close_on_exec(accepted->connection.get()), true);

    ASSERT_TRUE(send_all(client->get(), "ping"));
    // Closes only the client's sending half. The loop below then sees 0 after the last byte
    // instead of blocking, and "pong" can still travel back.
    ASSERT_TRUE(sys::shutdown(client->get(), SHUT_WR));
    char buffer[16];
    std::string got;
    // A stream keeps no message borders, so "ping" may arrive in pieces and is gathered until the
    // end.
    for (;;) {
        const auto n = recv(accepted->connection.get(), buffer);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(buffer, *n);
    }
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(send(accepted->connection.get(), "pong"), 4u);
    EXPECT_EQ(recv(client->get(), buffer), 4u);
}

TEST(SysSockets, ARefusedConnectIsAnErrorValue) {
    const RefusingPort refusing = refusing_port();
    auto blocking = sys::socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(blocking);
    const auto refused = connect(blocking->get(), loopback_address(AF_INET, refusing.port));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_of(refused.error()), ECONNREFUSED);

    // One that does not block may be refused at once or learn it from the socket's error.
    auto waiting = sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK);
    ASSERT_TRUE(waiting);
    const auto started = connect(waiting->get(), loopback_address(AF_INET, refusing.port));
    ASSERT_FALSE(started);
    if (error_of(started.error()) == EINPROGRESS) {
        pollfd p{waiting->get(), POLLOUT, 0};
        // The socket turns writable once the attempt is settled, failed or not, so the outcome has
        // to be read from the socket's error. The 5000 ms limit turns a hang into a failure.
        ASSERT_EQ(poll({&p, 1}, 5000), 1);
        const auto outcome = socket_error(waiting->get());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(error_of(outcome.error()), ECONNREFUSED);
    } else {
        EXPECT_EQ(error_of(started.error()), ECONNREFUSED);
    }
}

TEST(SysSockets, BytesThePeerHasNotReadAreCounted) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Each raw descriptor gets its owner at once, so a failed assertion further down still closes
    // both.
    Fd mine(ends[0]);
    Fd theirs(ends[1]);
    ASSERT_TRUE(send_all(mine.get(), "hello"));
    // The kernel counts what the queued bytes take up, not the bytes themselves.
    const auto unread = unread_by_peer(mine.get());
    ASSERT_TRUE(unread);
    EXPECT_GT(*unread, 0);
    char buffer[8];
    EXPECT_EQ(read(theirs.get(), buffer), 5u);
    EXPECT_EQ(unread_by_peer(mine.get()), 0);
    // A peer gone: EPIPE as a value, and no SIGPIPE ends the test.
    theirs = Fd();
    const auto sent = send(mine.get(), "x");
    ASSERT_FALSE(sent);
    EXPECT_EQ(error_of(sent.error()), EPIPE);
    // MSG_DONTWAIT makes a missing end of stream show up as an error instead of hanging the test.
    const auto nothing = recv(mine.get(), buffer, MSG_DONTWAIT);
    EXPECT_EQ(nothing, 0u) << "the end of the stream";
}

TEST(SysErrors, ACallOnAClosedDescriptorAnswersEbadf) {
    auto ends = pipe();
    ASSERT_TRUE(ends);
    // The number is noted before the Fd closes it. Nothing may open a descriptor from here to the
    // end of the loop: the kernel hands out the lowest free number, and the calls would then reach
    // a live file.
    const int closed = ends->read.get();
    ends->read = Fd();
    char buffer[4];
    const std::vector<std::pair<const char*, std::function<IoResult<void>()>>> calls = {
        {"fstat", [&] { return without_value(fstat(closed)); }},
        {"fchmod", [&] { return fchmod(closed, 0600); }},
        {"flock", [&] { return flock(closed, LOCK_EX | LOCK_NB); }},
        {"pread", [&] { return without_value(pread(closed, buffer, 0)); }},
        {"pwrite", [&] { return without_value(pwrite(closed, "x", 0)); }},
        {"close_on_exec", [&] { return without_value(close_on_exec(closed)); }},
        {"set_close_on_exec", [&] { return set_close_on_exec(closed); }},
        {"recv", [&] { return without_value(recv(closed, buffer)); }},
        {"send", [&] { return without_value(send(closed, "x")); }},
        {"shutdown", [&] { return sys::shutdown(closed, SHUT_RDWR); }},
        {"local_address", [&] { return without_value(local_address(closed)); }},
        {"accept_from", [&] { return without_value(accept_from(closed)); }},
        {"socket_error", [&] { return socket_error(closed); }},
        {"set_reuse_address", [&] { return set_reuse_address(closed); }},
        {"set_send_timeout", [&] { return set_send_timeout(closed, std::chrono::seconds(1)); }},
        {"unread_by_peer", [&] { return without_value(unread_by_peer(closed)); }},
        {"connect", [&] { return connect(closed, loopback_address(AF_INET, 9)); }},
        {"bind", [&] { return bind(closed, any_address(AF_INET6)); }},
    };
    for (const auto& [name, call] : calls) {
        const auto answered = call();
        ASSERT_FALSE(answered) << name;
        EXPECT_EQ(error_of(answered.error()), EBADF) << name;
    }
}

TEST(SysFiles, StatLockAndPositionedIo) {
    test_support::TempDir dir("tavlin-sys-");
    const auto file = dir.path() / "f";
    auto opened = open(file, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(opened);
    EXPECT_EQ(close_on_exec(opened->get()), true);
    // Six bytes written at offset 2 fill offsets 2 to 7 and leave a two-byte hole in front, hence
    // the size of 8 below. Offset 4 is the third letter, so reading three bytes there gives "cde".
    EXPECT_EQ(pwrite(opened->get(), "abcdef", 2), 6u);
    char buffer[3];
    EXPECT_EQ(pread(opened->get(), buffer, 4), 3u);
    EXPECT_EQ(std::string(buffer, 3), "cde");
    // The mode given to open is cut by the umask, but fchmod sets it exactly, so 0640 can be
    // compared whatever the umask is.
    ASSERT_TRUE(fchmod(opened->get(), 0640));
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(fstat(opened->get())->st_mode & 07777, 0640u);
    EXPECT_EQ(fstat(opened->get())->st_size, 8);

    // Two opens of one file exclude each other.
    auto second = open(file, O_RDONLY);
    ASSERT_TRUE(second);
    // A flock lock belongs to the open file and not to the process, so the second open conflicts
    // even though both are held here. LOCK_NB is needed, since a blocking request would wait for a
    // lock this same thread holds.
    ASSERT_TRUE(flock(opened->get(), LOCK_EX | LOCK_NB));
    const auto taken = flock(second->get(), LOCK_SH | LOCK_NB);
    ASSERT_FALSE(taken);
    EXPECT_EQ(error_of(taken.error()), EWOULDBLOCK);

    // The relative target is resolved from the link's own directory, so it finds the file wherever
    // the tests are run. stat follows the link to it, while lstat describes the link itself.
    std::filesystem::create_symlink("f", dir.path() / "link");
    EXPECT_TRUE(S_ISREG(stat(dir.path() / "link")->st_mode));
    EXPECT_TRUE(S_ISLNK(lstat(dir.path() / "link")->st_mode));
    EXPECT_TRUE(access(file, R_OK));
    for (const auto& missing : {stat(dir.path() / "none"), lstat(dir.path() / "none")})
        EXPECT_EQ(error_of(missing.error()), ENOENT);
    EXPECT_EQ(error_of(access(dir.path() / "none", R_OK).error()), ENOENT);

    ASSERT_TRUE(mkdir(dir.path() / "d", 0700));
    EXPECT_EQ(error_of(mkdir(dir.path() / "d", 0700).error()), EEXIST);
    // Only the last part of a path is created; a missing parent is an error.
    EXPECT_EQ(error_of(mkdir(dir.path() / "none" / "d", 0700).error()), ENOENT);
}

TEST(SysFiles, ADescriptorCanBeMarkedCloseOnExec) {
    auto ends = pipe();
    ASSERT_TRUE(ends);
    Fd inherited(::dup(ends->read.get()));  // dup(2) leaves FD_CLOEXEC off
    ASSERT_TRUE(inherited.valid());
    // Shows that the flag is off to begin with, so that the last check proves the setter turned it
    // on.
    EXPECT_EQ(close_on_exec(inherited.get()), false);
    ASSERT_TRUE(set_close_on_exec(inherited.get()));
    EXPECT_EQ(close_on_exec(inherited.get()), true);
}

TEST(SysProcesses, AProgramThatCannotStartLeavesThisProcessWithWhy) {
    test_support::TempDir dir("tavlin-sys-");
    char* const argv[] = {nullptr};
    char* const envp[] = {nullptr};
    // execve returns only when it fails, so its answer is the error itself and not a result to
    // test first. Both paths must be impossible to run, as a success would replace the test
    // program.
    EXPECT_EQ(error_of(execve(dir.path() / "missing", argv, envp)), ENOENT);
    // The directory exists but is not a regular file, which the kernel refuses with EACCES
    // whatever its permission bits say.
    EXPECT_EQ(error_of(execve(dir.path(), argv, envp)), EACCES);
}

}  // namespace
}  // namespace tavlin::sys
