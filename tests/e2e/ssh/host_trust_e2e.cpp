// The server step of host trust against a real sshd that reads /etc/ssh/sshd_config, with sudo
// asking tvz-sudo's password every time. Runs inside tests/e2e/ssh/fixture --host-trust as its
// tvz-client; outside it every test skips (and its CTest entry fails a skip). A change is proved by
// a certificate login, never by the reload's exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/encoding.hpp"
#include "ssh/askpass.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/fake_calls.hpp"
#include "ssh/host_trust_run.hpp"
#include "ssh/jump.hpp"
#include "ssh/private_dir.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::ssh {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// An unset variable and an empty one look the same to the callers, which skip or fail on an empty
// string.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives standard output only. The exit status is dropped, so a failed ssh-keygen in SetUp shows up
// later, as an empty CA line or a refused login.
std::string run_text(const Words& argv) {
    auto captured = run_captured(argv);
    return captured ? captured->out : std::string();
}

// Gives each test a fresh CA, a user key with a certificate from it, and a known_hosts file, all
// in one scratch folder. `step` changes the server and `certificate_login` shows whether the
// change took effect. The server's own configuration outlives a test, so a test that installs
// trust also removes it.
class HostTrustE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, before `work` is set; TearDown still runs and relies
        // on that.
        if (env_or_empty("TAVLIN_SSH_SUDO_USER").empty() || env_or_empty("TAVLIN_SSH_PORT").empty())
            GTEST_SKIP() << "runs inside tests/e2e/ssh/fixture --host-trust";
        port = env_or_empty("TAVLIN_SSH_PORT");
        address = "127.0.0.1:" + port;
        work = fs::path(env_or_empty("TMPDIR")) / "host-trust-e2e";
        // Clears what a run that was cut short may have left: ssh-keygen asks before it overwrites
        // an existing key file.
        ASSERT_TRUE(test_support::remove_tree(work));
        fs::create_directories(work);
        // The plan's CA: an ECDSA P-256 key with a plain comment, as Corvane's is.
        run_text({"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-C", "tavlin-ca.test", "-f",
                  (work / "ca").string()});
        // The trailing newline goes because the line is placed in the plan and in the command
        // line, and must stay a single line there.
        ca_line = read_file(work / "ca.pub");
        while (!ca_line.empty() && ca_line.back() == '\n') ca_line.pop_back();
        run_text({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (work / "user").string()});
        // Signs user.pub into user-cert.pub beside it, the name certificate_login uses. The
        // certificate is valid from one minute ago, which allows for a small clock difference,
        // until ten minutes from now.
        run_text({"ssh-keygen", "-q", "-s", (work / "ca").string(), "-I", "e2e", "-n", principal, "-V",
                  "-1m:+10m", (work / "user.pub").string()});
        known_hosts = work / "known_hosts";
        // OpenSSH looks up a host on a port other than 22 as "[address]:port". The temporary
        // stream closes at the end of the statement, so the file is complete before any ssh reads
        // it.
        std::ofstream(known_hosts) << "[127.0.0.1]:" << port << " " << env_or_empty("TAVLIN_SSH_HOST_KEY")
                                   << "\n";

        context.program = fs::path(env_or_empty("TAVLIN_SSH_FIXTURE_BIN")) / "tavlin-vault";
        context.limit = std::chrono::seconds(60);
        context.guard = std::make_shared<TrustRunGuard>();
        context.cancel = std::make_shared<CancelFlag>(TrustRunState::running);
        // Host-key pinning of its own here: the fixture's host key, written as the only known one.
        const fs::path kh = known_hosts;
        // Keeps the hop's options and adds the two files after them. The path is captured by
        // value, but the file is read at each run, so a test can still change its contents.
        // Without GlobalKnownHostsFile=none a system-wide file could vouch for the host as well.
        context.pin_host_key = [kh](unsigned, const Words& hop_options, const std::optional<std::string>&,
                                    const std::string&, const Words&, const SshSettingsReader&,
                                    const PrivateDir&) -> Result<Words> {
            Words out = hop_options;
            out.insert(out.end(),
                       {"-o", "UserKnownHostsFile=" + kh.string(), "-o", "GlobalKnownHostsFile=none"});
            return out;
        };
    }
    void TearDown() override {
        // Empty when SetUp skipped: there is nothing to remove then.
        if (!work.empty()) {
            ASSERT_TRUE(test_support::remove_tree(work));
        }
    }

    // Built anew from the fields at each call, so it carries this test's own CA line and the
    // principal its certificate was signed for.
    TrustPlan plan() const {
        return TrustPlan{address, std::nullopt, "web-01", principal, ca_line, "claim-1"};
    }

    // One whole server step with a password login. Tests that need another kind of login, or a
    // flag that is already cancelled, call run_trust_server_step themselves.
    Result<TrustStepResult> step(TrustMode mode, std::string_view action, std::string user,
                                 std::string password) {
        TrustLogin login;
        login.username = std::move(user);
        login.password = SecretText(std::move(password));
        // An install that went through leaves the flag at committed, so it is set back before the
        // next step uses the same context.
        context.cancel->store(TrustRunState::running);
        // value() throws if no command line can be made, which GoogleTest reports as a failure of
        // the test.
        return run_trust_server_step(plan(), login, mode, action,
                                     trust_command_line(mode, action, ca_line, principal).value(), context);
    }

    // Logs in with the certificate only; the login's name when it was let in.
    std::string certificate_login(const std::string& user) {
        // Every other way in is closed: no config file, no agent, no password prompt (BatchMode),
        // and only the named key with its certificate. A login that works therefore shows that the
        // server trusts this CA for this principal.
        auto captured = run_captured({"ssh",
                                      "-F",
                                      "none",
                                      "-o",
                                      "BatchMode=yes",
                                      "-o",
                                      "IdentitiesOnly=yes",
                                      "-o",
                                      "IdentityAgent=none",
                                      "-o",
                                      "IdentityFile=" + (work / "user").string(),
                                      "-o",
                                      "CertificateFile=" + (work / "user-cert.pub").string(),
                                      "-o",
                                      "UserKnownHostsFile=" + known_hosts.string(),
                                      "-o",
                                      "GlobalKnownHostsFile=none",
                                      "-o",
                                      "StrictHostKeyChecking=yes",
                                      "-p",
                                      port,
                                      user + "@127.0.0.1",
                                      "id -un"});
        // "name\n" when let in. A refused login never runs `id`, so its output is empty, the same
        // as when ssh could not be started.
        return captured ? captured->out : std::string();
    }

    std::string port, address, ca_line;
    // Signed into the certificate and named in the plan; the two must match, or sshd refuses the
    // certificate even though it trusts the CA.
    const std::string principal = "tavlin-web-01";
    fs::path work, known_hosts;
    // Shared by all steps of one test: a runner or door client that a test puts in stays for its
    // later steps.
    TrustRunContext context;
};

