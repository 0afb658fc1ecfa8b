// The SSH pieces against real peers: OpenSSH's ssh, ssh-add, ssh-agent and ssh-keygen, a real sshd
// with real login users, and the Corvane stand-in. Runs inside tests/e2e/ssh/fixture, as the
// fixture's tvz-client; outside it every test skips (and its CTest entry fails a skip).
//
// ssh and ssh-add get tavlin-vault itself as their askpass program (its askpass command mode). This
// program can play that client too: started with exactly one argument while TAVLIN_ASKPASS_SOCKET
// and TAVLIN_ASKPASS_TOKEN are set, it relays the prompt and prints the secret of a "1" answer,
// and it says on standard error what the server answered, which the product's client keeps to
// itself, so a check can tell a "0" from no connection at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/later_cleanup.hpp"
#include "credentials/corvane_control.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/https.hpp"
#include "ssh/agent_plan.hpp"
#include "ssh/agent_wire.hpp"
#include "ssh/askpass.hpp"
#include "ssh/askpass_watcher.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/local_socket.hpp"
#include "ssh/prepare_wrapper.hpp"
#include "ssh/run_config.hpp"
#include "ssh/signer.hpp"
#include "ssh/vault_agent.hpp"
#include "ssh/wrapper.hpp"
#include "stand_in_client.hpp"
#include "support/guarded_remove.hpp"
#include "support/outside_process.hpp"

namespace tavlin::ssh {
namespace {

using credentials::testing::CorvaneControl;
using Words = std::vector<std::string>;
using testing_ssh::env_or_empty;
using testing_ssh::read_file;

// Reads the kernel's link to the running binary, so the result does not depend on argv[0] or the
// working directory. The token and user checks start this path as their second askpass client.
std::filesystem::path self_path() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// The real credential client over the stand-in, as the SSH code calls it.
std::shared_ptr<CredentialCalls> stand_in_client(const CorvaneControl& control) {
    return credential_calls_for(testing_ssh::stand_in_credential_client(control));
}

// The askpass program of the runs: the fixture's copy of tavlin-vault.
std::filesystem::path askpass_program() {
    return std::filesystem::path(env_or_empty("TAVLIN_SSH_FIXTURE_BIN")) / "tavlin-vault";
}

// The ssh the runs here start (a bare "ssh" starts it): the run's root its askpass servers answer.
std::optional<platform::ExecutableId> run_ssh() {
    // Gives the identity of the program file that the trusted lookup finds, not just its name. If
    // ssh is not found the result is nullopt, which goes to the askpass server as it is; nothing
    // is asserted here.
    auto found = find_trusted_program("ssh");
    return found ? std::optional(program_id(*found)) : std::nullopt;
}

// The lambda keeps its own copy of the text and makes a new SecretBytes on every call, so a server
// may ask more than once and may outlive the argument.
SecretSource gives(std::string value) {
    return [value]() -> Result<SecretBytes> { return SecretBytes(to_bytes(value)); };
}

class SshE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once and leaves tmp empty. GoogleTest still calls
        // TearDown after a skip, and TearDown uses the empty tmp to tell that there is nothing to
        // check.
        if (env_or_empty("TAVLIN_SSH_PORT").empty()) GTEST_SKIP() << "runs inside tests/e2e/ssh/fixture";
        // Has to come before the first use of control: the client made further down dereferences
        // it.
        TAVLIN_NEEDS_CORVANE(control);
        port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVLIN_SSH_PORT")));
        target = "127.0.0.1:" + std::to_string(port);
        keys = env_or_empty("TAVLIN_SSH_KEYS");
        tmp = env_or_empty("TMPDIR");
        // The log already holds what earlier connections wrote, so its present length is kept as
        // an offset. With 5000 bytes there now, sshd_log() returns the text from byte 5000 on, and
        // a login of an earlier test cannot satisfy a check of this one.
        sshd_log_start = read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")).size();

        corvane = stand_in_client(*control);
        // The sink can be called from threads other than the test's, hence the lock. It captures
        // this, so whatever holds the sink has to be gone before the fixture is; the tests keep
        // their states and agents as locals, which end before TearDown.
        sink = std::make_shared<const std::function<void(std::string_view)>>([this](std::string_view line) {
            std::lock_guard lock(notes_mutex);
            notes.emplace_back(line);
        });
    }

