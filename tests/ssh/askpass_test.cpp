#include "ssh/askpass.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "ssh/askpass_watcher.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/local_socket.hpp"
#include "support/env_guard.hpp"
#include "support/outside_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

SecretBytes secret(std::string_view text) {
    return SecretBytes(to_bytes(text));
}

SecretSource gives(std::string text, std::atomic<int>* calls = nullptr) {
    return [text, calls]() -> Result<SecretBytes> {
        if (calls) ++*calls;
        return secret(text);
    };
}

// One exchange as the askpass client makes it; the server's whole answer.
std::string ask(const std::filesystem::path& socket, std::string_view request) {
    auto fd = connect_socket(socket);
    if (!fd) return "<no connection>";
    (void)sys::write_all(fd->get(), request);
    ::shutdown(fd->get(), SHUT_WR);
    // Up to the end or an error: a server that stops reading early resets the connection after
    // its answer.
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd->get(), buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

std::string ask(const AskpassServer& server, std::string_view prompt) {
    return ask(server.socket_path(), server.token() + "\n" + std::string(prompt) + "\n");
}

// The askpass program of the runs: this program's askpass mode.
const std::filesystem::path kVaultProgram = TAVLIN_VAULT_PROGRAM;
const std::filesystem::path kPythonClient =
    std::filesystem::path(TAVLIN_SOURCE_DIR) / "tests/ssh/askpass_client.py";

// The exchange itself is tested from this process, which the real check would refuse as no
// process of the run.
platform::RunPeerSeen admit_all(int) {
    return {platform::RunPeer::in_run, ::getpid()};
}

// What the stand-in for a run's ssh below runs: the shell, which is then the run's root.
const std::optional<platform::ExecutableId> kShellRoot = platform::executable_id("/bin/sh");

struct AskpassTest : ::testing::Test {
    test_support::TempDir root{"tavlin-askpass-test-"};
    test_support::EnvGuard env{"TMPDIR", root.path().string()};

    std::shared_ptr<AskpassServer> start(AskpassAnswers answers, ReleaseCheck check = {},
                                         platform::RunPeerCheck peers = admit_all,
                                         std::optional<platform::ExecutableId> run_root = kShellRoot) {
        auto server = start_askpass_server(std::move(answers), std::move(check), kVaultProgram, run_root,
                                           std::move(peers));
        EXPECT_TRUE(server);
        return server ? *server : nullptr;
    }
};

// Stands in for the run's ssh: started with the run's askpass environment, it waits for a line on
// its standard input, then runs a command (its askpass program, as ssh does, or any other) with
// the prompt, and prints what that printed. The run's root is the shell that waits.
class FakeSsh {
public:
    FakeSsh(const AskpassServer& server, std::vector<std::string> command) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "read go; \"$@\"", "sh"};
        argv.insert(argv.end(), command.begin(), command.end());
        auto child =
            spawn_child({.argv = argv, .env = askpass_env(server), .in = Stdio::pipe, .out = Stdio::pipe});
        EXPECT_TRUE(child);
        if (child) child_ = std::move(*child);
    }
    ~FakeSsh() {
        if (child_.pid > 0) kill_and_wait(child_.pid);
    }
    pid_t pid() const { return child_.pid; }

    // Lets it ask and gives what it printed.
    std::string run() {
        (void)sys::write_all(child_.in.get(), "go\n");
        (void)child_.in.close();
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(child_.out.get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        (void)process::wait(child_.pid);
        child_.pid = -1;
        return out;
    }

private:
    Child child_;
};

