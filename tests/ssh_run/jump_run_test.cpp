#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "core/later_cleanup.hpp"
#include "core/trusted_program.hpp"
#include "ssh/jump.hpp"
#include "ssh_run/execute.hpp"
#include "ssh_run/fake_client.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh_run {
namespace {

namespace fs = std::filesystem;

bool holds(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A run through "bastion" (127.0.0.1:2200, user tvz-jump) to "web" (127.0.0.2:2222, tvz-deploy),
// with a scratch TMPDIR so that what the run leaves behind can be counted. The two hops are read
// and pinned at the same time, so what the fakes record is guarded by a lock.
struct JumpRun {
    std::shared_ptr<test::FakeClient> client = std::make_shared<test::FakeClient>();
    SshRunRequest request;
    std::mutex mutex;
    std::vector<std::vector<std::string>> settings_asked;
    std::vector<unsigned> pinned;
    test_support::TempDir scratch{"jump-run-test-"};
    const std::string tmp = scratch.path().string();
    test_support::EnvGuard tmpdir{"TMPDIR", tmp};
    bool ran = false;
    std::vector<std::string> started;  // the words the run started
    ExecuteContext context;

    JumpRun() {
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
        jump.login_plan.methods = {LoginMethod::password};
        request.jump_route = jump;
        context.agent_call = true;
        context.ssh_g = [this](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
            note_read(words);
            const bool jump_words = holds(words, "-W");
            return ssh::SshDestination{{"hostname", jump_words ? "127.0.0.1" : "127.0.0.2"},
                                       {"port", jump_words ? "2200" : "2222"},
                                       {"user", jump_words ? "tvz-jump" : "tvz-deploy"}};
        };
    }
    void note_read(const std::vector<std::string>& words) {
        std::lock_guard lock(mutex);
        settings_asked.push_back(words);
    }
    void note_pin(unsigned hop) {
        std::lock_guard lock(mutex);
        pinned.push_back(hop);
    }
    std::vector<unsigned> pins() {
        std::lock_guard lock(mutex);
        std::vector<unsigned> sorted = pinned;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    // The first read of the jump's words (they carry "-W"), or of the server's.
    std::vector<std::string> read_of(bool jump) {
        std::lock_guard lock(mutex);
        for (const auto& words : settings_asked)
            if (holds(words, "-W") == jump) return words;
        return {};
    }
    Result<RunOutcome> run() {
        const RunClosure closure = [this](const std::vector<std::string>& argv,
                                          const std::vector<ssh::EnvChange>&) {
            ran = true;
            started = argv;
            return PipedOutcome{};
        };
        return run_through_jump_host(request, client, nullptr, closure, "/usr/bin/true", context);
    }
    std::size_t left_behind() const {
        wait_for_later_cleanup();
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

// The server's words and the jump's, which carry "-W" and the target before "--" and the jump's
// login-method options, are both checked; both pins are looked up at once, and when both refuse
// the jump's refusal is the one reported.
TEST(JumpRun, BothHopsAreCheckedAgainstTheirDeclaredDestinations) {
    struct Case {
        std::optional<std::string> via_host;
        std::string target;
    };
    for (const Case& c : {Case{std::nullopt, "127.0.0.2:2222"}, Case{"10.0.0.7:22", "10.0.0.7:22"}}) {
        JumpRun r;
        r.request.jump_route->via_host = c.via_host;
        r.context.pin_host_key = [&r](unsigned hop, const std::vector<std::string>&,
                                      const std::optional<std::string>&, const std::string& host,
                                      const std::vector<std::string>&, const ssh::SshSettingsReader&,
                                      const ssh::PrivateDir&) -> Result<std::vector<std::string>> {
            r.note_pin(hop);
            return std::unexpected(failure("host_key_mismatch", host));
        };
        auto refused = r.run();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "host_key_mismatch");
        EXPECT_EQ(refused.error().message, "127.0.0.1:2200");  // the jump host's refusal comes first
        EXPECT_EQ(r.pins(), (std::vector<unsigned>{0, 1}));
        ASSERT_EQ(r.settings_asked.size(), 2u);
        const auto server = r.read_of(false);
        const auto jump = r.read_of(true);
        EXPECT_EQ(server.back(), "id -un");
        EXPECT_EQ(std::find(server.begin(), server.end(), "-W"), server.end());
        const auto w = std::find(jump.begin(), jump.end(), "-W");
        ASSERT_NE(w, jump.end());
        EXPECT_EQ(*(w + 1), c.target);
        EXPECT_EQ(*(w + 2), "--");
        EXPECT_EQ(jump.back(), "tvz-jump@127.0.0.1");
        EXPECT_NE(std::find(jump.begin(), jump.end(),
                            "PreferredAuthentications=publickey,password,keyboard-interactive"),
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
                                  const std::optional<std::string>&, const std::string& host,
                                  const std::vector<std::string>& words, const ssh::SshSettingsReader& reader,
                                  const ssh::PrivateDir&) -> Result<std::vector<std::string>> {
        r.note_pin(hop);
        TRY(reader(words));
        if (hop == 1) return std::unexpected(failure("host_key_mismatch", host));
        return options;
    };
    auto refused = r.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "127.0.0.2:2222");
    EXPECT_EQ(r.pins(), (std::vector<unsigned>{0, 1}));
    ASSERT_EQ(r.settings_asked.size(), 2u);
    EXPECT_NE(r.settings_asked[0], r.settings_asked[1]);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.left_behind(), 0u);
}

TEST(JumpRun, AJumpWithoutLoginIdGetsNoLoginMethodOptions) {
    JumpRun r;
    r.request.jump_route->login_plan = LoginPlan{};
    r.context.pin_host_key = [](unsigned, const std::vector<std::string>&, const std::optional<std::string>&,
                                const std::string&, const std::vector<std::string>&,
                                const ssh::SshSettingsReader&,
                                const ssh::PrivateDir&) -> Result<std::vector<std::string>> {
        return std::unexpected(failure("host_key_unknown", "x"));
    };
    ASSERT_FALSE(r.run());
    ASSERT_GE(r.settings_asked.size(), 2u);
    // Only the base list's own fixed defaults stand.
    const auto jump = r.read_of(true);
    ASSERT_FALSE(jump.empty());
    const auto methods = [](const std::string& w) { return w.starts_with("PreferredAuthentications="); };
    EXPECT_EQ(std::count_if(jump.begin(), jump.end(), methods), 1);
}

TEST(JumpRun, AHopThatGoesElsewhereEndsTheRun) {
    JumpRun r;
    r.context.ssh_g = [&r](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
        r.note_read(words);
        return ssh::SshDestination{{"hostname", "127.0.0.9"}, {"port", "22"}};
    };
    auto refused = r.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "destination_mismatch");
    // Both hops were read at once; the server's refusal is the one reported, before anything is pinned.
    EXPECT_EQ(refused.error().message, "ssh connects to 127.0.0.9:22, not the declared 127.0.0.2:2222");
    EXPECT_EQ(r.settings_asked.size(), 2u);
    EXPECT_TRUE(r.pinned.empty());
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.left_behind(), 0u);
}

// A run that gets as far as ssh: pins that pass and add a word naming their hop to the hop's
// final words, `ssh -G` answers that tell the final words apart (the server's carry the jump's
// ProxyCommand), and Corvane's descriptions of both items.
struct ThroughRun : JumpRun {
    const Json server_item = {{"operations_granted", {"ssh_login"}}, {"ssh_host", "127.0.0.2:2222"}};
    const Json jump_item = {{"operations_granted", {"ssh_login"}}, {"ssh_host", "127.0.0.1:2200"}};
    // Which reads or pins fail, by hop.
    enum class Stage { none, destination, pin, final_words } stage = Stage::none;
    bool server_fails = false, jump_fails = false;

