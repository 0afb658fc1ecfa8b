#include "ssh_run/cli_run.hpp"

#include <gtest/gtest.h>

#include "bridge/modes.hpp"
#include "credentials/sign_in_mark.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh_run {
namespace {

std::shared_ptr<bridge::BridgeContext> context() {
    auto made = std::make_shared<bridge::BridgeContext>();
    made->server_origin = "https://api.tavlin.ai";
    made->client_name = "Tavlin Zuzid on test";
    return made;
}

TEST(CliRun, TheCommandLineClientPinsTheMarkItReadOnce) {
    test_support::TempHome home("tvz-cli-run");
    auto client = cli_credential_client(context());
    ASSERT_TRUE(client);
    const credentials::ClientHooks hooks = client->hooks();
    ASSERT_TRUE(hooks.pinned_mark.has_value());
    EXPECT_EQ(hooks.pinned_mark->id, credentials::pinned_mark_id(credentials::read_sign_in_mark()));
    ASSERT_TRUE(hooks.mark_source);
    EXPECT_TRUE(hooks.sign_in_pin);
    // A command line's call is no agent's: its login key agent need not be the only signer.
    EXPECT_FALSE(hooks.call_control);
    EXPECT_FALSE(ssh::credential_calls_for(client)->hooks().login_key_only);
    EXPECT_TRUE(ssh::credential_calls_for(client)->hooks().has_mark_source);
}

TEST(CliRun, TheSignerAsksForTheSignInFirst) {
    test_support::TempHome home("tvz-cli-run");
    int asked = 0;
    auto refused = signer_client_maker(context(), [&]() -> Result<void> {
        ++asked;
        return std::unexpected(failure("sign_in_required", "sign in first"));
    })();
    EXPECT_EQ(asked, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), failure("sign_in_required", "sign in first"));

    auto made = signer_client_maker(context(), [&]() -> Result<void> {
        ++asked;
        return {};
    })();
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(made);
    EXPECT_TRUE(*made);
}

TEST(CliRun, TheLinesOfTheModesRun) {
    EXPECT_EQ(cli_approval_line(Json{{"approval_required", true}, {"approval_id", "apr-1"}, {"show", "Tap 42 on your "
                                                                                                 "Tavlin Authenticator."}}),
              "tavlin: ssh: Tap 42 on your Tavlin Authenticator. Then run the same command again with --approval "
              "apr-1.\n");
    EXPECT_EQ(cli_approval_line(Json{{"approval_required", true}, {"approval_id", "apr-2"}}),
              "tavlin: ssh: Approve it on your Tavlin Authenticator. Then run the same command again with --approval "
              "apr-2.\n");
    EXPECT_EQ(cli_unrecorded_line("web-01", std::nullopt, "127.0.0.1", "2222"),
              "tavlin: ssh: web-01 as the item's login user on 127.0.0.1 port 2222 (the login's signature is the "
              "record)\n");
    EXPECT_EQ(cli_unrecorded_line("web-01", "deploy", "h", "22"),
              "tavlin: ssh: web-01 as deploy on h port 22 (the login's signature is the record)\n");
    EXPECT_EQ(cli_note_line("done"), "tavlin: ssh: done\n");
    EXPECT_EQ(root_check_unreported("web-01", std::nullopt),
              failure("root_check_unreported",
                      "Tavlin Zuzid could not check whether \"web-01\" lets this login run commands as root without a "
                      "password, so nothing ran."));
    EXPECT_EQ(root_check_unreported("web-01", "timed out").message,
              "Tavlin Zuzid could not check whether \"web-01\" lets this login run commands as root without a "
              "password (timed out), so nothing ran.");
    EXPECT_EQ(cli_exit_code(7), 7);
    EXPECT_EQ(cli_exit_code(std::nullopt), 255);
}

}  // namespace
}  // namespace tavlin::ssh_run
