// ssh_run's background runs and ssh_run_status against real peers: OpenSSH's ssh, a real sshd
// whose login's shell is dash, and the Corvane stand-in's doors (its run ids and the person's
// limit), with tavlin-vault as the askpass program. Runs inside tests/e2e/ssh/fixture as its
// tvz-client; outside it every test skips (and its CTest entry fails a skip). The remote commands
// sleep for real, as briefly as the behaviour allows.
#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "sudo_harness.hpp"

namespace tavlin::ssh_run {
namespace {

using testing_runs::env_or_empty;
using testing_runs::read_file;

class BackgroundE2E : public testing_runs::ToolRunE2E {
protected:
    void SetUp() override {
        ToolRunE2E::SetUp();
        if (IsSkipped()) return;
        add_server("web-01", "tvz-deploy", env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD"), limit);
    }

    Json start(const std::string& command) {
        auto [answer, err] = run(Json{{"server", "web-01"}, {"command", command}, {"background", true}});
        EXPECT_TRUE(answer) << (answer ? "" : failure_text(answer.error())) << err;
        return answer ? *answer : Json();
    }
    Json status(const std::string& run_id) {
        auto [answer, err] = tool("ssh_run_status", Json{{"server", "web-01"}, {"run_id", run_id}});
        EXPECT_TRUE(answer) << (answer ? "" : failure_text(answer.error())) << err;
        last_status_err = err;
        return answer ? *answer : Json();
    }
    // Status reads until the state is no longer "running" (at most `seconds`).
    Json status_after_running(const std::string& run_id, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        Json read = status(run_id);
        while (read["state"] == "running" && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            read = status(run_id);
        }
        return read;
    }

    Json limit = Json::object();
    std::string last_status_err;
};

TEST_F(BackgroundE2E, StartedThenRunningThenDoneThenGone) {
    const Json started = start("sleep 3; echo done");
    ASSERT_EQ(started["started"], true) << started.dump();
    const std::string run_id = started["run_id"];
    EXPECT_TRUE(std::regex_match(run_id, std::regex("^r[0-9a-f]{41}$"))) << run_id;
    EXPECT_EQ(started["limit_seconds"], 3600);
    EXPECT_EQ(started["recorded"], true);
    EXPECT_EQ(started["note"],
              "Started in the background (stopped after 60 min at most). Read it with ssh_run_status "
              "{server, run_id} "
              "until its state is done.");
    EXPECT_FALSE(started.contains("exit_code"));

    const Json running = status(run_id);
    EXPECT_EQ(running["state"], "running") << running.dump();
    EXPECT_EQ(running["note"],
              "Still running: call ssh_run_status again with the same server and run_id later.");
    EXPECT_EQ(running["server"], "web-01");
    EXPECT_EQ(running["run_id"], run_id);
    EXPECT_NE(last_status_err.find("tavlin: ssh_run_status on web-01: running\n"), std::string::npos)
        << last_status_err;

    const Json done = status_after_running(run_id, 20);
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["stdout"], "done\n");
    EXPECT_EQ(done["stderr"], "");
    EXPECT_EQ(done["exit_code"], 0);
    EXPECT_EQ(done["truncated"], false);
    EXPECT_EQ(done["note"], "Finished; its output is above and has now been removed from the server.");

    const Json gone = status(run_id);
    EXPECT_EQ(gone["state"], "gone") << gone.dump();
    EXPECT_FALSE(gone.contains("exit_code"));
}

class BackgroundLimitE2E : public BackgroundE2E {
protected:
    BackgroundLimitE2E() { limit = {{"limit_seconds", 2}}; }
};

// The sleeps of the login, found in /proc.
std::vector<std::string> sleeps_of(uid_t uid) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string status = read_file(entry.path() / "status");
        if (status.find("Name:\tsleep\n") == std::string::npos ||
            status.find("State:\tZ") != std::string::npos)
            continue;
        std::smatch uid_line;
        if (std::regex_search(status, uid_line, std::regex("Uid:\\t(\\d+)")) &&
            std::stoul(uid_line[1]) == uid)
            found.push_back(entry.path().filename());
    }
    return found;
}

