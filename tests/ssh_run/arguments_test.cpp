/*
 * Pins how the JSON arguments of an ssh_run call are read, and what the desktop tools publish
 * about themselves. The refusal table compares the error code and the whole message; the passing
 * cases sit right on limits that the table steps over. The schema tests hold the published side of
 * the same rules, such as the wait of 1 to 45 seconds, so a limit that changes has to change in
 * the reader, the schema and here. Messages and titles are compared word for word.
 */
#include "ssh_run/arguments.hpp"

#include <gtest/gtest.h>

#include "ssh_run/desktop_tools.hpp"

namespace tavlin::ssh_run {
namespace {

const std::string timeout_message =
    "timeout_s is a whole number of seconds from 1 to 45, the longest one call can wait; for longer work, "
    "start it "
    "in the background on the server (nohup <command> > <log file> 2>&1 &) and read the log with a later "
    "ssh_run; "
    "on a Windows server, run longer work with background: true and read it with ssh_run_status (a POSIX "
    "background command line does not run in cmd)";

// Gives a call that is valid by itself with one member added or replaced, so a refusal can be put
// down to that member. The name is copied into a std::string because it serves as the key.
Json with(std::string_view member, Json value) {
    Json args = {{"server", "web"}, {"command", "id -un"}};
    args[std::string(member)] = std::move(value);
    return args;
}

TEST(SshRunArguments, RefusalsInOrder) {
    struct Case {
        Json arguments;
        std::string message;
    };
    // The empty object lacks both server and command, yet the message is about the command: a
    // missing server is not refused at this stage.
    const Case cases[] = {
        {Json::array(), "command is required: one command line to run on the server"},
        {Json::object(), "command is required: one command line to run on the server"},
        {Json{{"server", "web"}, {"command", 5}},
         "command is required: one command line to run on the server"},
        {with("timeout_s", 0), timeout_message},
        {with("timeout_s", 46), timeout_message},
        {with("timeout_s", -1), timeout_message},
        {with("timeout_s", 3.5), timeout_message},
        {with("timeout_s", "10"), timeout_message},
        {with("user", 7), "user is a login name"},
        {with("login", std::string(25, 'l')), "login is one of the server's login ids"},
        {with("login", ""), "login is one of the server's login ids"},
        {with("approval_id", std::string(129, 'a')), "approval_id is the one this tool answered"},
        {with("elevate", "SUDO"), "elevate is \"sudo\" (run the command as root), or leave it out"},
        {with("background", "yes"), "background is true or false"},
        {[] {
             // with() sets one member, and this refusal needs two: elevate as sudo passes below
             // when background is false, so it is the pair that is turned down.
             Json a = with("background", true);
             a["elevate"] = "sudo";
             return a;
         }(),
         "a command run as root (elevate) is not started in the background"},
        {with("shell", "bash"),
         "shell is \"cmd\" or \"powershell\" (a Windows server only), or leave it out"},
    };
    for (const Case& c : cases) {
        auto read = read_ssh_run_arguments(c.arguments, std::nullopt);
        ASSERT_FALSE(read) << c.arguments.dump();
        EXPECT_EQ(read.error().code, "invalid_arguments");
        EXPECT_EQ(read.error().message, c.message) << c.arguments.dump();
    }
}

TEST(SshRunArguments, WhatPasses) {
    // A null timeout_s counts as left out, so the wait becomes 45 seconds, the default and the
    // upper limit at once. The second parameter is handed through as ssh_config.
    auto plain = read_ssh_run_arguments(Json{{"command", "uptime"}, {"timeout_s", nullptr}}, "/cfg");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->timeout, std::chrono::seconds(45));
    EXPECT_EQ(plain->arguments.server, "");  // the lookup words a missing server
    EXPECT_EQ(plain->arguments.ssh_config, "/cfg");
    EXPECT_TRUE(plain->arguments.answer_approvals);
    EXPECT_FALSE(plain->arguments.run_id);