// Goes the whole way round: refused, installed, let in, removed, refused again.
TEST_F(HostTrustE2E, SshdModeInstallsAndRemovesThroughSudo) {
    const std::string user = env_or_empty("TAVLIN_SSH_SUDO_USER");
    const std::string password = env_or_empty("TAVLIN_SSH_SUDO_PASSWORD");
    // The starting point: without this refusal, the login after the install would prove nothing.
    EXPECT_EQ(certificate_login(user), "");

    auto installed = step(TrustMode::sshd, "install", user, password);
    ASSERT_TRUE(installed) << failure_text(installed.error());
    EXPECT_EQ(installed->outcome, "installed") << installed->out;
    EXPECT_EQ(installed->reason, std::nullopt);
    EXPECT_TRUE(installed->go_written);
    EXPECT_EQ(installed->recorded, std::nullopt);
    // The run itself moves the flag from running to committed once the change goes ahead.
    EXPECT_EQ(context.cancel->load(), TrustRunState::committed);
    EXPECT_EQ(certificate_login(user), user + "\n");

    auto removed = step(TrustMode::sshd, "remove", user, password);
    ASSERT_TRUE(removed) << failure_text(removed.error());
    EXPECT_EQ(removed->outcome, "removed") << removed->out;
    // The file's absence and the refused login are checked apart: a file could be gone while the
    // running sshd still held the old settings.
    EXPECT_FALSE(fs::exists("/etc/ssh/tavlin/trusted_user_ca_keys"));
    EXPECT_EQ(certificate_login(user), "");
}

