/*
 * Tests how a local shell is chosen and given its environment, and what an open does when a lock
 * or quit arrives halfway. The launch tests are pure: inputs() describes a made-up machine, and
 * local_shell_launch turns it into words, environment and folder, or nothing. The open tests start
 * real shells through a SessionTable. Two of them use GatedSpawner to hold the open at the moment
 * when the process exists but the caller does not have it yet, then end the table, release the
 * gate and join before looking at the result.
 */
#include "terminal/terminal_local.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "support/temp_home.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal_fakes.hpp"

namespace tavlin::terminal {
namespace {

using namespace std::chrono_literals;

// The machine of the rows: these shells run, these folders exist.
LaunchInputs inputs(ShellEnvironment env, std::optional<std::string> etc_shells = std::nullopt,
                    AccountEntry account = {"/bin/bash", "/home/p"}) {
    LaunchInputs in;
    in.environment = std::move(env);
    in.etc_shells = std::move(etc_shells);
    in.account = std::move(account);
    const std::set<std::string> runnable = {"/bin/bash", "/bin/sh", "/usr/bin/fish", "/opt/link-to-bash"};
    // The set is captured by copy because the function is called after this one has returned.
    in.executable_file = [runnable](const std::string& path) { return runnable.contains(path); };
    // Two folders exist, and any other home, such as /nowhere, counts as missing.
    in.directory = [](const std::string& path) { return path == "/home/p" || path == "/home/other"; };
    return in;
}

std::string shell_of(const LaunchInputs& in) {
    const auto launch = local_shell_launch(in);
    return launch ? launch->words.front() : "(none)";
}

std::optional<std::string> value_of(const ShellEnvironment& env, std::string_view name) {
    // Keeps the last match, so if a name appeared twice the later value would be the one compared.
    std::optional<std::string> found;
    for (const auto& [key, value] : env)
        if (key == name) found = value;
    return found;
}

TEST(LocalShellLaunch, TheShellIsChosenInOrder) {
    struct Row {
        ShellEnvironment env;
        std::optional<std::string> etc_shells;
        AccountEntry account;
        std::string shell;
    };
    // SHELL is tried first, then the account's shell, then the fallbacks. In the first row fish
    // can run but is not in /etc/shells, so the account's bash is used; in the second there is no
    // such list and fish is taken. Lines of the list are trimmed. A relative path, one with "..",
    // and one that is not a runnable file are each passed over for the account's /bin/sh.
    const std::vector<Row> rows = {
        {{{"SHELL", "/usr/bin/fish"}}, "/bin/sh\n/bin/bash\n", {"/bin/bash", "/home/p"}, "/bin/bash"},
        {{{"SHELL", "/usr/bin/fish"}}, std::nullopt, {"/bin/bash", "/home/p"}, "/usr/bin/fish"},
        {{{"SHELL", "/usr/bin/fish"}},
         "  /usr/bin/fish  \n# no\n",
         {"/bin/bash", "/home/p"},
         "/usr/bin/fish"},
        {{{"SHELL", "bin/bash"}}, std::nullopt, {"/bin/sh", "/home/p"}, "/bin/sh"},
        {{{"SHELL", "/bin/../bin/bash"}}, std::nullopt, {"/bin/sh", "/home/p"}, "/bin/sh"},
        {{{"SHELL", "/home/p"}}, std::nullopt, {"/bin/sh", "/home/p"}, "/bin/sh"},
        {{{"SHELL", "/opt/link-to-bash"}}, std::nullopt, {std::nullopt, "/home/p"}, "/opt/link-to-bash"},
        // The account's shell is not held against /etc/shells.
        {{}, "/bin/sh\n", {"/usr/bin/fish", "/home/p"}, "/usr/bin/fish"},
        // Debian has no /bin/zsh; bash comes before sh.
        {{}, std::nullopt, {"/bin/nologin-none", "/home/p"}, "/bin/bash"},
        {{}, std::nullopt, {"/bin/bash", "/nowhere"}, "(none)"},
    };
    for (const auto& row : rows) EXPECT_EQ(shell_of(inputs(row.env, row.etc_shells, row.account)), row.shell);
    // The account's home does not exist, so HOME from the environment is used. When neither names
    // an existing folder, as in the check after this one, there is no launch even though a shell
    // was found.
    EXPECT_EQ(local_shell_launch(inputs({{"HOME", "/home/other"}}, std::nullopt, {"/bin/bash", "/nowhere"}))
                  ->working_dir,
              "/home/other");
    EXPECT_FALSE(
        local_shell_launch(inputs({{"HOME", "/nowhere"}}, std::nullopt, {"/bin/bash", std::nullopt})));
}

TEST(LocalShellLaunch, TheEnvironmentIsAnAllowList) {
    // Wrong values are given on purpose for HOME, TERM and COLORTERM, to show that they are
    // replaced and not passed on. LC and LC_ differ by the underscore: the rule is the prefix LC_,
    // so the bare prefix passes and LC does not.
    const auto launch = local_shell_launch(inputs({{"PATH", "/p"},
                                                   {"HOME", "/home/wrong"},
                                                   {"TERM", "dumb"},
                                                   {"COLORTERM", "no"},
                                                   {"XAUTHORITY", "/x"},
                                                   {"LC_ALL", "C"},
                                                   {"LC", "short"},
                                                   {"LC_", "bare"},
                                                   {"LANG", "en_US.UTF-8"},
                                                   {"SECRET_TOKEN", "x"},
                                                   {"ssh_auth_sock", "/run/user/1/agent"},
                                                   {"SSH_AGENT_PID", "123"}}));
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->words, (std::vector<std::string>{"/bin/bash", "-l"}));
    EXPECT_EQ(launch->working_dir, "/home/p");
    // The lower-case ssh_auth_sock is recognised and written in upper case. XAUTHORITY and
    // SECRET_TOKEN are gone because they are not on the list.
    EXPECT_EQ(launch->environment, (ShellEnvironment{{"SSH_AUTH_SOCK", "/run/user/1/agent"},
                                                     {"SSH_AGENT_PID", "123"},
                                                     {"PATH", "/p"},
                                                     {"LC_ALL", "C"},
                                                     {"LC_", "bare"},
                                                     {"LANG", "en_US.UTF-8"},
                                                     {"HOME", "/home/p"},
                                                     {"SHELL", "/bin/bash"},
                                                     {"TERM", "xterm-256color"},
                                                     {"COLORTERM", "truecolor"}}));
    const auto empty_path = local_shell_launch(inputs({{"PATH", ""}}));
    // An empty PATH is treated like a missing one and gets the default folders.
    EXPECT_EQ(value_of(empty_path->environment, "PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(LocalShellLaunch, OnlyThePersonsOwnAgentReachesTheShell) {
    struct Row {
        std::string sock;
        std::string pid;
        bool sock_passed;
        bool pid_passed;
    };
    // A pid passes when it is all digits and its socket passed too; without the socket it would be
    // of no use. Sockets under .tavlin or a tavlin- folder are held back, as are relative paths
    // and those with "..". The last two rows show that a Windows drive path and a named pipe count
    // as absolute.
    const std::vector<Row> rows = {
        {"/run/user/1000/keyring/ssh", "123", true, true},
        {"/run/user/1000/keyring/ssh", "12a", true, false},
        {"/run/user/1000/keyring/ssh", "-1", true, false},
        {"/run/user/1000/keyring/ssh", " 1", true, false},
        {"/run/user/1000/keyring/ssh", "", true, false},
        {"/home/p/.tavlin/ssh/agent.sock", "123", false, false},
        {"/tmp/tavlin-run-1/agent", "123", false, false},
        {"/tmp/../agent", "123", false, false},
        {"relative/agent", "123", false, false},
        {"", "123", false, false},
        {"C:\\Users\\p\\agent", "1", true, true},
        {"\\\\.\\pipe\\openssh-ssh-agent", "1", true, true},
    };
    for (const auto& row : rows) {
        const auto launch =
            local_shell_launch(inputs({{"SSH_AUTH_SOCK", row.sock}, {"SSH_AGENT_PID", row.pid}}));
        ASSERT_TRUE(launch);
        EXPECT_EQ(value_of(launch->environment, "SSH_AUTH_SOCK").has_value(), row.sock_passed) << row.sock;
        EXPECT_EQ(value_of(launch->environment, "SSH_AGENT_PID").has_value(), row.pid_passed)
            << row.sock << row.pid;
    }
}

TEST(LocalShellLaunch, RunnableFilesOnThisMachine) {
    EXPECT_TRUE(is_runnable_file("/bin/sh"));
    EXPECT_FALSE(is_runnable_file("/bin"));
    // A regular file without execute permission is not enough, and neither is a folder, although
    // folders carry execute bits.
    EXPECT_FALSE(is_runnable_file("/etc/passwd"));
    EXPECT_FALSE(is_runnable_file("bin/sh"));
    EXPECT_FALSE(is_runnable_file("/bin/../bin/sh"));
    // The length of 9 takes in the zero byte and the x after it. As a C string this would be cut
    // to /bin/sh and pass, so the zero byte has to be noticed first.
    EXPECT_FALSE(is_runnable_file(std::string_view("/bin/sh\0x", 9)));
    const std::string id = new_local_session_id();
    // Six characters of "local-" and 24 hex digits; the search below starts at 6 to skip the
    // prefix.
    EXPECT_EQ(id.size(), 30u);
    EXPECT_TRUE(id.starts_with("local-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
}

// Holds every spawn until the test lets it go.
class GatedSpawner final : public ssh::PtySpawner {
public:
    ssh::PtyResult spawn_shell_in_pty(const std::vector<std::string>& words, std::uint16_t columns,
                                      std::uint16_t rows,
                                      const std::vector<std::pair<std::string, std::string>>& env,
                                      const std::string& working_dir) override {
        // The real process is started before the gate, so that there is something to kill. The pid
        // is stored before entered is counted down, which is why a test that waited on entered can
        // read it.
        auto child = ssh::PtySpawner::spawn_shell_in_pty(words, columns, rows, env, working_dir);
        if (child) pid = child->pid();
        entered.count_down();
        release.wait();
        return child;
    }
    std::latch entered{1};
    std::latch release{1};
    std::atomic<pid_t> pid{-1};
};

TEST(OpenLocalShell, ALockDuringTheOpenKillsTheNewShell) {
    auto calls = std::make_shared<test::RecordingCalls>();
    auto spawner = std::make_shared<GatedSpawner>();
    auto table = std::make_shared<SessionTable>(std::nullopt, calls, spawner);
    Terminal terminal;
    // The open is made for "acc", so the terminal has to hold that same session.
    set_terminal_session(terminal, std::string("acc"), 600, unix_now());
    const ShellLaunch launch{{"/bin/sh", "-l"}, {{"PATH", "/usr/bin:/bin"}}, "/"};
    // Written by the opening thread and read after the join, so it needs no lock.
    Result<std::string> opened;
    std::jthread open([&] {
        opened =
            open_local_shell(terminal, table, "acc", 80, 24, nullptr, [&] { return std::optional(launch); });
    });
    // From here the shell is running but the table does not know it, so ending the table's
    // sessions cannot reach it. The open itself must notice the lock when it resumes, and kill the
    // shell it was just given.
    spawner->entered.wait();
    end_all(*table, EndCause::lock);
    spawner->release.count_down();
    open.join();
    ASSERT_FALSE(opened);
    EXPECT_EQ(failure_text(opened.error()),
              "vault_locked: Your vault locked while the terminal was opening, so it was not opened. Unlock "
              "and try "
              "again.");
    // Checked by pid because the failed open hands back no session to ask. The process must have
    // been reaped, not just signalled.
    EXPECT_TRUE(test::gone(spawner->pid.load()));
    EXPECT_TRUE(calls->ended().empty()) << "a window local shell is never reported";
}

TEST(OpenLocalShell, QuitDuringTheOpenAnswersQuit) {
    auto spawner = std::make_shared<GatedSpawner>();
    auto table =
        std::make_shared<SessionTable>(std::nullopt, std::make_shared<test::RecordingCalls>(), spawner);
    Terminal terminal;
    set_terminal_session(terminal, std::string("acc"), 600, unix_now());
    const ShellLaunch launch{{"/bin/sh", "-l"}, {}, "/"};
    Result<std::string> opened;
    std::jthread open([&] {
        opened =
            open_local_shell(terminal, table, "acc", 80, 24, nullptr, [&] { return std::optional(launch); });
    });
    spawner->entered.wait();
    // Ended at the same point as in the test before, but by a quit. The cause given to end_all
    // decides the error: quit here, vault_locked there.
    end_all(*table, EndCause::quit);
    spawner->release.count_down();
    open.join();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "quit");
}

TEST(OpenLocalShell, NoShellIsShellMissingAndTheNinthIsTooMany) {
    auto table = std::make_shared<SessionTable>(std::nullopt, std::make_shared<test::RecordingCalls>());
    Terminal terminal;
    set_terminal_session(terminal, std::string("acc"), 600, unix_now());
    // The launch is asked for through a function, and one that finds no shell makes the open fail
    // with shell_missing.
    auto missing = open_local_shell(terminal, table, "acc", 80, 24, nullptr,
                                    [] { return std::optional<ShellLaunch>(); });
    EXPECT_EQ(failure_text(missing.error()),
              "shell_missing: This computer has no shell Tavlin Zuzid can start.");
    // A shell named without a full path is refused with the same code, so it is not looked up in
    // PATH.
    const ShellLaunch relative{{"sh", "-l"}, {}, "/"};
    EXPECT_EQ(
        open_local_shell(terminal, table, "acc", 80, 24, nullptr, [&] { return std::optional(relative); })
            .error()
            .code,
        "shell_missing");

    const ShellLaunch launch{{"/bin/sh", "-l"}, {{"PATH", "/usr/bin:/bin"}}, "/"};
    std::vector<std::string> ids;
    // Eight opens succeed after the two failures above, which shows that a failed open does not
    // use up a place.
    for (int i = 0; i < 8; ++i) {
        auto id =
            open_local_shell(terminal, table, "acc", 80, 24, nullptr, [&] { return std::optional(launch); });
        ASSERT_TRUE(id) << failure_text(id.error());
        ids.push_back(*id);
    }
    const auto ninth =
        open_local_shell(terminal, table, "acc", 80, 24, nullptr, [&] { return std::optional(launch); });
    ASSERT_FALSE(ninth);
    EXPECT_EQ(
        failure_text(ninth.error()),
        "too_many: At most 8 terminals on this computer can be open at once. Close one, then open another.");
    // The eight shells are real processes, so they are ended before the test returns.
    end_all(*table, EndCause::quit);
}

}  // namespace
}  // namespace tavlin::terminal
