/*
 * Exercises the code that finds, rewrites and backs up agents' MCP settings, using real files in
 * temporary homes. A case writes JSON with write_file, calls the code under test, and compares the
 * answer with the bytes and permission bits left on disk. The home folder, the executable's path
 * and the current second are passed in as arguments, so results are exact down to a backup's name.
 * Refusals are held to leaving the files as they were.
 */
#include "agent_channel/agent_configs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent_channel/claude_config.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::agent_channel {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

// Stands for the vault's own program. The tests look for this text in entries that are recognised
// or written.
constexpr std::string_view exe = "/opt/tavlin/bin/tavlin-vault";
// An entry spliced into larger JSON texts; it counts as remote because the scheme, the host and
// the path all match.
const std::string remote = R"({"url":"https://api.tavlin.ai/mcp/credentials/"})";

// Masks off the file type that stat returns with the permissions, so a regular file's 0100644
// compares equal to 0644. A failed stat is recorded as a test failure but does not stop the
// caller.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the mode with chmod after writing, because a mode given at creation would be narrowed by
// the umask and the later mode comparisons would then depend on the machine.
void write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    write_bytes(path, text);
    ::chmod(path.c_str(), mode);
}

// Matches the prefix only, so backups of any second are found. Directory order is unspecified, so
// callers should rely on the count and not on positions.
std::vector<fs::path> backups_of(const fs::path& file) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".tavlin-backup-"))
            found.push_back(e.path());
    return found;
}

