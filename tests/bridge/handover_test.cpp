#include "bridge/handover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "support/fake_bridge_host.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using test_support::TempDir;

std::filesystem::path make_file(const TempDir& dir, const std::string& name, const std::string& content) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(write_file_atomic(path, content, 0600).has_value());
    return path;
}

TEST(HandoverWatcher, SeesAReplacedOrTouchedExecutable) {
    TempDir dir("tavlin-handover-");
    const auto path = make_file(dir, "tavlin-vault", "old");
    auto watcher = HandoverWatcher::of_path(path);
    ASSERT_TRUE(watcher.has_value());
    EXPECT_FALSE(watcher->executable_changed());

    // Only the modification time moves (by one nanosecond).
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_TRUE(watcher->executable_changed());

    // A new file renamed over it, with the same content and times.
    auto second = HandoverWatcher::of_path(path);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto next = make_file(dir, "new", "old");
    const timespec same[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), same, 0), 0);
    std::filesystem::rename(next, path);
    EXPECT_TRUE(second->executable_changed());

    // Gone for the moment: no change seen. No watcher for a folder or a missing path.
    ASSERT_TRUE(test_support::remove_tree(path));
    EXPECT_FALSE(second->executable_changed());
    EXPECT_FALSE(HandoverWatcher::of_path(dir.path()).has_value());
    EXPECT_FALSE(HandoverWatcher::of_path(path).has_value());
    EXPECT_TRUE(HandoverWatcher::of_running_executable().has_value());
}

TEST(HandoverEnvironment, PassesWhatFitsAndNothingElse) {
    const std::vector<std::string> current = {"HOME=/h", "TAVLIN_BRIDGE_HANDOVER=old",
                                              "TAVLIN_BRIDGE_AGENT=old", "TAVLIN_BRIDGE_HELD_TOOLS=old",
                                              "TAVLIN_BRIDGE_AGENTS=kept"};
    const auto env =
        handover_environment(current, "hi\n", std::string("Claude Code"), std::string(R"({"a":"00"})"));
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(*env, (std::vector<std::string>{
                        "HOME=/h", "TAVLIN_BRIDGE_AGENTS=kept", "TAVLIN_BRIDGE_HANDOVER=aGkK",
                        "TAVLIN_BRIDGE_AGENT=Claude Code", R"(TAVLIN_BRIDGE_HELD_TOOLS={"a":"00"})"}));

    // Nothing pending still passes the variable, empty; no name and no tools pass nothing.
    EXPECT_EQ(handover_environment({}, "", std::nullopt, std::nullopt),
              (std::vector<std::string>{"TAVLIN_BRIDGE_HANDOVER="}));

    // Held tools of 64 KiB pass, one byte more does not.
    EXPECT_EQ(handover_environment({}, "", std::nullopt, std::string(65'536, 'x'))->size(), 2u);
    EXPECT_EQ(handover_environment({}, "", std::nullopt, std::string(65'537, 'x'))->size(), 1u);
    EXPECT_EQ(handover_environment({}, "", std::nullopt, std::string())->size(), 1u);

    // Pending input whose variable the kernel would refuse waits: a 100 KiB line does; the most
    // that fits passes.
    EXPECT_EQ(handover_environment({}, std::string(100 * 1024, 'x'), std::nullopt, std::nullopt),
              std::nullopt);
    const std::size_t fits =
        (max_environment_string - 1 - std::string("TAVLIN_BRIDGE_HANDOVER=").size()) / 4 * 3;
    const auto largest = handover_environment({}, std::string(fits, 'x'), std::nullopt, std::nullopt);
    ASSERT_TRUE(largest.has_value());
    EXPECT_LE(largest->front().size() + 1, max_environment_string);
    EXPECT_EQ(handover_environment({}, std::string(fits + 1, 'x'), std::nullopt, std::nullopt), std::nullopt);
}

struct Bridge {
    Bridge() {
        state = std::make_shared<McpServerState>("1.2.3", host,
                                                 std::make_shared<McpWriter>([](std::string_view) {}), clock);
        state->note = [this](std::string_view line) { notes.emplace_back(line); };
    }
    FakeClock clock;
    std::shared_ptr<test_support::FakeBridgeHost> host = std::make_shared<test_support::FakeBridgeHost>();
    std::shared_ptr<McpServerState> state;
    std::vector<std::string> notes;
};

TEST(HandOverBridge, AnExecutableThatCannotStartIsNotTriedAgain) {
    TempDir dir("tavlin-handover-");
    const auto path = make_file(dir, "tavlin-vault", "old");
    const auto watcher = HandoverWatcher::of_path(path);
    ASSERT_TRUE(watcher.has_value());
    Bridge b;
    EXPECT_FALSE(handover_due(*b.state, &*watcher));
    EXPECT_FALSE(handover_due(*b.state, nullptr));

    // The update: a file that is not executable (mode 0600), so the exec fails.
    make_file(dir, "tavlin-vault", "new");
    begin_in_flight(*b.state);
    EXPECT_FALSE(handover_due(*b.state, &*watcher)) << "a request still runs";
    end_in_flight(*b.state);
    ASSERT_TRUE(handover_due(*b.state, &*watcher));

    // Session work in flight: not now, and the drain is ended again.
    b.host->session_busy = true;
    hand_over_bridge(*b.state, &*watcher, "", "");
    EXPECT_EQ(b.host->drain_ends.load(), 1);
    EXPECT_TRUE(handover_due(*b.state, &*watcher));

    b.host->session_busy = false;
    hand_over_bridge(*b.state, &*watcher, "{\"id\":1}\n", "");
    EXPECT_EQ(b.notes,
              std::vector<std::string>{
                  "the updated bridge could not take over (Permission denied); this one keeps serving"});
    EXPECT_EQ(b.host->drain_ends.load(), 2);
    EXPECT_FALSE(handover_due(*b.state, &*watcher));
    EXPECT_EQ(std::getenv("TAVLIN_BRIDGE_HANDOVER"), nullptr) << "this process's environment is left alone";
}

}  // namespace
}  // namespace tavlin::bridge
