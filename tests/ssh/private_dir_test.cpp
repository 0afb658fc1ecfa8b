/*
 * Checks the word lists that make up an ssh command, the parsing of host, login and key-type text,
 * the reading of a login record, and the life of private temporary directories. The text tests
 * compare exact results, often from a table that holds both accepted and refused input. The
 * directory tests first point TMPDIR at a folder of their own, since a directory's place is taken
 * from that variable when it is made. They then let the holder go out of scope and look at what is
 * left on disk.
 */
#include "ssh/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>

#include "core/later_cleanup.hpp"
#include "ssh/failure_printer.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using Words = std::vector<std::string>;

TEST(SshCommandBase, EndsWithPortTtyAndBracketedTarget) {
    // With no remote command the list asks for a terminal with -t. The closing five words start at
    // 26 - 5 = 21, so words 19 and 20 are the last option pair before the port.
    const Words words = ssh_command_base("2001:db8::1", 22, "deploy", std::nullopt);
    ASSERT_EQ(words.size(), 26u);
    EXPECT_EQ(words[0], "ssh");
    EXPECT_EQ(words[19], "-o");
    EXPECT_EQ(words[20], "PreferredAuthentications=publickey,keyboard-interactive,password");
    EXPECT_EQ((Words(words.end() - 5, words.end())), (Words{"-p", "22", "-t", "--", "deploy@[2001:db8::1]"}));

    // A remote command comes last and -t is left out. The -- ends ssh's options, so a target that
    // begins with a dash could not be read as one.
    const Words with_command = ssh_command_base("build-01", 2222, "deploy", "uptime");
    EXPECT_EQ((Words(with_command.end() - 5, with_command.end())),
              (Words{"-p", "2222", "--", "deploy@build-01", "uptime"}));
    EXPECT_EQ(std::count(with_command.begin(), with_command.end(), "-t"), 0);
    // An address already in brackets is not bracketed again.
    EXPECT_EQ(ssh_command_base("[::1]", 22, "u", "x").back(), "x");
    EXPECT_EQ(ssh_command_base("[::1]", 22, "u", "x").end()[-2], "u@[::1]");
}

TEST(SshCommandBase, NoSharingWordsGoRightAfterSsh) {
    const Words sharing{"-o", "ControlMaster=no",  "-o", "ControlPath=none",
                        "-o", "ControlPersist=no", "-o", "VerifyHostKeyDNS=no"};
    // The block already stands right after the program word, so the list comes back unchanged:
    // adding it twice equals adding it once.
    Words already{"ssh"};
    already.insert(already.end(), sharing.begin(), sharing.end());
    already.push_back("host");
    EXPECT_EQ(add_no_shared_connection_options(already), already);

    const Words git{"git", "fetch", "origin"};
    EXPECT_EQ(add_no_shared_connection_options(git), git);
    EXPECT_EQ(add_no_shared_connection_options({}), Words{});

    // The program is matched by the last part of its path, without regard to letter case. One
    // program word, eight option words and the host make ten.
    Words upper = add_no_shared_connection_options({"/usr/bin/SSH", "host"});
    ASSERT_EQ(upper.size(), 10u);
    EXPECT_EQ(upper[0], "/usr/bin/SSH");
    EXPECT_EQ(Words(upper.begin() + 1, upper.begin() + 9), sharing);
    EXPECT_EQ(upper[9], "host");

    // Eight words or fewer cannot hold the block after the program word: they always get it.
    EXPECT_EQ(add_no_shared_connection_options({"ssh"}).size(), 9u);
}