// Puts every entry to both recognisers. A remote entry needs https, a listed host and the
// credentials path; a port, a query or a trailing slash does not matter. An own entry needs a
// command whose last path part is tavlin-vault, in whatever folder, and args that are exactly one
// "mcp".
TEST(AgentEntries, RemoteAndOwnEntriesAreRecognised) {
    struct Case {
        std::string entry;
        bool remote;
        bool ours;
    };
    // In the row with "url":7 the good serverUrl does not help: a url of the wrong type is not
    // skipped in favour of the other key. The last row is an array, which neither recogniser
    // accepts.
    const Case cases[] = {
        {R"({"url":"https://api.tavlin.ai/mcp/credentials/"})", true, false},
        {R"({"url":"https://tavlin.ai/mcp/credentials?x=1"})", true, false},
        {R"({"serverUrl":"https://vault.tavlin.ai:8443/mcp/credentials"})", true, false},
        {R"({"url":"http://api.tavlin.ai/mcp/credentials"})", false, false},
        {R"({"url":"https://evil.example/mcp/credentials"})", false, false},
        {R"({"url":"https://api.tavlin.ai/mcp"})", false, false},
        {R"({"url":7,"serverUrl":"https://api.tavlin.ai/mcp/credentials"})", false, false},
        {R"({"command":"/elsewhere/tavlin-vault","args":["mcp"]})", false, true},
        {R"({"command":"/opt/tavlin/bin/tavlin-vault","args":["mcp"],"type":"stdio"})", false, true},
        {R"({"command":"/elsewhere/tavlin-vault","args":["mcp","x"]})", false, false},
        {R"({"command":"/elsewhere/tavlin-vault-old","args":["mcp"]})", false, false},
        {R"({"command":"/elsewhere/tavlin-desktop","args":["mcp"]})", false, false},
        {R"(["mcp"])", false, false},
    };
    for (const auto& c : cases) {
        const Json entry = Json::parse(c.entry);
        EXPECT_EQ(is_remote_credentials_entry(entry, remote_entry_hosts()), c.remote) << c.entry;
        EXPECT_EQ(is_our_entry(entry, exe), c.ours) << c.entry;
    }
}

// Linux adds " (deleted)" to the link of a running program whose file was removed or replaced. The
// suffix is dropped only if an executable file stands at the remaining path; otherwise the text is
// empty, so no settings entry is given a program that cannot be started.
TEST(AgentEntries, DeletedExecutableIsNeverNamed) {
    test_support::TempDir dir("tavlin-exe-");
    const fs::path program = dir.path() / "tavlin-vault";
    write_file(program, "#!/bin/sh\n", 0755);
    EXPECT_EQ(exe_text_from_link(program.string() + " (deleted)"), program.string());
    EXPECT_EQ(exe_text_from_link((dir.path() / "gone").string() + " (deleted)"), "");
    ::chmod(program.c_str(), 0644);
    // The file is still there but has lost its execute bits, which counts the same as a missing
    // one.
    EXPECT_EQ(exe_text_from_link(program.string() + " (deleted)"), "");
    // Without the suffix the path comes back as it is.
    EXPECT_EQ(exe_text_from_link("/usr/bin/tavlin-vault"), "/usr/bin/tavlin-vault");
    // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD, and the path
    // can be stored as JSON text. The literals are split because "\xffb" would be read as one
    // longer hex escape.
    EXPECT_EQ(exe_text_from_link("/a/\xff"
                                 "b"),
              "/a/\xEF\xBF\xBD"
              "b");
    EXPECT_FALSE(current_exe_text().empty());
}

// The files hold their entries out of order, and the answer sorts them: agents as code, cursor,
// vscode; in Claude Code the top level before the projects, and /a before /b; within one block
// alpha before zeta. Entries that are neither remote nor the vault's own, such as the node command
// and the plain http address, are left out.
TEST(AgentConfigs, ListsEntriesOfEveryAgentInOrder) {
    test_support::TempDir home("tavlin-agents-");
    write_file(
        home.path() / ".cursor/mcp.json",
        R"({"mcpServers":{"zeta":)" + remote +
            R"(,"alpha":{"command":"/x/tavlin-vault","args":["mcp"]},)"
            R"("other":{"command":"node","args":["server.js"]},"plain":{"url":"http://api.tavlin.ai/mcp/credentials"}}})");
    // VS Code keeps its entries under "servers", where the other agents here use "mcpServers".
    write_file(home.path() / ".config/Code/User/mcp.json",
               R"({"servers":{"vault":{"type":"http","url":"https://tavlin.ai/mcp/credentials"}}})");
    // Project /c is a number instead of an object; it is passed over without losing the rows of /a
    // and /b.
    write_file(
        home.path() / ".claude.json",
        R"({"numStartups":3,"mcpServers":{"v":)" + remote + R"(},"projects":{"/b":{"mcpServers":{"p":)" +
            remote +
            R"(}},"/a":{"mcpServers":{"q":{"command":"/opt/tavlin/bin/tavlin-vault","args":["mcp"]}}},"/c":7}})");
    // A settings file whose top level is an array gives no rows, and the other agents are still
    // listed.
    write_file(home.path() / ".config/Claude/claude_desktop_config.json", "[1,2]");

    const OrderedJson list = agent_configs_in(home.path(), exe);
    const std::string cursor = (home.path() / ".cursor/mcp.json").string();
    const std::string code = (home.path() / ".claude.json").string();
    const std::string vscode = (home.path() / ".config/Code/User/mcp.json").string();
    // The field "over" tells the two kinds apart: "internet" for a remote entry, "bridge" for one
    // that starts the vault's program. A null project marks a top-level entry.
    const OrderedJson want =
        OrderedJson::parse(R"([{"agent":"code","label":"Claude Code","path":")" + code +
                           R"(","project":null,"name":"v","over":"internet"},)"
                           R"({"agent":"code","label":"Claude Code","path":")" +
                           code +
                           R"(","project":"/a","name":"q","over":"bridge"},)"
                           R"({"agent":"code","label":"Claude Code","path":")" +
                           code +
                           R"(","project":"/b","name":"p","over":"internet"},)"
                           R"({"agent":"cursor","label":"Cursor","path":")" +
                           cursor +
                           R"(","project":null,"name":"alpha","over":"bridge"},)"
                           R"({"agent":"cursor","label":"Cursor","path":")" +
                           cursor +
                           R"(","project":null,"name":"zeta","over":"internet"},)"
                           R"({"agent":"vscode","label":"VS Code","path":")" +
                           vscode + R"(","project":null,"name":"vault","over":"internet"}])");
    EXPECT_EQ(list, want);
    // With no home folder the list is empty; it is not an error.
    EXPECT_EQ(agent_configs_in(std::nullopt, exe), OrderedJson::array());
}

