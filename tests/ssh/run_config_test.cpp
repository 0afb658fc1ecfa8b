/*
 * Checks how settings read through ssh -G become a run's own configuration file, how recorded host
 * keys are found with ssh-keygen, and how the client's version is judged. Settings arrive through
 * a reader function, so some tests answer with a fixed map while others run the real ssh on a file
 * they wrote. The run's file can be named first and written later, with its text already used for
 * a reading in between. The last test joins the file's options with the words a pinning callback
 * adds. The programs ssh and ssh-keygen have to be on PATH.
 */
#include "ssh/run_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/encoding.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using Words = std::vector<std::string>;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    // The temporary stream is closed at the end of the statement, so a program started next sees
    // the whole text.
    std::ofstream(path) << text;
}

// A PrivateDir of the test's own, under a TMPDIR that goes with the test.
struct RunDir {
    // Order matters: TMPDIR has to point at root before make_private_dir reads it, and members are
    // destroyed in reverse, so dir is gone before its parent.
    test_support::TempDir root{"tavlin-run-config-"};
    test_support::EnvGuard env{"TMPDIR", root.path().string()};
    PrivateDir dir = *make_private_dir();
};

TEST(RunSshConfig, KeepsAllowedSettingsSortedInANewPrivateFile) {
    RunDir run;
    const SshSettingsReader reader = [](const Words&) -> Result<SshDestination> {
        return SshDestination{{"user", "deploy"},
                              {"port", "2222"},
                              {"hostname", "10.0.0.7"},
                              {"proxycommand", "nc %h %p"},
                              {"identityfile", "~/.ssh/id_ed25519"},
                              {"controlpath", "/tmp/cm-%r"},
                              {"hostkeyalias", ""},
                              {"knownhostscommand", "/bin/true"},
                              {"ciphers", "aes256-gcm@openssh.com"}};
    };
    // Both -F pairs given by the caller are dropped and one naming the new file is put at the end:
    // six words in, four out.
    auto options = write_run_ssh_config({"-o", "BatchMode=no", "-F", "/a", "-F", "/b"}, {"ssh", "host"},
                                        reader, run.dir);
    ASSERT_TRUE(options) << failure_text(options.error());
    ASSERT_EQ(options->size(), 4u);
    EXPECT_EQ((Words(options->begin(), options->begin() + 3)), (Words{"-o", "BatchMode=no", "-F"}));
    const std::filesystem::path file = options->back();
    EXPECT_EQ(file.parent_path(), run.dir.path());
    EXPECT_TRUE(file.filename().string().starts_with("ssh_config-"));
    EXPECT_EQ(file.filename().string().size(), std::string("ssh_config-").size() + 16);
    // Four of the nine settings are kept, sorted by name. Those that run a program or name a key
    // file or control socket are gone, and so is the alias with its empty value.
    EXPECT_EQ(read_file(file), "ciphers aes256-gcm@openssh.com\nhostname 10.0.0.7\nport 2222\nuser deploy\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const SshSettingsReader broken = [](const Words&) -> Result<SshDestination> {
        return std::unexpected(failure("destination_unreadable", "ssh -G could not be run"));
    };
    EXPECT_EQ(write_run_ssh_config({}, {"ssh", "h"}, broken, run.dir).error().code, "destination_unreadable");
}

