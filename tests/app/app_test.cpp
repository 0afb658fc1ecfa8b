#include "app/app.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/modes.hpp"
#include "core/libcrypto.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::app {
namespace {

using platform::headless::HeadlessShell;
using platform::headless::Op;

// ---- entry ----------------------------------------------------------------------------------

struct EntryLog {
    std::vector<std::vector<std::string>> modes_asked;
    int drains = 0;
    int desktops = 0;
    int closings = 0;
};

EntryFaces faces(EntryLog& log, std::optional<int> mode_code) {
    return EntryFaces{
        .run_helper_mode =
            [&log, mode_code](const std::vector<std::string>& args) {
                log.modes_asked.push_back(args);
                return mode_code;
            },
        .drain_session_work = [&log] { ++log.drains; },
        .run_desktop =
            [&log] {
                ++log.desktops;
                return 0;
            },
        // The test process is not split.
        .close_memory = [&log] { ++log.closings; },
    };
}

TEST(Entry, CommandModeDrainsAndExitsWithItsCodeWithoutTheDesktop) {
    for (int code : {0, 2, -1, 255}) {
        EntryLog log;
        EXPECT_EQ(run_entry({"tavlin-vault", "agent-status"}, faces(log, code)), code);
        EXPECT_EQ(log.drains, 1);
        EXPECT_EQ(log.desktops, 0);
        EXPECT_EQ(log.closings, 1);
    }
}

TEST(Entry, NoCommandModeStartsTheDesktopOnly) {
    EntryLog log;
    EXPECT_EQ(run_entry({"tavlin-vault"}, faces(log, std::nullopt)), 0);
    EXPECT_EQ(log.desktops, 1);
    EXPECT_EQ(log.closings, 1);
    // The desktop face drains in its own exit sequence, not here.
    EXPECT_EQ(log.drains, 0);
}

TEST(Entry, ArgumentsReachTheModesAsTheBytesGiven) {
    const std::vector<std::string> args = {"/usr/bin/tavlin-vault", "ssh", std::string("h\xff\xfe\0st", 6),
                                           ""};
    EntryLog log;
    run_entry(args, faces(log, 0));
    ASSERT_EQ(log.modes_asked.size(), 1u);
    EXPECT_EQ(log.modes_asked[0], args);
}

TEST(Entry, ArgumentsThatNameNoModeStartTheDesktop) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"tavlin-vault"}, {"tavlin-vault", "Mcp"}, {"tavlin-vault", "\xc3\x28"}, {}}) {
        EXPECT_EQ(bridge::run_helper_mode(args), std::nullopt);
    }
}

// ---- start-up failures ----------------------------------------------------------------------

TEST(RunApp, StopsWhenTheShellCannotBeBuiltOrTheTrayCannotBeMade) {
    struct Case {
        Op failing;
        std::string message;
    };
    const Case cases[] = {
        {Op::build, "Tavlin Zuzid failed to start: no display"},
        {Op::create_tray, "tavlin: the application could not be set up: no display"},
    };
    for (const auto& c : cases) {
        auto shell = std::make_shared<HeadlessShell>();
        shell->fail(c.failing, "no display");
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_app(shell), start_failed_status);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
        // Nothing after the failed step ran: no window was shown, the loop never started.
        EXPECT_TRUE(shell->records_of(Op::show).empty());
        EXPECT_TRUE(shell->records_of(Op::request_exit).empty());
    }
}

// The page's first call needs libcrypto to check its key: the start loads it on a thread of its
// own, so that no page call waits for the load on the loop thread. Even a start that stops at
// once has begun that load, with no page call made.
TEST(RunApp, LoadsLibcryptoBesideTheStartWithoutAPageCall) {
    if (libcrypto_loaded()) GTEST_SKIP() << "this test process loaded libcrypto before the test";
    auto shell = std::make_shared<HeadlessShell>();
    shell->fail(Op::build, "no display");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_app(shell), start_failed_status);
    (void)testing::internal::GetCapturedStderr();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!libcrypto_loaded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(libcrypto_loaded());
}

// ---- agent-channel.json at exit -------------------------------------------------------------

TEST(ExitSequence, AgentChannelFileGoesOnlyWhenItsPidIsOurs) {
    constexpr pid_t own = 4242;
    struct Case {
        std::string content;
        bool deleted;
    };
    const Case cases[] = {
        {R"({"pid":4242,"port":5555})", true},
        {R"({"port":5555,"pid":4242})", true},
        {R"({"pid":4243})", false},  // another instance's file
        {R"({"pid":-4242})", false},
        {R"({"pid":4242.0})", false},  // not an integer
        {R"({"pid":4242.5})", false},
        {R"({"pid":"4242"})", false},
        {R"({"port":5555})", false},
        {R"([4242])", false},
        {R"({"pid":4242)", false},  // cut short
        {"", false},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir("tavlin-lib-");
        const auto file = dir.path() / "agent-channel.json";
        test_support::write_bytes(file, c.content);
        forget_agent_channel_file(dir.path(), own);
        EXPECT_EQ(!std::filesystem::exists(file), c.deleted) << c.content;
    }
    // A pipe in the file's place (another program may hold it open for writing) never holds the
    // exit up, and is left alone; a link is not followed.
    {
        test_support::TempDir dir("tavlin-lib-");
        const auto pipe = dir.path() / "agent-channel.json";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        const int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const std::string ours = R"({"pid":4242})";
        ASSERT_EQ(::write(writer, ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
        forget_agent_channel_file(dir.path(), own);
        EXPECT_TRUE(std::filesystem::exists(pipe));
        ::close(writer);
        forget_agent_channel_file(dir.path(), own);
        EXPECT_TRUE(std::filesystem::exists(pipe));

        ASSERT_TRUE(test_support::remove_tree(pipe));
        test_support::write_bytes(dir.path() / "elsewhere.json", ours);
        std::filesystem::create_symlink(dir.path() / "elsewhere.json", pipe);
        forget_agent_channel_file(dir.path(), own);
        EXPECT_TRUE(std::filesystem::is_symlink(pipe));
        EXPECT_EQ(test_support::read_bytes(dir.path() / "elsewhere.json"), ours);
    }
    // No file, or no directory, is nothing to do.
    test_support::TempDir empty("tavlin-lib-");
    forget_agent_channel_file(empty.path(), own);
    forget_agent_channel_file(empty.path() / "missing", own);
}

}  // namespace
}  // namespace tavlin::app