// Leaves the project key out when there is none, so these cases cover a missing key, not a null
// one.
Json switch_ask(std::string_view agent, std::optional<std::string> project, std::string name) {
    Json ask = {{"agent", agent}, {"name", name}};
    if (project) ask["project"] = *project;
    return ask;
}

// Gives an empty text for success, so comparing with an expected sentence also fails when a call
// that should be refused goes through.
std::string error_text(const CommandResult<OrderedJson>& r) {
    return r ? "" : r.error().text();
}

// For Cursor the remote entry is replaced where it stands and keeps the name "vault". The second
// passed in becomes the backup's suffix, so 1700000000 gives mcp.json.tavlin-backup-1700000000.
TEST(AgentConfigSwitch, TopLevelEntryKeepsNameModeAndBacksUp) {
    test_support::TempDir home("tavlin-switch-");
    const fs::path file = home.path() / ".cursor/mcp.json";
    const std::string old = R"({"mcpServers":{"vault":)" + remote + R"(,"keep":{"command":"node"}},"z":1})";
    write_file(file, old, 0644);

    const auto answer =
        agent_config_switch_in(switch_ask("cursor", std::nullopt, "vault"), home.path(), exe, 1700000000);
    ASSERT_TRUE(answer) << error_text(answer);
    const std::string backup = file.string() + ".tavlin-backup-1700000000";
    EXPECT_EQ(
        *answer,
        OrderedJson({{"agent", "cursor"}, {"label", "Cursor"}, {"path", file.string()}, {"backup", backup}}));
    // The backup is the old file byte for byte, not the same JSON written out again.
    EXPECT_EQ(read_bytes(backup), old);
    EXPECT_EQ(mode_of(backup), 0644u);
    EXPECT_EQ(mode_of(file), 0644u);
    // The whole document is written anew with two-space indents, sorted keys and a final newline.
    // "keep" therefore moves before "vault", though its value and the unrelated "z" survive.
    EXPECT_EQ(read_bytes(file),
              "{\n  \"mcpServers\": {\n    \"keep\": {\n      \"command\": \"node\"\n    },\n"
              "    \"vault\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
              "      \"command\": \"/opt/tavlin/bin/tavlin-vault\"\n    }\n  },\n  \"z\": 1\n}\n");
    // No temporary file is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++files;
    // The two are the settings file and its single backup.
    EXPECT_EQ(files, 2u);
    // It is the vault's own entry now, so a second switch finds nothing.
    EXPECT_EQ(error_text(agent_config_switch_in(switch_ask("cursor", std::nullopt, "vault"), home.path(), exe,
                                                1700000001)),
              "That agent no longer uses the internet address, so nothing was changed.");
}

