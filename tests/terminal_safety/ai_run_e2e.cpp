// AI runs over a real ssh to the fixture's sshd, signed in by a key in an ssh-agent of the test's
// own, with Corvane's answers scripted and the release really sealed. Runs inside
// tests/e2e/ssh/fixture as its tvz-client; outside it every test skips (and its CTest entry fails a
// skip).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/ssh/stand_in_client.hpp"
#include "support/file_bytes.hpp"
#include "support/guarded_remove.hpp"
#include "terminal_safety/ai_run.hpp"
#include "terminal_safety/ai_run_fakes.hpp"

namespace tavlin::terminal_safety {
namespace {

namespace fs = std::filesystem;
using testing_ssh::env_or_empty;

// Drives AI runs from the request to the remote command and checks three places afterwards: the
// outcome, the last report to Corvane and the text of the terminal tab. SetUp starts an agent with
// the login key and enters one session that points at the local sshd. A test then scripts the
// release with release() and calls run(), which asks once for approval and once more with the
// approval's id. This value is the secret in most tests, and one of them searches processes and
// the tab for it.
constexpr std::string_view canary = "canary-7f3a9c1e55";

// Every /proc/<pid>/{cmdline,environ} this user can read that holds the text.
// Processes come and go while the folder is read: its errors end the pass, never the test.
bool seen_in_proc(std::string_view text) {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error))
        for (const char* file : {"cmdline", "environ"})
            if (test_support::read_bytes(it->path() / file).find(text) != std::string::npos) return true;
    return false;
}

// Compares the whole command line, in which a NUL follows each argument, so a process that merely
// mentions the command among its arguments does not match.
bool process_with_argv(std::string_view argv) {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error))
        if (test_support::read_bytes(it->path() / "cmdline") == argv) return true;
    return false;
}

