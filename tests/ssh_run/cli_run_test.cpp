/*
 * Checks what a person at the terminal gets from an ssh run: the exact wording of the printed
 * lines, the exit codes, and how run_ssh_for_cli ends when it must wait for a tap or cannot find
 * its own path. The wording is tested on plain values. The run goes through a fake client whose
 * description and execution are scripted, with one context shared by both calls and changed in
 * between.
 */
#include "ssh_run/cli_run.hpp"

#include <gtest/gtest.h>

#include "ssh_run/fake_client.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh_run {
namespace {

TEST(CliRun, TheLinesOfTheModesRun) {
    EXPECT_EQ(
        cli_approval_line(Json{{"approval_required", true},
                               {"approval_id", "apr-1"},
                               {"show",
                                "Tap 42 on your "
                                "Tavlin Authenticator."}}),
        "tavlin: ssh: Tap 42 on your Tavlin Authenticator. Then run the same command again with --approval "
        "apr-1.\n");
    // Without a "show" text a general request to approve takes its place, while the approval id is
    // still given so the command can be repeated.
    EXPECT_EQ(cli_approval_line(Json{{"approval_required", true}, {"approval_id", "apr-2"}}),
              "tavlin: ssh: Approve it on your Tavlin Authenticator. Then run the same command again with "
              "--approval "
              "apr-2.\n");
    // With no user given the line says "the item's login user" and does not leave a gap.
    EXPECT_EQ(
        cli_unrecorded_line("web-01", std::nullopt, "127.0.0.1", "2222"),
        "tavlin: ssh: web-01 as the item's login user on 127.0.0.1 port 2222 (the login's signature is the "
        "record)\n");
    EXPECT_EQ(cli_unrecorded_line("web-01", "deploy", "h", "22"),
              "tavlin: ssh: web-01 as deploy on h port 22 (the login's signature is the record)\n");
    EXPECT_EQ(cli_note_line("done"), "tavlin: ssh: done\n");
    EXPECT_EQ(
        root_check_unreported("web-01", std::nullopt),
        failure(
            "root_check_unreported",
            "Tavlin Zuzid could not check whether \"web-01\" lets this login run commands as root without a "
            "password, so nothing ran."));
    // A known reason goes in brackets before "so nothing ran". Without one, as above, the brackets
    // are left out altogether.
    EXPECT_EQ(
        root_check_unreported("web-01", "timed out").message,
        "Tavlin Zuzid could not check whether \"web-01\" lets this login run commands as root without a "
        "password (timed out), so nothing ran.");
    EXPECT_EQ(cli_exit_code(7), 7);
    // A run without an exit code gives 255, the status ssh itself uses for its own errors.
    EXPECT_EQ(cli_exit_code(std::nullopt), 255);
}

}  // namespace
}  // namespace tavlin::ssh_run

namespace tavlin::ssh_run {
namespace {

TEST(RunSshForCli, WaitsForThePersonWithExit75OrRefusesWithoutItsOwnPath) {
    ::setenv("TAVLIN_NOTIFY", "0", 1);
    auto client = std::make_shared<test::FakeClient>();
    client->on_describe = [](std::string_view) -> Result<Json> {
        return Json{{"item_id", "srv-1"},         {"title", "Web"},
                    {"type", "server"},           {"operations_granted", {"ssh_login"}},
                    {"ssh_host", "127.0.0.1:22"}, {"ssh_user", "deploy"}};
    };
    // Answers each execution with a request for approval, so no run in this test gets past that
    // point.
    client->on_execute = [](auto, auto, auto, auto) -> Result<Json> {
        return Json{{"approval_required", true}, {"approval_id", "ap-7"}, {"show", "Tap 7."}};
    };
    auto notifier = std::make_shared<const RunNotifier>(nullptr, nullptr, nullptr);
    auto clock = std::make_shared<FakeClock>();
    // The context keeps plain pointers to these tables, so they must outlive both calls.
    KeptApprovals runs(clock), releases(clock);
    WaitingSshRuns waiting(*clock);
    CliRunContext context;
    context.prepare.tables = {&runs, &releases, &waiting};
    context.own_path = [] { return std::optional<std::filesystem::path>("/usr/bin/tavlin-vault"); };
    auto waits =
        run_ssh_for_cli(client, "srv-1", "uptime", std::nullopt, notifier, true, std::nullopt, context);
    ASSERT_TRUE(waits);
    // 75 is a result and not an error: the command can be run again once the person has approved.
    EXPECT_EQ(*waits, 75);

    // The client would still ask for approval, yet the missing path ends the call with an error in
    // place of exit 75.
    context.own_path = [] { return std::optional<std::filesystem::path>(); };
    auto refused =
        run_ssh_for_cli(client, "srv-1", "uptime", std::nullopt, notifier, true, std::nullopt, context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), failure("askpass_unavailable", "this program's own path could not be read"));
}

}  // namespace
}  // namespace tavlin::ssh_run
