/*
 * Runs the planning of an ssh agent session against a fake vault client and a canned `ssh -G`
 * answer, so no ssh starts and no network is needed. A plan request goes in with a command and a
 * host, a server item or a signature-only flag, and comes out as an agent state or as a failure
 * whose code the tests compare. The fixture's vault answers and ssh settings are mutable, and
 * tests change them between plans to move from an accepted case to a refused one. Later tests call
 * the destination, config file and sign-in checks directly, and the last one starts real child
 * processes to see their environment and exit codes.
 */
#include "ssh/agent_plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "ssh/failure_printer.hpp"
#include "ssh/fake_calls.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using testing::FakeCalls;
using Words = std::vector<std::string>;

// Holds the inputs a plan draws on and records what it asked for. The defaults describe a run that
// is accepted: one granted server on build-01, and ssh settings that lead to the same host without
// connection sharing.
struct PlanTest : ::testing::Test {
    std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
    // Commands handed to the settings reader, in call order. It grows across plans within a test,
    // so a test that compares it after an earlier plan clears it first.
    std::vector<Words> reads;
    SshDestination destination{{"hostname", "build-01"}, {"port", "22"}, {"controlpath", "none"}};

    PlanTest() {
        // The granted host carries no port, so the declared target has to gain the default one:
        // "build-01" becomes "build-01:22".
        calls->tool_answers["describe_credential:srv"] =
            Json{{"operations_granted", Json::array({"ssh_login"})},
                 {"ssh_host", "build-01"},
                 {"host_fingerprint", "SHA256:pin"}};
    }
    // The lambda keeps a pointer to the fixture and reads `destination` when it is called, so a
    // change made before the next plan takes effect without building a new reader.
    SshSettingsReader runner() {
        return [this](const Words& words) -> Result<SshDestination> {
            reads.push_back(words);
            return destination;
        };
    }
    Result<std::shared_ptr<AgentState>> plan(PlanRequest request,
                                             std::optional<std::string> proxy = std::nullopt) {
        return plan_agent_ssh(calls, request, proxy, nullptr, runner());
    }
};

TEST_F(PlanTest, GrantedServerDeclaresItsTarget) {
    auto state =
        plan({.command = {"ssh", "build-01"}, .host = std::nullopt, .key_item = "k1", .server_item = "srv"});
    ASSERT_TRUE(state) << failure_text(state.error());
    EXPECT_EQ((*state)->declared_target, "build-01:22");
    EXPECT_EQ((*state)->server_item, "srv");
    EXPECT_EQ((*state)->key_item, "k1");
    EXPECT_EQ((*state)->pinned_fingerprint, "SHA256:pin");
    EXPECT_EQ((*state)->mode, AgentMode::interactive);
    EXPECT_TRUE((*state)->login_key_first);
    // Checked before the further plans below, which would add their own commands to the list.
    EXPECT_EQ(reads, (std::vector<Words>{{"ssh", "build-01"}}));
    EXPECT_TRUE((*state)->list_on_start) << "ssh asks for the identities as it signs in";

    // The host is compared without regard to case, and an explicit port 22 equals the grant's
    // missing one.
    EXPECT_TRUE(plan({.command = {"ssh", "build-01"}, .host = "BUILD-01:22", .server_item = "srv"}));
    EXPECT_EQ(plan({.command = {"ssh", "build-02"}, .host = "build-02", .server_item = "srv"}).error(),
              failure("host_not_granted",
                      "--host names build-02:22, but the server's SSH grant is for build-01:22"));
    EXPECT_EQ(plan({.command = {"ssh", "x"}, .host = "a/b", .server_item = "srv"}).error().code,
              "invalid_host");

    // Replaces the whole answer for the same item, so the next plan finds an item that grants no
    // operations.
    calls->tool_answers["describe_credential:srv"] = Json{{"operations_granted", Json::array()}};
    EXPECT_EQ(plan({.command = {"ssh", "build-01"}, .server_item = "srv"}).error().code, "no_grant");
}