    static bool final_words(const std::vector<std::string>& words) {
        return holds(words, "SetEnv=HOP=0") || holds(words, "SetEnv=HOP=1");
    }
    bool fails(Stage at, bool jump) const { return stage == at && (jump ? jump_fails : server_fails); }

    ThroughRun() {
        request.described_item = server_item;
        request.jump_route->described_item = jump_item;
        context.ssh_g = [this](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
            note_read(words);
            const bool jump = holds(words, "-W");
            if (fails(final_words(words) ? Stage::final_words : Stage::destination, jump))
                return std::unexpected(failure("destination_unreadable", jump ? "bastion" : "web"));
            ssh::SshDestination read{{"hostname", jump ? "127.0.0.1" : "127.0.0.2"},
                                     {"port", jump ? "2200" : "2222"}};
            for (const std::string& word : words)
                if (word.starts_with(ssh::texts::jump::proxy_option_prefix))
                    read["proxycommand"] = word.substr(ssh::texts::jump::proxy_option_prefix.size());
            return read;
        };
        context.pin_host_key = [this](unsigned hop, const std::vector<std::string>& options,
                                      const std::optional<std::string>&, const std::string&,
                                      const std::vector<std::string>& words,
                                      const ssh::SshSettingsReader& reader,
                                      const ssh::PrivateDir&) -> Result<std::vector<std::string>> {
            note_pin(hop);
            TRY(reader(words));
            if (fails(Stage::pin, hop == 0))
                return std::unexpected(failure("host_key_mismatch", hop == 0 ? "bastion" : "web"));
            std::vector<std::string> pinned_options = options;
            pinned_options.insert(pinned_options.end(), {"-o", "SetEnv=HOP=" + std::to_string(hop)});
            return pinned_options;
        };
        const auto describe = [this](std::string_view id) -> Result<Json> {
            if (id == "srv-1") return server_item;
            if (id == "jmp") return jump_item;
            return std::unexpected(failure("item_not_found", id));
        };
        client->on_describe = describe;
        client->on_call_tool = [describe](std::string_view name, const Json& arguments) -> Result<Json> {
            if (name == "describe_credential") return describe(arguments.value("item_id", ""));
            if (name == "list_credentials") return Json{{"items", Json::array()}};
            return std::unexpected(test::not_faked(name));
        };
    }
    int describes() {
        const auto calls = client->taken_calls();
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.starts_with("call_tool describe_credential") || call.starts_with("describe ");
        }));
    }
};

