/*
 * Follows agent bridges by their pid: entries whose process is gone are pruned from a shared
 * table, and the rest become a list and then JSON. The first test passes in its own probe and so
 * can use made-up pids; the later ones run against real processes.
 */
#include "credentials/agent_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavlin::credentials {
namespace {

// This type is local to the test, so the functions under test can rely on nothing but its member
// names.
struct Entry {
    std::string version;
    std::optional<std::string> agent;
    bool stale = false;
};

TEST(AgentSessions, GoneProcessesAreForgottenAndTheRestListedByPid) {
    std::mutex mutex;
    std::map<std::int32_t, Entry> table;
    table[900] = {"1.0", "Claude", false};
    table[12] = {"", std::nullopt, true};
    table[4000] = {"0.9", "Cursor", false};
    table[77] = {"1.0", "gone", false};
    table[0] = {"1.0", "no pid", false};
    table[-5] = {"1.0", "negative", false};
    std::vector<pid_t> probed;
    const auto exists = [&](pid_t pid) {
        probed.push_back(pid);
        // Just 77 counts as gone. The probe would accept 0 and -5 if asked, so they must be
        // dropped before it: six entries less three leave three.
        return pid != 77;
    };
    const auto listed = prune_agent_bridges(mutex, table, exists);
    EXPECT_EQ(listed, (std::vector<AgentBridge>{{12, std::nullopt, "", true},
                                                {900, "Claude", "1.0", false},
                                                {4000, "Cursor", "0.9", false}}));
    EXPECT_EQ(probed, (std::vector<pid_t>{12, 77, 900, 4000}));  // never a pid that is not positive
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(
        agent_sessions_json(listed).dump(),
        R"([{"pid":12,"agent":null,"version":"","stale":true},{"pid":900,"agent":"Claude","version":"1.0","stale":false},)"
        R"({"pid":4000,"agent":"Cursor","version":"0.9","stale":false}])");
    EXPECT_EQ(agent_sessions_json({}).dump(), "[]");
}

TEST(AgentSessions, OverALendingState) {
    struct State {
        std::mutex bridges_mutex;
        std::map<std::int32_t, Entry> bridges;
    } lent;
    lent.bridges[::getpid()] = {"1.0", "Claude", true};
    EXPECT_EQ(list_agent_sessions(lent).dump(), R"([{"pid":)" + std::to_string(::getpid()) +
                                                    R"(,"agent":"Claude","version":"1.0","stale":true}])");
}

TEST(AgentSessions, TheProbe) {
    EXPECT_TRUE(process_exists(::getpid()));
    // pid 1 belongs to another user when the tests do not run as root; either way it exists.
    EXPECT_TRUE(process_exists(1));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // Until it is reaped, an exited child keeps its pid and would still be found, so the probe
    // comes after waitpid.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(process_exists(child));
}

}  // namespace
}  // namespace tavlin::credentials