TEST_F(PlanTest, ADescribedServerIsNotDescribedAgain) {
    const Json described{{"operations_granted", Json::array({"ssh_login"})},
                         {"ssh_host", "build-01:2222"},
                         {"host_fingerprint", "SHA256:given"}};
    // The ssh settings must follow the grant's port. With the fixture's 22 left in place, the
    // target build-01:2222 would be a destination mismatch.
    destination["port"] = "2222";
    auto state = plan(
        {.command = {"ssh", "-p", "2222", "build-01"}, .server_item = "srv", .described_item = described});
    ASSERT_TRUE(state) << failure_text(state.error());
    EXPECT_TRUE(calls->calls.empty()) << "no describe_credential";
    EXPECT_EQ((*state)->declared_target, "build-01:2222");
    EXPECT_EQ((*state)->pinned_fingerprint, "SHA256:given");

    // Its grant is judged as a fresh answer's would be.
    auto refused = plan({.command = {"ssh", "build-01"},
                         .server_item = "srv",
                         .described_item = Json{{"operations_granted", Json::array()}}});
    EXPECT_EQ(refused.error().code, "no_grant");
    EXPECT_TRUE(calls->calls.empty());
}

TEST_F(PlanTest, ArgumentRefusals) {
    EXPECT_EQ(
        plan({.command = {"ssh", "x"}}).error(),
        failure(
            "invalid_arguments",
            "name the host (--host), a granted server (--item), or --sshsig for git / file signing only"));
    // A command whose first word is empty counts as no command, just like the empty list below.
    EXPECT_EQ(plan({.command = {""}, .host = "build-01"}).error(),
              failure("invalid_arguments", "name the command to run after --"));
    EXPECT_EQ(plan({.command = {}, .host = "build-01"}).error().code, "invalid_arguments");

    // Signature only: no ssh -G, the default known_hosts settings.
    auto state = plan({.command = {"git", "commit", "-S"}, .sshsig_only = true});
    ASSERT_TRUE(state);
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ((*state)->declared_target, std::nullopt);
    // With no ssh settings read there is no userknownhostsfile to take, so the list falls back to
    // four default files.
    EXPECT_EQ((*state)->known_hosts.files.size(), 4u);
    EXPECT_FALSE((*state)->list_on_start) << "git may never ask";
}

TEST_F(PlanTest, ConfigurationsReadOnlyOnce) {
    struct Case {
        Words command;
        bool refused;
    };
    // The cases follow ssh's own option parsing. -F may be glued to its value or end a cluster
    // such as -vF, and still counts after the host. It is no option once a remote command has
    // begun, as in "build-01 cat -F", after "--", or when it is itself the value of -o. Paths are
    // judged after normalising, so /dev/./fd/../fd/5 is /dev/fd/5, while /dev/null and a missing
    // file pass.
    const Case cases[] = {
        {{"ssh", "-F", "/dev/fd/63", "build-01"}, true},
        {{"ssh", "-F/dev/fd/63", "build-01"}, true},
        {{"ssh", "-F", "/proc/self/fd/3", "build-01"}, true},
        {{"ssh", "-F", "/dev/stdin", "build-01"}, true},
        {{"ssh", "-F", "/dev/./fd/../fd/5", "build-01"}, true},
        {{"ssh", "-F/dev/null", "build-01"}, false},
        {{"ssh", "-F", "/nonexistent/config", "build-01"}, false},
        {{"ssh", "-vF", "/dev/fd/3", "build-01"}, true},
        {{"ssh", "build-01", "-F", "/dev/fd/3"}, true},
        {{"ssh", "build-01", "cat", "-F", "/dev/fd/3"}, false},
        {{"ssh", "--", "build-01", "-F", "/dev/fd/3"}, false},
        {{"ssh", "-o", "-F", "build-01"}, false},
    };
    for (const Case& c : cases) {
        auto state = plan({.command = c.command, .host = "build-01"});
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a state that holds a value.
        if (c.refused)
            EXPECT_EQ(state.error().code, "ssh_config_read_once") << c.command[2];
        else
            EXPECT_TRUE(state) << c.command[2] << " " << failure_text(state.error());
    }
    test_support::TempDir dir("tavlin-plan-fifo-");
    const std::filesystem::path fifo = dir.path() / "fifo";
    // A named pipe has an ordinary path, so only its file type gives it away. Nothing writes to
    // this one, so a check that opened it for reading in the usual blocking way would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(check_config_file_argument(fifo).error().code, "ssh_config_read_once");
    EXPECT_TRUE(check_config_file_argument(dir.path()));
}

