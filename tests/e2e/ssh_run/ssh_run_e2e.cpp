// The ssh_run tool against real peers: OpenSSH's ssh, a real sshd with real login users (one of
// them in the group docker), and the Corvane stand-in's doors, with tavlin-vault as the askpass
// program of each run. Runs inside tests/e2e/ssh/fixture --dock as its tvz-client; outside it every
// test skips (and its CTest entry fails a skip).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "bridge/modes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "credentials/corvane_control.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/https.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/run_config.hpp"
#include "ssh/child_process.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/piped_run.hpp"
#include "../ssh/stand_in_client.hpp"

namespace tavlin::ssh_run {
namespace {

using credentials::testing::CorvaneControl;
using testing_ssh::env_or_empty;
using testing_ssh::read_file;

using testing_ssh::StderrCatch;

class SshRunE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (env_or_empty("TAVLIN_SSH_PORT").empty()) GTEST_SKIP() << "runs inside tests/e2e/ssh/fixture --dock";
        TAVLIN_NEEDS_CORVANE(control);
        ::setenv("TAVLIN_NOTIFY", "0", 1);
        port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVLIN_SSH_PORT")));
        target = "127.0.0.1:" + std::to_string(port);
        password = env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD");
        tmp = env_or_empty("TMPDIR");
        sshd_log_start = read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")).size();
        const std::string key = env_or_empty("TAVLIN_SSH_HOST_KEY");
        host_fingerprint = ssh::key_fingerprint(*base64_decode(key.substr(key.find(' ') + 1)));

        client = testing_ssh::stand_in_credential_client(*control);

        call.client = [this] { return client; };
        call.tell_app = [this](const std::optional<std::string>& text) { told.push_back(text); };
        call.notice = std::make_shared<NoticeSlot>();
        call.own_path = [] {
            return std::optional<std::filesystem::path>(std::filesystem::path(env_or_empty("TAVLIN_SSH_FIXTURE_BIN")) /
                                                        "tavlin-vault");
        };
    }

    void TearDown() override {
        if (tmp.empty()) return;
        for (const auto& entry : std::filesystem::directory_iterator(tmp))
            EXPECT_FALSE(entry.path().filename().string().starts_with("tavlin-")) << "left behind: " << entry.path();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string status = read_file(entry.path() / "status");
            if (status.find("Name:\tssh\n") == std::string::npos) continue;
            // A jump host's ssh ends after the server's ssh and is handed to the namespace's first
            // process, which does not reap: an exited one waits there as a zombie.
            if (status.find("State:\tZ") != std::string::npos) continue;
            std::smatch uid;
            if (std::regex_search(status, uid, std::regex("Uid:\\t(\\d+)")) && std::stoul(uid[1]) == ::getuid())
                ADD_FAILURE() << "an ssh is left: " << entry.path() << " " << read_file(entry.path() / "cmdline");
        }
    }

    // The server item, Corvane's execute answer naming the fixture's sshd, and the login's password
    // on the release door.
    void add_server(std::string_view user, Json describe = Json::object()) {
        Json item{{"type", "server"},        {"title", "web-01"},
                  {"operations_granted", {"ssh_login"}}, {"ssh_host", target}, {"ssh_user", std::string(user)}};
        item.update(describe);
        control->post("/items", Json{{"item_id", "srv"}, {"title", "web-01"}, {"kind", "server"}, {"describe", item}});
        control->post("/doors/answer", Json{{"door", "execute"},
                                            {"answer", {{"host", "127.0.0.1"}, {"port", port}, {"ssh_user", std::string(user)}}}});
        const std::string pw = user == "tvz-deploy" ? password : env_or_empty("TAVLIN_SSH_DOCK_PASSWORD");
        control->post("/doors/answer", Json{{"door", "release"}, {"answer", {{"value", pw}}}});
    }

    std::pair<Result<Json>, std::string> run(Json arguments) {
        StderrCatch caught;
        auto answer = call_desktop_tool(call, "ssh_run", arguments);
        std::string err = caught.end();
        if (!answer) return {std::unexpected(failure("not_handled", "")), err};
        return {std::move(*answer), err};
    }

    std::vector<Json> effects(std::string_view route) { return testing_ssh::stand_in_effects(*control, route); }
    std::string sshd_log() { return read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")).substr(sshd_log_start); }

    std::optional<CorvaneControl> control;
    std::shared_ptr<credentials::CredentialClient> client;
    DesktopCall call;
    std::vector<std::optional<std::string>> told;
    std::uint16_t port = 0;
    std::string target, password, host_fingerprint;
    std::filesystem::path tmp;
    std::size_t sshd_log_start = 0;
};