// For Claude Code a project's remote entry is removed from the project, and the vault's entry goes
// to the top level under the fixed name tavlin-vault. Switching v adds it; switching w afterwards
// finds it there and only removes w.
TEST(AgentConfigSwitch, ClaudeCodeProjectEntryMovesToTheTopOnce) {
    test_support::TempDir home("tavlin-switch-");
    const fs::path file = home.path() / ".claude.json";
    write_file(
        file,
        R"({"projects":{"/p":{"mcpServers":{"v":)" + remote + R"(,"w":)" + remote + R"(}}},"history":[1]})",
        0600);
    // The two switches are given different seconds, 1 and 2, so that their backups get different
    // names; write_config_with_backup refuses a name already taken.
    ASSERT_TRUE(agent_config_switch_in(switch_ask("code", "/p", "v"), home.path(), exe, 1));
    Json doc = Json::parse(read_bytes(file));
    // Claude Code's entry carries "type":"stdio", which the Cursor entry in the test above does
    // not.
    EXPECT_EQ(
        doc["mcpServers"],
        Json::parse(
            R"({"tavlin-vault":{"type":"stdio","command":"/opt/tavlin/bin/tavlin-vault","args":["mcp"]}})"));
    // Only w is left, so one switch touches one entry even where a neighbour is remote too.
    EXPECT_EQ(doc["projects"]["/p"]["mcpServers"].size(), 1u);
    EXPECT_EQ(doc["history"], Json::array({1}));
    // The top level already holds the vault's entry: the project entry goes, nothing is added.
    ASSERT_TRUE(agent_config_switch_in(switch_ask("code", "/p", "w"), home.path(), exe, 2));
    doc = Json::parse(read_bytes(file));
    EXPECT_EQ(doc["mcpServers"].size(), 1u);
    EXPECT_TRUE(doc["projects"]["/p"]["mcpServers"].empty());
    // The file began at 0600 and must not become readable to others through two rewrites.
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST(AgentConfigSwitch, RefusalsChangeNothing) {
    test_support::TempDir home("tavlin-switch-");
    const fs::path cursor = home.path() / ".cursor/mcp.json";
    write_file(cursor, "[1]");
    const fs::path code = home.path() / ".claude.json";
    // The project's entry is a good remote one, but the top-level mcpServers is a number, so there
    // is nowhere to put the vault's entry.
    write_file(code, R"({"mcpServers":7,"projects":{"/p":{"mcpServers":{"v":)" + remote + "}}}}");
    struct Case {
        Json ask;
        std::optional<fs::path> home;
        std::string_view exe;
        std::string want;
    };
    // The rows show which check answers first. A missing home or an empty executable path is
    // reported before the content of Cursor's file, which is "[1]" in those rows too. An agent
    // without a settings file, or a project that is not there, gets the "no longer uses" sentence,
    // not a read error. An unknown agent or a missing name is refused as a bad argument.
    const Case cases[] = {
        {switch_ask("cursor", std::nullopt, "v"), home.path(), exe,
         "Cursor's settings could not be read, so nothing was changed."},
        {switch_ask("cursor", std::nullopt, "v"), std::nullopt, exe,
         "Cursor's settings could not be changed, so nothing was written."},
        {switch_ask("cursor", std::nullopt, "v"), home.path(), "",
         "Cursor's settings could not be changed, so nothing was written."},
        {switch_ask("vscode", std::nullopt, "v"), home.path(), exe,
         "That agent no longer uses the internet address, so nothing was changed."},
        {switch_ask("cursor", "/p", "v"), home.path(), exe,
         "Cursor's settings could not be read, so nothing was changed."},
        {switch_ask("code", "/p", "v"), home.path(), exe,
         "Claude Code's settings could not be read, so nothing was changed."},
        {switch_ask("code", "/q", "v"), home.path(), exe,
         "That agent no longer uses the internet address, so nothing was changed."},
        {switch_ask("robot", std::nullopt, "v"), home.path(), exe,
         "invalid argument `ask` of command agent_config_switch: unknown variant `robot`, expected one of "
         "`cursor`, "
         "`vscode`, `code`, `desktop`"},
        {Json{{"agent", "code"}}, home.path(), exe,
         "invalid argument `ask` of command agent_config_switch: missing field `name`"},
    };
    // Taken before the loop, so one comparison afterwards covers all the refusals together.
    const std::string cursor_before = read_bytes(cursor), code_before = read_bytes(code);
    for (const auto& c : cases)
        EXPECT_EQ(error_text(agent_config_switch_in(c.ask, c.home, c.exe, 5)), c.want) << c.ask.dump();
    EXPECT_EQ(read_bytes(cursor), cursor_before);
    EXPECT_EQ(read_bytes(code), code_before);
    // No backup may appear either: a refusal has to be decided before the backup is made.
    EXPECT_TRUE(backups_of(cursor).empty());
    EXPECT_TRUE(backups_of(code).empty());
    // The agent may also be an object holding its word.
    write_file(cursor, R"({"mcpServers":{"v":)" + remote + "}}");
    EXPECT_TRUE(
        agent_config_switch_in(Json::parse(R"({"agent":{"cursor":null},"name":"v"})"), home.path(), exe, 6));
}

// The flag tells whether a file already stands. With true the old file is backed up first, and a
// backup that cannot be made stops the write; with false no backup is made.
TEST(WriteConfigWithBackup, FailedBackupWritesNothing) {
    test_support::TempDir home("tavlin-write-");
    const fs::path file = home.path() / "mcp.json";
    // The mode 0640 differs from both the helper's default 0644 and the 0600 of new files, so
    // finding it later proves that it was carried over.
    write_file(file, "old", 0640);
    // A backup of that second already stands: it is never overwritten, and nothing is written.
    write_file(file.string() + ".tavlin-backup-9", "earlier");
    EXPECT_FALSE(write_config_with_backup(file, true, "new", 9));
    EXPECT_EQ(read_bytes(file), "old");
    EXPECT_EQ(read_bytes(file.string() + ".tavlin-backup-9"), "earlier");
    const auto written = write_config_with_backup(file, true, "new", 10);
    ASSERT_TRUE(written);
    EXPECT_EQ(read_bytes(file), "new");
    EXPECT_EQ(mode_of(file), 0640u);
    // The first star opens the result and the second the optional backup path inside it. The
    // backup gets the original's mode, so it is no more readable than the file it copies.
    EXPECT_EQ(mode_of(**written), 0640u);
    // A new file in new folders is private.
    const fs::path fresh = home.path() / "a/b/c.json";
    // Neither a nor a/b exists yet, so the call has to create both folders.
    const auto made = write_config_with_backup(fresh, false, "{}\n", 11);
    ASSERT_TRUE(made);
    // The call succeeded, and the empty inner optional says that there was nothing to back up.
    EXPECT_FALSE(*made);
    EXPECT_EQ(mode_of(fresh), 0600u);
}

// Claude Code gets a row even before its settings file exists, while Claude Desktop gets one only
// once its folder is there. A row is connected when the file holds the vault's entry.
TEST(ClaudeApps, DesktopRowOnlyWithItsFolder) {
    test_support::TempDir home("tavlin-claude-");
    const std::string code = (home.path() / ".claude.json").string();
    EXPECT_EQ(claude_apps_in(home.path(), exe),
              OrderedJson::parse(R"([{"kind":"code","label":"Claude Code","path":")" + code +
                                 R"(","connected":false}])"));
    // Only the folder is created, so the desktop row below names a settings file that does not
    // exist yet and is not connected.
    fs::create_directories(home.path() / ".config/Claude");
    write_file(
        home.path() / ".claude.json",
        R"({"mcpServers":{"tavlin-vault":{"type":"stdio","command":"/opt/tavlin/bin/tavlin-vault","args":["mcp"]}}})");
    const OrderedJson rows = claude_apps_in(home.path(), exe);
    // Stops the test on a wrong count, because rows[1] is read below.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["connected"], true);
    EXPECT_EQ(rows[1]["kind"], "desktop");
    EXPECT_EQ(rows[1]["path"], (home.path() / ".config/Claude/claude_desktop_config.json").string());
    EXPECT_EQ(rows[1]["connected"], false);
    EXPECT_EQ(claude_apps_in(std::nullopt, exe), OrderedJson::array());
}