    // Lengths at their limits: a login of 24 characters and an approval_id of 128 pass, where 25
    // and 129 are refused above. background is present but false, so it does not clash with
    // elevate.
    Json all = {{"server", "web"},
                {"command", "id"},
                {"timeout_s", 1},
                {"user", "Adm\\in@x"},
                {"login", std::string(24, 'l')},
                {"approval_id", std::string(128, 'a')},
                {"elevate", "sudo"},
                {"background", false},
                {"shell", "powershell"}};
    auto read = read_ssh_run_arguments(all, std::nullopt);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->timeout, std::chrono::seconds(1));
    EXPECT_EQ(read->arguments.user, "Adm\\in@x");  // the server's kind decides later
    EXPECT_EQ(read->arguments.login->size(), 24u);
    EXPECT_EQ(read->arguments.approval_id->size(), 128u);
    EXPECT_EQ(read->arguments.elevate, "sudo");
    EXPECT_EQ(read->arguments.shell, ShellKind::powershell);
    EXPECT_TRUE(read_ssh_run_arguments(with("timeout_s", 45), std::nullopt));
}

TEST(DesktopTools, FiveInOrderAlwaysTheSame) {
    const std::vector<Json> tools = desktop_tool_schemas();
    std::vector<std::string> names;
    for (const Json& t : tools) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"ssh_run", "ssh_run_status", "put_secret_in_env_file",
                                               "sign_in_browser", "fill_in_my_chrome"}));
    EXPECT_EQ(tools, desktop_tool_schemas());
    for (const Json& t : tools) {
        EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << t["name"];
        EXPECT_EQ(t["inputSchema"]["type"], "object");
        // Outside ssh_run, whose timeout_s is checked in the next test, an integer property has to
        // be again_days with a range of 1 to 30. A new integer argument on another tool fails here
        // until it is added.
        for (const auto& [name, property] : t["inputSchema"]["properties"].items())
            if (property["type"] == "integer" && t["name"] != "ssh_run") {
                EXPECT_EQ(name, "again_days");
                EXPECT_EQ(property["minimum"], 1);
                EXPECT_EQ(property["maximum"], 30);
            }
    }
    EXPECT_EQ(tools[0], ssh_run_tool_schema());
    // An r and 41 lowercase hex digits, 42 characters in all: the same form that is_run_id
    // accepts.
    EXPECT_EQ(tools[1]["inputSchema"]["properties"]["run_id"]["pattern"], "^r[0-9a-f]{41}$");
    EXPECT_EQ(tools[1]["title"], "Read a background command on a server");
    EXPECT_EQ(tools[2]["title"], "Put a stored secret into a server's env file");
    EXPECT_EQ(tools[3]["title"], "Sign the browser in with a stored login");
    EXPECT_EQ(tools[4]["title"], "Sign in to a site in the person's own Chrome");
    EXPECT_TRUE(is_desktop_tool_name("ssh_run_status"));
    EXPECT_FALSE(is_desktop_tool_name("ssh_run_status "));
}

TEST(DesktopTools, SshRunDefinition) {
    const Json schema = ssh_run_tool_schema();
    EXPECT_EQ(schema["title"], "Run a command on a server");
    EXPECT_EQ(schema["inputSchema"]["required"], (Json{"server", "command"}));
    const Json& p = schema["inputSchema"]["properties"];
    // Ten matches the nine members of the fullest call in WhatPasses plus env, so a new argument
    // needs this number raised.
    EXPECT_EQ(p.size(), 10u);
    EXPECT_EQ(
        p["timeout_s"]["description"],
        "Seconds to wait for the command (default 45, at most 45: one call's wait); for longer work, start "
        "it "
        "in the background on the server (nohup <command> > <log file> 2>&1 &) and read the log with a later "
        "ssh_run.");
    EXPECT_EQ(p["timeout_s"]["minimum"], 1);
    EXPECT_EQ(p["timeout_s"]["maximum"], 45);
    EXPECT_EQ(p["shell"]["enum"], (Json{"cmd", "powershell"}));
    EXPECT_EQ(p["env"]["maxProperties"], 8);
    // The double braces matter: a pair inside braces builds an object with one member, while two
    // bare strings, as in the enum above, build an array.
    EXPECT_EQ(p["env"]["additionalProperties"], (Json{{"type", "string"}}));
    EXPECT_TRUE(schema["description"].get<std::string>().starts_with("Run ONE command on a server stored"));
    EXPECT_TRUE(schema["description"].get<std::string>().ends_with(
        "(each output capped at 64 KiB). Never a secret."));
}

}  // namespace
}  // namespace tavlin::ssh_run