class AiRunSsh : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here still runs TearDown, which is why it checks what has been set up.
        if (env_or_empty("TAVLIN_SSH_DEPLOY_USER").empty() || env_or_empty("TAVLIN_SSH_PORT").empty())
            GTEST_SKIP() << "runs inside tests/e2e/ssh/fixture";
        work = fs::path(env_or_empty("TMPDIR")) / "ai-run-e2e";
        // The folder has a fixed name, so an interrupted run may have left it behind. An old
        // agent.sock in it could end the wait below before the new agent listens.
        ASSERT_TRUE(test_support::remove_tree(work));
        fs::create_directories(work);
        const fs::path key = work / "login-key";
        fs::copy_file(fs::path(env_or_empty("TAVLIN_SSH_KEYS")) / "login-ed25519", key);
        // ssh-add refuses a private key that others can read, so the copy is narrowed to its owner
        // before it is loaded.
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        socket = (work / "agent.sock").string();
        // In the foreground as a child of this test, so that it is reaped when it is ended.
        const char* argv[] = {"ssh-agent", "-D", "-a", socket.c_str(), nullptr};
        // posix_spawnp returns the error number itself, so 0 means the process was started.
        ASSERT_EQ(
            ::posix_spawnp(&agent_pid, "ssh-agent", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        // Waits for the socket for up to 200 times 10 ms, about two seconds; ssh-add needs it to
        // reach the agent.
        for (int i = 0; i < 200 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(socket));
        ASSERT_EQ(
            std::system(
                ("SSH_AUTH_SOCK='" + socket + "' ssh-add -q '" + key.string() + "' 2>/dev/null").c_str()),
            0);

        port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVLIN_SSH_PORT")));
        pin = testing_ssh::host_key_pin("TAVLIN_SSH_HOST_KEY");
        // The table and the test share this object: the table calls it, while the test sets its
        // answers and reads its reports.
        calls = std::make_shared<test::ScriptedCalls>();
        table = std::make_unique<terminal::SessionTable>("/usr/bin/ssh", calls,
                                                         std::make_shared<ssh::PtySpawner>(),
                                                         std::make_shared<terminal::CommandRunner>());
        // The id has to be the one run() puts into its request.
        session = test::enter_session(*table, "t-1", false);
        session->host = "127.0.0.1";
        session->port = port;
        session->login = env_or_empty("TAVLIN_SSH_DEPLOY_USER");
        session->agent_socket = socket;
    }
    void TearDown() override {
        // With the pid still 0, kill would signal the test's whole process group. The agent is
        // ended and reaped before the folder with its socket is removed.
        if (agent_pid > 0) {
            ::kill(agent_pid, SIGTERM);
            ::waitpid(agent_pid, nullptr, 0);
        }
        if (!work.empty()) {
            ASSERT_TRUE(test_support::remove_tree(work));
        }
    }

    // Corvane asking once, then releasing HF_TOKEN's value for the server with `fingerprint`.
    void release(std::string value, std::string fingerprint) {
        // The value and the fingerprint are copied because the callback runs after release() has
        // returned. A request without "approval_id" gets the question, one with it gets the
        // release.
        calls->answer = [this, value, fingerprint](const Json& body) -> Result<Json> {
            if (!body.contains("approval_id"))
                return Json{{"state", "approval_required"}, {"approval_id", "ap-1"}, {"instruction", "tap"}};
            const std::string command = body["command"];
            // The digest is taken from the command in the request, so the release fits whatever
            // command the test runs.
            const std::string digest = hex_encode(*sha256(byte_view(command)));
            Json target = {{"kind", "server"},
                           {"ssh_host", ssh_host()},
                           {"host", "127.0.0.1"},
                           {"port", port},
                           {"host_fingerprint", fingerprint},
                           {"anchor_item_id", "srv-1"},
                           {"command_sha256", digest},
                           {"vars", {{{"var", "HF_TOKEN"}, {"item_id", "hf"}, {"field", "password"}}}}};
            const std::string aad = "v1|terminal_ai_run|dev-1|server:srv-1@" + ssh_host() + "#" +
                                    fingerprint + "|" + digest + "|HF_TOKEN=hf:password";
            const Json values = {{"values", {{"HF_TOKEN", value}}}};
            // The values are sealed for the public key that came with this very request.
            return Json{
                {"released", true},
                {"release_id", "rel-1"},
                {"target", target},
                {"sealed", test::seal_for(body["public_key"].get<std::string>(), aad, values.dump())}};
        };
    }

    // An error in the first call is returned as it is. Otherwise the same request goes out again
    // with "ap-1", the id that release() hands out.
    Result<terminal::AiRunOutcome> run(const std::string& command) {
        terminal::AiRunRequest request{"t-1", command, {{"HF_TOKEN", "hf"}}, std::nullopt, {}, false};
        const auto first = run_ai_command(*table, request);
        if (!first) return first;
        request.approval_id = "ap-1";
        return run_ai_command(*table, request);
    }

    // The server as Corvane names it: its address and port.
    std::string ssh_host() const { return "127.0.0.1:" + std::to_string(port); }

    std::string tab() {
        // The scrollback is guarded by the session's mutex. The returned string is complete before
        // the lock is released.
        std::lock_guard lock(session->scrollback_mutex);
        return session->scrollback.contents();
    }

    fs::path work;
    std::string socket;
    pid_t agent_pid = 0;
    std::uint16_t port = 0;
    std::string pin;
    std::shared_ptr<test::ScriptedCalls> calls;
    std::unique_ptr<terminal::SessionTable> table;
    std::shared_ptr<terminal::TerminalSession> session;
};