// The old entry starts the right program but lacks "type":"stdio", so the first call replaces it
// and makes a backup. The second call finds exactly what it would write, answers "already" and
// leaves the disk alone.
TEST(ClaudeConnect, ReplacesOnceThenAnswersAlready) {
    test_support::TempDir home("tavlin-claude-");
    const fs::path file = home.path() / ".claude.json";
    const std::string old =
        R"({"mcpServers":{"tavlin-vault":{"command":"/opt/tavlin/bin/tavlin-vault","args":["mcp"]}},"projects":{}})";
    write_file(file, old, 0644);
    const auto first = claude_connect_in("code", home.path(), exe, 100);
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ((*first)["replaced"], true);
    EXPECT_EQ((*first)["already"], false);
    EXPECT_EQ((*first)["backup"], file.string() + ".tavlin-backup-100");
    // The entry comes back as indented JSON text under its name, not as a nested object.
    EXPECT_EQ((*first)["entry"],
              "{\n  \"tavlin-vault\": {\n    \"args\": [\n      \"mcp\"\n    ],\n"
              "    \"command\": \"/opt/tavlin/bin/tavlin-vault\",\n    \"type\": \"stdio\"\n  }\n}");
    EXPECT_EQ(read_bytes(file.string() + ".tavlin-backup-100"), old);
    EXPECT_EQ(mode_of(file), 0644u);
    // A different second is used, so an unwanted backup would show up as a second file in the
    // count below and not clash with the first.
    const auto second = claude_connect_in("code", home.path(), exe, 101);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["already"], true);
    EXPECT_EQ((*second)["backup"], nullptr);
    EXPECT_EQ(backups_of(file).size(), 1u);
}

