// Every hostile text, quoted, goes through a real /bin/sh and comes back byte for byte.
#include "core/shell_quote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/process.hpp"

namespace tavlin {
namespace {

// What `/bin/sh -c 'printf %s <word>'` prints, and how the shell ended.
struct Echo {
    // Collected from the child's stdout up to the end of its stream, so a newline at the end of
    // the text survives, where `$(...)` would strip it.
    std::string out;
    // Empty when the wait failed or the shell did not exit by itself, as after a signal. Comparing
    // it with 0 therefore also fails for a killed shell.
    std::optional<int> exit_code;
};

Echo echo_through_shell(const std::string& word) {
    // The word is pasted into the script with nothing around it, so its own quoting alone keeps
    // the shell from acting on the text. It is an argument to %s and not the format, so a % or a
    // backslash in it is printed as it stands.
    auto child = process::spawn({.argv = {"/bin/sh", "-c", "printf %s " + word},
                                 .environment = process::environment_with({}),
                                 .out = process::Stdio::pipe,
                                 .err = process::Stdio::pipe});
    EXPECT_TRUE(child) << "sh did not start";
    if (!child) return {};
    process::Output output;
    // Reading comes before waiting: a child blocked on a full pipe would not exit, and the wait
    // would hang.
    EXPECT_TRUE(process::drain(*child, output, {}));
    const auto status = process::wait(child->pid);
    EXPECT_TRUE(status);
    EXPECT_EQ(output.err, "");
    return {output.out, status ? process::exit_code_of(*status) : std::nullopt};
}

TEST(ShellQuote, EveryHostileTextComesBackFromARealShell) {
    const std::string texts[] = {
        "",
        "plain",
        "it's",
        "'",
        "''",
        "'\\''",
        "\"double\" and 'single'",
        "line\nbreak\n",
        "\r\n\t\v\f",
        "$(echo injected)",
        "`echo injected`",
        "$HOME ${HOME} $0 $@ $1",
        "* ? [a-z] ~ ~root {a,b}",
        "-n",
        "--",
        "-e \\n",
        "a\\b\\\\c\\",
        "; rm -rf x | cat & wait && true || false > out < in",
        "#comment",
        "!1 %s %d %%",
        "  spaces at both ends  ",
        "\xff\xfe\x80 \xc3\x28 \xed\xa0\x80",
        std::string(4096, '\''),
    };
    for (const std::string& text : texts) {
        const auto quoted = shell_quote(text);
        ASSERT_TRUE(quoted) << text;
        const Echo echoed = echo_through_shell(*quoted);
        EXPECT_EQ(echoed.exit_code, std::optional<int>(0)) << *quoted;
        EXPECT_EQ(echoed.out, text) << *quoted;
    }
}

TEST(ShellQuote, TheWordIsSingleQuoted) {
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b$c"), "'a b$c'");
}

TEST(ShellQuote, ANulIsRefused) {
    // The lengths are given because a string built from a plain literal ends at its first NUL. The
    // NUL stands alone, in the middle and at the end.
    for (const std::string& text : {std::string("\0", 1), std::string("a\0b", 3), std::string("end\0", 4)}) {
        const auto quoted = shell_quote(text);
        ASSERT_FALSE(quoted);
        EXPECT_EQ(quoted.error().code, "shell_word_has_nul");
    }
}

}  // namespace
}  // namespace tavlin
