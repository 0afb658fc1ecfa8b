#include "bridge/bridge_tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge/calls.hpp"
#include "bridge/host.hpp"
#include "ssh/key_agent.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

struct BridgeToolsTest : ::testing::Test {
    StdioHost host(std::optional<std::string> ssh_config = std::nullopt) {
        auto context = std::make_shared<BridgeContext>();
        context->server_origin = "https://api.tavlin.ai";
        return StdioHost(context,
                         {.agent_tools_on = [] { return true; },
                          .mark_source = [] { return app_base::AgentToolsMark{}; },
                          .data_dir = dir.path(),
                          .ask_connect = [](std::string_view, std::string_view, bool) { return false; },
                          .open_in_browser = [](std::string_view) {},
                          .ssh_config = std::move(ssh_config)});
    }
    test_support::TempDir dir{"tavlin-bridge-tools-"};
};

// The host's ssh configuration path reaches the SSH tools unchanged; the bridge's own host has none.
TEST_F(BridgeToolsTest, TheHostsSshConfigurationGoesToTheTools) {
    CallContext call;
    StdioHost plain = host();
    EXPECT_EQ(desktop_call_for(plain, call).ssh_config, std::nullopt);
    StdioHost configured = host("/home/person/.ssh/other config");
    const ssh_run::DesktopCall desktop = desktop_call_for(configured, call);
    EXPECT_EQ(desktop.ssh_config, std::optional<std::string>("/home/person/.ssh/other config"));
    EXPECT_EQ(desktop.notice, call.notice);
}

// After a call the MCP server filters the process-wide tables with the sign-ins it found changed:
// the login-key approvals kept under one of them go, the others stay.
TEST_F(BridgeToolsTest, KeptKeyApprovalsOfAChangedSignInAreDropped) {
    ssh::KeptKeyApprovals& table = ssh::kept_key_approvals();
    table.keep(
        "bridge-tools-test\x1f"
        "changed",
        ssh::KeptKeyApproval{"ap-1", nullptr, "pk", "sign-in-old", {}});
    table.keep(
        "bridge-tools-test\x1f"
        "same",
        ssh::KeptKeyApproval{"ap-2", nullptr, "pk", "sign-in-now", {}});
    StdioHost stdio = host();
    retain_bridge_run_approvals(stdio, [](std::string_view sign_in) { return sign_in != "sign-in-old"; });
    EXPECT_FALSE(
        table.find("bridge-tools-test\x1f"
                   "changed"));
    EXPECT_TRUE(
        table.find("bridge-tools-test\x1f"
                   "same"));
    table.forget([](const std::string& key) { return key.starts_with("bridge-tools-test\x1f"); });
}

}  // namespace
}  // namespace tavlin::bridge