// Installs the trust properly, then tries to remove it with a password sudo refuses. The
// certificate must still log in afterwards, which shows that the failed removal left the trust in
// place.
TEST_F(HostTrustE2E, AWrongSudoPasswordChangesNothing) {
    const std::string user = env_or_empty("TAVLIN_SSH_SUDO_USER");
    auto run = step(TrustMode::sshd, "install", user, env_or_empty("TAVLIN_SSH_SUDO_PASSWORD"));
    ASSERT_TRUE(run);
    // The login itself must work: the askpass answers ssh; only sudo gets the wrong line.
    TrustLogin login;
    login.username = user;
    login.password = SecretText(env_or_empty("TAVLIN_SSH_SUDO_PASSWORD"));
    context.cancel->store(TrustRunState::running);
    // Remove the trust with a password sudo refuses: ssh signs in, sudo says no.
    context.runner = [](std::string_view marker, const Words& argv, const std::vector<EnvChange>& env,
                        std::chrono::milliseconds limit, const MarkerFeeder& feeder) {
        // The run's own feeder is still asked, so its decision to go ahead happens as usual; only
        // the text it would send is replaced. "GO" stays the first line and the second is the
        // refused password. When the feeder gives nothing, nothing is sent.
        return run_with_marker_input(marker, argv, env, limit, [&](std::string_view line) {
            auto input = feeder(line);
            return input ? std::optional<SecretText>(SecretText("GO\nwrong-password\n")) : input;
        });
    };
    auto refused = run_trust_server_step(
        plan(), login, TrustMode::sshd, "remove",
        trust_command_line(TrustMode::sshd, "remove", ca_line, principal).value(), context);
    // A refusal on the server is not an error of the call: the Result holds a value, and the
    // outcome and reason inside it tell what happened.
    ASSERT_TRUE(refused) << failure_text(refused.error());
    EXPECT_EQ(refused->outcome, "failed") << refused->out;
    EXPECT_EQ(refused->reason, std::optional<std::string>("sudo_refused"));
    EXPECT_EQ(certificate_login(user), user + "\n");
    // Puts the real runner back; otherwise the clean-up below would send the wrong password too.
    context.runner = run_with_marker_input;
    ASSERT_TRUE(step(TrustMode::sshd, "remove", user, env_or_empty("TAVLIN_SSH_SUDO_PASSWORD")));
}

// A server whose sshd already trusts another CA, or reads no drop-in folder, is left as it was.
TEST_F(HostTrustE2E, ConfigurationsTheScriptRefuses) {
    // SetUp does not check this variable, so it is checked here, before it is run as a program
    // through sudo.
    const std::string variant = env_or_empty("TAVLIN_SSH_CONFIG_VARIANT");
    ASSERT_FALSE(variant.empty());
    const std::string user = env_or_empty("TAVLIN_SSH_SUDO_USER");
    // Each pair is the configuration to put in place and the reason the install must give for
    // refusing it.
    for (const auto& [form, reason] : std::vector<std::pair<std::string, std::string>>{
             {"other-ca", "existing_ca_config"}, {"no-include", "no_include"}}) {
        // With -n sudo fails instead of waiting for a password that nobody would type.
        ASSERT_TRUE(run_captured({"sudo", "-n", variant, form}).has_value());
        // Read after the variant is in place, so the comparison below is against the configuration
        // the install found, not the plain one.
        const std::string before = read_file("/etc/ssh/sshd_config");
        auto run = step(TrustMode::sshd, "install", user, env_or_empty("TAVLIN_SSH_SUDO_PASSWORD"));
        ASSERT_TRUE(run) << failure_text(run.error());
        EXPECT_EQ(run->outcome, "failed") << form;
        EXPECT_EQ(run->reason, std::optional<std::string>(reason)) << form << ": " << run->out;
        EXPECT_EQ(read_file("/etc/ssh/sshd_config"), before) << form;
        EXPECT_FALSE(fs::exists("/etc/ssh/sshd_config.d/40-tavlin.conf")) << form;
        EXPECT_EQ(certificate_login(user), "") << form;
    }
    // Brings the plain configuration back for the other tests, which use the same server.
    ASSERT_TRUE(run_captured({"sudo", "-n", variant, "plain"}).has_value());
}