TEST(SshCommandBase, IsSshProgram) {
    struct Case {
        Words words;
        bool ssh;
    };
    // The whole last path part has to be ssh, so ssh2 and sshd fail, and a trailing slash leaves
    // that part empty. The escape \xff stops before the s, which is no hex digit, giving one
    // non-ASCII byte followed by ssh.
    const Case cases[] = {
        {{"ssh"}, true},   {{"/usr/bin/SSH", "x"}, true}, {{"Ssh"}, true},
        {{"ssh2"}, false}, {{"/usr/bin/sshd"}, false},    {{}, false},
        {{"ssh/"}, false}, {{"\xffssh"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_ssh_program(c.words), c.ssh) << (c.words.empty() ? "" : c.words[0]);
}

TEST(SshCommandBase, IdentityOptions) {
    const IdentityOptions none = identity_options(std::nullopt);
    EXPECT_EQ(none.words, (Words{"-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none"}));
    EXPECT_EQ(none.agent, "");
    // The inner quotes are for ssh, which splits option values at spaces; the agent path returned
    // beside the words has none. Naming the public half lets ssh pick the matching private key
    // from the agent at that socket.
    const IdentityOptions key = identity_options(IdentityKey{"/tmp/d/key.pub", "/tmp/d/key.sock"});
    EXPECT_EQ(key.words, (Words{"-o", "IdentitiesOnly=yes", "-o", "IdentityFile=\"/tmp/d/key.pub\"", "-o",
                                "IdentityAgent=\"/tmp/d/key.sock\""}));
    EXPECT_EQ(key.agent, "/tmp/d/key.sock");
}

TEST(HostArguments, ParseHostArg) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;
    };
    // Accepted text is brought to one form: lower case, no closing dot, the shortest IPv6 spelling
    // and an explicit port, 22 if none is given. An IPv6 address needs brackets, as its own colons
    // look like the one before a port. Ports run from 1 to 65535, and a sign or an overflowing
    // number is refused.
    const Case cases[] = {
        {"Build-01.Example.com.", "build-01.example.com:22"},
        {"[2001:DB8::1]:2222", "[2001:db8::1]:2222"},
        {"[2001:db8:0:0:0:0:0:1]", "[2001:db8::1]:22"},
        {"build-01:2222", "build-01:2222"},
        {"10.0.0.7", "10.0.0.7:22"},
        {"[10.0.0.7]:22", "10.0.0.7:22"},
        {"build-01:65535", "build-01:65535"},
        {"2001:db8::1", std::nullopt},
        {"deploy@build-01", std::nullopt},
        {"build-01:0", std::nullopt},
        {"build-01:65536", std::nullopt},
        {"build-01:", std::nullopt},
        {"-build.example.com", std::nullopt},
        {"build-.example.com", std::nullopt},
        {"ssh://build-01", std::nullopt},
        {"build 01", std::nullopt},
        {"*.example.com", std::nullopt},
        {"[2001:db8::1", std::nullopt},
        {"[2001:db8::1]2222", std::nullopt},
        {"[]:22", std::nullopt},
        {"[fe80::1%eth0]", std::nullopt},
        {"build-01:+22", std::nullopt},
        {"build-01:99999999999", std::nullopt},
        {"bücher.example", std::nullopt},
        {"a..b", std::nullopt},
        {"", std::nullopt},
        {std::string(255, 'a'), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_host_arg(c.text);
        if (c.canonical) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.canonical) << c.text;
        } else {
            // The message may read *parsed because it is built just when the assertion fails,
            // which means a value is there.
            ASSERT_FALSE(parsed) << c.text << " gave " << *parsed;
            EXPECT_EQ(parsed.error(), failure("invalid_host", texts::invalid_host_message));
        }
    }
}

TEST(HostArguments, SplitHostPort) {
    struct Case {
        std::string address;
        std::string host;
        std::uint16_t port;
    };
    // Unlike parse_host_arg, this split has no failure result. It cuts at the last colon outside
    // brackets, so a:b:2200 gives a:b, and a port that is no number or does not fit 16 bits
    // becomes 22. A plus sign and port 0 pass here.
    const Case cases[] = {
        {"[2001:db8::1]:2200", "2001:db8::1", 2200},
        {"build-01:2222", "build-01", 2222},
        {"build-01", "build-01", 22},
        {"build-01:ssh", "build-01", 22},
        {"build-01:+2200", "build-01", 2200},
        {"build-01:0", "build-01", 0},
        {"build-01:70000", "build-01", 22},
        {"a:b:2200", "a:b", 2200},
    };
    for (const Case& c : cases) {
        const auto [host, port] = split_host_port(c.address);
        EXPECT_EQ(host, c.host) << c.address;
        EXPECT_EQ(port, c.port) << c.address;
    }
}

