#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "ssh_run/execute.hpp"
#include "ssh_run/fake_client.hpp"

namespace tavlin::ssh_run {
namespace {

namespace fs = std::filesystem;

// A run through "bastion" (127.0.0.1:2200, user tvz-jump) to "web" (127.0.0.2:2222, tvz-deploy),
// with a scratch TMPDIR so that what the run leaves behind can be counted.
struct JumpRun {
    std::shared_ptr<test::FakeClient> client = std::make_shared<test::FakeClient>();
    SshRunRequest request;
    std::vector<std::vector<std::string>> settings_asked;
    std::vector<unsigned> pinned;
    std::string tmp;
    std::string old_tmp;
    bool ran = false;
    ExecuteContext context;

    JumpRun() {
        char pattern[] = "/tmp/jump-run-test-XXXXXX";
        tmp = ::mkdtemp(pattern);
        if (const char* t = std::getenv("TMPDIR")) old_tmp = t;
        ::setenv("TMPDIR", tmp.c_str(), 1);
        request.item_id = "srv-1";
        request.title = "web";
        request.granted_host = "127.0.0.2:2222";
        request.ssh_host = "127.0.0.2";
        request.port = 2222;
        request.user = "tvz-deploy";
        request.remote_command = "id -un";
        request.jump_run_fingerprint = "SHA256:" + std::string(43, 'S');
        JumpRoute jump;
        jump.item_id = "jmp";
        jump.title = "bastion";
        jump.granted_host = "127.0.0.1:2200";
        jump.ssh_host = "127.0.0.1";
        jump.port = 2200;
        jump.user = "tvz-jump";
        jump.host_fingerprint = "SHA256:" + std::string(43, 'J');
        jump.login_plan.login_id = "jump-login";
        jump.login_plan.methods = {method_password};
        request.jump_route = jump;
        context.agent_call = true;
        context.ssh_g = [this](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
            settings_asked.push_back(words);
            const bool jump_words = std::find(words.begin(), words.end(), "-W") != words.end();
            return ssh::SshDestination{{"hostname", jump_words ? "127.0.0.1" : "127.0.0.2"},
                                       {"port", jump_words ? "2200" : "2222"},
                                       {"user", jump_words ? "tvz-jump" : "tvz-deploy"}};
        };
    }
    ~JumpRun() {
        if (old_tmp.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old_tmp.c_str(), 1);
        fs::remove_all(tmp);
    }
    Result<RunOutcome> run() {
        const RunClosure closure = [this](const std::vector<std::string>&, const std::vector<ssh::EnvChange>&) {
            ran = true;
            return PipedOutcome{};
        };
        return run_through_jump_host(request, client, nullptr, closure, "/usr/bin/true", context);
    }
    std::size_t left_behind() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
    }
};

TEST(JumpRun, ALoginWithoutCommandIsRefusedBeforeAnythingIsMade) {
    JumpRun r;
    r.request.remote_command.reset();
    auto refused = r.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "jump_needs_recorded_run");
    EXPECT_TRUE(r.settings_asked.empty());
    EXPECT_EQ(r.left_behind(), 0u);
    EXPECT_FALSE(r.ran);
}

