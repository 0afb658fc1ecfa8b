// ssh_run with elevate "sudo" against real peers: OpenSSH's ssh, a real sshd whose logins have
// real sudo rules (tvz-sudo: sudo asks its password; tvz-nopw: sudo asks none), and the Corvane
// stand-in's doors, with tavlin-vault as the askpass program. Runs inside tests/e2e/ssh/fixture
// --sudo-logins as its tvz-client (the NoSudo checks with --no-sudo); outside it every test skips
// (and its CTest entry fails a skip).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "bench_figures.hpp"
#include "bench_spans.hpp"
#include "ssh_run/sudo.hpp"
#include "sudo_harness.hpp"

namespace tavlin::ssh_run {
namespace {

using testing_runs::env_or_empty;

class SudoE2E : public testing_runs::ToolRunE2E {};

TEST_F(SudoE2E, SudoAsksItsPasswordWhichIsReleasedOnceAndRedacted) {
    const std::string password = env_or_empty("TAVLIN_SSH_SUDO_PASSWORD");
    add_server("sudo-box", "tvz-sudo", password);
    control->post("/policy", Json{{"route", "execute"}, {"mode", "ask"}});
    const Json arguments = {
        {"server", "sudo-box"}, {"command", "id -u; echo " + password}, {"elevate", "sudo"}};
    auto [asked, asked_err] = run(arguments);
    ASSERT_TRUE(asked) << failure_text(asked.error()) << asked_err;
    ASSERT_EQ((*asked)["approval_required"], true) << asked->dump();
    const std::string approval_id = (*asked)["approval_id"];
    const Json approvals = control->get("/approvals")["approvals"];
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0]["body"]["elevate"], "sudo") << approvals.dump();
    EXPECT_TRUE(effects("release").empty()) << "nothing released before the tap";
    control->post("/approvals/" + approval_id + "/approve");

    Json again = arguments;
    again["approval_id"] = approval_id;
    auto [answer, err] = run(again);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "0\n[redacted]\n") << "no marker line, the password redacted";
    EXPECT_EQ((*answer)["elevate"], "sudo");
    EXPECT_EQ((*answer)["recorded"], true);
    EXPECT_EQ((*answer)["password_asked"], true) << "ssh's own prompt took the same release";
    EXPECT_FALSE(answer->contains("note")) << answer->dump();
    EXPECT_EQ(effects("release").size(), 1u) << "one release served ssh and sudo";
    EXPECT_NE(err.find("tavlin: ssh_run on sudo-box: exit 0 (recorded by Corvane: true)\n"),
              std::string::npos)
        << err;
}

TEST_F(SudoE2E, APasswordReleaseThatNeedsATapGoesBackToTheAgentAndTheRepeatRuns) {
    const std::string password = env_or_empty("TAVLIN_SSH_SUDO_PASSWORD");
    add_server("sudo-box", "tvz-sudo", password);
    control->post("/policy", Json{{"route", "release"}, {"mode", "ask"}, {"display_number", 42}});
    const Json arguments = {{"server", "sudo-box"}, {"command", "id -u"}, {"elevate", "sudo"}};
    auto [asked, asked_err] = run(arguments);
    ASSERT_TRUE(asked) << failure_text(asked.error()) << asked_err;
    ASSERT_EQ((*asked)["approval_required"], true) << asked->dump();
    const std::string approval_id = (*asked)["approval_id"];
    control->post("/approvals/" + approval_id + "/approve");

    Json again = arguments;
    again["approval_id"] = approval_id;
    auto [answer, err] = run(again);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "0\n");
    EXPECT_EQ(effects("release").size(), 1u) << "the approved release served ssh and sudo";
}

TEST_F(SudoE2E, SudoWithoutAPasswordReleasesNothingAndIsReported) {
    grant_vault_key();
    add_server("root-box", env_or_empty("TAVLIN_SSH_NOPW_USER"), std::nullopt);
    // The command's own marker line comes after the script's nopasswd line and asks for nothing.
    auto [answer, err] =
        run(Json{{"server", "root-box"}, {"command", "id -u; echo TAVLIN-SUDO-READY"}, {"elevate", "sudo"}});
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "0\nTAVLIN-SUDO-READY\n");
    EXPECT_EQ((*answer)["password_asked"], false);
    EXPECT_TRUE(effects("release").empty()) << "nothing was released";
    std::vector<Json> reports;
    for (const Json& effect : effects("execute"))
        if (effect["body"].contains("report")) reports.push_back(effect["body"]);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["item_id"], "root-box");
    EXPECT_EQ(reports[0]["executor"], "ssh_command");
    EXPECT_EQ(reports[0]["report"], (Json{{"sudo", "nopasswd"}, {"signed_in_with", "publickey"}}));
}