TEST_F(PlanTest, DestinationChecks) {
    struct Case {
        SshDestination destination;
        std::string target;
        std::optional<std::string> code;
    };
    // A missing port counts as 22, but a missing hostname matches nothing. An IPv6 hostname comes
    // bare from ssh and is compared in brackets. The word none, in either case, means no proxy;
    // other proxy values are refused even though host and port match.
    const Case cases[] = {
        {{{"hostname", "build-01"}, {"port", "22"}}, "build-01:22", std::nullopt},
        {{{"hostname", "build-01"}}, "build-01:22", std::nullopt},
        {{{"hostname", "build-02"}, {"port", "22"}}, "build-01:22", "destination_mismatch"},
        {{{"hostname", "build-01"}, {"port", "2222"}}, "build-01:22", "destination_mismatch"},
        {{{"hostname", "2001:db8::1"}, {"port", "22"}}, "[2001:db8::1]:22", std::nullopt},
        {{{"hostname", "build-01"}, {"proxyjump", "bastion"}}, "build-01:22", "jump_host_not_supported"},
        {{{"hostname", "build-01"}, {"proxycommand", "nc %h %p"}}, "build-01:22", "jump_host_not_supported"},
        {{{"hostname", "build-01"}, {"proxycommand", "NONE"}, {"proxyjump", "none"}},
         "build-01:22",
         std::nullopt},
        {{{"port", "22"}}, "build-01:22", "destination_mismatch"},
    };
    for (const Case& c : cases) {
        auto checked = check_ssh_destination(c.destination, c.target);
        if (c.code)
            EXPECT_EQ(checked.error().code, *c.code) << c.target;
        else
            EXPECT_TRUE(checked) << c.target << " " << failure_text(checked.error());
    }
    EXPECT_EQ(
        check_ssh_destination({{"hostname", "build-02"}, {"port", "22"}}, "build-01:22").error().message,
        "ssh connects to build-02:22, not the declared build-01:22");

    // A proxy command passes only if it equals the one the caller expects; "tavlin jump 1" against
    // "tavlin jump 2" fails. With no expected command, the proxy is refused as in the plain
    // destination check.
    const SshDestination through{{"hostname", "build-01"}, {"port", "22"}, {"proxycommand", "tavlin jump 1"}};
    EXPECT_TRUE(check_jump_destination(through, "build-01:22", "tavlin jump 1"));
    EXPECT_EQ(
        check_jump_destination(through, "build-01:22", "tavlin jump 2").error().message,
        "this ssh goes through a jump host the vault did not name; its own login would be signed under the "
        "label for build-01:22.");
    EXPECT_EQ(check_jump_destination(through, "build-01:22", std::nullopt).error().code,
              "jump_host_not_supported");
}

TEST_F(PlanTest, SharedConnectionsAndOtherPrograms) {
    // The fixture's controlpath is still "none", so this refusal comes from controlmaster alone.
    destination["controlmaster"] = "auto";
    EXPECT_EQ(plan({.command = {"ssh", "build-01"}, .host = "build-01"}).error().code, "shared_connection");
    destination["controlmaster"] = "False";
    EXPECT_TRUE(plan({.command = {"ssh", "build-01"}, .host = "build-01"}));
    // controlmaster is still "False" here: a control path by itself is enough to refuse.
    destination["controlpath"] = "~/.ssh/cm-%C";
    EXPECT_EQ(plan({.command = {"ssh", "build-01"}, .host = "build-01"}).error().code, "shared_connection");

    // git and the like: ssh -G with the target's port and host, only the control path tested.
    reads.clear();
    // Replaces the whole map, so controlpath is gone. The foreign hostname and controlmaster would
    // each refuse an ssh command, yet neither stops git.
    destination = {{"hostname", "elsewhere"}, {"controlmaster", "auto"}, {"userknownhostsfile", "/srv/kh"}};
    auto state = plan({.command = {"git", "fetch"}, .host = "build-01:2222"});
    ASSERT_TRUE(state) << failure_text(state.error());
    EXPECT_EQ(reads, (std::vector<Words>{{"ssh", "-p", "2222", "build-01"}}));
    EXPECT_EQ((*state)->known_hosts.files, (std::vector<std::filesystem::path>{"/srv/kh"}));
    reads.clear();
    // A bare ssh names no destination, so the settings are asked for with the target's port and
    // host, as for git. The brackets belong to the host:port form and are dropped:
    // [2001:db8::1]:2200 becomes -p 2200 2001:db8::1.
    ASSERT_TRUE(plan({.command = {"ssh"}, .host = "[2001:db8::1]:2200"}));
    EXPECT_EQ(reads, (std::vector<Words>{{"ssh", "-p", "2200", "2001:db8::1"}}));
}

