#include "platform/computer_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavlin::platform {
namespace {

const std::filesystem::path fixtures = std::filesystem::path(TAVLIN_SOURCE_DIR) / "tests/fixtures/machine-info";

struct EnvCase {
    const char* name;
    std::string content;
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
        {"text outside ASCII", "PRETTY_HOSTNAME=\"Zo\xc3\xab \xf0\x9f\x92\xbb\"", "Zo\xc3\xab \xf0\x9f\x92\xbb"},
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

}  // namespace
}  // namespace tavlin::platform
