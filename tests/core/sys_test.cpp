#include "core/sys.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "core/process.hpp"

namespace tavlin::sys {
namespace {

// A child that has ended stays this process's to reap (its pid cannot be reused) until waitpid.
TEST(SysWait, HasEndedLeavesTheChildToBeReaped) {
    auto child =
        process::spawn({.argv = {"/bin/sh", "-c", "exit 7"}, .environment = process::environment_with({})});
    ASSERT_TRUE(child);
    EXPECT_EQ(has_ended(child->pid, true), true);
    EXPECT_EQ(has_ended(child->pid, false), true) << "still there after the first look";
    const auto status = waitpid(child->pid);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ(process::exit_code_of(**status), 7);
    EXPECT_EQ(waitpid(child->pid).error().code.value(), ECHILD);
}

TEST(SysWait, ARunningChildIsNeitherEndedNorReaped) {
    auto child = process::spawn({.argv = {"sleep", "30"}, .environment = process::environment_with({})});
    ASSERT_TRUE(child);
    EXPECT_EQ(has_ended(child->pid, false), false);
    const auto running = waitpid(child->pid, WNOHANG);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(kill(child->pid, SIGKILL));
    const auto status = waitpid(child->pid);
    ASSERT_TRUE(status && status->has_value());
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
            EXPECT_EQ(address.error().code.value(), ENAMETOOLONG);
        }
    }
}

TEST(SysStreams, ReadFullStopsAtTheEndOfTheStream) {
    auto ends = pipe();
    ASSERT_TRUE(ends);
    ASSERT_TRUE(write_all(ends->write.get(), "abc"));
    ends->write = Fd();
    char buffer[8];
    EXPECT_EQ(read_full(ends->read.get(), buffer), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(read_full(ends->read.get(), buffer), 0u);
}

}  // namespace
}  // namespace tavlin::sys
