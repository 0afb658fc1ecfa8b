/*
 * Checks where a computer's name comes from: a value parsed out of shell-style KEY=value text, the
 * same value read from a machine-info file, and the host name the kernel holds. The first is
 * tested on strings and the second on fixture files. For the third, a forked child takes a host
 * name of its own and sends what host_name() returns back through a pipe, so the machine's real
 * name is never changed.
 */
#include "platform/computer_name.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavlin::platform {
namespace {

// Built from a path fixed at compile time, so the tests find the files whatever folder they are
// started in.
const std::filesystem::path fixtures =
    std::filesystem::path(TAVLIN_SOURCE_DIR) / "tests/fixtures/machine-info";

struct EnvCase {
    const char* name;
    std::string content;
    // None means the key is not there at all; a key with nothing after its = gives an empty string
    // instead.
    std::optional<std::string> value;
};

TEST(EnvFileValue, ReadsTheValueAsTheShellWould) {
    const EnvCase cases[] = {
        {"double quotes", "PRETTY_HOSTNAME=\"Ada's laptop\"\n", "Ada's laptop"},
        {"single quotes keep everything", "PRETTY_HOSTNAME='Ada \"the\" \\laptop'\n", "Ada \"the\" \\laptop"},
        {"escapes in double quotes", R"(PRETTY_HOSTNAME="a \"b\" \\ \$x \`y\` \n")", "a \"b\" \\ $x `y` \\n"},
        {"escaped blank unquoted", "PRETTY_HOSTNAME=Ada\\ laptop", "Ada laptop"},
        {"pieces joined", "PRETTY_HOSTNAME=\"Ada\"'s'\\ laptop\n", "Adas laptop"},
        {"blanks around key and value", "  PRETTY_HOSTNAME =   Ada  \n", "Ada"},
        {"quoted blanks kept", "PRETTY_HOSTNAME=\"  Ada  \"\n", "  Ada  "},
        {"quotes inside an unquoted value are plain", "PRETTY_HOSTNAME=Ada \"x\"\n", "Ada \"x\""},
        {"escaped line end continues", "PRETTY_HOSTNAME=Ada\\\nLaptop\n", "AdaLaptop"},
        {"carriage returns end lines", "PRETTY_HOSTNAME=Ada\r\nCHASSIS=laptop\r\n", "Ada"},
        {"comments", "# PRETTY_HOSTNAME=no\n; PRETTY_HOSTNAME=nor\nPRETTY_HOSTNAME=yes\n", "yes"},
        {"last one wins", "PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"empty value", "PRETTY_HOSTNAME=\nCHASSIS=vm\n", ""},
        {"unterminated quote runs to the end", "PRETTY_HOSTNAME=\"Ada", "Ada"},
        {"text outside ASCII", "PRETTY_HOSTNAME=\"Zo\xc3\xab \xf0\x9f\x92\xbb\"",
         "Zo\xc3\xab \xf0\x9f\x92\xbb"},
        {"other keys only", "CHASSIS=laptop\nDEPLOYMENT=x\n", std::nullopt},
        {"a longer key", "PRETTY_HOSTNAMES=x\n", std::nullopt},
        {"a line without =", "PRETTY_HOSTNAME\n", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(env_file_value(c.content, "PRETTY_HOSTNAME"), c.value);
    }
}

TEST(PrettyHostname, ReadsTheMachineInfoFile) {
    EXPECT_EQ(pretty_hostname(fixtures / "hostnamectl"), "Zo\xc3\xab's \"work\" laptop $2");
    EXPECT_EQ(pretty_hostname(fixtures / "no-pretty-name"), std::nullopt);
    // A value that is not UTF-8 is no name to show.
    EXPECT_EQ(pretty_hostname(fixtures / "latin1"), std::nullopt);
    EXPECT_EQ(pretty_hostname(fixtures / "missing"), std::nullopt);
}

// What host_name() gives in a child process of its own UTS namespace whose host name is `name`;
// none when this machine does not let the test have one.
std::optional<std::string> host_name_when_set_to(const std::string& name) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // Needs a privilege that many machines do not give a test. Exit code 2 is kept for that,
        // so the parent can tell it from a failure.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(name.data(), name.size()) != 0) _exit(2);
        const std::string got = host_name();
        // _exit leaves without running the exit handlers and flushing the buffers copied from the
        // test process. A short write counts as a failure.
        _exit(write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
    }
    // While the parent held this end open, the loop below would never see the end of the pipe.
    close(out[1]);
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // A failed fork is caught first, since waitpid would take -1 to mean any child.
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "the child process was lost";
        return std::nullopt;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not hand its answer back";
    return got;
}

TEST(HostName, GivesTheBytesTheKernelHolds) {
    const std::string names[] = {
        "vault-box",
        std::string(64, 'h'),  // the longest the kernel keeps
        "vault-box.corp.example",
        "caf\xe9",            // Latin-1, as an old installer might have set it
        "\xff\xfe-\xc3\xa9",  // bytes that are no UTF-8 at all beside some that are
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto got = host_name_when_set_to(name);
        // Leaves the whole test at the first name that cannot be set; the others would meet the
        // same limit.
        if (!got) GTEST_SKIP() << "this machine gives the test no host name of its own";
        // Repairing the name for display is the caller's business; here it arrives unchanged.
        EXPECT_EQ(*got, name);
    }
}

}  // namespace
}  // namespace tavlin::platform