// The server's words are checked first, then the jump's, which carry "-W" and the target before
// "--" and the jump's login-method options; a hop whose ssh goes elsewhere ends the run.
TEST(JumpRun, BothHopsAreCheckedAgainstTheirDeclaredDestinations) {
    struct Case {
        std::optional<std::string> via_host;
        std::string target;
    };
    for (const Case& c : {Case{std::nullopt, "127.0.0.2:2222"}, Case{"10.0.0.7:22", "10.0.0.7:22"}}) {
        JumpRun r;
        r.request.jump_route->via_host = c.via_host;
        r.context.pin_host_key = [&r](unsigned hop, const std::vector<std::string>&, const std::optional<std::string>&,
                                      const std::string& host, const std::vector<std::string>&,
                                      const ssh::SshSettingsReader&, const ssh::PrivateDir&) -> Result<std::vector<std::string>> {
            r.pinned.push_back(hop);
            return std::unexpected(failure("host_key_mismatch", host));
        };
        auto refused = r.run();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "host_key_mismatch");
        EXPECT_EQ(refused.error().message, "127.0.0.1:2200");  // the jump host is pinned first
        EXPECT_EQ(r.pinned, std::vector<unsigned>{0});
        ASSERT_GE(r.settings_asked.size(), 2u);
        const auto& server = r.settings_asked[0];
        const auto& jump = r.settings_asked[1];
        EXPECT_EQ(server.back(), "id -un");
        EXPECT_EQ(std::find(server.begin(), server.end(), "-W"), server.end());
        const auto w = std::find(jump.begin(), jump.end(), "-W");
        ASSERT_NE(w, jump.end());
        EXPECT_EQ(*(w + 1), c.target);
        EXPECT_EQ(*(w + 2), "--");
        EXPECT_EQ(jump.back(), "tvz-jump@127.0.0.1");
        EXPECT_NE(std::find(jump.begin(), jump.end(), "PreferredAuthentications=publickey,password,keyboard-interactive"),
                  jump.end());
        EXPECT_FALSE(r.ran);
        EXPECT_EQ(r.left_behind(), 0u);
    }
}

// ssh -G is asked once per hop: the destination check, the hop's configuration and its pin share
// the answer.
TEST(JumpRun, EachHopsSettingsAreReadOnce) {
    JumpRun r;
    r.context.pin_host_key = [&r](unsigned hop, const std::vector<std::string>& options,
                                  const std::optional<std::string>& pin, const std::string& host,
                                  const std::vector<std::string>& words, const ssh::SshSettingsReader& reader,
                                  const ssh::PrivateDir&) -> Result<std::vector<std::string>> {
        r.pinned.push_back(hop);
        TRY(reader(words));
        if (hop == 1) return std::unexpected(failure("host_key_mismatch", host));
        return options;
    };
    auto refused = r.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "127.0.0.2:2222");
    EXPECT_EQ(r.pinned, (std::vector<unsigned>{0, 1}));
    ASSERT_EQ(r.settings_asked.size(), 2u);
    EXPECT_NE(r.settings_asked[0], r.settings_asked[1]);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.left_behind(), 0u);
}

TEST(JumpRun, AJumpWithoutLoginIdGetsNoLoginMethodOptions) {
    JumpRun r;
    r.request.jump_route->login_plan = LoginPlan{};
    r.context.pin_host_key = [](unsigned, const std::vector<std::string>&, const std::optional<std::string>&,
                                const std::string&, const std::vector<std::string>&, const ssh::SshSettingsReader&,
                                const ssh::PrivateDir&) -> Result<std::vector<std::string>> {
        return std::unexpected(failure("host_key_unknown", "x"));
    };
    ASSERT_FALSE(r.run());
    ASSERT_GE(r.settings_asked.size(), 2u);
    // Only the base list's own fixed defaults stand.
    const auto& jump = r.settings_asked[1];
    const auto methods = [](const std::string& w) { return w.starts_with("PreferredAuthentications="); };
    EXPECT_EQ(std::count_if(jump.begin(), jump.end(), methods), 1);
}

TEST(JumpRun, AHopThatGoesElsewhereEndsTheRun) {
    JumpRun r;
    r.context.ssh_g = [&r](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
        r.settings_asked.push_back(words);
        return ssh::SshDestination{{"hostname", "127.0.0.9"}, {"port", "22"}};
    };
    auto refused = r.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "destination_mismatch");
    EXPECT_EQ(r.settings_asked.size(), 1u);  // the server's words, refused before the jump's are read
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.left_behind(), 0u);
}

}  // namespace
}  // namespace tavlin::ssh_run
