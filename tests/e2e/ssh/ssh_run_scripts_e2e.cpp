// The remote scripts of agent runs (sudo, background runs, env runs, env files) over a real ssh to
// the fixture's sshd, whose login shell is /bin/sh (dash). Runs inside tests/e2e/ssh/fixture
// --host-trust as its tvz-client; outside it every test skips (and its CTest entry fails a skip).
// ssh signs in with the login's password through a one-line askpass, as a test may.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "ssh/child_process.hpp"
#include "ssh_run/background.hpp"
#include "ssh_run/env_file.hpp"
#include "ssh_run/env_run.hpp"
#include "ssh_run/sudo.hpp"
#include "support/env_guard.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::ssh_run {
namespace {

namespace fs = std::filesystem;

using test_support::env_or_empty;

// The result of one ssh call. exit_code is empty when ssh could not be started, so a comparison
// with an expected status then fails instead of passing by chance.
struct Remote {
    std::optional<int> exit_code;
    std::string out;
    std::string err;
};

class ScriptsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping returns before `work` is set. gtest still calls TearDown after a skip, and the
        // empty path there keeps it from removing anything.
        if (env_or_empty("TAVLIN_SSH_SUDO_USER").empty() || env_or_empty("TAVLIN_SSH_PORT").empty())
            GTEST_SKIP() << "runs inside tests/e2e/ssh/fixture --host-trust";
        work = fs::path(env_or_empty("TMPDIR")) / "ssh-run-scripts-e2e";
        ASSERT_TRUE(test_support::remove_tree(work));
        fs::create_directories(work);
        askpass = work / "askpass";
        // The script holds no password: it prints the one in its environment, so the same file
        // serves both logins.
        std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$E2E_LOGIN_PASSWORD\"\n";
        // ssh executes the askpass program itself, so the file needs its execute bit.
        fs::permissions(askpass, fs::perms::owner_all);
    }
    void TearDown() override {
        if (!work.empty()) {
            ASSERT_TRUE(test_support::remove_tree(work));
        }
    }

    // Runs `command` as the remote command of an ssh login of `user` (its password from the
    // fixture's variable), with `input` on ssh's standard input.
    Remote ssh(const std::string& user, const std::string& password, const std::string& command,
               const std::string& input = "") {
        // The counter gives each call of a test its own input file.
        const fs::path in = work / ("stdin-" + std::to_string(++count));
        // The unnamed stream is closed at the end of this statement, so the whole input is on disk
        // before the shell opens it.
        std::ofstream(in, std::ios::binary) << input;
        // The small shell takes "e2e" as $0 and the input file as $1, opens that file as standard
        // input, shifts it away and becomes ssh through exec, so the status seen is ssh's own.
        // `command` stays a single argument, parsed only by the remote login shell. With password
        // as the only method and one prompt allowed, a refused login ends at once.
        const std::vector<std::string> argv = {"/bin/sh",
                                               "-c",
                                               "exec 0<\"$1\"; shift; exec \"$@\"",
                                               "e2e",
                                               in.string(),
                                               "ssh",
                                               "-o",
                                               "BatchMode=no",
                                               "-o",
                                               "StrictHostKeyChecking=yes",
                                               "-o",
                                               "PreferredAuthentications=password",
                                               "-o",
                                               "PubkeyAuthentication=no",
                                               "-o",
                                               "NumberOfPasswordPrompts=1",
                                               "-o",
                                               "LogLevel=ERROR",
                                               "-p",
                                               env_or_empty("TAVLIN_SSH_PORT"),
                                               "--",
                                               user + "@127.0.0.1",
                                               command};
        // "force" makes ssh ask the askpass program even with an empty DISPLAY or a terminal at
        // hand. Standard input is thus left wholly to the remote command.
        auto captured = ssh::run_captured(argv, {{"SSH_ASKPASS", askpass.string()},
                                                 {"SSH_ASKPASS_REQUIRE", "force"},
                                                 {"E2E_LOGIN_PASSWORD", password},
                                                 {"DISPLAY", ""}});
        if (!captured) return Remote{std::nullopt, "", "could not start ssh"};
        return Remote{ssh::exit_code_of(captured->status), captured->out, captured->err};
    }
    // The login password travels through askpass only. A script that needs it for sudo gets it
    // only if the test also puts it into `input`.
    Remote as_sudo(const std::string& command, const std::string& input = "") {
        return ssh(env_or_empty("TAVLIN_SSH_SUDO_USER"), env_or_empty("TAVLIN_SSH_SUDO_PASSWORD"), command,
                   input);
    }
    Remote as_deploy(const std::string& command, const std::string& input = "") {
        return ssh(env_or_empty("TAVLIN_SSH_DEPLOY_USER"), env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD"),
                   command, input);
    }

    fs::path work;
    fs::path askpass;
    int count = 0;
};