    // After each test: nothing of a run is left in TMPDIR and no ssh-agent of this user runs.
    void TearDown() override {
        // Iterating over an empty path would throw, and after an early skip there is no TMPDIR to
        // look at.
        if (tmp.empty()) return;
        // Removal can still be under way when a test body returns. Without this wait the scan
        // below could report a directory that is just about to go.
        wait_for_later_cleanup();
        // Just names that begin with "tavlin-" count as leftovers. The tests' own work
        // directories, such as "outsider" or "sshsig", are outside this check and are removed by
        // the tests themselves.
        for (const auto& entry : std::filesystem::directory_iterator(tmp))
            EXPECT_FALSE(entry.path().filename().string().starts_with("tavlin-"))
                << "left behind: " << entry.path();
        // Walks /proc instead of asking a tool. The match takes in the tab and the newline, so a
        // longer process name does not match. The first number after "Uid:" is the real user id:
        // from "Uid:\t1000\t1000" the regex takes 1000, so another user's ssh-agent is ignored.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string status = read_file(entry.path() / "status");
            if (status.find("Name:\tssh-agent\n") == std::string::npos) continue;
            std::smatch uid;
            if (std::regex_search(status, uid, std::regex("Uid:\\t(\\d+)")) &&
                std::stoul(uid[1]) == ::getuid())
                ADD_FAILURE() << "an ssh-agent is left: " << entry.path();
        }
    }

    std::vector<std::string> notes_seen() {
        // Returns a copy made under the lock, so callers can go through the notes while other
        // threads still add to them.
        std::lock_guard lock(notes_mutex);
        return notes;
    }
    bool noted(std::string_view text) {
        // A substring match in any note is enough, so a check can stop before a part that varies,
        // such as a process id.
        for (const std::string& note : notes_seen())
            if (note.find(text) != std::string::npos) return true;
        return false;
    }
    // Reads the file again on each call, so it shows what sshd has written up to now. The offset
    // must not be past the end of the file, or substr throws.
    std::string sshd_log() { return read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")).substr(sshd_log_start); }

    std::vector<Json> effects(std::string_view route) {
        return testing_ssh::stand_in_effects(*control, route);
    }

    // The vault signing keys of the fixture as vault items, with live sign grants naming the
    // server, and the server item whose SSH grant is for it.
    void add_vault_items(Json server_describe = Json::object()) {
        // One grant for signing, bound to the server as "address:port". The three signing keys
        // below share it, so they differ in their key and in whether each use needs approval, not
        // in which host they are for.
        const Json grants =
            Json::array({Json{{"operations", {"sign_digest"}}, {"status", "granted"}, {"hosts", {target}}}});
        const Json listed{{"operations_granted", {"sign_digest"}}, {"key_state", "enabled"}};
        // These two keys come from PEM files of the fixture, so the tests can compare what the
        // agent lists with the public files beside them.
        for (const auto& [id, file, title] : {std::tuple{"k-p256", "signing-p256", "Deploy P-256"},
                                              std::tuple{"k-rsa", "signing-rsa", "Deploy RSA"}}) {
            control->post("/items",
                          Json{{"item_id", id},
                               {"title", title},
                               {"key_pem", read_file(keys / file)},
                               {"list", listed},
                               {"describe", Json{{"approve_every_use", false}, {"grants", grants}}}});
        }
        // Has the same grant as the others, but each use needs the person's approval. It is there
        // so that a test can see an agent in offer_granted mode leave it out.
        control->post("/items", Json{{"item_id", "k-asks"},
                                     {"title", "Asks every time"},
                                     {"key", "p256"},
                                     {"list", listed},
                                     {"describe", Json{{"approve_every_use", true}, {"grants", grants}}}});
        Json describe{
            {"operations_granted", {"ssh_login"}}, {"ssh_host", target}, {"ssh_user", "tvz-deploy"}};
        // Merges at the top level: a new name such as "opted_in" is added beside the three above,
        // while a name that is already there has its whole value replaced.
        describe.update(server_describe);
        control->post(
            "/items",
            Json{{"item_id", "srv"}, {"title", "web-01"}, {"kind", "server"}, {"describe", describe}});
    }

    Words login_words(std::string_view user = "tvz-deploy") {
        // The remote command prints the name of the user it runs as, so the output shows who was
        // logged in and not merely that something ran.
        return ssh_command_base("127.0.0.1", port, user, "id -un");
    }

    // The run's vault agent after the plan of an ssh through it.
    std::shared_ptr<AgentState> plan_state(PlanRequest request, AgentMode mode,
                                           std::shared_ptr<KeyAgent> key_agent = nullptr) {
        // Plans first, then turns the plan into the state an agent serves. The checks are EXPECT
        // because GoogleTest's ASSERT macros return without a value and this function returns a
        // pointer; a failure gives null, and callers assert on that before they use it.
        auto planned = plan_agent_ssh(corvane, request, std::nullopt, sink, read_ssh_destination);
        EXPECT_TRUE(planned) << failure_text(planned.error());
        if (!planned) return nullptr;
        // A key agent passed in puts the login's own key ahead of the vault's keys; without one
        // the order of the plan stands.
        auto taken = take_agent_state(std::move(*planned),
                                      key_agent ? LoginKeyOrder::first : LoginKeyOrder::as_planned, key_agent,
                                      mode, false);
        EXPECT_TRUE(taken);
        return taken ? *taken : nullptr;
    }

    // ssh through the agent at `socket`; a password prompt gets nothing.
    Captured ssh_through(const std::filesystem::path& socket, const Words& words) {
        // ssh has only the agent to log in with. SSH_ASKPASS_REQUIRE=force sends prompts to
        // /bin/false even where a terminal exists, and that program prints nothing and fails, so a
        // successful login here was not made with a typed password.
        auto run = run_captured(words, {{"SSH_AUTH_SOCK", socket.string()},
                                        {"SSH_ASKPASS", "/bin/false"},
                                        {"SSH_ASKPASS_REQUIRE", "force"},
                                        {"DISPLAY", std::nullopt}});
        EXPECT_TRUE(run);
        // If ssh could not be started, the failure is already recorded above and the caller goes
        // on with an empty result.
        return run ? *run : Captured{};
    }

    std::optional<CorvaneControl> control;
    std::shared_ptr<CredentialCalls> corvane;
    NoteSink sink;
    // Guards notes, which the sink fills and notes_seen() copies.
    std::mutex notes_mutex;
    std::vector<std::string> notes;
    std::uint16_t port = 0;
    std::string target;
    std::filesystem::path keys;
    std::filesystem::path tmp;
    std::size_t sshd_log_start = 0;
};

// ---- askpass ---------------------------------------------------------------------------------