TEST(RunSshConfig, PersonsConfigReadBySshItselfThenReadBack) {
    RunDir run;
    const std::filesystem::path config = run.root.path() / "person_config";
    write_file(config,
               "Host build\n"
               "  HostName 127.0.0.1\n  Port 2222\n  User deploy\n"
               "  ProxyCommand nc %h %p\n  IdentityFile ~/.ssh/id_other\n  ControlPath ~/.ssh/cm-%r@%h\n"
               "  ControlMaster auto\n  ServerAliveInterval 15\n");
    auto options =
        write_run_ssh_config({}, {"ssh", "-F", config.string(), "build"}, read_ssh_destination, run.dir);
    ASSERT_TRUE(options) << failure_text(options.error());
    const std::string written = read_file(options->back());
    // ssh -G prints its keywords in lower case, so these spellings are enough to find a setting
    // that slipped through.
    for (std::string_view dropped :
         {"proxycommand", "identityfile", "controlpath", "controlmaster", "identityagent"})
        EXPECT_EQ(written.find(dropped), std::string::npos) << dropped;
    EXPECT_NE(written.find("port 2222\n"), std::string::npos);
    EXPECT_NE(written.find("user deploy\n"), std::string::npos);
    Words lines;
    // Steps past one newline at a time and ends because the text's last character is a newline.
    for (std::size_t start = 0; start < written.size();) {
        const std::size_t end = written.find('\n', start);
        lines.push_back(written.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));

    // ssh reads the run's file as its whole configuration.
    auto reread = read_ssh_destination({"ssh", "-F", options->back(), "build"});
    ASSERT_TRUE(reread) << failure_text(reread.error());
    EXPECT_EQ(reread->at("hostname"), "127.0.0.1");
    EXPECT_EQ(reread->at("port"), "2222");
    EXPECT_EQ(reread->at("user"), "deploy");
    EXPECT_EQ(reread->at("serveraliveinterval"), "15");
    EXPECT_EQ(reread->count("proxycommand"), 0u);
}

// A reading started before its configuration file is written answers what a reading of the
// written file does, and waits for the text rather than reading a file that is not there yet.
TEST(RunSshConfig, AReadingStartedBeforeItsFileAnswersWhatTheFileGives) {
    RunDir run;
    // Gives the path and its -F words without creating the file, which the callback below checks.
    auto named = name_run_ssh_config({"-o", "BatchMode=no"}, run.dir);
    ASSERT_TRUE(named) << failure_text(named.error());
    const SshDestination prepared{{"hostname", "127.0.0.1"},
                                  {"port", "2222"},
                                  {"user", "deploy"},
                                  {"serveraliveinterval", "15"},
                                  {"proxycommand", "nc %h %p"}};
    const std::string text = run_ssh_config_text(prepared);
    EXPECT_EQ(text, "hostname 127.0.0.1\nport 2222\nserveraliveinterval 15\nuser deploy\n");
    Words words{"ssh", "-o", "ControlMaster=no"};
    words.insert(words.end(), named->options.begin(), named->options.end());
    // The port on the command line has to win over the 2222 in the text, whichever way that text
    // reaches ssh.
    words.insert(words.end(), {"-p", "2200", "--", "build", "true"});

    std::atomic<bool> asked = false;
    auto early = read_ssh_destination_config_later(words, named->path, [&]() -> Result<std::string> {
        asked = true;
        EXPECT_FALSE(std::filesystem::exists(named->path));
        return text;
    });
    ASSERT_TRUE(early) << failure_text(early.error());
    EXPECT_TRUE(asked);
    // Written after the early reading has answered; the same words are then read the usual way,
    // and the two answers have to be equal.
    ASSERT_TRUE(write_run_ssh_config_file(named->path, text));
    auto later = read_ssh_destination(words);
    ASSERT_TRUE(later) << failure_text(later.error());
    EXPECT_EQ(*early, *later);
    EXPECT_EQ(early->at("serveraliveinterval"), "15");  // read from the text
    EXPECT_EQ(early->at("port"), "2200");               // the command line's, as with the file
    EXPECT_EQ(early->count("proxycommand"), 0u);

    // The text's failure is the answer.
    const Failure unread = failure("destination_unreadable", "x");
    // The file exists by now, yet the failure to get the text is what counts; the file is not used
    // as a fallback.
    EXPECT_EQ(read_ssh_destination_config_later(
                  words, named->path, [&]() -> Result<std::string> { return std::unexpected(unread); })
                  .error(),
              unread);
}

TEST(RunSshConfig, SettingsTextFirstLineWins) {
    // Keywords are lowered and the first line for one wins, as in ssh itself, so port stays 22. A
    // lone word gets an empty value, blank lines are skipped, and a value keeps its inner spaces.
    const SshDestination settings =
        parse_ssh_settings("Port 22\nport 2222\n  User   deploy  \nflag\n\n  \nHostName a b\n");
    EXPECT_EQ(settings.at("port"), "22");
    EXPECT_EQ(settings.at("user"), "deploy");
    EXPECT_EQ(settings.at("flag"), "");
    EXPECT_EQ(settings.at("hostname"), "a b");
    EXPECT_EQ(settings.size(), 4u);

    // A program that cannot be started and one that ran and failed share a code but differ in
    // text.
    EXPECT_EQ(read_ssh_destination({"/nonexistent/ssh", "host"}).error(),
              failure("destination_unreadable", "ssh -G could not be run"));
    EXPECT_EQ(read_ssh_destination({"ssh", "-F", "/nonexistent/config", "host"}).error(),
              failure("destination_unreadable", "ssh -G could not read where this command connects"));
}

