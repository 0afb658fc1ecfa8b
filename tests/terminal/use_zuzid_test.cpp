// "Use Zuzid for ssh in my terminal": the remembered file, the generated configuration, the
// include block at the top of "~/.ssh/config" with its backup, and the setting's commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"
#include "terminal/ssh_terminal.hpp"

namespace tavlin::terminal {
namespace {

namespace fs = std::filesystem;

// Follows the setting from plain text up to real files and sockets. The first tests pass strings
// and JSON to the functions that generate, strip and parse, the next group writes the include
// block into files below a temporary home, and the last group turns the setting on, refreshes it
// and turns it off with a scripted list of servers. SettingTest inherits the paths and the
// expected block of WriteIncludesTest. The strip cases and block() both build on this marker, so a
// new wording has to be entered here too.
const std::string marker =
    "# Added by Tavlin Zuzid (Settings \u2192 Use Zuzid for ssh in my terminal). Remove it there.";

// Binary mode keeps "\r\n" as it is in the file. A file that cannot be opened reads as an empty
// string, so an expectation of empty text would not prove that the file exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next line of a test looks at it.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Answers nothing to both questions. That is enough here, because these tests open sockets but
// never sign in through them.
struct NoCertificate final : CertificateSource {
    std::optional<Bytes> certificate_for(const std::string&) override { return std::nullopt; }
    std::optional<Bytes> sign_for(const std::string&, ByteView, ByteView) override { return std::nullopt; }
};

TEST(GeneratedConfig, HeaderThenOneBlockPerHost) {
    EXPECT_EQ(texts::zuzid::header.size(), 179u);
    // The size counts bytes: the arrow takes three in UTF-8, the other 86 characters one each.
    EXPECT_EQ(marker.size(), 89u);
    const std::string long_title(200, 't');
    // The first title holds a newline, DEL and U+0085, and comes out as "Webone!"; a newline left
    // in would end the comment and start a line of configuration. The second host differs from the
    // first in case alone and gets no block, even with port 2222. The third title is cut from 200
    // characters to 80.
    const std::vector<Server> servers = {
        {"web-01", "Web\none\x7f\u0085!", "Web.Example.org", 22},
        {"web-02", "same host, other case", "web.example.org", 2222},
        {"db-02", long_title, "10.0.0.2", 22},
    };
    const std::string text = generated_config("/h/.tavlin/ssh", servers);
    // The first socket name is written out, which pins the mapping from "web-01" to its file; the
    // name for "db-02" comes from socket_file_name. The ports do not appear in the blocks.
    EXPECT_EQ(text, std::string(texts::zuzid::header) +
                        "\n# Webone!\nMatch host Web.Example.org\n"
                        "  IdentityAgent \"/h/.tavlin/ssh/0b9d9f06cc8cf447.sock\"\n  VerifyHostKeyDNS no\n"
                        "\n# " +
                        std::string(80, 't') +
                        "\nMatch host 10.0.0.2\n"
                        "  IdentityAgent \"/h/.tavlin/ssh/" +
                        socket_file_name("db-02") + "\"\n  VerifyHostKeyDNS no\n");
}

TEST(IncludeBlock, IsTakenOutWhereverItStands) {
    const std::string block = marker + "\nInclude \"/h/.tavlin/ssh/config\"\n\n";
    struct Case {
        const char* name;
        std::string text, stripped;
    };
    // What goes is the marker line, an Include line directly below it and one blank line after
    // that. The blank line before a block in the middle therefore stays, and an Include without
    // the marker is the person's own.
    const Case cases[] = {
        {"at the top", block + "Host a\n  User b\n", "Host a\n  User b\n"},
        {"in the middle", "Host a\n\n" + block + "Host c\n", "Host a\n\nHost c\n"},
        {"another home's path, spaces after the marker",
         marker + "  \n  Include \"/other/config\"\n \nHost a\n", "Host a\n"},
        {"no blank line after it", marker + "\nInclude x\nHost a\n", "Host a\n"},
        {"a marker alone keeps what follows", marker + "\nHost a\n", "Host a\n"},
        {"CRLF lines of the person stay", "Host a\r\n" + block + "Host b\r\n", "Host a\r\nHost b\r\n"},
        {"no block", "Host a\nInclude other\n", "Host a\nInclude other\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_include_block(c.text), c.stripped) << c.name;
}

TEST(RememberedFile, ReadsStrictlyAndEveryFaultIsOff) {
    const Remembered on{true, {{"web-01", "Web", "web.example.org", 22}}};
    const std::string text = remembered_text(on);
    // The exact text pins the order of the keys as well as their values.
    EXPECT_EQ(
        text,
        R"({"on":true,"servers":[{"item_id":"web-01","title":"Web","host":"web.example.org","port":22}]})");
    const auto back = read_remembered(text);
    EXPECT_TRUE(back.on);
    ASSERT_EQ(back.servers.size(), 1u);
    EXPECT_EQ(back.servers[0].host, "web.example.org");
    EXPECT_TRUE(read_remembered(R"({"on":true,"servers":[],"extra":1})").on) << "unknown keys are ignored";
    // In turn: no "on", "on" twice, a port missing, above 65535 and given as a string, "on" not a
    // boolean, and no JSON at all. One faulty server turns the whole file off, where parse_servers
    // would keep its good neighbours.
    for (const char* bad : {
             R"({"servers":[]})",
             R"({"on":true,"on":true,"servers":[]})",
             R"({"on":true,"servers":[{"item_id":"a","title":"","host":"h"}]})",
             R"({"on":true,"servers":[{"item_id":"a","title":"","host":"h","port":70000}]})",
             R"({"on":true,"servers":[{"item_id":"a","title":"","host":"h","port":"22"}]})",
             R"({"on":"yes","servers":[]})",
             "not json",
         }) {
        const auto read = read_remembered(bad);
        EXPECT_FALSE(read.on) << bad;
        EXPECT_TRUE(read.servers.empty()) << bad;
    }
}

TEST(ServerList, KeepsTheEntriesThatPassTheChecks) {
    // The three kept are a-1, b-1 and c-1. A title that is a number or absent does not cost an
    // entry its place, and a port that is out of range or a string becomes 22. The slash in "d/1"
    // and the leading dash of e-1's host, which ssh could take for an option, drop those entries,
    // as does the bare string.
    const Json answer = Json::parse(R"({"servers":[
        {"item_id":"a-1","title":"A","host":"a.example","port":2200},
        {"item_id":"b-1","title":7,"host":"b.example","port":70000},
        {"item_id":"c-1","host":"c.example","port":"22"},
        {"item_id":"d/1","host":"d.example","port":22},
        {"item_id":"e-1","host":"-oProxyCommand=x","port":22},
        "not an object"]})");
    const auto servers = parse_servers(answer);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].port, 2200);
    EXPECT_EQ(servers[1].title, "");
    EXPECT_EQ(servers[1].port, 22);
    EXPECT_EQ(servers[2].port, 22);
    // An object where the list should be gives no servers, not an error.
    EXPECT_TRUE(parse_servers(Json::parse(R"({"servers":{}})")).empty());
}

