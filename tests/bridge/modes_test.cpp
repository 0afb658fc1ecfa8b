/*
 * Checks how the program picks its mode from the command line, and a few parts the modes rely on:
 * the program name, the askpass prompt, the status report and the signal handling. choose_mode
 * gets its inputs as arguments, so a table of rows can cover its order of precedence without
 * touching the environment. The status report does read the environment, so that test saves and
 * restores the variable it changes. The signal test forks, because the process that receives the
 * signal has to die from it.
 */
#include "bridge/modes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

// POSIX leaves it to the program to declare environ. It is needed to hand the current environment
// to posix_spawnp.
extern char** environ;

namespace tavlin::bridge {
namespace {

using Args = std::vector<std::string>;

// Builds the expected choice for a bridge subcommand, where args holds only the words the
// subcommand itself will see.
ModeChoice bridge(Subcommand subcommand, Args args = {}) {
    return {ModeKind::bridge, subcommand, std::move(args)};
}

TEST(ChooseMode, FollowsTheDispatchOrder) {
    struct Case {
        const char* what;
        Args args;
        // These stand for the presence of the two askpass variables. The askpass rows need both to
        // be true.
        bool socket, token;
        ModeChoice expected;
    };
    // A default-built ModeChoice is the answer when no command mode matches, which is how the app
    // gets started.
    const ModeChoice none{};
    // Expected args leave out the words that picked the mode. "tavlin-vault vault push" keeps only
    // push, but the tavlin-sign name and askpass drop just args[0], so "./tavlin-sign mcp" signs
    // with mcp as its argument. For help, args names the mode asked about, or is empty. Bytes that
    // are not UTF-8 pass through the wrapper untouched, while askpass turns \xff into U+FFFD (EF
    // BF BD). A program path without a usable last component gives none even when a valid
    // subcommand follows.
    const Case cases[] = {
        {"no arguments at all", {}, false, false, none},
        {"the program alone", {"/usr/bin/tavlin-vault"}, false, false, none},
        {"an unknown first argument starts the app", {"tavlin-vault", "--verbose"}, false, false, none},
        {"subcommands compare case-sensitively", {"tavlin-vault", "MCP"}, false, false, none},

        {"ssh-wrapper with four further arguments",
         {"tavlin-vault", "ssh-wrapper", "/run/w", "ssh", "/usr/bin/ssh"},
         false,
         false,
         {ModeKind::ssh_wrapper, {}, {"/run/w", "ssh", "/usr/bin/ssh"}}},
        {"the wrapper keeps argument bytes that are not text",
         {"tavlin-vault", "ssh-wrapper", "/run/w", "git", "/usr/bin/git", "\xff\xfe"},
         false,
         false,
         {ModeKind::ssh_wrapper, {}, {"/run/w", "git", "/usr/bin/git", "\xff\xfe"}}},
        {"ssh-wrapper with fewer than three further arguments is not special",
         {"tavlin-vault", "ssh-wrapper", "/run/w", "ssh"},
         false,
         false,
         none},
        {"the wrapper comes before askpass",
         {"tavlin-vault", "ssh-wrapper", "a", "b", "c"},
         true,
         true,
         {ModeKind::ssh_wrapper, {}, {"a", "b", "c"}}},

        {"askpass with both variables and one argument",
         {"tavlin-vault", "Password: "},
         true,
         true,
         {ModeKind::askpass, {}, {"Password: "}}},
        {"askpass wins over vault",
         {"tavlin-vault", "vault"},
         true,
         true,
         {ModeKind::askpass, {}, {"vault"}}},
        {"askpass wins over mcp", {"tavlin-vault", "mcp"}, true, true, {ModeKind::askpass, {}, {"mcp"}}},
        {"askpass wins over a short ssh-wrapper",
         {"tavlin-vault", "ssh-wrapper"},
         true,
         true,
         {ModeKind::askpass, {}, {"ssh-wrapper"}}},
        {"askpass wins over the tavlin-sign name",
         {"/usr/bin/tavlin-sign", "-Y"},
         true,
         true,
         {ModeKind::askpass, {}, {"-Y"}}},
        {"askpass reads the prompt as text",
         {"tavlin-vault", "pass\xffword"},
         true,
         true,
         {ModeKind::askpass, {}, {"pass\xEF\xBF\xBDword"}}},
        {"askpass needs both variables", {"tavlin-vault", "mcp"}, true, false, bridge(Subcommand::mcp)},
        {"askpass needs exactly one argument",
         {"tavlin-vault", "mcp", "x"},
         true,
         true,
         bridge(Subcommand::mcp, {"x"})},

        {"vault with its arguments",
         {"tavlin-vault", "vault", "push", "a b"},
         false,
         false,
         {ModeKind::vault, {}, {"push", "a b"}}},
        {"vault alone", {"tavlin-vault", "vault"}, false, false, {ModeKind::vault, {}, {}}},

        {"tavlin-sign with one argument",
         {"/usr/bin/tavlin-sign", "-Y"},
         false,
         false,
         bridge(Subcommand::sign, {"-Y"})},
        {"tavlin-sign with none", {"tavlin-sign"}, false, false, bridge(Subcommand::sign)},
        {"tavlin-sign behind ./", {"./tavlin-sign", "mcp"}, false, false, bridge(Subcommand::sign, {"mcp"})},
        {"a program path with no last component", {"/", "mcp"}, false, false, none},
        {"an empty program path", {"", "mcp"}, false, false, none},
        {"a program path ending in ..", {"/usr/bin/..", "mcp"}, false, false, none},

        {"mcp", {"tavlin-vault", "mcp"}, false, false, bridge(Subcommand::mcp)},
        {"ssh with its options",
         {"tavlin-vault", "ssh", "--host", "h"},
         false,
         false,
         bridge(Subcommand::ssh, {"--host", "h"})},
        {"sign", {"tavlin-vault", "sign"}, false, false, bridge(Subcommand::sign)},
        {"sign-out", {"tavlin-vault", "sign-out"}, false, false, bridge(Subcommand::sign_out)},
        {"agent-status", {"tavlin-vault", "agent-status"}, false, false, bridge(Subcommand::agent_status)},

        {"--help", {"tavlin-vault", "--help"}, false, false, {ModeKind::help, {}, {}}},
        {"-h", {"/usr/bin/tavlin-vault", "-h"}, false, false, {ModeKind::help, {}, {}}},
        {"--version", {"tavlin-vault", "--version"}, false, false, {ModeKind::version, {}, {}}},
        // A mode's help is answered before its pairing check, in any state of the computer.
        {"--help after a mode is the mode's",
         {"tavlin-vault", "ssh", "--help"},
         false,
         false,
         {ModeKind::help, {}, {"ssh"}}},
        {"mcp -h", {"tavlin-vault", "mcp", "-h"}, false, false, {ModeKind::help, {}, {"mcp"}}},
        {"agent-status --help",
         {"tavlin-vault", "agent-status", "--help", "x"},
         false,
         false,
         {ModeKind::help, {}, {"agent-status"}}},
        {"vault --help", {"tavlin-vault", "vault", "--help"}, false, false, {ModeKind::help, {}, {"vault"}}},
        {"tavlin-sign --help is the signer's",
         {"tavlin-sign", "--help"},
         false,
         false,
         {ModeKind::help, {}, {"sign"}}},
        // Later, --help is a word of the mode's own command line.
        {"--help after an option",
         {"tavlin-vault", "ssh", "--host", "h", "--help"},
         false,
         false,
         bridge(Subcommand::ssh, {"--host", "h", "--help"})},
        {"--help in the remote command",
         {"tavlin-vault", "ssh", "--item", "web", "--", "ls", "--help"},
         false,
         false,
         bridge(Subcommand::ssh, {"--item", "web", "--", "ls", "--help"})},
        {"vault push --help is the machine client's",
         {"tavlin-vault", "vault", "push", "--help"},
         false,
         false,
         {ModeKind::vault, {}, {"push", "--help"}}},
        {"a word that is no mode", {"tavlin-vault", "status", "--help"}, false, false, none},
        {"askpass wins over --help",
         {"tavlin-vault", "--help"},
         true,
         true,
         {ModeKind::askpass, {}, {"--help"}}},
    };
    // EXPECT lets the remaining rows run after a failure, and the row's description says which one
    // it was.
    for (const Case& c : cases) EXPECT_EQ(choose_mode(c.args, c.socket, c.token), c.expected) << c.what;
}

TEST(ProgramName, TakesTheLastComponent) {
    EXPECT_EQ(program_name("/usr/bin/tavlin-sign"), "tavlin-sign");
    EXPECT_EQ(program_name("tavlin-sign"), "tavlin-sign");
    // A slash at the end, or a final "/.", is passed over and the component before it counts.
    EXPECT_EQ(program_name("bin/tavlin-sign/"), "tavlin-sign");
    EXPECT_EQ(program_name("bin/tavlin-sign/."), "tavlin-sign");
    // The full component is returned, so a longer name that merely starts with tavlin-sign is not
    // mistaken for it.
    EXPECT_EQ(program_name("/usr/bin/tavlin-sign-2"), "tavlin-sign-2");
    // ".." is not resolved: "/usr/.." gives no name at all, neither ".." nor "usr".
    for (const char* none : {"", "/", "//", ".", "./", "/usr/..", ".."})
        EXPECT_EQ(program_name(none), std::nullopt) << none;
}

TEST(AskpassPrompt, DropsLineBreaksAndKeeps1024Characters) {
    // Line breaks are removed without a blank in their place, so the words on either side join up.
    EXPECT_EQ(askpass_prompt("Enter\r\npassphrase\n: "), "Enterpassphrase: ");
    std::string long_prompt;
    // Every hundredth step adds a line break, giving 20 breaks and 1980 letters. "ß" takes two
    // bytes in UTF-8, so a limit counted in bytes would keep only 512 of them.
    for (int i = 0; i < 2000; ++i) long_prompt += (i % 100 == 99) ? "\n" : "ß";
    std::string expected;
    for (int i = 0; i < 1024; ++i) expected += "ß";
    // All 1024 kept characters are letters, so the breaks must go before the cut. Cutting first
    // would take in 10 breaks and leave 1014 letters.
    EXPECT_EQ(askpass_prompt(long_prompt), expected);
}

// Without an application the report names the bridge's own store: the keyring of the system, or
// "memory" where the key store of test builds keeps it in the process.
TEST(AgentStatusReport, NamesWhereTheBridgesOwnSignInIsKept) {
    const char* before = std::getenv("TAVLIN_KEY_STORE");
    // The value is copied because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    // A null first member means the variable is unset for that round.
    const std::pair<const char*, const char*> cases[] = {{nullptr, "keyring"}, {"memory", "memory"}};
    for (const auto& [store, word] : cases) {
        if (store)
            ::setenv("TAVLIN_KEY_STORE", store, 1);
        else
            ::unsetenv("TAVLIN_KEY_STORE");
        BridgeContext context;  // no door, no session of its own yet
        context.server_origin = "https://api.tavlin.ai";
        EXPECT_EQ(
            agent_status_report(context),
            std::string("agent tools: on\nconnected to: https://api.tavlin.ai\nsigned in: no\nkept in: ") +
                word + "\n");
    }
    // Other tests in the same process read the same environment, so the variable goes back to its
    // earlier value, or to being unset.
    if (kept)
        ::setenv("TAVLIN_KEY_STORE", kept->c_str(), 1);
    else
        ::unsetenv("TAVLIN_KEY_STORE");
}

// The command modes' handler ends a recorded child group and then the process dies by the signal.
TEST(HelperSignal, EndsRecordedGroupsThenDiesByTheSignal) {
    // Carries the sleeper's process ID from the forked child to the test, and also tells the test
    // when the child is ready.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // The signal has to kill its receiver, so a forked child takes it and the test runner survives
    // to look at the result.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    // This branch must never return into the test framework, or a second copy of the runner would
    // go on. It leaves through _exit or by the signal, and each setup failure has its own exit
    // code.
    if (program == 0) {
        // The "command mode": a sleep in a group of its own, recorded, then wait for a signal.
        ::close(report[0]);
        install_helper_signals();
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose ID is the sleeper's own process ID. That is why -sleeper
        // addresses the whole group later on.
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t sleeper = 0;
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        if (posix_spawnp(&sleeper, "sleep", nullptr, &attributes, argv, environ) != 0) ::_exit(2);
        // The slot is a named local so that it stays in scope during the pause loop, while the
        // signal is awaited.
        const process::ChildGroupSlot slot(sleeper);
        if (!slot.recorded()) ::_exit(3);
        // The ID is sent only after the handlers are installed and the group is recorded. Sent
        // earlier, it would let the test's signal arrive before there was anything to clean up.
        if (::write(report[1], &sleeper, sizeof sleeper) != sizeof sleeper) ::_exit(4);
        // pause returns after a handled signal, so the loop keeps the child from running on past
        // this point.
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t sleeper = 0;
    // Blocks until the child has finished its setup. The test closed its own write end first, so
    // if the child exits without having started the sleeper, read returns 0 and the test fails
    // instead of hanging.
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    // Must hold before the ID is negated: kill with 0 would address the test's own process group.
    ASSERT_GT(sleeper, 0);
    // Signal 0 delivers nothing and only asks whether the group exists. Without this check, the
    // ESRCH at the end could also mean that the sleeper never ran.
    ASSERT_EQ(::kill(-sleeper, 0), 0) << "the sleep's group runs";

    // Goes to the one process and not to a group. The sleeper sits in a group of its own and does
    // not receive it, so its end has to come from the handler.
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    int status = 0;
    // Waiting for the child's death ensures that its handler has run before the group is examined.
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    // True only for death by a signal. A handler that cleaned up and then called exit, even with a
    // code like 143, would fail here.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // Killed and reaped by the handler: not even a zombie is left in the group.
    errno = 0;
    EXPECT_EQ(::kill(-sleeper, 0), -1);
    // kill can also return -1 for lack of permission, so only ESRCH shows that the group is gone.
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tavlin::bridge