TEST(RunSshConfig, MemoReadsTheRunsOwnWordsOnce) {
    std::atomic<int> reads = 0;
    SshSettingsMemo memo;
    memo.words = {"ssh", "build"};
    memo.reader = [&](const Words& words) -> Result<SshDestination> {
        ++reads;
        // Keeps the first read open long enough for the other threads to arrive during it; they
        // have to wait for its answer instead of reading again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return SshDestination{{"hostname", words.back()}};
    };
    const SshSettingsReader reader = memo_ssh_settings(memo);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { EXPECT_EQ(reader({"ssh", "build"})->at("hostname"), "build"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(reader({"ssh", "other"})->at("hostname"), "other");
    EXPECT_EQ(reader({"ssh", "other"})->at("hostname"), "other");
    // Words other than the memo's own go to the reader each time: one read for build plus two for
    // other.
    EXPECT_EQ(reads, 3);

    // A failed read is not kept.
    int tries = 0;
    SshSettingsMemo failing;
    failing.words = {"ssh", "x"};
    failing.reader = [&](const Words&) -> Result<SshDestination> {
        // The first call fails, the second reads again and is kept, and the third is answered from
        // the memo, hence two tries.
        if (++tries == 1) return std::unexpected(failure("destination_unreadable", "no"));
        return SshDestination{{"port", "22"}};
    };
    const SshSettingsReader again = memo_ssh_settings(failing);
    EXPECT_FALSE(again({"ssh", "x"}));
    EXPECT_TRUE(again({"ssh", "x"}));
    EXPECT_TRUE(again({"ssh", "x"}));
    EXPECT_EQ(tries, 2);
}

TEST(KnownHosts, SettingsFromSshG) {
    test_support::EnvGuard home("HOME", "/home/p");
    // Both values say none, in either letter case, so no file is named and the four usual ones are
    // used.
    const KnownHostsSettings defaults =
        known_hosts_settings({{"userknownhostsfile", "none"}, {"globalknownhostsfile", "NONE"}});
    EXPECT_EQ(defaults.files,
              (std::vector<std::filesystem::path>{"/home/p/.ssh/known_hosts", "/home/p/.ssh/known_hosts2",
                                                  "/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"}));
    EXPECT_EQ(defaults.keygen, "ssh-keygen");
    EXPECT_EQ(defaults.host_key_alias, std::nullopt);

    // One value may name several files, split at spaces. Here none for the global list adds
    // nothing, and the defaults stay out because other files were named.
    const KnownHostsSettings two = known_hosts_settings({{"userknownhostsfile", "~/.ssh/kh /srv/kh2"},
                                                         {"globalknownhostsfile", "none"},
                                                         {"hostkeyalias", "build"}});
    EXPECT_EQ(two.files, (std::vector<std::filesystem::path>{"/home/p/.ssh/kh", "/srv/kh2"}));
    EXPECT_EQ(two.host_key_alias, "build");
    EXPECT_EQ(known_hosts_settings({{"hostkeyalias", "None"}}).host_key_alias, std::nullopt);

    EXPECT_EQ(expand_tilde("~"), "/home/p");
    EXPECT_EQ(expand_tilde("~/x"), "/home/p/x");
    EXPECT_EQ(expand_tilde("~x"), "~x");
    test_support::EnvGuard no_home("HOME", std::nullopt);
    // Without HOME the home part is empty, so ~/x turns into the relative path x.
    EXPECT_EQ(expand_tilde("~"), "");
    EXPECT_EQ(expand_tilde("~/x"), "x");
}

TEST(KnownHosts, NameUnderWhichAHostIsRecorded) {
    KnownHostsSettings settings;
    // Port 22, given or implied, is recorded as the bare name; another port puts the name in
    // brackets with the port behind it.
    EXPECT_EQ(known_hosts_name(settings, "build-01:22"), "build-01");
    EXPECT_EQ(known_hosts_name(settings, "build-01"), "build-01");
    EXPECT_EQ(known_hosts_name(settings, "build-01:2222"), "[build-01]:2222");
    EXPECT_EQ(known_hosts_name(settings, "[2001:db8::1]:2222"), "[2001:db8::1]:2222");
    // An alias replaces the whole name, port included.
    settings.host_key_alias = "alias";
    EXPECT_EQ(known_hosts_name(settings, "build-01:2222"), "alias");
}

TEST(KnownHosts, KeygenFindsBracketedPortAndRevokedLines) {
    test_support::TempDir dir("tavlin-known-hosts-");
    const std::filesystem::path key = dir.path() / "host";
    auto made = run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    ASSERT_TRUE(made && exit_code_of(made->status) == 0);
    const std::string public_line = read_file(key.string() + ".pub");
    // The line reads type, key, comment; cutting at the last space drops the comment and its
    // newline.
    const std::string type_and_key = public_line.substr(0, public_line.rfind(' '));
    const std::filesystem::path file = dir.path() / "known_hosts";
    // The same key stands on three lines, and the lookup has to return the two for this host and
    // port, the revoked one with its marker.
    write_file(file, "[127.0.0.1]:2222 " + type_and_key + "\n" + "@revoked [127.0.0.1]:2222 " + type_and_key +
                         "\n" + "other.example " + type_and_key + "\n");
    KnownHostsSettings settings;
    // A file that does not exist is passed over without an error.
    settings.files = {dir.path() / "missing", file};
    auto entries = known_hosts_lookup(settings, "127.0.0.1:2222");
    ASSERT_TRUE(entries) << failure_text(entries.error());
    ASSERT_EQ(entries->size(), 2u);
    const Bytes blob = *base64_decode(type_and_key.substr(type_and_key.find(' ') + 1));
    EXPECT_EQ((*entries)[0].key_type, "ssh-ed25519");
    EXPECT_EQ((*entries)[0].key_blob, blob);
    EXPECT_EQ((*entries)[0].marker, std::nullopt);
    EXPECT_EQ((*entries)[1].marker, "@revoked");

    auto none = known_hosts_lookup(settings, "127.0.0.1:22");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    settings.keygen = "/nonexistent/ssh-keygen";
    EXPECT_EQ(known_hosts_lookup(settings, "127.0.0.1:2222").error(),
              failure("host_key_unreadable", "ssh-keygen could not be run to read known_hosts"));
    const std::filesystem::path failing = dir.path() / "keygen";
    write_file(failing, "#!/bin/sh\nexit 3\n");
    ::chmod(failing.c_str(), 0755);
    settings.keygen = failing.string();
    // The message names the existing file, which shows that the missing one before it was not
    // handed to ssh-keygen.
    EXPECT_EQ(known_hosts_lookup(settings, "127.0.0.1:2222").error(),
              failure("host_key_unreadable", "ssh-keygen could not read " + file.string()));

    // The fingerprint is the one ssh-keygen prints.
    auto printed = run_captured({"ssh-keygen", "-l", "-f", key.string() + ".pub"});
    ASSERT_TRUE(printed);
    // The added space makes the match end where the printed fingerprint ends, so a shortened one
    // would not pass.
    EXPECT_NE(printed->out.find(key_fingerprint(blob) + " "), std::string::npos) << printed->out;
}

TEST(KnownHosts, LinesOfAKeygenAnswer) {
    // Of seven lines three are kept: the comment, the blank line, the one whose key is not base64
    // and the one without a key are dropped. AAAA decodes to three zero bytes, so a blob is not
    // checked against its type.
    const auto entries = parse_known_hosts_lines(
        "# Host h found: line 1\n\n  h ssh-ed25519 AAAAC3NzaC1lZDI1NTE5  \n@revoked h ssh-rsa AAAA\n"
        "h ssh-ed25519 not*base64\nh ssh-ed25519\n@cert-authority h ssh-ed25519 AAAA\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].key_type, "ssh-ed25519");
    EXPECT_EQ(entries[1].marker, "@revoked");
    EXPECT_EQ(entries[1].key_type, "ssh-rsa");
    EXPECT_EQ(entries[2].marker, "@cert-authority");
}

TEST(OpensshVersion, EightFiveOrNewer) {
    struct Case {
        std::string text;
        bool new_enough;
    };
    // Major and minor are compared as numbers, so 10.0 is newer than 8.5 although it sorts lower
    // as text. A missing minor or a major too large to hold gives false.
    const Case cases[] = {
        {"OpenSSH_9.0p1, OpenSSL 3.0.2", true},
        {"OpenSSH_for_Windows_8.6p1, LibreSSL 3.4.3", true},
        {"OpenSSH_8.5p1", true},
        {"OpenSSH_8.4p1 Debian", false},
        {"OpenSSH_10.0", true},
        {"OpenSSH_8", false},
        {"OpenSSH_8.", false},
        {"Sun_SSH_1.1", false},
        {"", false},
        {"OpenSSH_99999999999.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(openssh_version_is_8_5_or_newer(c.text), c.new_enough) << c.text;
}

TEST(OpensshVersion, ShimOnPathMakesTheProbeFalse) {
    test_support::ProgramDir dir("tavlin-ssh-shim-");
    const std::filesystem::path shim = dir.path() / "ssh";
    // ssh -V writes to standard error, so the shim does too. Its interpreter is given by full path
    // and echo is built into the shell, so it runs with the PATH set below.
    write_file(shim, "#!/bin/sh\necho 'OpenSSH_8.4p1 Debian-5, OpenSSL 1.1.1n' >&2\n");
    ::chmod(shim.c_str(), 0755);
    {
        test_support::EnvGuard path("PATH", dir.path().string());
        EXPECT_FALSE(probe_openssh_8_5_or_newer());
    }
    {
        // No ssh can be found here, which counts as too old and not as an error.
        test_support::EnvGuard path("PATH", (dir.path() / "none").string());
        EXPECT_FALSE(probe_openssh_8_5_or_newer());
    }
    // The machine's own client (Debian 12 ships 9.2).
    EXPECT_TRUE(probe_openssh_8_5_or_newer());
    EXPECT_EQ(openssh_8_5_or_newer(), openssh_8_5_or_newer());
}

TEST(HostKeyOptions, BaseOptionsThenTheRoutesPin) {
    RunDir run;
    const SshSettingsReader reader = [](const Words&) -> Result<SshDestination> { return SshDestination{}; };
    std::vector<std::string> seen_hop_options;
    // Checks what it is handed, then adds its own words behind the hop's options. The base options
    // are not among them: they come back in a field of their own.
    const PinHostKey pin = [&](unsigned hop, const Words& hop_options,
                               const std::optional<std::string>& fingerprint, const std::string& host,
                               const Words& words, const SshSettingsReader&,
                               const PrivateDir& dir) -> Result<Words> {
        EXPECT_EQ(hop, 0u);
        EXPECT_EQ(fingerprint, "SHA256:abc");
        EXPECT_EQ(host, "build-01");
        EXPECT_EQ(words, (Words{"ssh", "build-01"}));
        EXPECT_EQ(dir.path(), run.dir.path());
        Words out = hop_options;
        out.insert(out.end(), {"-o", "UserKnownHostsFile=/x"});
        return out;
    };
    auto options = host_key_options({{"-F", "/run/ssh_config-1"}, "build-01", {"ssh", "build-01"}},
                                    "SHA256:abc", run.dir, reader, pin);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->base, (Words{"-o", "VerifyHostKeyDNS=no"}));
    EXPECT_EQ(options->host_keys, (Words{"-F", "/run/ssh_config-1", "-o", "UserKnownHostsFile=/x"}));

    const PinHostKey refusing = [](unsigned, const Words&, const std::optional<std::string>&,
                                   const std::string&, const Words&, const SshSettingsReader&,
                                   const PrivateDir&) -> Result<Words> {
        return std::unexpected(failure("host_key_revoked", "revoked"));
    };
    // A failing pin ends the whole call with its own failure, so no options come back without one.
    EXPECT_EQ(host_key_options({}, std::nullopt, run.dir, reader, refusing).error().code, "host_key_revoked");
}

}  // namespace
}  // namespace tavlin::ssh