// Both installs report "installed"; only the marker in the output tells a repeat from a first one.
// The first check therefore needs a server without this trust at the start.
TEST_F(HostTrustE2E, UserModeTwiceIsAlreadyDone) {
    const std::string user = env_or_empty("TAVLIN_SSH_DEPLOY_USER");
    const std::string password = env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD");
    auto first = step(TrustMode::user, "install", user, password);
    ASSERT_TRUE(first) << failure_text(first.error());
    EXPECT_EQ(first->outcome, "installed") << first->out;
    // Without this check, a marker that was printed every time would pass the second one below.
    EXPECT_FALSE(trust_marker_already(first->out));
    auto second = step(TrustMode::user, "install", user, password);
    ASSERT_TRUE(second) << failure_text(second.error());
    EXPECT_EQ(second->outcome, "installed");
    EXPECT_TRUE(trust_marker_already(second->out)) << second->out;
    EXPECT_EQ(certificate_login(user), user + "\n");
    auto removed = step(TrustMode::user, "remove", user, password);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->outcome, "removed");
    EXPECT_EQ(certificate_login(user), "");
}

// A login with its own key: only that key is offered, through the run's key agent and a vault agent
// whose credential client is never asked for anything.
TEST_F(HostTrustE2E, AKeyLoginSignsWithItsOwnKeyOnly) {
    // Records each call it gets, so the end of the test can show that there were none.
    auto calls = std::make_shared<testing::FakeCalls>();
    context.door_client = [calls]() -> std::shared_ptr<CredentialCalls> { return calls; };
    const fs::path keys = env_or_empty("TAVLIN_SSH_KEYS");
    struct Case {
        std::string key;
        std::optional<std::string> passphrase;
    };
    // The same login with a plain key and with an encrypted one. The second install finds the
    // trust already there and still reports "installed".
    for (const Case& c :
         std::vector<Case>{{"login-ed25519", std::nullopt},
                           {"login-ed25519-pass", env_or_empty("TAVLIN_SSH_LOGIN_PASSPHRASE")}}) {
        // A new login for each case, because the run empties its key material.
        TrustLogin login;
        login.username = env_or_empty("TAVLIN_SSH_DEPLOY_USER");
        login.key_material = SecretText(read_file(keys / c.key));
        if (c.passphrase) login.passphrase = SecretText(*c.passphrase);
        context.cancel->store(TrustRunState::running);
        // Called directly and not through `step`, since `login` itself is looked at afterwards.
        auto run = run_trust_server_step(
            plan(), login, TrustMode::user, "install",
            trust_command_line(TrustMode::user, "install", ca_line, principal).value(), context);
        ASSERT_TRUE(run) << c.key << ": " << failure_text(run.error());
        EXPECT_EQ(run->outcome, "installed") << c.key << ": " << run->out << " " << run->reason.value_or("-")
                                             << " " << (run->recorded ? failure_text(*run->recorded) : "");
        EXPECT_TRUE(run->go_written);
        EXPECT_FALSE(login.key_material) << "the key material is dropped once the agent holds it";
    }
    // One failure for each recorded call, so that the report names them all and not just the
    // first.
    for (const auto& call : calls->calls)
        ADD_FAILURE() << "asked " << call.name << " " << call.arguments.dump();
    EXPECT_EQ(certificate_login(env_or_empty("TAVLIN_SSH_DEPLOY_USER")),
              env_or_empty("TAVLIN_SSH_DEPLOY_USER") + "\n");
    // Removes with the password login, so the clean-up does not depend on the key login under
    // test.
    ASSERT_TRUE(step(TrustMode::user, "remove", env_or_empty("TAVLIN_SSH_DEPLOY_USER"),
                     env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD")));
}

// A cancel that is already set when the run starts must win: the login details are good, and still
// nothing reaches the server.
TEST_F(HostTrustE2E, ACancelBeforeTheProbeSendsNothing) {
    const std::string user = env_or_empty("TAVLIN_SSH_DEPLOY_USER");
    TrustLogin login;
    login.username = user;
    login.password = SecretText(env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD"));
    // Set by hand and followed by a direct call, because `step` would set the flag back to
    // running.
    context.cancel->store(TrustRunState::cancelled);
    auto run = run_trust_server_step(
        plan(), login, TrustMode::user, "install",
        trust_command_line(TrustMode::user, "install", ca_line, principal).value(), context);
    ASSERT_TRUE(run) << failure_text(run.error());
    EXPECT_FALSE(run->go_written);
    EXPECT_EQ(run->outcome, "failed");
    EXPECT_EQ(run->reason, std::optional<std::string>("refused"));
    // The run must leave the cancel standing and not overwrite it with committed.
    EXPECT_EQ(context.cancel->load(), TrustRunState::cancelled);
    // Shows on the server itself that nothing was installed, apart from what the run reports.
    EXPECT_EQ(certificate_login(user), "");
}

TEST_F(HostTrustE2E, AnUnknownHostKeyStopsTheRun) {
    // Empties the file that pin_host_key still points to, so ssh finds no key for this server.
    std::ofstream(known_hosts, std::ios::trunc) << "";
    TrustLogin login;
    login.username = env_or_empty("TAVLIN_SSH_DEPLOY_USER");
    login.password = SecretText(env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD"));
    auto run = run_trust_server_step(
        plan(), login, TrustMode::user, "install",
        trust_command_line(TrustMode::user, "install", ca_line, principal).value(), context);
    // An unknown host key comes back as a value with the outcome "failed", like a refusal by sudo,
    // and not as an error of the call.
    ASSERT_TRUE(run) << failure_text(run.error());
    EXPECT_FALSE(run->go_written);
    EXPECT_EQ(run->outcome, "failed");
    EXPECT_EQ(run->reason, std::optional<std::string>("host_key_unknown")) << run->out;
}

// The ProxyCommand of a run through a jump host, against the fixture's second sshd on 127.0.0.2
// that only the first one forwards to: each hop's password through its own askpass service, and
// a jump word holding ssh's "%" tokens reaching the jump's ssh intact.
TEST(JumpE2E, TheProxyCommandLogsInThroughBothHops) {
    // This test does not use the HostTrustE2E fixture, so it has its own skip and its own scratch
    // folder.
    if (env_or_empty("TAVLIN_SSH_BEHIND_PORT").empty())
        GTEST_SKIP() << "runs inside tests/e2e/ssh/fixture --jump";
    const fs::path work = fs::path(env_or_empty("TMPDIR")) / "jump-e2e";
    ASSERT_TRUE(test_support::remove_tree(work));
    fs::create_directories(work);
    const std::string port = env_or_empty("TAVLIN_SSH_PORT");
    const std::string behind_port = env_or_empty("TAVLIN_SSH_BEHIND_PORT");
    std::ofstream(work / "kh-0") << "[127.0.0.1]:" << port << " " << env_or_empty("TAVLIN_SSH_HOST_KEY")
                                 << "\n";
    // Each hop gets a file with its own host key only, so neither ssh can accept the other
    // server's key.
    std::ofstream(work / "kh-1") << "[127.0.0.2]:" << behind_port << " "
                                 << env_or_empty("TAVLIN_SSH_BEHIND_HOST_KEY") << "\n";
    // Written by the jump's KnownHostsCommand below and read back at the end.
    const fs::path seen = work / "seen-0";
    const fs::path program = fs::path(env_or_empty("TAVLIN_SSH_FIXTURE_BIN")) / "tavlin-vault";

    // The inner closure keeps a copy of the password, because it is called later, when the ssh of
    // that hop asks, long after this lambda has returned.
    auto answers_with = [](std::string password) {
        AskpassAnswers answers;
        answers.password = [password]() -> Result<SecretBytes> { return SecretBytes(to_bytes(password)); };
        return answers;
    };
    // The server's ssh, a bare "ssh" below, is the run's root both servers answer.
    const auto ssh = find_trusted_program("ssh");
    ASSERT_TRUE(ssh);
    // Two services with one password each: a hop that reached the wrong service would get the
    // wrong password, and password_was_asked can be checked for each hop.
    auto jump_askpass = start_askpass_server(
        answers_with(env_or_empty("TAVLIN_SSH_JUMP_PASSWORD")), []() -> Result<void> { return {}; }, program,
        program_id(*ssh));
    auto server_askpass = start_askpass_server(
        answers_with(env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD")), []() -> Result<void> { return {}; },
        program, program_id(*ssh));
    ASSERT_TRUE(jump_askpass && server_askpass);

    const Words jump_options = {
        "-o", "UserKnownHostsFile=" + (work / "kh-0").string(),
        "-o", "GlobalKnownHostsFile=none",
        "-o", "StrictHostKeyChecking=yes",
        "-o", "KnownHostsCommand=/bin/sh -c 'echo \"$1 $2\" >> \"$0\"' " + seen.string() + " %H %f"};
    const Words jump = jump_host_command(
        {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), env_or_empty("TAVLIN_SSH_JUMP_USER")},
        jump_options, "127.0.0.2:" + behind_port);
    // The jump's whole command becomes the value of one option of the outer ssh, which expands "%"
    // tokens in a ProxyCommand itself. The jump's own %H and %f have to come through that
    // expansion unchanged.
    const Words server_options = {"-o", "UserKnownHostsFile=" + (work / "kh-1").string(),
                                  "-o", "GlobalKnownHostsFile=none",
                                  "-o", "StrictHostKeyChecking=yes",
                                  "-o", "ProxyCommand=" + jump_proxy_command(jump).value()};
    // The remote command prints two lines: SSH_CONNECTION, which begins with the client's address
    // as the server sees it, and then the login's name. The checks on the start and the end of the
    // output rely on that order.
    const Words argv =
        jump_proxy_argv(ssh_command_base("127.0.0.2", static_cast<std::uint16_t>(std::stoi(behind_port)),
                                         env_or_empty("TAVLIN_SSH_DEPLOY_USER"),
                                         std::string("echo \"$SSH_CONNECTION\"; id -un")),
                        server_options, std::nullopt);
    // The outer ssh gets the server's askpass settings. SSH_AUTH_SOCK is emptied so that no agent
    // from the surrounding session can log in instead of the password. The jump's settings are
    // added after them, since its ssh is started by the outer one and inherits this environment.
    std::vector<EnvChange> env = askpass_env(**server_askpass);
    env.push_back({"SSH_AUTH_SOCK", ""});
    const std::vector<EnvChange> carried = jump_agent_env("", askpass_env(**jump_askpass));
    env.insert(env.end(), carried.begin(), carried.end());

    auto run = run_captured(argv, env);
    ASSERT_TRUE(run);
    // ssh exits with the remote command's status, or with 255 on an error of its own, so 0 means
    // that both hops were passed.
    EXPECT_EQ(exit_code_of(run->status), std::optional<int>(0)) << run->err;
    // The server behind saw the connection come from the jump host.
    EXPECT_TRUE(run->out.starts_with("127.0.0.1 ")) << run->out;
    EXPECT_TRUE(run->out.ends_with(env_or_empty("TAVLIN_SSH_DEPLOY_USER") + "\n")) << run->out;
    // Shows that each password was really asked for: a login that got in some other way would pass
    // the checks on the output.
    EXPECT_TRUE(password_was_asked(**jump_askpass));
    EXPECT_TRUE(password_was_asked(**server_askpass));
    const std::string recorded = read_file(seen);
    // The jump's ssh expanded %H and %f itself: the words reached it as written.
    EXPECT_NE(recorded.find("[127.0.0.1]:" + port + " SHA256:"), std::string::npos) << recorded;
    // Stopped only after password_was_asked has been read from both.
    stop_askpass_server(**jump_askpass);
    stop_askpass_server(**server_askpass);
    ASSERT_TRUE(test_support::remove_tree(work));
}

}  // namespace
}  // namespace tavlin::ssh