TEST_F(SshRunE2E, TheMainRoadAnApprovalThenTheRun) {
    add_server("tvz-deploy");
    control->post("/policy", Json{{"route", "execute"}, {"mode", "ask"}});
    const Json arguments = {{"server", "web-01"}, {"command", "id -un"}};
    auto [asked, asked_err] = run(arguments);
    ASSERT_TRUE(asked) << failure_text(asked.error());
    ASSERT_EQ((*asked)["approval_required"], true) << asked->dump();
    const std::string approval_id = (*asked)["approval_id"];
    EXPECT_TRUE(asked->contains("show"));
    EXPECT_NE(asked_err.find("tavlin: ssh_run waits on the person's tap (approval " + approval_id + ")\n"),
              std::string::npos)
        << asked_err;
    control->post("/approvals/" + approval_id + "/approve");

    Json again = arguments;
    again["approval_id"] = approval_id;
    auto [answer, err] = run(again);
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n");
    EXPECT_EQ((*answer)["recorded"], true);
    EXPECT_EQ((*answer)["password_asked"], true);
    EXPECT_EQ((*answer)["signed_in_with"], "likely_password");
    EXPECT_FALSE(answer->contains("user"));
    EXPECT_NE(err.find("tavlin: ssh_run on web-01: exit 0 (recorded by Corvane: true)\n"), std::string::npos) << err;
    EXPECT_EQ(effects("release").size(), 1u) << "one release, when ssh asked";
}

TEST_F(SshRunE2E, AGrantedVaultKeySignsInAndNoPasswordIsReleased) {
    testing_ssh::grant_vault_signing_key(*control, target);
    add_server("tvz-deploy");
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n") << answer->dump();
    EXPECT_EQ((*answer)["password_asked"], false);
    EXPECT_EQ((*answer)["signed_in_with"], "likely_publickey");
    EXPECT_TRUE(effects("release").empty()) << "no password was released";
}

TEST_F(SshRunE2E, AnEchoedPasswordIsRedacted) {
    add_server("tvz-deploy");
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "echo '" + password + "'; echo '" + password + "' >&2"}});
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["stdout"], "[redacted]\n") << answer->dump();
    EXPECT_EQ((*answer)["stderr"], "[redacted]\n");
}

TEST_F(SshRunE2E, AReleaseThatNeedsATapGoesBackToTheAgent) {
    add_server("tvz-deploy", Json{{"ssh_login_id", "l1"}, {"ssh_methods", {"password"}}});
    control->post("/policy", Json{{"route", "release"}, {"mode", "ask"}, {"display_number", 42}});
    const Json arguments = {{"server", "web-01"}, {"command", "id -un"}};
    auto [asked, asked_err] = run(arguments);
    ASSERT_TRUE(asked) << failure_text(asked.error());
    ASSERT_EQ((*asked)["approval_required"], true) << asked->dump();
    const std::string approval_id = (*asked)["approval_id"];
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0]->ends_with(" (the password for web-01)")) << *told[0];
    control->post("/approvals/" + approval_id + "/approve");

    Json again = arguments;
    again["approval_id"] = approval_id;
    auto [answer, err] = run(again);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n");
    const std::vector<Json> releases = effects("release");
    ASSERT_EQ(releases.size(), 1u);
}

TEST_F(SshRunE2E, APinOfAnotherKeyReleasesNothing) {
    add_server("tvz-deploy", Json{{"host_fingerprint", "SHA256:" + std::string(43, 'A')}});
    // With no known_hosts line for the host, the pin alone decides: ssh refuses the key.
    const std::filesystem::path known_hosts = "/home/tvz-client/.ssh/known_hosts";
    const std::string saved = read_file(known_hosts);
    std::ofstream(known_hosts, std::ios::trunc).close();
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
    std::ofstream(known_hosts, std::ios::trunc) << saved;
    // ssh refused the key ("Host key verification failed."), said in the person's words.
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error().code, "host_key_mismatch") << failure_text(answer.error());
    EXPECT_NE(answer.error().message.find(host_fingerprint), std::string::npos) << answer.error().message;
    EXPECT_TRUE(effects("release").empty());
    EXPECT_EQ(sshd_log().find("Accepted"), std::string::npos);
    EXPECT_EQ(sshd_log().find("Failed password"), std::string::npos);

    // A known_hosts line of another key than the pin: refused before ssh starts.
    auto [refused, refused_err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "host_key_mismatch");
    EXPECT_EQ(refused.error().message,
              target + "'s host key in your known_hosts is not the one the vault pins for it — nothing was sent.");
}