TEST_F(AiRunSsh, RunsWithTheReleasedValueAndHidesIt) {
    release(std::string(canary), pin);
    std::atomic<bool> done{false};
    std::atomic<bool> leaked{false};
    // Looks about every 20 ms while the command runs; its "sleep 1" keeps the run open long enough
    // for many passes.
    std::thread watch([&] {
        while (!done) {
            if (seen_in_proc(canary)) leaked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto outcome = run("sleep 1; printenv HF_TOKEN");
    done = true;
    // The flag is set first, or the join would never return. The join comes before the ASSERT,
    // because leaving the test with a joinable thread would end the whole program.
    watch.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto& ran = std::get<terminal::AiRunFinished>(*outcome);
    // The remote printenv did print the value: its place in the output is taken by the variable's
    // name in brackets, and the newline stays.
    EXPECT_EQ(ran.stdout_text, "[HF_TOKEN]\n") << ran.stderr_text;
    EXPECT_EQ(ran.exit, 0);
    EXPECT_FALSE(leaked);
    // The whole report is compared, so an additional field, such as the output, would fail the
    // test.
    EXPECT_EQ(calls->reports.back(), (Json{{"step", "result"},
                                           {"release_id", "rel-1"},
                                           {"item_id", "srv-1"},
                                           {"outcome", "ran"},
                                           {"exit_code", 0}}));
    EXPECT_NE(tab().find("── AI ran (with 1 secret): sleep 1; printenv HF_TOKEN ──"), std::string::npos);
    EXPECT_NE(tab().find("── exit 0 ──"), std::string::npos);
    EXPECT_EQ(tab().find(canary), std::string::npos);
}

TEST_F(AiRunSsh, RefusesAnotherPinnedKey) {
    // A SHA-256 digest of 32 bytes is 43 characters in Base64 without padding, so this fingerprint
    // has the right form but belongs to another key.
    release(std::string(canary), "SHA256:" + std::string(43, 'A'));
    const auto outcome = run("printenv HF_TOKEN");
    // Refused before ssh starts, or (where ssh checks the pin itself as it connects) by ssh.
    if (!outcome) {
        EXPECT_EQ(outcome.error().code, "host_key_mismatch");
        EXPECT_TRUE(outcome.error().message.ends_with(texts::ai_run::connection_explanation));
    } else {
        const auto& ran = std::get<terminal::AiRunFinished>(*outcome);
        // 255 is the status ssh gives for its own errors, and the empty output agrees that
        // printenv did not run.
        EXPECT_EQ(ran.exit, 255);
        EXPECT_EQ(ran.stdout_text, "");
        EXPECT_NE(ran.stderr_text.find(texts::ai_run::connection_explanation), std::string::npos);
    }
    // Both ways of refusing must reach Corvane with the same reason.
    EXPECT_EQ(calls->reports.back()["reason"], "host_key_mismatch");
}

TEST_F(AiRunSsh, ReportsARefusedLoginWithoutTheExplanation) {
    // The pin is the right one in this test, so the host key passes and the login is what fails.
    session->login = "nobody-here";
    release(std::string(canary), pin);
    const auto outcome = run("printenv HF_TOKEN");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto& ran = std::get<terminal::AiRunFinished>(*outcome);
    EXPECT_EQ(ran.exit, 255);
    EXPECT_NE(ran.stderr_text.find("Permission denied"), std::string::npos);
    // The explanation belongs to a host key that does not match and would mislead here.
    EXPECT_EQ(ran.stderr_text.find(texts::ai_run::connection_explanation), std::string::npos);
    EXPECT_EQ(calls->reports.back()["reason"], "login_refused");
}

TEST_F(AiRunSsh, StopsTheRemoteCommandAtTheLimit) {
    table->ai_run_limit = std::chrono::seconds(2);
    release(std::string(canary), pin);
    const auto outcome = run("sleep 60");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // Running out of time is a finished run with a flag, not an error.
    EXPECT_TRUE(std::get<terminal::AiRunFinished>(*outcome).timed_out);
    EXPECT_NE(tab().find("── stopped: out of time ──"), std::string::npos);
    EXPECT_EQ(calls->reports.back()["reason"], "timeout");
    // The watcher ends the command once ssh's input closed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The literal is split because "\060" would be read as one octal escape, the digit 0. The
    // length is given because the constructor would otherwise stop at the first NUL: 6 bytes for
    // "sleep\0" and 3 for "60\0" make 9.
    while (process_with_argv(std::string("sleep\0"
                                         "60\0",
                                         9)) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop also ends when its five seconds are over, so this second look decides.
    EXPECT_FALSE(
        process_with_argv(std::string("sleep\0"
                                      "60\0",
                                      9)));
}

TEST_F(AiRunSsh, RefusesAValueOfTwoLines) {
    release("line one\nline two", pin);
    const auto outcome = run("printenv HF_TOKEN");
    // Corvane has released the value by now, but the run is refused before the command is shown in
    // the tab. The caller gets the precise code, while the report says "refused".
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, "value_not_single_line");
    EXPECT_EQ(calls->reports.back()["reason"], "refused");
    EXPECT_EQ(tab().find("AI ran"), std::string::npos);
}

}  // namespace
}  // namespace tavlin::terminal_safety