TEST_F(SudoE2E, AKeyLoginThatStoresNoPasswordSaysSo) {
    grant_vault_key();
    add_server("sudo-key", "tvz-sudo", std::nullopt);
    control->post(
        "/script",
        Json{
            {"path", "/mcp/credentials/release"},
            {"times", 1},
            {"status", 409},
            {"body_json",
             {{"detail", {{"code", "password_not_stored"}, {"message", "this login stores no password"}}}}}});
    auto [answer, err] = run(Json{{"server", "sudo-key"}, {"command", "id -u"}, {"elevate", "sudo"}});
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 4) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "");
    EXPECT_EQ((*answer)["password_asked"], false) << "the login signed in with the key";
    EXPECT_EQ((*answer)["note"],
              "\"sudo-key\"'s sudo asked for a password, and this login stores none, so nothing ran as root. "
              "Store the "
              "login's sudo password in Tavlin Zuzid (Edit → Logins → Password); the login keeps signing in "
              "with its "
              "key, and the password is used only when sudo asks for it.");
}

// With --no-sudo: the server has no sudo at any of the three paths.
TEST_F(SudoE2E, NoSudoOnTheServer) {
    grant_vault_key();
    add_server("sudo-box", "tvz-sudo", env_or_empty("TAVLIN_SSH_SUDO_PASSWORD"));
    auto [answer, err] = run(Json{{"server", "sudo-box"}, {"command", "id -u"}, {"elevate", "sudo"}});
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 5) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "");
    EXPECT_NE((*answer)["stderr"].get<std::string>().find(
                  "tavlin: sudo is not at /usr/bin/sudo, /bin/sudo or /usr/local/bin/sudo"),
              std::string::npos)
        << answer->dump();
    EXPECT_TRUE(effects("release").empty()) << "nothing was asked of the release";
}

// scripts/bench/ssh_run_secrets: ssh_run with elevate "sudo" whose approval is given (the stand-in
// admits and releases without asking) against plain ssh piping the same password to sudo, with the
// same login and a one-line askpass. Prints figures and judges nothing; CTest leaves it out.
TEST_F(SudoE2E, Bench) {
    constexpr int runs = 30;
    const std::string password = env_or_empty("TAVLIN_SSH_SUDO_PASSWORD");
    add_server("sudo-box", "tvz-sudo", password);
    const Json arguments = {{"server", "sudo-box"}, {"command", "id -u"}, {"elevate", "sudo"}};
    const testing_runs::PlainSsh plain(tmp, port, "tvz-sudo", password,
                                       "echo '" + password + "' | sudo -S -k id -u");
    // Each run's HTTPS calls and ssh -G readings, on a timeline from the call's start.
    const auto spans = std::make_shared<bench_spans::Spans>();
    client =
        testing_ssh::stand_in_credential_client(*control, std::make_shared<bench_spans::TimedHttp>(spans));
    call.run_context.prepare.ssh_g = bench_spans::timed_reader(spans);
    call.run_context.execute.ssh_g = bench_spans::timed_reader(spans);
    call.run_context.execute.ssh_g_later = bench_spans::timed_later_reader(spans);
    call.run_context.prepare.ssh_g_later = call.run_context.execute.ssh_g_later;
    // ssh itself, from its start to its end: what lies before and after it is the tool's own.
    call.run_context.sudo_closure = [spans](std::chrono::nanoseconds limit,
                                            std::shared_ptr<SudoFeeder> feeder) -> RunClosure {
        return [spans, inner = sudo_run_closure(limit, std::move(feeder))](
                   const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env) {
            const auto start = bench_spans::Spans::Clock::now();
            PipedOutcome outcome = inner(argv, env);
            spans->add("ssh, the run itself", start);
            return outcome;
        };
    };
    bench_spans::Timeline timeline;
    const auto tool = [&](bool timed) {
        (void)spans->take();
        const auto started = std::chrono::steady_clock::now();
        auto [answer, err] = run(arguments);
        const auto took = std::chrono::steady_clock::now() - started;
        if (timed) timeline.add(started, spans->take());
        EXPECT_TRUE(answer && (*answer)["stdout"] == "0\n")
            << (answer ? answer->dump() : failure_text(answer.error()));
        return std::chrono::duration<double, std::milli>(took).count();
    };
    bench_figures::print_pairs(
        "ssh_run with elevate sudo (approval given)",
        "ssh host 'echo pw | sudo -S -k id -u' with the same login",
        bench_figures::time_in_turns(runs, tool, [&](bool) { return plain.run_ms(); }));
    std::printf("the tool's HTTPS calls and ssh -G readings, from the call's start (medians):\n");
    timeline.print();

    // How much of that the run's remote script and its marker's round trip take by themselves.
    const std::string script = *sudo_run_script("id -u");
    bench_figures::print_pairs(
        "the same ssh running the run's remote script, the password given at its marker",
        "ssh host 'echo pw | sudo -S -k id -u'",
        bench_figures::time_in_turns(
            runs,
            [&](bool) { return plain.run_script_ms(script, "TAVLIN-SUDO-READY", password + "\n", "0\n"); },
            [&](bool) { return plain.run_ms(); }));
}

}  // namespace
}  // namespace tavlin::ssh_run