TEST_F(SshRunE2E, TheRightPinRuns) {
    add_server("tvz-deploy", Json{{"host_fingerprint", host_fingerprint}});
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n") << answer->dump();
}

TEST_F(SshRunE2E, ALoginThatIsRootWithoutPasswordRunsNothing) {
    const std::string dock = env_or_empty("TAVLIN_SSH_DOCK_USER");
    ASSERT_FALSE(dock.empty()) << "the fixture runs with --dock";
    add_server(dock);
    auto [refused, err] = run(Json{{"server", "srv"}, {"command", "touch /tmp/tavlin-dock-ran"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "root_without_password");
    EXPECT_FALSE(std::filesystem::exists("/tmp/tavlin-dock-ran"));
    bool reported = false;
    for (const Json& effect : effects("execute"))
        if (effect.dump().find("\"nopasswd\"") != std::string::npos) reported = true;
    EXPECT_TRUE(reported) << "the stand-in got the probe's report";
}

TEST_F(SshRunE2E, TheTimeLimitEndsTheWait) {
    add_server("tvz-deploy");
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "sleep 5"}, {"timeout_s", 1}});
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["timed_out"], true) << answer->dump();
    EXPECT_EQ((*answer)["exit_code"], nullptr);
    EXPECT_EQ((*answer)["note"],
              "Stopped waiting after 1 s; the command may still be running on the server: for longer work, start it "
              "in the background on the server (nohup <command> > <log file> 2>&1 &) and read the log with a later "
              "ssh_run.");
}

// Runs with the fixture's --jump: "web-behind" on 127.0.0.2, reached only through "bastion" (the
// fixture's first sshd) as tvz-jump; each hop pinned to its real key and signed into by its own
// password.
class SshRunJumpE2E : public SshRunE2E {
protected:
    void SetUp() override {
        SshRunE2E::SetUp();
        if (IsSkipped()) return;
        behind_port = env_or_empty("TAVLIN_SSH_BEHIND_PORT");
        ASSERT_FALSE(behind_port.empty()) << "the fixture runs with --jump";
        const std::string key = env_or_empty("TAVLIN_SSH_BEHIND_HOST_KEY");
        behind_fingerprint = ssh::key_fingerprint(*base64_decode(key.substr(key.find(' ') + 1)));
    }
    void add_route(const std::string& jump_pin) {
        const Json jump{{"type", "server"}, {"title", "bastion"}, {"operations_granted", {"ssh_login"}},
                        {"ssh_host", target}, {"ssh_user", env_or_empty("TAVLIN_SSH_JUMP_USER")},
                        {"host_fingerprint", jump_pin}};
        control->post("/items", Json{{"item_id", "jmp"}, {"title", "bastion"}, {"kind", "server"}, {"describe", jump}});
        const Json server{{"type", "server"}, {"title", "web-behind"}, {"operations_granted", {"ssh_login"}},
                          {"ssh_host", "127.0.0.2:" + behind_port}, {"ssh_user", "tvz-deploy"},
                          {"host_fingerprint", behind_fingerprint},
                          {"ssh_jump", {{"item_id", "jmp"}, {"title", "bastion"}}}};
        control->post("/items", Json{{"item_id", "srv"}, {"title", "web-behind"}, {"kind", "server"}, {"describe", server}});
        const Json via{{"host", "127.0.0.1"}, {"port", port}, {"item_id", "jmp"},
                       {"route", "jmp@" + target + "#" + jump_pin + ">-"}};
        control->post("/doors/answer", Json{{"door", "execute"},
                                            {"answer", {{"host", "127.0.0.2"}, {"port", std::stoi(behind_port)},
                                                        {"ssh_user", "tvz-deploy"}, {"via", via}}}});
        control->post("/doors/answer", Json{{"door", "release"}, {"answer", {{"value", password}}}});
        control->post("/doors/answer", Json{{"door", "release"}, {"item_id", "jmp"},
                                            {"answer", {{"value", env_or_empty("TAVLIN_SSH_JUMP_PASSWORD")}}}});
    }
    std::string behind_port, behind_fingerprint;
};