TEST_F(ScriptsE2E, SudoGetsThePasswordAfterItsMarkerOnly) {
    const std::string password = env_or_empty("TAVLIN_SSH_SUDO_PASSWORD");
    // The command echoes the password on purpose, so that the raw output holds something to redact
    // below. The 0 from id -u shows that it ran as root.
    const Remote right = as_sudo(sudo_run_script("id -u; echo " + password).value(), password + "\n");
    EXPECT_EQ(right.exit_code, std::optional<int>(0)) << right.err;
    EXPECT_EQ(right.out, "TAVLIN-SUDO-READY\n0\n" + password + "\n");

    // What the agent gets of it.
    auto feeder = new_sudo_feeder(
        [password]() -> Result<SecretBytes> {
            SecretBytes b(password.size());
            std::copy(password.begin(), password.end(), b.span().begin());
            return b;
        },
        [] { return Result<void>(); });
    ASSERT_TRUE(feeder->sudo_ready_input("TAVLIN-SUDO-READY").has_value());
    // Three lines go in and two come out: the marker line is dropped, 0 stays, and the echoed
    // password becomes [redacted].
    EXPECT_EQ(clean_sudo_output(right.out, right.err, *feeder).out, "0\n[redacted]\n");

    // The marker comes out before the password is checked, so it appears here too, but no uid
    // follows it.
    const Remote wrong = as_sudo(sudo_run_script("id -u").value(), "not-the-password\n");
    EXPECT_EQ(wrong.exit_code, std::optional<int>(1));
    EXPECT_EQ(wrong.out, "TAVLIN-SUDO-READY\n");
    // Empty input must be told apart from a wrong password, by its own exit status and message.
    const Remote none = as_sudo(sudo_run_script("id -u").value());
    EXPECT_EQ(none.exit_code, std::optional<int>(sudo_exit_no_password));
    EXPECT_NE(none.err.find("tavlin: sudo was not given the server's password"), std::string::npos);
}