TEST(AskpassPrompts, Kinds) {
    struct Case {
        std::string prompt;
        bool passphrase_source;
        PromptKind kind;
    };
    const Case cases[] = {
        {"tvz-deploy@127.0.0.1's password: ", false, PromptKind::password},
        {"  DEPLOY@HOST'S PASSWORD:  ", false, PromptKind::password},
        {"deploy@hotpot's password:", false, PromptKind::password},
        {"hotpot@otp-gateway's password:", false, PromptKind::password},
        {"root@totp.example's password:", false, PromptKind::password},
        {"Password:", false, PromptKind::password},
        {"assword:", false, PromptKind::other},
        {"(deploy@web) Verification code: ", false, PromptKind::code},
        {"OTP: ", false, PromptKind::code},
        {"Enter your otp", false, PromptKind::code},
        {"(otp)", false, PromptKind::code},
        {"TOTP code:", false, PromptKind::code},
        {"One-time password for deploy:", false, PromptKind::code},
        {"Two-factor code:", false, PromptKind::code},
        {"Enter passphrase for key '/home/x/.ssh/id': ", false, PromptKind::other},
        {"Enter passphrase for (stdin): ", true, PromptKind::passphrase},
        {"Are you sure you want to continue connecting (yes/no/[fingerprint])? ", false, PromptKind::other},
        {"The key fingerprint is SHA256:x. Password:", false, PromptKind::other},
        {"[sudo] password for deploy: ", false, PromptKind::other},
        {"", false, PromptKind::other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_prompt(c.prompt, c.passphrase_source), c.kind) << '"' << c.prompt << '"';
}

TEST_F(AskpassTest, HandsEachKindOutOnceAndRecordsTheFirstFailure) {
    std::atomic<int> password_calls = 0;
    auto server = start({.password = gives("s3cret", &password_calls),
                         .one_time_code = gives("123456"),
                         .key_passphrase = {}});
    ASSERT_TRUE(server);
    EXPECT_EQ(ask(*server, "deploy@hotpot's password: "), "1s3cret");
    EXPECT_EQ(ask(*server, "Verification code: "), "1123456");
    EXPECT_EQ(server->record().recorded_failure, std::nullopt);

    // A second password prompt means the server refused the first answer.
    EXPECT_EQ(ask(*server, "deploy@hotpot's password: "), "0");
    EXPECT_EQ(password_calls, 1);
    // A later refusal does not hide the first.
    EXPECT_EQ(ask(*server, "Are you sure you want to continue connecting (yes/no)? "), "0");
    const AskpassRecord record = server->record();
    EXPECT_EQ(record.recorded_failure, failure("password_refused", texts::password_refused_message));
    EXPECT_EQ(record.password_prompts, 3u);
    EXPECT_EQ(record.code_prompts, 1u);
    EXPECT_TRUE(password_was_asked(*server));
    EXPECT_TRUE(code_was_asked(*server));
}

TEST_F(AskpassTest, RefusalsOfKindsWithoutAValue) {
    struct Case {
        std::string prompt;
        Failure recorded;
    };
    const Case cases[] = {
        {"deploy@host's password: ", failure("password_not_stored", texts::password_not_stored_message)},
        {"Verification code: ", failure("totp_not_stored", texts::totp_not_stored_message)},
        {"Enter passphrase for key: ", failure("prompt_not_answered", texts::prompt_not_answered_message)},
    };
    for (const Case& c : cases) {
        auto server = start({});
        ASSERT_TRUE(server);
        EXPECT_EQ(ask(*server, c.prompt), "0");
        EXPECT_EQ(recorded_login_failure(*server), c.recorded) << c.prompt;
    }
}

TEST_F(AskpassTest, PassphraseOnceThenRefused) {
    auto server = start({.password = {}, .one_time_code = {}, .key_passphrase = gives("pass phrase")});
    ASSERT_TRUE(server);
    EXPECT_EQ(ask(*server, "Enter passphrase for (stdin): "), "1pass phrase");
    EXPECT_EQ(ask(*server, "Bad passphrase, try again for (stdin): "), "0");
    EXPECT_EQ(recorded_login_failure(*server),
              failure("passphrase_refused", texts::passphrase_refused_message));
    EXPECT_EQ(server->record().password_prompts, 0u);
}

TEST_F(AskpassTest, SourceAndReleaseCheckFailuresAreRecordedAndNothingIsSent) {
    const Failure refused = failure("approval_declined", "the person declined this request");
    auto server = start({.password = [&]() -> Result<SecretBytes> { return std::unexpected(refused); },
                         .one_time_code = {},
                         .key_passphrase = {}});
    ASSERT_TRUE(server);
    EXPECT_EQ(ask(*server, "deploy@h's password: "), "0");
    EXPECT_EQ(recorded_login_failure(*server), refused);

    const Failure changed = failure("sign_in_changed", "changed");
    auto checked = start({.password = gives("pw"), .one_time_code = {}, .key_passphrase = {}},
                         [&]() -> Result<void> { return std::unexpected(changed); });
    ASSERT_TRUE(checked);
    EXPECT_EQ(ask(*checked, "deploy@h's password: "), "0");
    EXPECT_EQ(recorded_login_failure(*checked), changed);
}

TEST_F(AskpassTest, WrongTokensAndOversizedRequestsGetZeroAndTouchNothing) {
    std::atomic<int> calls = 0;
    auto server = start({.password = gives("pw", &calls), .one_time_code = {}, .key_passphrase = {}});
    ASSERT_TRUE(server);
    std::string upper = server->token();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, server->token());
    EXPECT_EQ(ask(server->socket_path(), upper + "\ndeploy@h's password: \n"), "0");
    EXPECT_EQ(ask(server->socket_path(), server->token().substr(1) + "\ndeploy@h's password: \n"), "0");
    EXPECT_EQ(ask(server->socket_path(), std::string(5000, 'a')), "0");
    EXPECT_EQ(ask(server->socket_path(), ""), "0");
    EXPECT_EQ(calls, 0);
    const AskpassRecord record = server->record();
    EXPECT_EQ(record.recorded_failure, std::nullopt);
    EXPECT_EQ(record.password_prompts, 0u);
    // The right token still works afterwards.
    EXPECT_EQ(ask(*server, "deploy@h's password: "), "1pw");
}