TEST_F(SshE2E, AskpassLogsInAsDeployAndAsHotpotWithOnePromptEach) {
    for (const auto& [user, password] :
         {std::pair{std::string("tvz-deploy"), env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD")},
          std::pair{std::string("hotpot"), env_or_empty("TAVLIN_SSH_HOTPOT_PASSWORD")}}) {
        // A new server for each user keeps the records apart: the prompt counts below are for one
        // login. The two other sources are empty, so the password is all this server has to give.
        auto server =
            start_askpass_server({.password = gives(password), .one_time_code = {}, .key_passphrase = {}}, {},
                                 askpass_program(), run_ssh());
        ASSERT_TRUE(server);
        std::vector<EnvChange> env = askpass_env(**server);
        // A nullopt value takes the variable out of the child's environment. With an agent socket
        // left in, ssh could log in with a key and ask for no password at all.
        env.push_back({"SSH_AUTH_SOCK", std::nullopt});
        env.push_back({"DISPLAY", std::nullopt});
        auto run = run_captured(login_words(user), env);
        ASSERT_TRUE(run);
        EXPECT_EQ(exit_code_of(run->status), 0) << run->err;
        EXPECT_EQ(run->out, user + "\n");
        const AskpassRecord record = (*server)->record();
        EXPECT_EQ(record.recorded_failure, std::nullopt);
        // Exactly one: a second prompt would mean that ssh's first attempt with the password was
        // turned down.
        EXPECT_EQ(record.password_prompts, 1u);
        EXPECT_EQ(record.code_prompts, 0u);
        // The server's side of the same login. The user name is part of the text, so the line of
        // the first round cannot pass for the second.
        EXPECT_NE(sshd_log().find("Accepted password for " + user), std::string::npos);
    }
}

TEST_F(SshE2E, AskpassClientsWithTheWrongTokenOrOfAnotherUserGetZero) {
    // Each server answers its own askpass program: the product's client prints nothing and fails
    // on a "0"; this program's says that it was a "0". Each client is started here as its run's
    // root, and that root is what its server expects, so what is tested is the token and the user.
    struct Served {
        std::filesystem::path client;
        std::shared_ptr<AskpassServer> server;
    };
    std::vector<Served> servers;
    // The order matters further down: servers[0] belongs to the product's client and servers[1] to
    // this program, whose standard error the checks read.
    for (const std::filesystem::path& client : {askpass_program(), self_path()}) {
        auto server =
            start_askpass_server({.password = gives("never-sent"), .one_time_code = {}, .key_passphrase = {}},
                                 {}, client, platform::executable_id(client));
        ASSERT_TRUE(server);
        servers.push_back({client, *server});
    }
    const std::string prompt = "tvz-deploy@127.0.0.1's password: ";
    const auto variables = [](const AskpassServer& server, const std::string& token) {
        // These two variables and the prompt as one argument are what main() looks for before it
        // acts as an askpass client.
        return std::vector<EnvChange>{{"TAVLIN_ASKPASS_SOCKET", server.socket_path().string()},
                                      {"TAVLIN_ASKPASS_TOKEN", token}};
    };
    for (const Served& served : servers) {
        // A token that is wrong in letter case alone, which shows that the comparison is exact.
        // This needs a token with at least one lower-case letter; otherwise the upper-case copy
        // would be the right one.
        std::string upper = served.server->token();
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto wrong = run_captured({served.client.string(), prompt}, variables(*served.server, upper));
        ASSERT_TRUE(wrong);
        EXPECT_EQ(exit_code_of(wrong->status), 1);
        EXPECT_EQ(wrong->out, "");
    }
    // A token of another length is answered the same way. The reply starts with "0", so
    // askpass_client takes its branch for anything but '1' and prints this line; a failed
    // connection would have printed "askpass: no connection" instead.
    EXPECT_EQ(run_captured({self_path().string(), prompt}, variables(*servers[1].server, "x"))->err,
              "askpass answer: 0\n");

    // Open the way for another user: TMPDIR, the askpass directories and the sockets.
    ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
    for (const Served& served : servers) {
        ASSERT_EQ(::chmod(served.server->socket_path().parent_path().c_str(), 0755), 0);
        // On Linux, connecting to a Unix socket needs write permission on its file.
        ASSERT_EQ(::chmod(served.server->socket_path().c_str(), 0666), 0);
    }
    // This client sends the right token, so its user is the thing that is wrong. sudo -n fails
    // instead of asking for a password, and setpriv changes user, group and supplementary groups
    // before it starts the client in its own place.
    auto as_other = [&](const Served& served) {
        return run_captured({"sudo", "-n", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups", served.client.string(), prompt},
                            variables(*served.server, served.server->token()));
    };
    // Both clients run before TMPDIR is closed again, and their results are asserted after that,
    // so a failed assertion on them does not leave the directory open for later tests.
    auto other_product = as_other(servers[0]);
    auto other = as_other(servers[1]);
    ::chmod(tmp.c_str(), 0700);
    ASSERT_TRUE(other_product);
    EXPECT_EQ(other_product->out, "");
    EXPECT_EQ(exit_code_of(other_product->status), 1) << other_product->err;
    ASSERT_TRUE(other);
    EXPECT_EQ(other->out, "");
    EXPECT_EQ(other->err, "askpass answer: 0\n") << "the client of uid 65534 did not get the server's \"0\"";
    EXPECT_EQ(exit_code_of(other->status), 1);
    // A refused token or user counts as no prompt and leaves no recorded failure. That differs
    // from the watcher of the next test, whose request does end the run.
    for (const Served& served : servers) {
        const AskpassRecord record = served.server->record();
        EXPECT_EQ(record.password_prompts, 0u);
        EXPECT_EQ(record.recorded_failure, std::nullopt);
    }
}

// A program of the same user that watches for ssh runs reads the run's askpass socket and token
// from ssh's environment and asks before ssh's own askpass does. It gets nothing, the run gets no
// password after it (its login fails), and the run's recorded failure says why.
TEST_F(SshE2E, AWatcherThatAsksFirstGetsNothingAndEndsTheRun) {
    const std::string password = env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD");
    // Counts how often the password source is asked. It is atomic because the server may call the
    // source from its own thread. The source refers to it and to password, so both are declared
    // before the server and outlive it.
    std::atomic<int> released = 0;
    auto server = start_askpass_server({.password = [&]() -> Result<SecretBytes> {
                                            ++released;
                                            return SecretBytes(to_bytes(password));
                                        },
                                        .one_time_code = {},
                                        .key_passphrase = {}},
                                       {}, askpass_program(), run_ssh());
    ASSERT_TRUE(server);
    std::vector<EnvChange> env = askpass_env(**server);
    env.push_back({"SSH_AUTH_SOCK", std::nullopt});
    env.push_back({"DISPLAY", std::nullopt});
    // The run's ssh, held until the watcher has asked.
    Words held = {"/bin/sh", "-c", "read go; exec \"$@\"", "sh"};
    const Words login = login_words();
    // In sh -c the word after the script is $0, so the login words become "$@". exec then replaces
    // the shell with ssh under the same process id, which is why ssh->pid serves for the watcher
    // as well as for the wait at the end.
    held.insert(held.end(), login.begin(), login.end());
    // The askpass variables are in the environment from the start, while the shell still waits on
    // its input, so the watcher can read them before ssh runs.
    auto ssh =
        spawn_child({.argv = held, .env = env, .in = Stdio::pipe, .out = Stdio::pipe, .err = Stdio::pipe});
    ASSERT_TRUE(ssh);

    const std::string prompt = "tvz-deploy@127.0.0.1's password: ";
    const test_support::OutsideRun watcher =
        test_support::run_outside(testing_ssh::askpass_watcher(ssh->pid, prompt));
    // These checks come before ssh is let go: a zero count here means that the watcher's request
    // did not reach the password source, whatever ssh does later.
    EXPECT_EQ(watcher.exit_code, 0) << watcher.err;
    EXPECT_EQ(watcher.out.find(password), std::string::npos);
    EXPECT_EQ(released, 0);

    (void)sys::write_all(ssh->in.get(), "go\n");
    (void)ssh->in.close();
    // Both pipes are read to their end before the wait. Each loop stops on 0, when the writers are
    // gone, and also on an error, when read returns -1.
    std::string out, err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ssh->out.get(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(ssh->err.get(), buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(n));
    auto status = process::wait(ssh->pid);
    ASSERT_TRUE(status);
    // 255 is ssh's code for its own failure. A remote command that had run would have given its
    // own code and printed the user name.
    EXPECT_EQ(exit_code_of(*status), 255) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(released, 0) << "no password left this computer";
    EXPECT_EQ(sshd_log().find("Accepted password for tvz-deploy"), std::string::npos);
    // The server's record is turned into the failure that a run would report. The message is
    // compared up to the process id, since that number differs from run to run.
    const auto recorded = recorded_login_failure(**server);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->code, "askpass_peer_refused");
    EXPECT_TRUE(recorded->message.starts_with("a process that is not this run's askpass program (pid "))
        << recorded->message;
}

// ---- the run's ssh configuration -------------------------------------------------------------

TEST_F(SshE2E, RunConfigurationKeepsOnlyWhatMovesNothing) {
    const std::filesystem::path config = "/home/tvz-client/.ssh/config";
    {
        // The block closes the stream, so the text is on file before the mode is set and ssh reads
        // it. The settings mix what must be dropped (the proxy, the identity file, the control
        // socket) with what must be kept (address, port, user, keep-alive).
        std::ofstream out(config);
        out << "Host tavlin-e2e-host\n  HostName 127.0.0.1\n  Port " << port
            << "\n  User tvz-deploy\n  ProxyCommand /bin/false %h %p\n  IdentityFile ~/.ssh/id_elsewhere\n"
               "  ControlPath ~/.ssh/cm-%C\n  ControlMaster auto\n  ServerAliveInterval 20\n";
    }
    ::chmod(config.c_str(), 0600);
    auto dir = make_private_dir();
    ASSERT_TRUE(dir);
    auto options =
        write_run_ssh_config({"-F", "/dev/null"}, {"ssh", "tavlin-e2e-host"}, read_ssh_destination, *dir);
    // Removed before the first assertion that could end the test, so that the configuration does
    // not stay in the user's home and change the ssh runs of later tests.
    std::filesystem::remove(config);
    ASSERT_TRUE(options) << failure_text(options.error());
    ASSERT_EQ(options->size(), 2u);
    // The result is two words for ssh's command line, and the last is the path of the file that
    // was written.
    const std::filesystem::path file = options->back();
    const std::string written = read_file(file);
    // The names are in lower case because ssh -G prints its keywords that way, whatever their
    // spelling in the user's file.
    for (std::string_view gone : {"proxycommand", "identityfile", "controlpath", "controlmaster"})
        EXPECT_EQ(written.find(gone), std::string::npos) << gone << " in\n" << written;
    EXPECT_NE(written.find("port " + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(written.find("user tvz-deploy\n"), std::string::npos);
    EXPECT_NE(written.find("serveraliveinterval 20\n"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto reread = read_ssh_destination({"ssh", "-F", file.string(), "tavlin-e2e-host"});
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->at("hostname"), "127.0.0.1");
    EXPECT_EQ(reread->count("proxycommand"), 0u);

    // And ssh logs in with it.
    auto server = start_askpass_server({.password = gives(env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD")),
                                        .one_time_code = {},
                                        .key_passphrase = {}},
                                       {}, askpass_program(), run_ssh());
    ASSERT_TRUE(server);
    Words words = ssh_command_base("tavlin-e2e-host", port, "tvz-deploy", "id -un");
    // The option goes right after the program name, ahead of the destination: what follows the
    // destination is the remote command.
    words.insert(words.begin() + 1, {"-F", file.string()});
    std::vector<EnvChange> env = askpass_env(**server);
    env.push_back({"SSH_AUTH_SOCK", std::nullopt});
    auto run = run_captured(words, env);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "tvz-deploy\n") << run->err;

    // An empty HostKeyAlias line (bare, "", or "=") is no setting ssh takes: it refuses the whole
    // file, so no run configuration is made from it and nothing would connect.
    for (std::string_view empty_alias : {"HostKeyAlias", "HostKeyAlias \"\"", "HostKeyAlias="}) {
        SCOPED_TRACE(empty_alias);
        {
            std::ofstream out(config);
            out << "Host tavlin-e2e-host\n  HostName 127.0.0.1\n  Port " << port << "\n  " << empty_alias
                << "\n  ProxyCommand /bin/false %h %p\n";
        }
        ::chmod(config.c_str(), 0600);
        // First asks ssh alone, to show that the refusal is its own. The next call then has to
        // turn that refusal into destination_unreadable.
        auto own = run_captured({"ssh", "-G", "tavlin-e2e-host"});
        ASSERT_TRUE(own);
        EXPECT_EQ(exit_code_of(own->status), 255) << own->out;
        EXPECT_NE(own->err.find("line 4: "), std::string::npos) << own->err;
        // A new directory for each spelling, so that finding it empty proves that this attempt
        // wrote nothing.
        auto fresh = make_private_dir();
        ASSERT_TRUE(fresh);
        auto refused = write_run_ssh_config({"-F", "/dev/null"}, {"ssh", "tavlin-e2e-host"},
                                            read_ssh_destination, *fresh);
        std::filesystem::remove(config);
        ASSERT_FALSE(refused) << read_file(refused->back());
        EXPECT_EQ(failure_text(refused.error()),
                  "destination_unreadable: ssh -G could not read where this command connects");
        EXPECT_TRUE(std::filesystem::is_empty(fresh->path())) << "no run configuration was written";
    }
}

TEST_F(SshE2E, KnownHostsOfTheFixtureReadThroughSshKeygen) {
    // Follows the path a run takes: ssh's view of the destination gives the known-hosts settings,
    // and these with "address:port" give the entries.
    auto destination = read_ssh_destination({"ssh", "-p", std::to_string(port), "127.0.0.1"});
    ASSERT_TRUE(destination);
    const KnownHostsSettings settings = known_hosts_settings(*destination);
    auto entries = known_hosts_lookup(settings, target);
    ASSERT_TRUE(entries) << failure_text(entries.error());
    ASSERT_EQ(entries->size(), 1u);
    const std::string line = env_or_empty("TAVLIN_SSH_HOST_KEY");
    // The variable holds a key type, a space and the base64 text. From "ssh-ed25519 AAAA" the part
    // after the first space, "AAAA", is decoded and compared with the raw key, so nothing may
    // follow the base64 text.
    EXPECT_EQ((*entries)[0].key_blob, *base64_decode(line.substr(line.find(' ') + 1)));
    EXPECT_TRUE(openssh_8_5_or_newer());
}

// ---- the vault agent ---------------------------------------------------------------------------

TEST_F(SshE2E, VaultAgentListsGrantedKeysAndLogsInWithThem) {
    add_vault_items();
    {
        auto state = plan_state({.command = login_words(), .server_item = "srv"}, AgentMode::offer_granted);
        ASSERT_TRUE(state);
        auto agent = start_vault_agent(state, new_stop_flag());
        ASSERT_TRUE(agent);

        auto listed = run_captured({"ssh-add", "-L"}, {{"SSH_AUTH_SOCK", (*agent)->socket_path().string()}});
        ASSERT_TRUE(listed);
        EXPECT_EQ(exit_code_of(listed->status), 0) << listed->err;
        // A public key file holds type, key and comment. Cutting at the last space drops the
        // file's comment, so the agent's own comment, title and item id, can be put in its place
        // for the comparison.
        const std::string p256_line = read_file(keys / "signing-p256.pub");
        EXPECT_NE(
            listed->out.find(p256_line.substr(0, p256_line.rfind(' ')) + " Deploy P-256 (tavlin k-p256)\n"),
            std::string::npos)
            << listed->out;
        EXPECT_NE(listed->out.find(" Deploy RSA (tavlin k-rsa)\n"), std::string::npos) << listed->out;
        EXPECT_EQ(listed->out.find("k-asks"), std::string::npos) << listed->out;

        const Captured login = ssh_through((*agent)->socket_path(), login_words());
        EXPECT_EQ(exit_code_of(login.status), 0) << login.err;
        EXPECT_EQ(login.out, "tvz-deploy\n");
        const auto signed_digests = effects("tool:sign_digest");
        // One signature for listing and login together: listing the keys asks for none, and ssh
        // has the login signed with one key.
        ASSERT_EQ(signed_digests.size(), 1u);
        EXPECT_EQ(signed_digests[0]["body"]["label"], "ssh: tvz-deploy@" + target);
        EXPECT_EQ(signed_digests[0]["body"]["algorithm"], "ECDSA_SHA_256");
        EXPECT_NE(sshd_log().find("Accepted publickey for tvz-deploy"), std::string::npos);
    }
    {
        // The RSA key alone: ssh asks for rsa-sha2-512.
        auto state = plan_state({.command = login_words(), .key_item = "k-rsa", .server_item = "srv"},
                                AgentMode::offer_granted);
        // Naming the item limits the agent to the RSA key, so ssh cannot choose the P-256 key as
        // it may have done above.
        ASSERT_TRUE(state);
        auto agent = start_vault_agent(state, new_stop_flag());
        ASSERT_TRUE(agent);
        const Captured login = ssh_through((*agent)->socket_path(), login_words());
        EXPECT_EQ(login.out, "tvz-deploy\n") << login.err;
        const auto signed_digests = effects("tool:sign_digest");
        // The total includes the login of the first block, so the entry at index 1 belongs to this
        // one.
        ASSERT_EQ(signed_digests.size(), 2u);
        EXPECT_EQ(signed_digests[1]["body"]["algorithm"], "RSASSA_PKCS1_V1_5_SHA_512");
        // The first block cannot satisfy this by accident: "ECDSA SHA256:" does not contain "RSA
        // SHA256:".
        EXPECT_NE(sshd_log().find("RSA SHA256:"), std::string::npos);
    }
    EXPECT_TRUE(effects("sign-in-refused").empty());
}

// Another process of the user that found the run's SSH_AUTH_SOCK (in ssh's environment) logs in
// with its own ssh, lists the keys and asks for a git signature: the agent serves none of it.
TEST_F(SshE2E, AProcessOutsideTheRunCannotUseItsAgent) {
    add_vault_items();
    auto state = plan_state({.command = login_words(), .key_item = "k-p256", .server_item = "srv"},
                            AgentMode::interactive);
    ASSERT_TRUE(state);
    auto agent = start_vault_agent(state, new_stop_flag());
    ASSERT_TRUE(agent);
    const std::string socket = (*agent)->socket_path().string();
    const std::string p256_line = read_file(keys / "signing-p256.pub");
    const std::string p256_key = p256_line.substr(0, p256_line.rfind(' '));

    const std::filesystem::path work = tmp / "outsider";
    std::filesystem::create_directory(work);
    // The unnamed stream is destroyed at the end of the statement, which writes and closes the
    // file before another program reads it.
    std::ofstream(work / "commit") << "tree 0000\n\nsigned commit\n";
    // The public half alone: beside its private half, ssh-keygen would sign without any agent.
    std::filesystem::copy_file(keys / "signing-p256.pub", work / "signing-p256.pub");
    const auto outside = [&](const Words& words) {
        // The variables are set through env because run_outside is given just the words of a
        // command. As in ssh_through, prompts go to /bin/false.
        Words command = {"env", "SSH_AUTH_SOCK=" + socket, "SSH_ASKPASS=/bin/false",
                         "SSH_ASKPASS_REQUIRE=force"};
        command.insert(command.end(), words.begin(), words.end());
        return test_support::run_outside(command);
    };
    const test_support::OutsideRun listed = outside({"ssh-add", "-L"});
    EXPECT_NE(listed.exit_code, 0);
    EXPECT_EQ(listed.out.find(p256_key), std::string::npos) << listed.out;
    const test_support::OutsideRun login = outside(login_words());
    EXPECT_EQ(login.exit_code, 255) << login.err;
    EXPECT_EQ(login.out, "");
    const test_support::OutsideRun signature =
        outside({"ssh-keygen", "-Y", "sign", "-n", "git", "-f", (work / "signing-p256.pub").string(),
                 (work / "commit").string()});
    EXPECT_NE(signature.exit_code, 0);
    // ssh-keygen writes its signature next to the signed file under this name, so a missing file
    // shows that no signature was made.
    EXPECT_FALSE(std::filesystem::exists(work / "commit.sig"));
    EXPECT_TRUE(effects("tool:sign_digest").empty());
    EXPECT_EQ(sshd_log().find("Accepted publickey for tvz-deploy"), std::string::npos);
    EXPECT_TRUE(noted("ssh agent refused — a process that this run did not start (pid "));

    // The run's own process is served.
    auto own = run_captured({"ssh-add", "-L"}, {{"SSH_AUTH_SOCK", socket}});
    ASSERT_TRUE(own);
    // The same request on the same socket now succeeds. So the agent was alive throughout, and the
    // refusals above were about who asked.
    EXPECT_NE(own->out.find(p256_key), std::string::npos) << own->out;
    ASSERT_TRUE(test_support::remove_tree(work));
}

TEST_F(SshE2E, ASignatureCorvaneWouldAskForIsWithdrawnRefusedAndReportedOnce) {
    add_vault_items();
    control->post("/policy", Json{{"route", "tool:sign_digest"}, {"mode", "ask"}});
    {
        auto state = plan_state({.command = login_words(), .server_item = "srv"}, AgentMode::offer_granted);
        ASSERT_TRUE(state);
        auto agent = start_vault_agent(state, new_stop_flag());
        ASSERT_TRUE(agent);
        const Captured login = ssh_through((*agent)->socket_path(), login_words());
        EXPECT_EQ(exit_code_of(login.status), 255);
        EXPECT_EQ(login.out, "");
        // The agent goes first, as it was started on this state. Both have to be gone before the
        // checks below, because the report is sent from a thread and might otherwise not have
        // arrived.
        agent->reset();
        state.reset();  // the report threads are joined with the state
    }
    EXPECT_TRUE(noted(
        "ssh signature refused — sign_would_ask: this key asked the person to approve the signature, and "
        "an agent's run never waits for them mid-run, so the ask was withdrawn"));
    const Json approvals = control->get("/approvals")["approvals"];
    // Checked before the loop, since a loop over no approvals would pass without showing that any
    // ask had been made.
    ASSERT_FALSE(approvals.empty());
    for (const Json& approval : approvals) EXPECT_EQ(approval["state"], "withdrawn") << approval.dump();
    const auto reports = effects("sign-in-refused");
    // Two keys are offered, so ssh can ask for a signature with each of them, yet the sign-in is
    // reported once.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["body"]["code"], "sign_would_ask");
    EXPECT_EQ(reports[0]["body"]["item_id"], "srv");
    EXPECT_TRUE(effects("tool:sign_digest").empty());
}

TEST_F(SshE2E, APinOfAnotherKeyRefusesTheLogin) {
    add_vault_items();
    auto state = plan_state({.command = login_words(), .server_item = "srv"}, AgentMode::offer_granted);
    ASSERT_TRUE(state);
    // The fingerprint of arbitrary bytes has the right form but cannot be that of the server's
    // key. It is set on the state before the agent starts to serve from it.
    const std::string other = key_fingerprint(to_bytes("not the host key"));
    set_pinned_fingerprint(*state, other);
    auto agent = start_vault_agent(state, new_stop_flag());
    ASSERT_TRUE(agent);
    const Captured login = ssh_through((*agent)->socket_path(), login_words());
    EXPECT_EQ(exit_code_of(login.status), 255);
    const std::string line = env_or_empty("TAVLIN_SSH_HOST_KEY");
    // The fingerprint of the key the server really shows, taken from the fixture in the same way
    // as in the known-hosts test, so that the whole note can be compared.
    const std::string presented = key_fingerprint(*base64_decode(line.substr(line.find(' ') + 1)));
    EXPECT_TRUE(noted("ssh login refused — host_key_mismatch: " + target + "'s host key (" + presented +
                      ") is not the one your vault pins for it (" + other + ") — the login was not signed."))
        << (notes_seen().empty() ? "no note" : notes_seen()[0]);
    EXPECT_TRUE(effects("tool:sign_digest").empty());
}

TEST_F(SshE2E, GitSignaturesThroughASignatureOnlyAgent) {
    add_vault_items();
    // No host or server item is named, because there is no login to bind to; the agent is limited
    // to signatures over files and commits.
    auto state = plan_state({.command = {"ssh-keygen"}, .key_item = "k-p256", .sshsig_only = true},
                            AgentMode::interactive);
    ASSERT_TRUE(state);
    auto agent = start_vault_agent(state, new_stop_flag());
    ASSERT_TRUE(agent);
    const std::vector<EnvChange> env{{"SSH_AUTH_SOCK", (*agent)->socket_path().string()}};

    const std::filesystem::path work = tmp / "sshsig";
    std::filesystem::create_directory(work);
    std::ofstream(work / "commit") << "tree 0000\n\nsigned commit\n";
    const std::filesystem::path public_key = keys / "signing-p256.pub";
    auto signed_file = run_captured(
        {"ssh-keygen", "-Y", "sign", "-n", "git", "-f", public_key.string(), (work / "commit").string()},
        env);
    ASSERT_TRUE(signed_file);
    EXPECT_EQ(exit_code_of(signed_file->status), 0) << signed_file->err;
    // An allowed-signers line is the signer's name followed by the public key line, and ssh-keygen
    // looks the name up with -I.
    std::ofstream(work / "allowed") << "e2e@tavlin " << read_file(public_key);
    auto verified =
        run_captured({"/bin/sh", "-c",
                      "ssh-keygen -Y verify -f \"$1/allowed\" -I e2e@tavlin -n git -s \"$1/commit.sig\" "
                      "< \"$1/commit\"",
                      "sh", work.string()});
    ASSERT_TRUE(verified);
    EXPECT_EQ(exit_code_of(verified->status), 0) << verified->out << verified->err;
    // The expected start is 19 characters long and the digest follows it, so the digest itself is
    // not compared. The entry also shows that the vault's key signed, although its private file
    // lies beside the public one.
    EXPECT_EQ(effects("tool:sign_digest").at(0)["body"]["label"].get<std::string>().substr(0, 19),
              "sshsig git: sha512 ");

    // Clears the good signature away, so that ssh-keygen does not find an existing file where its
    // output goes. The next attempt differs in the namespace alone, "ssh" in place of "git".
    std::filesystem::remove(work / "commit.sig");
    auto refused = run_captured(
        {"ssh-keygen", "-Y", "sign", "-n", "ssh", "-f", public_key.string(), (work / "commit").string()},
        env);
    ASSERT_TRUE(refused);
    EXPECT_NE(exit_code_of(refused->status), 0);
    EXPECT_TRUE(
        noted("ssh signature refused — sshsig_namespace_not_allowed: the agent signs git and file signatures "
              "only"));
    ASSERT_TRUE(test_support::remove_tree(work));
}

// ---- the login's own key -----------------------------------------------------------------------

TEST_F(SshE2E, APassphraseKeyLoadsThroughSshAgentAndSignsTheLogin) {
    const std::string key = read_file(keys / "login-ed25519-pass");
    const KeyAgentSettings settings{askpass_program()};
    const ReleaseCheck check = [this]() { return corvane->confirm_sign_in(); };
    {
        auto key_agent = start_login_key_agent(
            byte_view(key), SecretBytes(to_bytes(env_or_empty("TAVLIN_SSH_LOGIN_PASSPHRASE"))), check,
            settings, false);
        ASSERT_TRUE(key_agent) << failure_text(key_agent.error());
        // No vault items were added in this test, so the plan names the host directly and the key
        // that can sign is the one in the key agent.
        auto state =
            plan_state({.command = login_words(), .host = target}, AgentMode::login_only, *key_agent);
        ASSERT_TRUE(state);
        auto agent = start_vault_agent(state, new_stop_flag());
        ASSERT_TRUE(agent);
        const Captured login = ssh_through((*agent)->socket_path(), login_words());
        EXPECT_EQ(login.out, "tvz-deploy\n") << login.err;
        EXPECT_NE(sshd_log().find("Accepted publickey for tvz-deploy"), std::string::npos);
    }

    auto wrong = start_login_key_agent(byte_view(key), SecretBytes(to_bytes("not the passphrase")), check,
                                       settings, false);
    // Loading fails at the start, so a wrong passphrase is known before any ssh runs.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, "key_not_loaded");

    auto key_agent = start_login_key_agent(byte_view(read_file(keys / "login-ed25519")), std::nullopt, check,
                                           settings, false);
    // The process is killed and then reaped: an unreaped one would still be in /proc under its
    // name and TearDown would count it. The id is then set to -1, since the kernel may give a
    // reaped id to another process that must not be signalled.
    ASSERT_TRUE(key_agent);
    ::kill((*key_agent)->process, SIGKILL);
    (void)process::wait((*key_agent)->process);  // gone for good
    (*key_agent)->process = -1;
    // Asks for the list of keys, the simplest agent request, and expects the loss of the process
    // to come back as an ordinary failure.
    const Bytes list{kAgentRequestIdentities};
    EXPECT_EQ(key_agent_request(**key_agent, list).error(), key_agent_unavailable("the key agent went away"));
}

TEST_F(SshE2E, ASealedLoginKeyReleaseSignsTheLogin) {
    add_vault_items();
    const std::string key = read_file(keys / "login-ed25519");
    auto release = [&](std::string_view aad_login) {
        control->post(
            "/doors/answer",
            Json{{"door", "release"},
                 {"seal", Json{{"aad", "v1|ssh_agent_key|rel-1|srv|" + std::string(aad_login) + "|e2e"},
                               {"plaintext", Json{{"key_material", key}}.dump()}}}});
        LoginKeyRelease request;
        request.client = corvane;
        request.server_item = "srv";
        request.host = target;
        request.server_name = "web-01";
        request.login = {
            "login-1", {LoginMethod::key, LoginMethod::password}, {LoginMethod::key, LoginMethod::password}};
        request.settings = {askpass_program()};
        // A new record for each call, so the second release does not start from what the first one
        // left.
        request.run = std::make_shared<LoginKeyRunRecord>();
        request.run->call_key = "e2e-call";
        request.run_mark = "e2e-mark";
        return release_login_key(request);
    };

    auto outcome = release("login-1");
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    // The outcome can hold more than one kind of result; std::get throws if it is not a key agent.
    auto key_agent = std::get<std::shared_ptr<KeyAgent>>(*outcome);
    const auto released = effects("release");
    // The key was asked for once, and the request names the login, the field and the run it is
    // for.
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0]["body"]["login_id"], "login-1");
    EXPECT_EQ(released[0]["body"]["field"], "key");
    EXPECT_EQ(released[0]["body"]["run_mark"], "e2e-mark");
    {
        auto state =
            plan_state({.command = login_words(), .server_item = "srv"}, AgentMode::login_only, key_agent);
        ASSERT_TRUE(state);
        auto agent = start_vault_agent(state, new_stop_flag());
        ASSERT_TRUE(agent);
        key_agent.reset();
        const Captured login = ssh_through((*agent)->socket_path(), login_words());
        EXPECT_EQ(login.out, "tvz-deploy\n") << login.err;
    }

    auto other = release("login-2");
    // The seal says "login-2" and the request says "login-1", so the key inside is not used even
    // though it is the same good key as before.
    ASSERT_FALSE(other);
    EXPECT_EQ(
        other.error(),
        failure("seal_invalid", "Corvane's sealed key is for another server or login than the one asked"));
}

TEST_F(SshE2E, AShortLivedCertificateLogsIn) {
    // The opt-in is merged into the server item's description, and it is what makes the plan ask
    // for a certificate.
    add_vault_items(Json{{"opted_in", {"ssh_certificates"}}});
    auto state = plan_state({.command = login_words(), .server_item = "srv"}, AgentMode::offer_granted);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->certificate);
    // The certificate is issued while planning, before the agent runs, so the count is already one
    // here.
    EXPECT_EQ(effects("tool:issue_ssh_certificate").size(), 1u);
    auto agent = start_vault_agent(state, new_stop_flag());
    ASSERT_TRUE(agent);
    const Captured login = ssh_through((*agent)->socket_path(), login_words());
    EXPECT_EQ(exit_code_of(login.status), 0) << login.err;
    EXPECT_EQ(login.out, "tvz-deploy\n");
    EXPECT_NE(sshd_log().find("ED25519-CERT"), std::string::npos) << sshd_log();
    // With the certificate in use the vault's signing keys stay out of the login, although they
    // are still there and granted.
    EXPECT_TRUE(effects("tool:sign_digest").empty());
}

// ---- a run's wrapper: programs that start ssh themselves -----------------------------------------

struct WrappedRun {
    // Holds the wrapper's own outcome: a failure if it could not be prepared, otherwise the
    // command's exit code. The tests look at the failure first and at the number after.
    Result<int> code = 0;
    Captured output;
};

// The words through prepare_ssh_wrapper with the host declared, as the "ssh" mode's wrapper run
// does it (an interactive agent), the command's output captured.
WrappedRun run_wrapped(const std::shared_ptr<CredentialCalls>& client, const std::string& target, Words words,
                       std::vector<EnvChange> env = {}) {
    WrappedRun run;
    // The command runs inside this call, through the callback, which is why the callback can refer
    // to run and env. It gets the words to start and the agent's socket, and its return value
    // becomes the code.
    run.code =
        prepare_ssh_wrapper(client, {.command = std::move(words), .host = target},
                            AgentSettings{.mode = AgentMode::interactive}, nullptr, read_ssh_destination,
                            std::nullopt, [&](const Words& command, const std::filesystem::path& socket) {
                                env.push_back({"SSH_AUTH_SOCK", socket.string()});
                                env.push_back({"SSH_AGENT_PID", std::nullopt});
                                env.push_back({"DISPLAY", std::nullopt});
                                auto captured = run_captured(command, env);
                                // 127 is the shell's code for a command that could not be started.
                                // Below, 255 stands in when the command has no exit code, as when
                                // a signal ended it.
                                if (!captured) return 127;
                                run.output = std::move(*captured);
                                return exit_code_of(run.output.status).value_or(255);
                            });
    return run;
}

TEST_F(SshE2E, GitRsyncScpAndSftpGoThroughTheWrapper) {
    add_vault_items();
    const std::string port_text = std::to_string(port);
    const std::filesystem::path work = tmp / "wrapped";
    std::filesystem::create_directory(work);

    // git clone: git starts ssh, and ssh-upload-pack runs on the server.
    const std::string url = "ssh://tvz-deploy@" + target + env_or_empty("TAVLIN_SSH_REPO");
    WrappedRun clone = run_wrapped(corvane, target, {"git", "clone", "-q", url, (work / "repo").string()});
    ASSERT_TRUE(clone.code) << failure_text(clone.code.error());
    EXPECT_EQ(*clone.code, 0) << clone.output.err;
    EXPECT_TRUE(std::filesystem::exists(work / "repo" / "README"));
    const auto signed_digests = effects("tool:sign_digest");
    ASSERT_FALSE(signed_digests.empty());
    EXPECT_EQ(signed_digests.back()["body"]["label"], "ssh: tvz-deploy@" + target);

    // rsync with its own -e, scp -P and sftp -P.
    std::ofstream(work / "sent") << "sent through the wrapper\n";
    // In "host:path" the colon introduces a path, so the port has to come from an option: inside
    // rsync's -e text here, and as -P for scp and sftp.
    WrappedRun rsync = run_wrapped(corvane, target,
                                   {"rsync", "-e", "ssh -p " + port_text, (work / "sent").string(),
                                    "tvz-deploy@127.0.0.1:/home/tvz-deploy/by-rsync"});
    ASSERT_TRUE(rsync.code) << failure_text(rsync.code.error());
    EXPECT_EQ(*rsync.code, 0) << rsync.output.err;
    WrappedRun scp = run_wrapped(corvane, target,
                                 {"scp", "-q", "-P", port_text, (work / "sent").string(),
                                  "tvz-deploy@127.0.0.1:/home/tvz-deploy/by-scp"});
    ASSERT_TRUE(scp.code) << failure_text(scp.code.error());
    EXPECT_EQ(*scp.code, 0) << scp.output.err;
    // Fetches the file that the rsync step put on the server, so this step depends on that one.
    // Comparing its content at the end checks the way there and the way back.
    std::ofstream(work / "batch") << "get /home/tvz-deploy/by-rsync " << (work / "back").string() << "\n";
    WrappedRun sftp =
        run_wrapped(corvane, target,
                    {"sftp", "-q", "-b", (work / "batch").string(), "-P", port_text, "tvz-deploy@127.0.0.1"});
    ASSERT_TRUE(sftp.code) << failure_text(sftp.code.error());
    EXPECT_EQ(*sftp.code, 0) << sftp.output.err;
    EXPECT_EQ(read_file(work / "back"), "sent through the wrapper\n");
    // Each of the three transfers needs at least one signature of its own: if the clone made 1,
    // there must be 4 or more by now.
    EXPECT_GE(effects("tool:sign_digest").size(), signed_digests.size() + 3);

    // An ssh named by its full path inside a setting cannot be checked: git fails, sshd sees nothing.
    auto connections = [this] {
        const std::string log = sshd_log();
        std::size_t count = 0;
        for (std::size_t at = log.find("Connection from "); at != std::string::npos;
             at = log.find("Connection from ", at + 1))
            ++count;
        return count;
    };
    // The earlier steps have left their connections in the log, so the check compares two counts
    // and does not expect zero.
    const std::size_t connections_before = connections();
    WrappedRun proxied = run_wrapped(corvane, target, {"git", "ls-remote", url},
                                     {{"GIT_SSH_COMMAND", "ssh -o ProxyCommand=/usr/bin/ssh x"}});
    ASSERT_TRUE(proxied.code) << failure_text(proxied.code.error());
    // The wrapper itself was prepared and git did run, so the refusal shows as git's non-zero
    // code, with the reason on standard error.
    EXPECT_NE(*proxied.code, 0);
    EXPECT_NE(proxied.output.err.find("tavlin: ssh: ssh_setting_not_checked: "), std::string::npos)
        << proxied.output.err;
    EXPECT_EQ(connections(), connections_before);
    ASSERT_TRUE(test_support::remove_tree(work));
}

TEST_F(SshE2E, SshItselfThroughTheRunKeepsItsExitCodes) {
    add_vault_items();
    const Words base{"ssh", "-p", std::to_string(port), "tvz-deploy@127.0.0.1"};
    // Appends the remote command as one word, so nothing on this side expands it: "$$" below
    // becomes the process id of the remote shell.
    auto with = [&](std::string command) {
        Words words = base;
        words.push_back(std::move(command));
        return words;
    };
    WrappedRun ok = run_wrapped(corvane, target, with("id -un"));
    ASSERT_TRUE(ok.code) << failure_text(ok.code.error());
    EXPECT_EQ(*ok.code, 0) << ok.output.err;
    EXPECT_EQ(ok.output.out, "tvz-deploy\n");
    WrappedRun seven = run_wrapped(corvane, target, with("exit 7"));
    ASSERT_TRUE(seven.code);
    // The remote code has to come through ssh and the wrapper unchanged; 7 cannot be confused with
    // ssh's own 255.
    EXPECT_EQ(*seven.code, 7);
    // A remote command ended by a signal: ssh itself answers 255.
    WrappedRun killed = run_wrapped(corvane, target, with("kill -9 $$"));
    ASSERT_TRUE(killed.code);
    EXPECT_EQ(*killed.code, 255) << killed.output.err;
}

TEST_F(SshE2E, GitCommitsSignedThroughTheSignatureOnlyRunVerify) {
    add_vault_items();
    const std::filesystem::path work = tmp / "signed-repo";
    const std::string public_key = (keys / "signing-p256.pub").string();
    std::ofstream(tmp / "allowed") << "e2e@tavlin " << read_file(keys / "signing-p256.pub");
    // The settings are given with -c on each call, so the signing setup is not written to a
    // configuration file. The same words serve for adding, committing and verifying.
    const Words git{"git",
                    "-C",
                    work.string(),
                    "-c",
                    "user.name=e2e",
                    "-c",
                    "user.email=e2e@tavlin",
                    "-c",
                    "gpg.format=ssh",
                    "-c",
                    "user.signingkey=" + public_key,
                    "-c",
                    "gpg.ssh.allowedSignersFile=" + (tmp / "allowed").string()};
    auto with = [&](Words tail) {
        Words words = git;
        words.insert(words.end(), tail.begin(), tail.end());
        return words;
    };
    // Runs without the common words, because their -C needs a directory that exists and this
    // command creates it.
    ASSERT_EQ(exit_code_of(run_captured({"git", "init", "-q", work.string()})->status), 0);
    std::ofstream(work / "file") << "signed\n";
    ASSERT_EQ(exit_code_of(run_captured(with({"add", "file"}))->status), 0);

    WrappedRun run;
    // Called directly and not through run_wrapped, because this run has no host, allows signatures
    // only and sends its notes to the sink.
    run.code = prepare_ssh_wrapper(
        corvane, {.command = with({"commit", "-q", "-S", "-m", "signed by the vault"}), .sshsig_only = true},
        AgentSettings{.mode = AgentMode::interactive}, sink, read_ssh_destination, std::nullopt,
        [&](const Words& command, const std::filesystem::path& socket) {
            auto captured = run_captured(command, {{"SSH_AUTH_SOCK", socket.string()}});
            if (!captured) return 127;
            run.output = std::move(*captured);
            return exit_code_of(run.output.status).value_or(255);
        });
    ASSERT_TRUE(run.code) << failure_text(run.code.error());
    EXPECT_EQ(*run.code, 0) << run.output.err;
    // Runs after the wrapper is done and without its agent: verification needs just the commit and
    // the allowed-signers file.
    auto verified = run_captured(with({"verify-commit", "HEAD"}));
    ASSERT_TRUE(verified);
    EXPECT_EQ(exit_code_of(verified->status), 0) << verified->err;
    EXPECT_NE(verified->err.find("Good \"git\" signature for e2e@tavlin"), std::string::npos)
        << verified->err;
    ASSERT_TRUE(test_support::remove_tree(work));
    std::filesystem::remove(tmp / "allowed");
}

// ---- the signer through the credential client ------------------------------------------------

TEST_F(SshE2E, TheSignerSignsThroughTheCredentialClient) {
    add_vault_items();
    const std::filesystem::path work = tmp / "signer";
    std::filesystem::create_directory(work);
    std::ofstream(work / "report.txt") << "a report to sign\n";
    // Derives the public key in PEM form from the private file, since openssl verifies with PEM
    // and not with the OpenSSH format of the .pub file.
    auto pub = run_captured({"openssl", "pkey", "-in", (keys / "signing-p256").string(), "-pubout"});
    ASSERT_TRUE(pub);
    std::ofstream(work / "pub.pem") << pub->out;

    const SignerClientMaker maker = [this]() -> Result<std::shared_ptr<CredentialCalls>> { return corvane; };
    const std::string out = (work / "report.sig").string();
    // The signer writes its messages to a descriptor, so a file takes them, and its text is shown
    // if a check fails. It stays open for both calls below.
    auto err = sys::open((work / "err").string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(err);
    // DER is the form in which openssl expects an ECDSA signature, so its verify command can read
    // the output file as it is.
    const int code = sign_cli_main({"--key", "k-p256", "--alg", "ECDSA_SHA_256", "--format", "der", "--out",
                                    out, (work / "report.txt").string()},
                                   maker, SignerIo{.in = 0, .out = 1, .err = err->get()});
    EXPECT_EQ(code, 0) << read_file(work / "err");
    const auto signed_digests = effects("tool:sign_digest");
    ASSERT_EQ(signed_digests.size(), 1u);
    // The label is the file's name without its directory.
    EXPECT_EQ(signed_digests[0]["body"]["label"], "report.txt");
    auto verified = run_captured({"openssl", "dgst", "-sha256", "-verify", (work / "pub.pem").string(),
                                  "-signature", out, (work / "report.txt").string()});
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->out, "Verified OK\n") << verified->err;

    // A key whose grant asks the person: the signer waits for the tap, which the stand-in gives.
    control->post("/policy", Json{{"route", "tool:sign_digest"},
                                  {"mode", "ask"},
                                  {"retry_after_seconds", 0.05},
                                  {"auto", Json{{"outcome", "approve"}, {"after_polls", 1}}}});
    const int approved = sign_cli_main({"--key", "k-p256", "--alg", "ECDSA_SHA_256", "--format", "der",
                                        "--out", out, (work / "report.txt").string()},
                                       maker, SignerIo{.in = 0, .out = 1, .err = err->get()});
    EXPECT_EQ(approved, 0) << read_file(work / "err");
    verified = run_captured({"openssl", "dgst", "-sha256", "-verify", (work / "pub.pem").string(),
                             "-signature", out, (work / "report.txt").string()});
    EXPECT_EQ(verified->out, "Verified OK\n") << verified->err;
    ASSERT_TRUE(test_support::remove_tree(work));
}

// ---- askpass mode of this program --------------------------------------------------------------

// What the askpass command mode does: relay the prompt, print a "1" answer's secret. It also says
// on standard error what happened, so the checks can tell a "0" from no connection.
int askpass_client(std::string_view prompt) {
    // As tavlin-vault's entry does: a server that answers "0" at once may have closed the
    // connection before the request is written, which must not end this program.
    ::signal(SIGPIPE, SIG_IGN);
    // A failed connection gets its own message, which keeps it apart from a refusal.
    auto fd = connect_socket(env_or_empty("TAVLIN_ASKPASS_SOCKET"));
    if (!fd) {
        std::fputs("askpass: no connection\n", stderr);
        return 1;
    }
    std::string request = env_or_empty("TAVLIN_ASKPASS_TOKEN") + "\n";
    // The request is two lines, the token and the prompt. A line break inside the prompt would end
    // the second line early, so breaks are dropped: "a\nb" is sent as "ab".
    for (char c : prompt)
        if (c != '\n' && c != '\r') request += c;
    request += "\n";
    (void)sys::write_all(fd->get(), request);
    // To the end, or to an error: a server that answers "0" without reading the request resets
    // the connection after its answer.
    auto answer = std::optional<std::string>(std::string());
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd->get(), buffer, sizeof buffer)) > 0;)
        answer->append(buffer, static_cast<std::size_t>(n));
    // A connection that closed without a byte is reported as no answer, not as a "0".
    if (answer->empty()) {
        std::fputs("askpass: no answer\n", stderr);
        return 1;
    }
    // The first character decides. "1pw" continues and prints "pw" with a newline; anything else
    // is treated as a refusal, and nothing goes to standard output.
    if ((*answer)[0] != '1') {
        std::fputs("askpass answer: 0\n", stderr);
        return 1;
    }
    const std::string secret = answer->substr(1) + "\n";
    (void)sys::write_all(STDOUT_FILENO, secret);
    return 0;
}

}  // namespace
}  // namespace tavlin::ssh

// One binary with three roles, chosen before GoogleTest sees the arguments, because in the first
// two roles the arguments are not test options.
int main(int argc, char** argv) {
    // The run shims of a wrapper directory start this program, as they start tavlin-vault.
    if (argc >= 5 && std::string_view(argv[1]) == "ssh-wrapper")
        return tavlin::ssh::run_ssh_wrapper_mode(std::vector<std::string>(argv + 2, argv + argc));
    // Both variables and exactly one argument are needed. While the two are set, a start with a
    // single test option would also be taken for an askpass prompt.
    if (argc == 2 && std::getenv("TAVLIN_ASKPASS_SOCKET") != nullptr &&
        std::getenv("TAVLIN_ASKPASS_TOKEN") != nullptr)
        return tavlin::ssh::askpass_client(argv[1]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