class WriteIncludesTest : public ::testing::Test {
protected:
    fs::path config() const { return home_.path() / ".ssh" / "config"; }
    fs::path backup() const { return home_.path() / ".ssh" / "config.before-tavlin"; }
    // Has to match the written block byte for byte, with the path in quotes and the blank line at
    // the end, since the tests compare whole files with it.
    std::string block() const {
        return marker + "\nInclude \"" + (home_.path() / ".tavlin/ssh/config").string() + "\"\n\n";
    }
    std::expected<std::string, std::string> write(const std::vector<Server>& servers = {}) {
        return write_ssh_includes(home_.path(), servers);
    }

    test_support::TempHome home_{"tavlin-zuzid-"};
};

TEST_F(WriteIncludesTest, AMissingConfigIsCreatedWithTheBlockAndNoBackup) {
    const auto line = write({{"web-01", "Web", "web.example.org", 22}});
    ASSERT_TRUE(line) << line.error();
    // On success the result is the Include line itself, without the marker.
    EXPECT_EQ(*line, "Include \"" + (home_.path() / ".tavlin/ssh/config").string() + "\"");
    EXPECT_EQ(read_text(config()), block());
    EXPECT_FALSE(fs::exists(backup()));
    struct stat st {};
    ASSERT_EQ(::stat((home_.path() / ".tavlin/ssh/config").c_str(), &st), 0);
    // The mask removes the file type from st_mode and keeps the permission bits together with
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((home_.path() / ".tavlin/ssh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nothing is left beside the files.
    for (const auto& entry : fs::directory_iterator(home_.path() / ".ssh"))
        EXPECT_EQ(entry.path().filename(), "config");
}

TEST_F(WriteIncludesTest, TheBlockGoesOnTopOnceWithOneBackup) {
    // The two leading newlines disappear from the configuration once the block is on top, but the
    // backup must still have them.
    write_text(config(), "\n\nHost a\n  User b\n");
    ::chmod(config().c_str(), 0640);
    ASSERT_TRUE(write());
    EXPECT_EQ(read_text(config()), block() + "Host a\n  User b\n");
    EXPECT_EQ(read_text(backup()), "\n\nHost a\n  User b\n");
    struct stat st {};
    ASSERT_EQ(::stat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the person's mode stays";
    // Replacing the file through a rename would give the path another inode, so an equal number
    // after the second write shows that it was not replaced.
    const auto inode = st.st_ino;

    // Written already: nothing is written again.
    ASSERT_TRUE(write());
    ASSERT_EQ(::stat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);

    // Moved into the middle by the person: back on top, and the backup is the first one still.
    write_text(config(), "Host a\n" + block() + "Host c\n");
    ASSERT_TRUE(write());
    EXPECT_EQ(read_text(config()), block() + "Host a\nHost c\n");
    // The moved block was written over a newer text, yet the backup still holds what stood there
    // before the first write.
    EXPECT_EQ(read_text(backup()), "\n\nHost a\n  User b\n");
}

TEST_F(WriteIncludesTest, ALinkedConfigKeepsItsLinkAndAReadOnlyOneIsLeftAlone) {
    const fs::path target = home_.path() / "dotfiles" / "ssh_config";
    write_text(target, "Host a\n");
    fs::create_directories(config().parent_path());
    // The target comes first and the link second. Writing has to reach the file behind the link,
    // because putting a new file in its place would cut the person's dotfiles off.
    fs::create_symlink(target, config());
    ASSERT_TRUE(write());
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_text(target), block() + "Host a\n");

    ASSERT_TRUE(remove_ssh_include(home_.path()));
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(read_text(target), "Host a\n");

    ::chmod(target.c_str(), 0444);
    const auto refused = write();
    ASSERT_FALSE(refused);
    // The message names the path the person knows, not the file the link leads to.
    EXPECT_EQ(refused.error(), "~/.ssh/config could not be written (Permission denied)");
    EXPECT_EQ(read_text(target), "Host a\n");
    // With the block already gone there is nothing to write, so the read-only mode does not make
    // this fail.
    const auto not_removed = remove_ssh_include(home_.path());
    EXPECT_TRUE(not_removed) << "nothing to take out";
}

// The included file sends ssh to the server's socket for that host only (OpenSSH reads it).
TEST_F(WriteIncludesTest, SshReadsTheSocketForTheServerOnly) {
    if (!fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "no OpenSSH client";
    write_text(config(), "Host *\n  ServerAliveInterval 7\n");
    ASSERT_TRUE(write({{"web-01", "Web", "web.example.org", 22}}));
    auto agent_of = [&](const std::string& host) {
        process::Launch launch;
        // "-G" makes ssh print the settings it would use for the host and exit without connecting;
        // "-F" has it read this file in place of the usual ones.
        launch.argv = {"/usr/bin/ssh", "-G", "-F", config().string(), host};
        launch.environment = {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"};
        launch.out = process::Stdio::pipe;
        launch.err = process::Stdio::pipe;
        auto child = process::spawn(launch);
        EXPECT_TRUE(child);
        // Spelled as std::string because the lambda's return type is deduced and has to agree with
        // the last return.
        if (!child) return std::string();
        process::Output output;
        // Both pipes are read to the end before the wait. A child that filled a pipe nobody reads
        // would block and never exit.
        EXPECT_TRUE(process::drain(*child, output, {}));
        EXPECT_EQ(process::exit_code_of(*process::wait(child->pid)), 0) << output.err;
        std::string agent;
        std::istringstream lines(output.out);
        // ssh prints one setting a line with the keyword in lower case. "identityagent " is 14
        // characters long, so substr(14) leaves the path; without such a line the result stays
        // empty.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("identityagent ")) agent = line.substr(14);
        return agent;
    };
    EXPECT_EQ(agent_of("web.example.org"), (home_.path() / ".tavlin/ssh/0b9d9f06cc8cf447.sock").string());
    EXPECT_EQ(agent_of("other.example.org"), "");
}

// ---- the setting ------------------------------------------------------------------------------------

class SettingTest : public WriteIncludesTest {
protected:
    // The callback keeps its own copy of the answer and returns the same one at each call.
    ServersPost answering(Json answer) {
        return [answer]() -> std::expected<Json, std::string> { return answer; };
    }

    Terminal terminal_;
    std::shared_ptr<CertificateSource> source_ = std::make_shared<NoCertificate>();
    // "asks_every_use" and "managed" are passed on in the answer to turning the setting on, but
    // are not part of the remembered file.
    Json corvane_ = Json::parse(R"({"servers":[{"item_id":"web-01","title":"Web","host":"web.example.org",
        "port":22,"asks_every_use":false}],"managed":[{"item_id":"web-01"}]})");
};

TEST_F(SettingTest, OnWritesStartsAndRemembersOffTakesItAllAway) {
    write_text(config(), "Host a\n");
    const auto on = set_ssh_terminal(terminal_, source_, true, answering(corvane_));
    ASSERT_TRUE(on) << on.error().text();
    EXPECT_EQ((*on)["on"], true);
    EXPECT_EQ((*on)["line"], "Include \"" + (home_.path() / ".tavlin/ssh/config").string() + "\"");
    // Comparing the whole dump includes "asks_every_use": the servers go out as they came in, not
    // cut down to the four remembered fields.
    EXPECT_EQ((*on)["servers"].dump(), OrderedJson::parse(corvane_["servers"].dump()).dump());
    EXPECT_EQ((*on)["managed"].dump(), R"([{"item_id":"web-01"}])");
    const fs::path socket = home_.path() / ".tavlin/ssh/0b9d9f06cc8cf447.sock";
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_EQ(load_remembered_servers().servers.size(), 1u);
    // Without a fresh answer the reply is built from the remembered file alone, so "managed" is
    // empty.
    EXPECT_EQ(
        ssh_terminal_answer(load_remembered_servers(), std::nullopt).dump(),
        R"({"on":true,"line":)" + Json((*on)["line"].get<std::string>()).dump() +
            R"(,"servers":[{"item_id":"web-01","title":"Web","host":"web.example.org","port":22}],"managed":[]})");

    const auto off = set_ssh_terminal(terminal_, source_, false, answering(corvane_));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->dump(), R"({"on":false,"line":null,"servers":[],"managed":[]})");
    EXPECT_EQ(read_text(config()), "Host a\n");
    // Turning off takes the block out of the configuration but leaves the backup where it is.
    EXPECT_EQ(read_text(backup()), "Host a\n");
    EXPECT_FALSE(fs::exists(home_.path() / ".tavlin/ssh/config"));
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_TRUE(terminal_.sockets->sockets.empty());
    EXPECT_FALSE(load_remembered_servers().on);
}

