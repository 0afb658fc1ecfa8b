/*
 * Checks command_elevates against a table of shell lines, where the answer depends on a program
 * such as sudo or su standing where a command is run, not on the word merely appearing.
 */
#include "ssh/command_elevates.hpp"

#include <gtest/gtest.h>

namespace tavlin::ssh {
namespace {

struct Case {
    const char* line;
    bool elevates;
};

TEST(CommandElevates, ReadsEachSimpleCommand) {
    // With "command -v" the name is only looked up, so nothing runs. In "1X=1 sudo" the first word
    // is no assignment, because a variable name cannot begin with a digit; it is the command, and
    // sudo is its argument.
    const Case cases[] = {
        {"sudo ls", true},
        {"/usr/bin/sudo ls", true},
        {"\"sudo\" ls", true},
        {"FOO=1 sudo ls", true},
        {"env -i sudo ls", true},
        {"nohup sudo x", true},
        {"time doas sh", true},
        {"command sudo ls", true},
        {"ls; sudo reboot", true},
        {"make && su -c x", true},
        {"a | pkexec b", true},
        {"echo $(sudo id)", true},
        {"echo `su -c id`", true},
        {"sudoedit /etc/hosts", true},
        {"ls\u00a0;\u3000sudo\u2003reboot", true},
        {"command -v sudo", false},
        {"command -V su", false},
        {"sudo-wrapper x", false},
        {"mysudo x", false},
        {"SUDO x", false},
        {"sudoer", false},
        {"nice -n 10 sudo x", false},
        {"echo sudo", false},
        {"grep su file", false},
        {"X=sudo", false},
        {"", false},
        {";;|&", false},
        {"-", false},
        {"1X=1 sudo", false},
    };
    for (const Case& c : cases) EXPECT_EQ(command_elevates(c.line), c.elevates) << c.line;
}

}  // namespace
}  // namespace tavlin::ssh