TEST_F(SshRunJumpE2E, ARunThroughTheJumpHost) {
    add_route(host_fingerprint);
    auto [answer, err] = run(Json{{"server", "web-behind"}, {"command", "id -un; echo \"$SSH_CONNECTION\""}});
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump() << err;
    const std::string out = (*answer)["stdout"];
    EXPECT_TRUE(out.starts_with("tvz-deploy\n127.0.0.1 ")) << out;  // reached from the jump host
    EXPECT_EQ((*answer)["password_asked"], true);
    bool via = false;
    for (const Json& effect : effects("execute"))
        if (effect.dump().find("\"jmp\"") != std::string::npos) via = true;
    EXPECT_TRUE(via) << "the execute named the jump host";
    std::set<std::string> released;
    for (const Json& effect : effects("release")) released.insert(effect.dump().find("\"jmp\"") != std::string::npos ? "jmp" : "srv");
    EXPECT_EQ(released, (std::set<std::string>{"jmp", "srv"})) << "each hop's password through its own askpass";
}

TEST_F(SshRunJumpE2E, AWrongJumpPinNamesTheJumpHost) {
    add_route("SHA256:" + std::string(43, 'A'));
    const std::filesystem::path known_hosts = "/home/tvz-client/.ssh/known_hosts";
    const std::string saved = read_file(known_hosts);
    std::ofstream(known_hosts, std::ios::trunc).close();
    auto [answer, err] = run(Json{{"server", "web-behind"}, {"command", "id -un"}});
    std::ofstream(known_hosts, std::ios::trunc) << saved;
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error().code, "host_key_mismatch") << failure_text(answer.error());
    EXPECT_NE(answer.error().message.find("bastion"), std::string::npos) << answer.error().message;
    EXPECT_TRUE(effects("release").empty());
}

// scripts/bench/ssh_run_jump runs this alone (GTEST_FILTER); CTest's run leaves it out. It prints
// figures and judges nothing.
TEST_F(SshRunJumpE2E, JumpBench) {
    constexpr int runs = 30;
    add_route(host_fingerprint);
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> tool;
    for (int i = 0; i < runs + 3; ++i) {
        const auto started = Clock::now();
        auto [answer, err] = run(Json{{"server", "web-behind"}, {"command", "true"}});
        const auto took = Clock::now() - started;
        ASSERT_TRUE(answer && (*answer)["exit_code"] == 0) << (answer ? answer->dump() : failure_text(answer.error()));
        if (i >= 3) tool.push_back(ms(took));
    }

    // ssh -J with the same logins: one askpass that answers each hop's prompt, both host keys known.
    const std::string jump_user = env_or_empty("TAVLIN_SSH_JUMP_USER");
    const std::filesystem::path askpass = tmp / "bench-askpass", known = tmp / "bench-known", config = tmp / "bench-config";
    std::ofstream(askpass) << "#!/bin/sh\ncase \"$1\" in " << jump_user << "@*) echo '"
                           << env_or_empty("TAVLIN_SSH_JUMP_PASSWORD") << "' ;; *) echo '" << password << "' ;; esac\n";
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    std::ofstream(known) << "[127.0.0.1]:" << port << " " << env_or_empty("TAVLIN_SSH_HOST_KEY") << "\n[127.0.0.2]:"
                         << behind_port << " " << env_or_empty("TAVLIN_SSH_BEHIND_HOST_KEY") << "\n";
    std::ofstream(config) << "Host *\n  UserKnownHostsFile " << known.string()
                          << "\n  GlobalKnownHostsFile none\n  StrictHostKeyChecking yes\n  IdentityFile none\n"
                             "  PreferredAuthentications password\n  NumberOfPasswordPrompts 1\n";
    std::vector<double> plain;
    for (int i = 0; i < runs + 3; ++i) {
        const auto start = Clock::now();
        auto done = ssh::run_captured({"ssh", "-F", config.string(), "-J", jump_user + "@127.0.0.1:" + std::to_string(port),
                                       "-p", behind_port, "tvz-deploy@127.0.0.2", "true"},
                                      {{"SSH_ASKPASS", askpass.string()}, {"SSH_ASKPASS_REQUIRE", "force"}});
        ASSERT_TRUE(done && ssh::exit_code_of(done->status) == 0) << (done ? done->err : "");
        if (i >= 3) plain.push_back(ms(Clock::now() - start));
    }
    for (const auto& file : {askpass, known, config}) std::filesystem::remove(file);
    const double t = median(tool), p = median(plain);
    std::printf("ssh_run through the jump host (approval given): median %.1f ms over %d runs\n", t, runs);
    std::printf("ssh -J with the same logins and a one-file askpass: median %.1f ms\n", p);
    std::printf("ratio: %.2fx (goal: at most 1.2x)\n", t / p);
}

