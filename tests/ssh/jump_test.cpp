/*
 * Checks the functions that build ssh command lines for reaching a host through a jump host: word
 * lists, the shell text of a proxy command, the environment changes that go with it, and two
 * failures of such a route. No program is started; the tests compare returned words and strings.
 * The proxy command reads its values from prefixed variables that the environment list sets, so
 * those names must change in both together.
 */
#include "ssh/jump.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavlin::ssh {
namespace {

using Words = std::vector<std::string>;

// Gives the position of the first equal word, or -1 when there is none, so the tests can assert
// absence and also look at neighbouring words.
std::ptrdiff_t index_of(const Words& words, std::string_view word) {
    const auto it = std::find(words.begin(), words.end(), word);
    return it == words.end() ? -1 : it - words.begin();
}

TEST(Jump, InsertAfterProgramKeepsOrder) {
    EXPECT_EQ(insert_after_program({"ssh", "--", "u@h"}, {"-o", "A=1"}),
              (Words{"ssh", "-o", "A=1", "--", "u@h"}));
    EXPECT_EQ(insert_after_program({}, {"-o"}), (Words{"-o"}));
}

TEST(Jump, ProxyArgvPutsTargetBeforeDashesAndForbidsSharing) {
    struct Case {
        Words list;
        std::optional<std::string> target;
        Words tail;  // what follows the no-sharing block
    };
    // A target becomes "-W target" just before "--", or at the end when the list has no "--";
    // without a target no -W appears. The extra options go ahead of the list's own.
    const std::vector<Case> cases = {
        {{"ssh", "-p", "22", "--", "u@h"},
         "10.0.0.5:22",
         {"-o", "X=1", "-p", "22", "-W", "10.0.0.5:22", "--", "u@h"}},
        {{"ssh", "-p", "22"}, "t:2222", {"-o", "X=1", "-p", "22", "-W", "t:2222"}},
        {{"ssh", "--", "u@h", "cmd"}, std::nullopt, {"-o", "X=1", "--", "u@h", "cmd"}},
    };
    for (const Case& c : cases) {
        const Words out = jump_proxy_argv(c.list, {"-o", "X=1"}, c.target);
        // The program and the eight words of the no-sharing block make nine, so the tail starts at
        // index 9; a shorter result has to stop here.
        ASSERT_GE(out.size(), 9u);
        EXPECT_EQ(out[0], "ssh");
        EXPECT_EQ(out[1], "-o");
        EXPECT_EQ(out[2], "ControlMaster=no");
        EXPECT_EQ(Words(out.begin() + 9, out.end()), c.tail);
    }
}

TEST(Jump, HostCommandHasNoTtyAndEndsWithTheLogin) {
    const Words out = jump_host_command({"127.0.0.1", 2200, "tvz-jump"}, {"-o", "Y=2"}, "127.0.0.2:22");
    EXPECT_EQ(index_of(out, "-t"), -1);
    EXPECT_EQ(index_of(out, "x"), -1);
    EXPECT_EQ(out.back(), "tvz-jump@127.0.0.1");
    const auto dashes = index_of(out, "--");
    // Fails for a missing "--" (-1) as well as for one with no room for the two words read before
    // it.
    ASSERT_GE(dashes, 2);
    EXPECT_EQ(out[dashes - 2], "-W");
    EXPECT_EQ(out[dashes - 1], "127.0.0.2:22");
    EXPECT_EQ(out[index_of(out, "-p") + 1], "2200");
    EXPECT_EQ(out[index_of(out, "Y=2") - 1], "-o");
}

TEST(Jump, ProxyCommandCarriesTheEnvironmentAndEscapesPercent) {
    // ssh expands percent tokens in a ProxyCommand, so a doubled %% reaches the inner ssh as a
    // single %.
    const std::string value =
        jump_proxy_command({"ssh", "-o",
                            "KnownHostsCommand=/bin/sh -c 'x' tavlin-host-key /tmp/seen-0 - %H %f %t %K",
                            "it's"})
            .value();
    EXPECT_EQ(value,
              "env SSH_AUTH_SOCK=\"$TAVLIN_JUMP_SSH_AUTH_SOCK\" SSH_ASKPASS=\"$TAVLIN_JUMP_SSH_ASKPASS\" "
              "SSH_ASKPASS_REQUIRE=force TAVLIN_ASKPASS_SOCKET=\"$TAVLIN_JUMP_TAVLIN_ASKPASS_SOCKET\" "
              "TAVLIN_ASKPASS_TOKEN=\"$TAVLIN_JUMP_TAVLIN_ASKPASS_TOKEN\" 'ssh' '-o' "
              "'KnownHostsCommand=/bin/sh -c '\\''x'\\'' tavlin-host-key /tmp/seen-0 - %%H %%f %%t %%K' "
              "'it'\\''s'");
    EXPECT_NE(jump_proxy_command({"%h"}).value().find("'%%h'"), std::string::npos);
}

TEST(Jump, AgentEnvCarriesOnlyTheFourNames) {
    const std::vector<EnvChange> askpass = {{"SSH_ASKPASS", "/bin/tavlin-vault"},
                                            {"SSH_ASKPASS_REQUIRE", "force"},
                                            {"DISPLAY", ""},
                                            {"TAVLIN_ASKPASS_SOCKET", "/tmp/s"},
                                            {"TAVLIN_ASKPASS_TOKEN", "tok"}};
    // DISPLAY and SSH_ASKPASS_REQUIRE are dropped; the proxy command writes the latter out as a
    // plain value.
    const std::vector<EnvChange> out = jump_agent_env("/tmp/agent", askpass);
    Words names;
    for (const EnvChange& change : out) names.push_back(change.name + "=" + change.value.value_or("<unset>"));
    EXPECT_EQ(names,
              (Words{"TAVLIN_JUMP_SSH_AUTH_SOCK=/tmp/agent", "TAVLIN_JUMP_SSH_ASKPASS=/bin/tavlin-vault",
                     "TAVLIN_JUMP_TAVLIN_ASKPASS_SOCKET=/tmp/s", "TAVLIN_JUMP_TAVLIN_ASKPASS_TOKEN=tok"}));
}

TEST(Jump, FailuresOfTheRoute) {
    const auto none = jump_needs_command(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->code, "jump_needs_recorded_run");
    EXPECT_FALSE(jump_needs_command(std::string("uptime")));
    const Failure start = agent_start_failure("Address in use");
    EXPECT_EQ(start.code, "socket_unavailable");
    EXPECT_EQ(start.message, "the agent socket could not be opened (Address in use)");
}

}  // namespace
}  // namespace tavlin::ssh
