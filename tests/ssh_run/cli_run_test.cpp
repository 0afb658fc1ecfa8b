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

}  // namespace
}  // namespace tavlin::ssh_run