TEST_F(BackgroundLimitE2E, KilledAtItsLimitWithAllItStarted) {
    const passwd* deploy = ::getpwnam("tvz-deploy");
    ASSERT_NE(deploy, nullptr);
    const Json started = start("sh -c 'sleep 100 & sleep 100'");
    ASSERT_EQ(started["started"], true) << started.dump();
    EXPECT_NE(started["note"].get<std::string>().find("(stopped after 1 min at most)"), std::string::npos);

    const Json killed = status_after_running(started["run_id"], 20);
    EXPECT_EQ(killed["state"], "killed") << killed.dump();
    EXPECT_EQ(
        killed["note"],
        "Stopped at its time limit (1 min); its output so far is above and has now been removed from the "
        "server.");
    // TERM reached the whole process group; the watchdog's KILL follows 5 seconds later at most.
    std::vector<std::string> left = sleeps_of(deploy->pw_uid);
    for (int i = 0; i < 40 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        left = sleeps_of(deploy->pw_uid);
    }
    EXPECT_TRUE(left.empty()) << "a sleep of tvz-deploy is left: " << left.front();
}

// The login's password (the stand-in's canary) printed by a background run: its status carries the
// output in Base64, and the password is masked once that is decoded.
TEST_F(BackgroundE2E, APasswordInTheOutputIsMaskedInItsStatus) {
    const std::string password = env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD");
    auto [saved, saved_err] =
        run(Json{{"server", "web-01"}, {"command", "printf '%s\\n' '" + password + "' > ~/.tavlin-pw-copy"}});
    ASSERT_TRUE(saved && (*saved)["exit_code"] == 0) << (saved ? saved->dump() : failure_text(saved.error()));
    const Json started = start("cat ~/.tavlin-pw-copy; cat ~/.tavlin-pw-copy >&2");
    ASSERT_EQ(started["started"], true) << started.dump();
    const Json done = status_after_running(started["run_id"], 20);
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_EQ(done["stdout"], "[redacted]\n");
    EXPECT_EQ(done["stderr"], "[redacted]\n");
    for (const Json& answer : {*saved, started, done})
        EXPECT_EQ(answer.dump().find(password), std::string::npos);
}

// A runner killed on the server (not by its watchdog; here with what it started, so that nothing of
// it waits on in the fixture, whose first process reaps no orphan) leaves no exit file: its run
// reads as killed, with the output it has, instead of running until the day's sweep.
TEST_F(BackgroundE2E, ARunWhoseRunnerWasKilledIsKilled) {
    const Json started = start("echo partial; exec sleep 60");
    ASSERT_EQ(started["started"], true) << started.dump();
    const std::string run_id = started["run_id"];
    EXPECT_EQ(status(run_id)["state"], "running");
    const std::string kill = "p=$(cat ~/.tavlin-runs/" + run_id + "/pid); kill -9 $p $(ps -o pid= --ppid $p)";
    auto [ended, ended_err] = run(Json{{"server", "web-01"}, {"command", kill}});
    ASSERT_TRUE(ended && (*ended)["exit_code"] == 0) << (ended ? ended->dump() : failure_text(ended.error()));

    const Json killed = status_after_running(run_id, 10);
    EXPECT_EQ(killed["state"], "killed") << killed.dump();
    EXPECT_EQ(killed["stdout"], "partial\n");
    EXPECT_FALSE(killed.contains("exit_code"));
    EXPECT_EQ(
        killed["note"],
        "It ended before its time limit without an exit code (its runner on the server was killed, or the "
        "server restarted); its output so far is above and has now been removed from the server.");
    EXPECT_EQ(status(run_id)["state"], "gone");
}

TEST_F(BackgroundE2E, ARunsDirectoryThatIsALinkIsRefused) {
    auto [linked, link_err] =
        run(Json{{"server", "web-01"}, {"command", "rm -rf ~/.tavlin-runs && ln -s /tmp ~/.tavlin-runs"}});
    ASSERT_TRUE(linked && (*linked)["exit_code"] == 0)
        << (linked ? linked->dump() : failure_text(linked.error()));

    const Json refused = start("echo never");
    EXPECT_EQ(refused["started"], false) << refused.dump();
    EXPECT_EQ(refused["exit_code"], 6);
    EXPECT_EQ(refused["note"], "The server did not start it.");
    EXPECT_TRUE(refused.contains("stderr"));

    auto [unlinked, unlink_err] =
        run(Json{{"server", "web-01"}, {"command", "test -L ~/.tavlin-runs && rm ~/.tavlin-runs"}});
    EXPECT_TRUE(unlinked && (*unlinked)["exit_code"] == 0) << (unlinked ? unlinked->dump() : "");
}

}  // namespace
}  // namespace tavlin::ssh_run