TEST_F(ScriptsE2E, ABackgroundRunOutlivesItsSshAndIsReadOnce) {
    // The two background tests use ids that differ in the last digit, as both run under the same
    // account.
    const std::string id = "r" + std::string(40, '0') + "7";
    const auto before = std::chrono::steady_clock::now();
    const Remote started = as_deploy(run_start_script(id, 60, "sleep 3; echo done").value());
    // The command sleeps for 3 seconds, so an ssh that waited for it could not be back sooner.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(started.exit_code, std::optional<int>(0)) << started.err;
    EXPECT_TRUE(background_started(started.out, id)) << started.out;

    Remote status = as_deploy(run_status_script(id).value());
    EXPECT_EQ(parse_run_status(status.out).state, std::optional<std::string>("running"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polling stops at the first reply that is not "running". That reply must be kept, since it is
    // the one that carries the output; the deadline keeps a stuck run from hanging the test.
    while (parse_run_status(status.out).state == std::optional<std::string>("running") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        status = as_deploy(run_status_script(id).value());
    }
    const Json answer =
        run_status_answer(status.out, status.exit_code, "web-01", "srv", id, 3600, false, std::nullopt);
    EXPECT_EQ(answer["state"], "done") << status.out << status.err;
    EXPECT_EQ(answer["stdout"], "done\n");
    EXPECT_EQ(answer["exit_code"], 0);
    // The finished result was handed out by the last poll, so asking again finds the run gone.
    EXPECT_EQ(parse_run_status(as_deploy(run_status_script(id).value()).out).state,
              std::optional<std::string>("gone"));
}

TEST_F(ScriptsE2E, ABackgroundRunIsEndedAtItsLimitWithAllItStarted) {
    const std::string id = "r" + std::string(40, '0') + "8";
    // The limit is 2 seconds, while the inner shell starts two sleeps, one of them in the
    // background. Ending just the top process would leave sleeps behind that outlast the test.
    ASSERT_EQ(as_deploy(run_start_script(id, 2, "sh -c 'sleep 1009 & sleep 1009'").value()).exit_code,
              std::optional<int>(0));
    Remote status = as_deploy(run_status_script(id).value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (parse_run_status(status.out).state == std::optional<std::string>("running") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        status = as_deploy(run_status_script(id).value());
    }
    EXPECT_EQ(parse_run_status(status.out).state, std::optional<std::string>("killed")) << status.out;
    std::string left = "?";
    // Killed processes may take a moment to vanish, so up to 50 looks are taken, 100 ms apart. The
    // "?" start value makes the first look happen.
    for (int i = 0; i < 50 && !left.empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The anchors match only a command line that is exactly "sleep 1009", not the shell whose
        // own arguments contain this pattern. pgrep exits with 1 when it finds nothing, hence the
        // `|| true`.
        left = as_deploy("pgrep -u \"$(id -u)\" -f '^sleep 1009$' || true").out;
    }
    EXPECT_EQ(left, "");
}

TEST_F(ScriptsE2E, EnvRunValuesReachOnlyTheCommandsEnvironment) {
    const std::string nonce = new_run_nonce().value();
    const std::string canary = "canary-" + nonce.substr(0, 8);
    // No process of the server holds the value in its argument list.
    const std::string pattern = canary.substr(0, canary.size() - 1) + "[" + canary.back() + "]";
    // The pattern brackets the canary's last character: for canary-ab12cd34 it is
    // canary-ab12cd3[4]. That matches the value but not its own text in grep's arguments. A count
    // of 0 makes grep exit with 1, which `|| true` hides.
    const std::string command =
        "printenv HF_TOKEN; for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done | grep -c '" +
        pattern + "' || true";
    // The script text carries just the nonce and the name. The command and then the value follow
    // as lines on standard input.
    const Remote r = as_deploy(env_run_script(nonce, {"HF_TOKEN"}).value(), command + "\n" + canary + "\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    EXPECT_TRUE(has_marker_line(r.out, env_run_marker(nonce)));
    const Masked masked = mask_released_values(remove_marker_line(r.out, env_run_marker(nonce)),
                                               {ReleasedValue{"HF_TOKEN", SecretText(canary)}});
    // The first line is printenv's, showing that the value did arrive; the 0 is the number of
    // argument lists holding it.
    EXPECT_EQ(masked.text, "[HF_TOKEN]\n0\n");
    EXPECT_EQ(masked.count, 1u);
}

TEST_F(ScriptsE2E, EnvFileWrittenThenUnchanged) {
    // The file starts with A given twice, no final newline and mode 640. After the write, the
    // first A holds 9 in its old place, the second is gone, the last line is ended and the mode is
    // kept.
    ASSERT_EQ(
        as_deploy("mkdir -p app && printf 'A=1\\nB=2\\nA=3' > app/.env && chmod 640 app/.env").exit_code,
        std::optional<int>(0));
    const std::string path = "/home/" + env_or_empty("TAVLIN_SSH_DEPLOY_USER") + "/app/.env";
    const Remote first = as_deploy(env_file_scripts(path, "A").value(), "GO\n\n9\n");
    EXPECT_EQ(first.exit_code, std::optional<int>(0)) << first.err;
    const std::optional<std::string> done = done_line_rest(first.out);
    ASSERT_TRUE(done.has_value()) << first.out;
    EXPECT_TRUE(done_word_changed(*done));
    EXPECT_EQ(done_word_line(*done), std::optional<std::string>(expected_line_digest("A", "9")));
    EXPECT_EQ(as_deploy("cat app/.env; stat -c %a app/.env").out, "A=9\nB=2\n640\n");

    // %y adds the fraction of a second to the whole seconds of %Y, so even a rewrite within the
    // same second would show.
    const std::string mtime = as_deploy("stat -c %Y.%y app/.env").out;
    const Remote again = as_deploy(env_file_scripts(path, "A").value(), "GO\n\n9\n");
    // A missing done line counts as changed, so a failed second run cannot pass for an unchanged
    // one.
    EXPECT_FALSE(done_word_changed(done_line_rest(again.out).value_or("changed=1")));
    EXPECT_EQ(as_deploy("stat -c %Y.%y app/.env").out, mtime);

    // Cutting the 4 characters of ".env" leaves the directory, to which "link" is added. The
    // link's target is a regular file, so the refusal is for the link itself, and it comes without
    // any input being sent.
    const Remote link = as_deploy("ln -sf .env app/link && " +
                                  env_file_scripts(path.substr(0, path.size() - 4) + "link", "A").value());
    EXPECT_EQ(link.exit_code, std::optional<int>(3));
    EXPECT_EQ(link.out, "TAVLIN-PROBE not_a_file\n");
}

}  // namespace
}  // namespace tavlin::ssh_run