TEST(HostArguments, LoginNamesAndKeyTypes) {
    // A name may start with an underscore but not with a digit, and 32 characters is the longest
    // that passes.
    EXPECT_TRUE(is_valid_login_name("_svc.deploy-1"));
    EXPECT_TRUE(is_valid_login_name(std::string(32, 'a')));
    EXPECT_FALSE(is_valid_login_name("Root"));
    EXPECT_FALSE(is_valid_login_name("1admin"));
    EXPECT_FALSE(is_valid_login_name(""));
    EXPECT_FALSE(is_valid_login_name(std::string(33, 'a')));

    EXPECT_TRUE(is_plain_key_type("ssh-ed25519-cert-v01@openssh.com"));
    EXPECT_FALSE(is_plain_key_type("ssh ed25519"));
    EXPECT_FALSE(is_plain_key_type("ssh-rsa'"));
}

TEST(HostArguments, ClientNameKeepsSixtyCharacters) {
    EXPECT_EQ(agent_tools_client_name(std::nullopt), "Tavlin Zuzid agent tools");
    EXPECT_EQ(agent_tools_client_name(std::string()), "Tavlin Zuzid agent tools");
    EXPECT_EQ(agent_tools_client_name(std::string(70, 'x')), "Tavlin Zuzid on " + std::string(60, 'x'));
    // The limit counts characters, not bytes: é takes two bytes in UTF-8, so the 60 kept here are
    // 120 bytes. A cut at 60 bytes would keep 30.
    std::string wide;
    for (int i = 0; i < 70; ++i) wide += "é";
    std::string expected;
    for (int i = 0; i < 60; ++i) expected += "é";
    EXPECT_EQ(agent_tools_client_name(wide), "Tavlin Zuzid on " + expected);
}

TEST(HostArguments, LoginRecordOfHostTrust) {
    const Json record = Json::parse(R"({"login": {"methods": ["password", "key"],
        "key": {"key_material": "-----BEGIN", "passphrase": ""}}})");
    // An empty text, a value that is not text, a missing member and a malformed pointer all read
    // as nothing, so a caller has one case to handle.
    EXPECT_EQ(login_text_at(record, "/login/key/key_material"), "-----BEGIN");
    EXPECT_EQ(login_text_at(record, "/login/key/passphrase"), std::nullopt);
    EXPECT_EQ(login_text_at(record, "/login/methods"), std::nullopt);
    EXPECT_EQ(login_text_at(record, "/login/none"), std::nullopt);
    EXPECT_EQ(login_text_at(record, "no pointer"), std::nullopt);
    EXPECT_TRUE(login_uses_key(record));
    // The methods have to be a list that holds key; the bare string does not count, and neither
    // does a record that is not an object.
    EXPECT_FALSE(login_uses_key(Json::parse(R"({"login": {"methods": "key"}})")));
    EXPECT_FALSE(login_uses_key(Json::array()));

    const Failure f = failure("refused", "no");
    EXPECT_EQ(failure_for_step(f, "failed"), f);
    EXPECT_EQ(failure_for_step(f, "done"), std::nullopt);

    const std::string tail =
        ", so nothing was sent. Zuzid changes a server only by signing in as that login, never with this "
        "computer's "
        "own SSH keys or agent. Check the login and its SSH key on the server's page in Zuzid, then press "
        "again.";
    EXPECT_EQ(missing_login_secret_text("web-01", true),
              "The login your vault links to web-01 signs in with its SSH key, and Corvane sent none" + tail);
    EXPECT_EQ(missing_login_secret_text("web-01", false),
              "Corvane sent no SSH key and no password for the login your vault links to web-01" + tail);
}