// Covers a missing file, which is created, a blank one, which is filled, and one with the wrong
// shape, which is refused.
TEST(ClaudeConnect, NewBlankAndBrokenFiles) {
    test_support::TempDir home("tavlin-claude-");
    const auto made = claude_connect_in("desktop", home.path(), exe, 1);
    ASSERT_TRUE(made) << error_text(made);
    const fs::path desktop = home.path() / ".config/Claude/claude_desktop_config.json";
    EXPECT_EQ((*made)["backup"], nullptr);
    EXPECT_EQ((*made)["replaced"], false);
    EXPECT_EQ(mode_of(desktop), 0600u);
    // Claude Desktop's entry is written without the "type" key that Claude Code's has.
    EXPECT_EQ(
        Json::parse(read_bytes(desktop)),
        Json::parse(
            R"({"mcpServers":{"tavlin-vault":{"command":"/opt/tavlin/bin/tavlin-vault","args":["mcp"]}}})"));

    const fs::path code = home.path() / ".claude.json";
    // A file holding only white space counts as an empty document, although it would not parse as
    // JSON.
    write_file(code, " \n\t\r\n");
    ASSERT_TRUE(claude_connect_in("code", home.path(), exe, 2));
    EXPECT_TRUE(Json::parse(read_bytes(code))["mcpServers"].contains("tavlin-vault"));

    // This is valid JSON, but an array cannot hold named entries, so the file is refused and not
    // overwritten.
    write_file(code, R"({"mcpServers":[]})");
    const std::string refused =
        "Your Claude Code settings could not be changed, so nothing was written. Copy the command below and "
        "run it once instead.";
    EXPECT_EQ(error_text(claude_connect_in("code", home.path(), exe, 3)), refused);
    EXPECT_EQ(read_bytes(code), R"({"mcpServers":[]})");
    EXPECT_EQ(error_text(claude_connect_in("code", home.path(), "", 3)), refused);
    // Cursor is a known agent for switching, but connecting accepts only the two Claude programs.
    EXPECT_EQ(error_text(claude_connect_in("cursor", home.path(), exe, 3)),
              "Only Claude Code and Claude Desktop can be connected here.");
}

}  // namespace
}  // namespace tavlin::agent_channel