TEST_F(PlanTest, CertificateModeAsksForACertificate) {
    // The opt-in to ssh_certificates is what makes the plan request a certificate; no key item is
    // named.
    calls->tool_answers["describe_credential:srv"] = Json{{"operations_granted", Json::array({"ssh_login"})},
                                                          {"ssh_host", "build-01"},
                                                          {"opted_in", Json::array({"ssh_certificates"})}};
    calls->tool_answers["issue_ssh_certificate"] =
        std::unexpected(failure("not_enabled", "certificates are off"));
    // The vault's refusal ends the plan with its own code instead of falling back to another way
    // of signing in.
    EXPECT_EQ(plan({.command = {"ssh", "build-01"}, .server_item = "srv"}).error().code, "not_enabled");
    const auto issued = calls->calls_named("issue_ssh_certificate");
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].arguments["item_id"], "srv");
    EXPECT_TRUE(issued[0].arguments["public_key"].get<std::string>().starts_with("ssh-ed25519 "));
}

TEST_F(PlanTest, UntappedSignIn) {
    // Built by hand instead of through a plan, so that the mode can be switched on one and the
    // same state.
    auto state = std::make_shared<AgentState>();
    state->client = calls;
    state->declared_target = "build-01:22";
    state->server_item = "srv";
    // An empty list leaves no signing key that could sign in unasked; only require_granted turns
    // that into a refusal.
    calls->tool_answers["list_credentials"] = Json{{"items", Json::array()}};
    state->mode = AgentMode::interactive;
    EXPECT_TRUE(check_untapped_sign_in(*state, "web-01"));
    state->mode = AgentMode::offer_granted;
    EXPECT_TRUE(check_untapped_sign_in(*state, "web-01"));
    state->mode = AgentMode::require_granted;
    EXPECT_EQ(
        check_untapped_sign_in(*state, "web-01").error().message,
        "\"web-01\" has no password and no key an agent may sign in with, and no vault signing key signs in "
        "to "
        "it for this agent without asking the person every time, so nothing was run and nobody was asked. "
        "Add "
        "the login's password in Tavlin Zuzid (Edit → Logins → Sign-in methods), or grant a signing key for "
        "this server without 'ask before every signature'.");
    // An approval already given changes the closing words of the refusal, not its outcome. Without
    // a label the text speaks of "This server".
    state->run_approved = true;
    const std::string approved = check_untapped_sign_in(*state, std::nullopt).error().message;
    EXPECT_TRUE(approved.starts_with("This server has no password"));
    EXPECT_NE(
        approved.find("so the command was not run. The person had already approved this run on their phone; "
                      "that approval signed nothing in."),
        std::string::npos);
    // The test's reference is dropped before the reports are counted. The state was refused twice
    // above, yet one report is expected.
    state.reset();
    ASSERT_EQ(calls->reports.size(), 1u);  // reported once per run
    EXPECT_EQ(calls->reports[0]["code"], "no_untapped_sign_in");
}

TEST(RunWithAgentEnv, ExitCodesAndTheSocketVariable) {
    test_support::TempDir dir("tavlin-agent-env-");
    const std::filesystem::path out = dir.path() / "out";
    // The shell writes what it sees to a file, and its exit code 7 must come back unchanged.
    // ${SSH_AGENT_PID-unset}, without a colon, gives "unset" only if the variable is absent; an
    // empty one would leave nothing after the colon.
    EXPECT_EQ(run_with_vault_agent_env(
                  {"/bin/sh", "-c",
                   "echo \"$SSH_AUTH_SOCK:${SSH_AGENT_PID-unset}\" > " + out.string() + "; exit 7"},
                  "/tmp/agent.sock"),
              7);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "/tmp/agent.sock:unset");
    // A child ended by a signal has no exit code and is reported as 1, not as the shell's 128 + 9.
    EXPECT_EQ(run_with_vault_agent_env({"/bin/sh", "-c", "kill -9 $$"}, "/x"), 1);
    ::testing::internal::CaptureStderr();
    // A program that cannot be started gives 127, the code shells use for a command not found.
    EXPECT_EQ(run_with_vault_agent_env({"/nonexistent/prog"}, "/x"), 127);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tavlin: ssh: /nonexistent/prog could not be started, so nothing was run (No such file or "
              "directory)\n");
}

}  // namespace
}  // namespace tavlin::ssh