// The ssh processes the given process started, by pid.
std::vector<pid_t> ssh_children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = read_file(entry.path() / "status");
        if (status.find("Name:\tssh\n") == std::string::npos) continue;
        std::smatch ppid;
        if (std::regex_search(status, ppid, std::regex("PPid:\\t(\\d+)")) && std::stoi(ppid[1]) == parent)
            found.push_back(std::stoi(name));
    }
    return found;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0; }

// The command modes' signal handler ends the run's ssh with the bridge: a bridge told to stop
// leaves no ssh behind.
TEST_F(SshRunE2E, ABridgeToldToStopLeavesNoSsh) {
    add_server("tvz-deploy");
    const pid_t bridge = ::fork();
    ASSERT_GE(bridge, 0);
    if (bridge == 0) {
        bridge::install_helper_signals();
        (void)call_desktop_tool(call, "ssh_run", Json{{"server", "srv"}, {"command", "sleep 30"}});
        ::_exit(0);
    }
    std::vector<pid_t> ssh;
    for (int i = 0; i < 800 && ssh.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ssh = ssh_children_of(bridge);
    }
    EXPECT_FALSE(ssh.empty()) << "the run's ssh started";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(bridge, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(bridge, &status, 0), bridge);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (pid_t pid : ssh) {
        for (int i = 0; i < 80 && process_runs(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_FALSE(process_runs(pid)) << "the run's ssh " << pid << " is left";
    }
    // What the stopped bridge could not clean up itself: its own run folders in TMPDIR.
    const std::string mark = "-" + std::to_string(bridge) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("tavlin-") && name.find(mark) != std::string::npos) std::filesystem::remove_all(entry.path());
    }
}

// scripts/bench/ssh_run runs this alone (GTEST_FILTER); CTest's run leaves it out. It prints
// figures and judges nothing.
TEST_F(SshRunE2E, Bench) {
    constexpr int runs = 30;
    add_server("tvz-deploy");
    using Clock = std::chrono::steady_clock;
    Clock::time_point started, ssh_started;
    call.run_context.closure = [&](std::chrono::nanoseconds limit) -> RunClosure {
        return [&, limit](const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env) {
            ssh_started = Clock::now();
            return run_piped_command(argv, env, limit, run_output_cap);
        };
    };
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> tool, before_ssh;
    for (int i = 0; i < runs + 3; ++i) {
        started = Clock::now();
        auto [answer, err] = run(Json{{"server", "srv"}, {"command", "true"}});
        const auto took = Clock::now() - started;
        ASSERT_TRUE(answer && (*answer)["exit_code"] == 0) << (answer ? answer->dump() : failure_text(answer.error()));
        if (i < 3) continue;
        tool.push_back(ms(took));
        before_ssh.push_back(ms(ssh_started - started));
    }

    const std::filesystem::path askpass = tmp / "bench-askpass";
    std::ofstream(askpass) << "#!/bin/sh\necho '" << password << "'\n";
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    std::vector<double> plain;
    for (int i = 0; i < runs + 3; ++i) {
        const auto start = Clock::now();
        auto done = ssh::run_captured({"ssh", "-o", "StrictHostKeyChecking=yes", "-o", "NumberOfPasswordPrompts=1",
                                       "-o", "PreferredAuthentications=password", "-o", "IdentityFile=none", "-p",
                                       std::to_string(port), "tvz-deploy@127.0.0.1", "true"},
                                      {{"SSH_ASKPASS", askpass.string()}, {"SSH_ASKPASS_REQUIRE", "force"}});
        ASSERT_TRUE(done && ssh::exit_code_of(done->status) == 0);
        if (i >= 3) plain.push_back(ms(Clock::now() - start));
    }
    std::filesystem::remove(askpass);
    const double t = median(tool), p = median(plain);
    std::printf("ssh_run (approval given, released without asking): median %.1f ms over %d runs\n", t, runs);
    std::printf("plain ssh with the same login and a one-line askpass: median %.1f ms\n", p);
    std::printf("ratio: %.2fx (goal: at most 1.2x)\n", t / p);
    std::printf("ssh_run's time before ssh starts: median %.1f ms\n", median(before_ssh));
}

}  // namespace
}  // namespace tavlin::ssh_run