TEST(PrivateDirs, MadeUnderTmpdirAndRemovedWithTheirTree) {
    test_support::TempDir root("tavlin-ssh-root-");
    test_support::EnvGuard env("TMPDIR", root.path().string());
    std::filesystem::path path;
    {
        auto dir = make_private_dir_of_kind("askpass");
        ASSERT_TRUE(dir);
        path = dir->path();
        EXPECT_EQ(path.parent_path(), root.path());
        EXPECT_TRUE(
            std::regex_match(path.filename().string(),
                             std::regex("tavlin-askpass-" + std::to_string(::getpid()) + "-[0-9a-f]{16}")));
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask 07777 takes in the set-id and sticky bits, so the mode has to be 0700 exactly.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // A nested tree shows that the removal is recursive, as rmdir alone fails on a directory
        // with content.
        std::filesystem::create_directories(path / "a" / "b");
        std::ofstream(path / "a" / "b" / "file") << "x";
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    auto jump = make_private_dir();
    ASSERT_TRUE(jump);
    EXPECT_TRUE(jump->path().filename().string().starts_with("tavlin-jump-"));
    remove_private_dir(*jump);
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

// A directory left to the later clean-up outlives its holder until that clean-up has run, then
// goes with its tree.
TEST(PrivateDirs, ALaterRemovedDirGoesOnceTheLaterCleanUpRan) {
    test_support::TempDir root("tavlin-ssh-root-");
    test_support::EnvGuard env("TMPDIR", root.path().string());
    std::promise<void> open;
    // This job blocks the clean-up until the promise is set, so the removal queued after it cannot
    // have run when the file is looked for. The shared future can be copied, which keeps the
    // lambda copyable.
    clean_up_later([opened = open.get_future().share()] { opened.wait(); });
    std::filesystem::path path;
    {
        auto made = make_private_dir();
        ASSERT_TRUE(made);
        path = made->path();
        std::ofstream(path / "file") << "x";
        const LaterRemovedDir dir{std::move(*made)};
    }
    EXPECT_TRUE(std::filesystem::exists(path / "file")) << "its holder does not wait for the removal";
    // Has to come before the wait, which would otherwise not return because the first job is still
    // blocked.
    open.set_value();
    wait_for_later_cleanup();
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(PrivateDirs, UnusableTemporaryFolderFails) {
    test_support::EnvGuard env("TMPDIR", "/nonexistent/tavlin-test");
    auto dir = make_private_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), failure("socket_unavailable", "a private directory could not be made"));

    // The guards stack within one scope and end in reverse order. An unset and an empty TMPDIR
    // both fall back to /tmp.
    test_support::EnvGuard unset("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_dir_root(), "/tmp");
    test_support::EnvGuard empty("TMPDIR", "");
    EXPECT_EQ(temp_dir_root(), "/tmp");
}

TEST(PrivateDirs, TemporaryFolderSshCanName) {
    struct Case {
        std::string path;
        bool usable;
    };
    // A space passes, as quoting covers it, while characters with a meaning of their own in ssh's
    // configuration, such as the percent sign, do not. The last path holds a real tab followed by
    // "here", not a backslash.
    const Case cases[] = {
        {"/tmp", true},        {"/home/a b/tmp", true}, {"/tmp/100%", false},
        {"/tmp/$HOME", false}, {"/tmp/\"q\"", false},   {"/tmp/it's", false},
        {"/tmp/a\\b", false},  {"/tmp/bücher", false},  {"/tmp/tab\there", false},
    };
    for (const Case& c : cases) {
        auto checked = check_temp_dir_path(c.path);
        EXPECT_EQ(checked.has_value(), c.usable) << c.path;
        if (!checked) {
            EXPECT_EQ(checked.error().code, "tmpdir_unusable");
        }
    }
}

}  // namespace
}  // namespace tavlin::ssh