// Both hops' ssh come from a folder only root may change, and so does the env that starts the
// jump's inside the server's ProxyCommand: the proxy's shell would look a bare "env" or "ssh" up
// on PATH and hand what it found the jump's askpass socket and agent.
TEST(JumpRun, BothHopsStartTheSshAndEnvOfFoldersRootAloneMayChange) {
    const auto ssh = find_trusted_program("ssh");
    const auto env = find_trusted_program("env");
    ASSERT_TRUE(ssh && env);
    ThroughRun r;
    auto outcome = r.run();
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    ASSERT_FALSE(r.started.empty());
    EXPECT_EQ(r.started.front(), ssh->path);
    const auto proxy = std::find_if(r.started.begin(), r.started.end(), [](const std::string& word) {
        return word.starts_with(ssh::texts::jump::proxy_option_prefix);
    });
    ASSERT_NE(proxy, r.started.end());
    const std::string command = proxy->substr(ssh::texts::jump::proxy_option_prefix.size());
    EXPECT_TRUE(command.starts_with(env->path + " SSH_AUTH_SOCK=")) << command;
    EXPECT_NE(command.find(" '" + ssh->path + "' "), std::string::npos) << command;
}

// What the preparation described moments ago serves both hops' agent plans; a run resumed after
// the person's approval (its server description dropped) describes both hops afresh.
TEST(JumpRun, TheHopsPlansUseTheDescriptionsReadWhilePreparing) {
    struct Case {
        bool server_described;
        bool jump_described;
        int describes;
    };
    for (const Case& c :
         {Case{true, true, 0}, Case{false, true, 2}, Case{true, false, 1}, Case{false, false, 2}}) {
        ThroughRun r;
        if (!c.server_described) r.request.described_item.reset();
        if (!c.jump_described) r.request.jump_route->described_item.reset();
        auto outcome = r.run();
        ASSERT_TRUE(outcome) << failure_text(outcome.error());
        EXPECT_TRUE(r.ran);
        EXPECT_EQ(r.describes(), c.describes) << c.server_described << c.jump_described;
        EXPECT_EQ(r.left_behind(), 0u);
    }

    // A handed-down description is judged like a fresh one: a jump no longer granted is not run.
    ThroughRun revoked;
    revoked.request.jump_route->described_item = Json{{"operations_granted", Json::array()}};
    auto refused = revoked.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "no_grant");
    EXPECT_FALSE(revoked.ran);
}

// Each pair of reads (the destination checks, the pins, the plans' final words) is made at once;
// when both fail, the hop that failed first in the run's own order is named: the server's
// destination, then the jump's pin and the jump's plan.
TEST(JumpRun, APairOfReadsFailingNamesTheRightHop) {
    using Stage = ThroughRun::Stage;
    struct Case {
        Stage stage;
        bool server_fails;
        bool jump_fails;
        std::string named;
    };
    const Case cases[] = {
        {Stage::destination, true, false, "web"},    {Stage::destination, false, true, "bastion"},
        {Stage::destination, true, true, "web"},     {Stage::pin, true, false, "web"},
        {Stage::pin, false, true, "bastion"},        {Stage::pin, true, true, "bastion"},
        {Stage::final_words, true, false, "web"},    {Stage::final_words, false, true, "bastion"},
        {Stage::final_words, true, true, "bastion"},
    };
    for (const Case& c : cases) {
        ThroughRun r;
        r.stage = c.stage;
        r.server_fails = c.server_fails;
        r.jump_fails = c.jump_fails;
        auto refused = r.run();
        ASSERT_FALSE(refused) << static_cast<int>(c.stage);
        EXPECT_EQ(refused.error().message, c.named)
            << static_cast<int>(c.stage) << c.server_fails << c.jump_fails;
        EXPECT_FALSE(r.ran);
        EXPECT_EQ(r.left_behind(), 0u);
        // Neither hop waited for the other: both were read (and, past the destinations, pinned).
        const auto reads = r.settings_asked;
        const auto read = [&](bool jump, bool final) {
            return std::count_if(reads.begin(), reads.end(), [&](const auto& words) {
                return holds(words, "-W") == jump && ThroughRun::final_words(words) == final;
            });
        };
        EXPECT_EQ(read(false, false), 1);
        EXPECT_EQ(read(true, false), 1);
        if (c.stage != Stage::destination) {
            EXPECT_EQ(r.pins(), (std::vector<unsigned>{0, 1}));
        }
        if (c.stage == Stage::final_words) {
            EXPECT_EQ(read(false, true), 1);
            EXPECT_EQ(read(true, true), 1);
        }
    }
}

}  // namespace
}  // namespace tavlin::ssh_run