TEST_F(AskpassTest, SocketIsPrivateAndStopRemovesEverything) {
    auto server = start({});
    ASSERT_TRUE(server);
    const std::filesystem::path dir = server->socket_path().parent_path();
    EXPECT_TRUE(dir.filename().string().starts_with("tavlin-askpass-"));
    EXPECT_EQ(server->socket_path().filename(), "askpass.sock");
    EXPECT_EQ(server->token().size(), 64u);
    struct stat info {};
    ASSERT_EQ(::stat(server->socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto env = askpass_env(*server);
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[0].name, "SSH_ASKPASS");
    EXPECT_EQ(env[0].value, kVaultProgram.string());
    EXPECT_EQ(env[1].name, "SSH_ASKPASS_REQUIRE");
    EXPECT_EQ(env[1].value, "force");
    EXPECT_EQ(env[2].name, "TAVLIN_ASKPASS_SOCKET");
    EXPECT_EQ(env[2].value, server->socket_path().string());
    EXPECT_EQ(env[3].name, "TAVLIN_ASKPASS_TOKEN");
    EXPECT_EQ(env[3].value, server->token());

    stop_askpass_server(*server);
    EXPECT_FALSE(std::filesystem::exists(dir));
    server->stop();  // a second stop does nothing
}

// The peer check: a client of another user gets "0" even with the right token, once the test has
// opened the directory and the socket to everybody.
TEST_F(AskpassTest, ClientOfAnotherUserGetsZero) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    std::atomic<int> calls = 0;
    auto server = start({.password = gives("pw", &calls), .one_time_code = {}, .key_passphrase = {}}, {}, {});
    ASSERT_TRUE(server);
    ::chmod(root.path().c_str(), 0755);
    ::chmod(server->socket_path().parent_path().c_str(), 0755);
    ::chmod(server->socket_path().c_str(), 0666);
    const std::string request = server->token() + "\ndeploy@h's password: \n";
    const std::string path = server->socket_path().string();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        // The server may answer and close before the ask is all written: the answer is still there
        // to read, so a broken pipe must not end the client.
        ::signal(SIGPIPE, SIG_IGN);
        (void)::write(fd, request.data(), request.size());
        char answer[8] = {};
        const ssize_t n = ::read(fd, answer, sizeof answer);
        ::_exit(n == 1 && answer[0] == '0' ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(calls, 0);
    // Nothing to tell the run about: the run's own askpass is answered afterwards.
    EXPECT_EQ(server->record().recorded_failure, std::nullopt);
    FakeSsh ssh(*server, {kVaultProgram.string(), "deploy@h's password: "});
    EXPECT_EQ(ssh.run(), "pw\n");
}

// Only the run's askpass program, started by the run's ssh, is answered. Any other process of the
// user could have read the token from ssh's environment: it gets nothing, the run gets nothing
// after it, and the run learns why.
TEST_F(AskpassTest, AnswersOnlyTheRunsOwnAskpassProgram) {
    const std::string prompt = "deploy@h's password: ";
    enum class First { nobody, other_program_of_the_run, watcher_outside, watcher_started_by_us };
    struct Case {
        const char* name;
        First first;
    };
    const Case cases[] = {
        {"the run's own askpass alone", First::nobody},
        {"another program started by the run's ssh", First::other_program_of_the_run},
        {"a process of the user that the run did not start", First::watcher_outside},
        {"a child of this process that is not the run's", First::watcher_started_by_us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls = 0;
        auto server =
            start({.password = gives("pw", &calls), .one_time_code = {}, .key_passphrase = {}}, {}, {});
        ASSERT_TRUE(server);
        FakeSsh ssh(*server, {kVaultProgram.string(), prompt});
        switch (c.first) {
            case First::nobody:
                break;
            case First::other_program_of_the_run: {
                FakeSsh other(*server, {"python3", kPythonClient.string(), prompt});
                EXPECT_EQ(other.run(), "");
                break;
            }
            case First::watcher_outside: {
                const test_support::OutsideRun watcher =
                    test_support::run_outside(testing_ssh::askpass_watcher(ssh.pid(), prompt));
                EXPECT_EQ(watcher.exit_code, 0) << watcher.err;
                EXPECT_EQ(watcher.out.find("pw"), std::string::npos) << watcher.out;
                break;
            }
            case First::watcher_started_by_us: {
                auto watcher = run_captured(testing_ssh::askpass_watcher(ssh.pid(), prompt));
                ASSERT_TRUE(watcher);
                EXPECT_EQ(exit_code_of(watcher->status), 0) << watcher->err;
                EXPECT_EQ(watcher->out.find("pw"), std::string::npos) << watcher->out;
                break;
            }
        }
        const bool alone = c.first == First::nobody;
        EXPECT_EQ(ssh.run(), alone ? "pw\n" : "");
        EXPECT_EQ(calls, alone ? 1 : 0);
        const std::optional<Failure> recorded = recorded_login_failure(*server);
        if (alone) {
            EXPECT_EQ(recorded, std::nullopt);
        } else {
            ASSERT_TRUE(recorded);
            EXPECT_EQ(recorded->code, "askpass_peer_refused");
            EXPECT_TRUE(
                recorded->message.starts_with("a process that is not this run's askpass program (pid "))
                << recorded->message;
            EXPECT_TRUE(recorded->message.ends_with(
                ") asked for the run's secrets; nothing was given, and the run answers no more prompts"));
        }
    }
}

// A tracer on the run's ssh would read the password on its way to ssh: the askpass program is
// answered nothing, no later prompt is either, and the run's note says why.
TEST_F(AskpassTest, ATracedSshIsGivenNothing) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
    std::atomic<int> calls = 0;
    auto server = start({.password = gives("pw", &calls), .one_time_code = {}, .key_passphrase = {}}, {}, {});
    ASSERT_TRUE(server);
    FakeSsh ssh(*server, {kVaultProgram.string(), "deploy@h's password: "});
    const std::string pid = std::to_string(ssh.pid());
    auto tracer = spawn_child({.argv = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-p", pid}, .env = {}});
    ASSERT_TRUE(tracer);
    const auto traced = [&] {
        const auto status =
            run_captured({"grep", "-q", "^TracerPid:[[:space:]]*[1-9]", "/proc/" + pid + "/status"});
        return status && exit_code_of(status->status) == 0;
    };
    for (int tries = 0; !traced() && tries < 600; ++tries) ::usleep(10'000);
    ASSERT_TRUE(traced());
    EXPECT_EQ(ssh.run(), "");
    kill_and_wait(tracer->pid);
    EXPECT_EQ(calls, 0);
    const std::optional<Failure> recorded = recorded_login_failure(*server);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->code, "askpass_peer_refused");
    EXPECT_TRUE(recorded->message.starts_with(
        "another program is tracing this run's ssh or its askpass program (pid "))
        << recorded->message;
}

// A run whose askpass program is not there answers nobody.
TEST_F(AskpassTest, AMissingAskpassProgramIsAnsweredByNobody) {
    std::atomic<int> calls = 0;
    auto started =
        start_askpass_server({.password = gives("pw", &calls), .one_time_code = {}, .key_passphrase = {}}, {},
                             root.path() / "no-such-program", kShellRoot);
    ASSERT_TRUE(started);
    FakeSsh ssh(**started, {"python3", kPythonClient.string(), "deploy@h's password: "});
    EXPECT_EQ(ssh.run(), "");
    EXPECT_EQ(calls, 0);
}

// The run's root must be the ssh the run looked up and started: a program started in its place
// (a file named ssh earlier on PATH) could ask with the run's own askpass program, from the run's
// own process tree. It gets nothing, the run gets nothing after it, and the run learns why; a run
// that knows no ssh answers nobody.
TEST_F(AskpassTest, ARunRootThatIsNotTheRunsSshIsRefused) {
    const auto ssh = platform::executable_id("/usr/bin/ssh");
    ASSERT_TRUE(ssh && kShellRoot && *ssh != *kShellRoot);
    struct Case {
        const char* name;
        std::optional<platform::ExecutableId> run_root;
        bool answered;
    };
    const Case cases[] = {
        {"the root runs the file the run started", kShellRoot, true},
        {"the root runs another file than the run's ssh", ssh, false},
        {"a run that knows no ssh", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls = 0;
        auto server = start({.password = gives("pw", &calls), .one_time_code = {}, .key_passphrase = {}}, {},
                            {}, c.run_root);
        ASSERT_TRUE(server);
        FakeSsh asking(*server, {kVaultProgram.string(), "deploy@h's password: "});
        EXPECT_EQ(asking.run(), c.answered ? "pw\n" : "");
        EXPECT_EQ(calls, c.answered ? 1 : 0);
        const std::optional<Failure> recorded = recorded_login_failure(*server);
        if (c.answered || !c.run_root) {
            EXPECT_EQ(recorded, std::nullopt);
            continue;
        }
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->code, "askpass_peer_refused");
        EXPECT_TRUE(recorded->message.starts_with("a process that is not this run's askpass program (pid "))
            << recorded->message;
    }
}

TEST(SharedSecrets, LastOwnerWipes) {
    SharedSecret first = share_secret(secret("value"));
    SharedSecret second = first;
    drop_shared_secret(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(text_view(second->view()), "value");
    drop_shared_secret(second);
    EXPECT_EQ(second, nullptr);
}

}  // namespace
}  // namespace tavlin::ssh