TEST_F(SettingTest, ARefreshWithoutServersLeavesTheHeaderOnly) {
    ASSERT_TRUE(set_ssh_terminal(terminal_, source_, true, answering(corvane_)));
    // An answer without "servers" counts as an empty list, not as a failure. The setting stays on,
    // while the socket opened a line earlier is closed and its block leaves the file.
    const auto refreshed = refresh_servers(terminal_, source_, answering(Json::object()));
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(read_text(home_.path() / ".tavlin/ssh/config"), texts::zuzid::header);
    EXPECT_TRUE(terminal_.sockets->sockets.empty());
    const auto remembered = load_remembered_servers();
    EXPECT_TRUE(remembered.on);
    EXPECT_TRUE(remembered.servers.empty());
    ASSERT_TRUE(set_ssh_terminal(terminal_, source_, false, answering(corvane_)));
}

TEST_F(SettingTest, FailuresAreThePlainSentences) {
    // std::unexpect builds the error in place, so the callback fails with this sentence, and the
    // caller must get it back unchanged.
    const auto refused = set_ssh_terminal(terminal_, source_, true, [] {
        return std::expected<Json, std::string>(std::unexpect,
                                                "This computer is not connected to your vault.");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "This computer is not connected to your vault.");
    EXPECT_FALSE(load_remembered_servers().on);

    // An unreadable configuration is left as it is; the rest of turning off goes on.
    fs::create_directories(config());
    // The path is now a directory, which cannot be read as a configuration, and turning off still
    // has to succeed.
    ASSERT_TRUE(set_ssh_terminal(terminal_, source_, false, answering(corvane_)));
    EXPECT_TRUE(fs::is_directory(config()));

    // Removes HOME from the environment. This comes last because the steps above need it to find
    // their files.
    home_.set_env("HOME", std::nullopt);
    const auto homeless = set_ssh_terminal(terminal_, source_, true, answering(corvane_));
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error().text(), "Your home folder could not be found.");
}

}  // namespace
}  // namespace tavlin::terminal
