/*
 * Runs the server-side shell scripts for real under /bin/sh and checks the functions that build
 * their command lines and read their output. A script test owns a Scratch: the script finds fake
 * programs first on PATH, works below one temporary folder, and comes back as a ScriptRun whose
 * output and exit code can go on to read_trust_markers. Probe, UserMode and SshdMode extend
 * Scratch with what one script needs. Fakes and knob files have to be in place before a run, since
 * the script meets them as it goes. The last tests are plain tables for markers and sentences.
 */
#include "ssh/host_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/shell_quote.hpp"
#include "ssh/child_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

const std::string ca_line =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKq1 tavlin-ca.example";
const std::string principal = "tavlin-web-01";
// Defined after ca_line because it is built from it, and objects in one source file are
// initialised in order of definition. The principal is spelled out here, so a change of the
// constant above needs the same change in this line.
const std::string user_line = "cert-authority,principals=\"tavlin-web-01\" " + ca_line;

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path) << text;
}

// A missing file reads as an empty string. A test that expects "" therefore needs a second check,
// such as tree(), to show that the file is there.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 0 stands for a path that cannot be read, which matches none of the expected modes. The mask
// keeps the set-id and sticky bits as well, so a stray one would fail the comparison.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every path under the folder, relative to it, sorted.
Words tree(const fs::path& dir) {
    // Directory order is unspecified, so the list is sorted before it is compared. A folder that
    // cannot be opened gives an empty list, the same as an empty folder.
    Words paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        paths.push_back(fs::relative(it->path(), dir).string());
    std::ranges::sort(paths);
    return paths;
}

struct ScriptRun {
    std::optional<int> exit_code;
    std::string out;
    std::string err;
};

// A scratch server: a folder of fake programs first on PATH, a HOME, a TMPDIR and a root prefix,
// each of the test's own. The scripts run under /bin/sh exactly as a server's login shell runs
// the remote command.
struct Scratch {
    // Has to stay the first member: the paths below are built from it, and members are initialised
    // in declaration order.
    test_support::TempDir dir{"tavlin-host-trust-"};
    fs::path bin = dir.path() / "bin";
    fs::path home = dir.path() / "home";
    fs::path tmp = dir.path() / "tmp";
    fs::path root = dir.path() / "root";
    fs::path input = dir.path() / "input";
    std::vector<EnvChange> extra_env;

    Scratch() {
        for (const fs::path& p : {bin, home, tmp, root}) fs::create_directories(p);
        // The login as the scripts see it, and a uid the test chooses.
        tool("id", "case $1 in -un) echo tvz-sudo ;; -u) echo \"${FAKE_UID:-1000}\" ;; esac\n");
    }

    // Writes an executable script, mode 755, and overwrites an earlier fake of the same name,
    // which lets one test replace what a constructor set up. The execute bit matters: a PATH
    // lookup passes over a file without it and would find the host's own program.
    void tool(const std::string& name, std::string_view body) {
        write_file(bin / name, "#!/bin/sh\n" + std::string(body));
        fs::permissions(bin / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    }

    std::vector<EnvChange> env() const {
        // The system folders stay behind the fakes for the programs no test replaces, such as cat
        // and awk. LC_ALL=C keeps the host's language out of the messages.
        std::vector<EnvChange> changes = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                          {"HOME", home.string()},
                                          {"TMPDIR", tmp.string()},
                                          {"FAKE_ROOT", root.string()},
                                          {"LC_ALL", "C"}};
        changes.insert(changes.end(), extra_env.begin(), extra_env.end());
        return changes;
    }

    ScriptRun run(const Words& argv) const {
        auto ran = run_captured(argv, env());
        EXPECT_TRUE(ran) << argv.front();
        if (!ran) return {};
        return ScriptRun{exit_code_of(ran->status), ran->out, ran->err};
    }

    // The remote command, with standard input read from `input_text`.
    ScriptRun remote(const std::string& command, std::string_view input_text) {
        // The redirection is put behind the command text and binds to its last simple command, so
        // the text must be one command, as sh -c '...' is. With a file the script meets the end of
        // input right after the text and cannot wait for more.
        write_file(input, input_text);
        return run({"/bin/sh", "-c", command + " < " + shell_quote(input.string()).value()});
    }
};

TEST(TrustScripts, EachIsValidForDash) {
    for (std::string_view script : {trust_sudo_script(), sshd_trust_script(), user_trust_script()}) {
        auto checked = run_captured({"/bin/sh", "-n", "-c", std::string(script)});
        ASSERT_TRUE(checked);
        EXPECT_EQ(exit_code_of(checked->status), 0) << checked->err;
        EXPECT_EQ(checked->err, "");
    }
}

TEST(TrustScripts, TheUserLineNamesThePrincipal) {
    EXPECT_EQ(trust_user_line(principal, ca_line), user_line);
}

TEST(TrustScripts, TheCommandLineGivesShEveryArgumentIntact) {
    Scratch scratch;
    // A stand-in for the server's sh that prints the words it was given.
    scratch.tool("sh", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n");
    // Each of these characters would do something if a layer of quoting were missing: the single
    // quote would end the quoted word, and $( ) and the backquotes would run commands.
    const std::string hostile_ca = "ecdsa-sha2-nistp256 AAAA it's $(touch pwned) `id`";
    // Splits at NUL, which no argument can contain, so a word may hold line ends. "a\0b\0" gives a
    // and b; text after the last NUL is dropped.
    const auto words_of = [](std::string_view out) {
        Words words;
        for (std::size_t start = 0, end; (end = out.find('\0', start)) != std::string_view::npos;
             start = end + 1)
            words.emplace_back(out.substr(start, end - start));
        return words;
    };

    // The outer shell has a full path, so it is the real one and undoes one layer of quoting; only
    // the inner sh is looked up on PATH and finds the fake.
    const ScriptRun sshd = scratch.run(
        {"/bin/sh", "-c", trust_command_line(TrustMode::sshd, "install", hostile_ca, principal).value()});
    // In sshd mode the whole change script travels as the last argument, and the first stage
    // starts it through sudo. The word after the first script's text becomes its $0.
    EXPECT_EQ(words_of(sshd.out), (Words{"-c", std::string(trust_sudo_script()), "tavlin-trust", "install",
                                         hostile_ca, principal, std::string(sshd_trust_script())}));
    const ScriptRun user = scratch.run(
        {"/bin/sh", "-c", trust_command_line(TrustMode::user, "remove", hostile_ca, principal).value()});
    EXPECT_EQ(words_of(user.out), (Words{"-c", std::string(user_trust_script()), "tavlin-trust", "remove",
                                         trust_user_line(principal, hostile_ca), principal}));
    EXPECT_FALSE(fs::exists(scratch.home / "pwned"));
    EXPECT_TRUE(
        trust_command_line(TrustMode::user, "install", ca_line, principal).value().starts_with("sh -c '"));
}

// --- the probe script (sshd mode's first stage), with a change script of the test's own -------

struct Probe : Scratch {
    // Prints what it was given; fails with a marker when FAKE_CHANGE_FAIL names a code.
    std::string change =
        "printf '%s|' \"$0\" \"$@\"; echo\n"
        "[ -z \"${TAVLIN_SUDO_PW+x}\" ] && echo no-password-in-env\n"
        "if [ -n \"$FAKE_CHANGE_FAIL\" ]; then echo \"TAVLIN-TRUST fail $FAKE_CHANGE_FAIL\"; exit 7; fi\n"
        "echo 'TAVLIN-TRUST ok installed'\n";

    // The fake answers any call that is not sudo -A -- with 99. It records the arguments and what
    // the askpass program is and says before it looks at FAKE_SUDO_STATUS, so a refused run has
    // asked for its password too. exec makes the command's exit status the status of sudo.
    Probe() {
        // sudo -A -- command: asks its askpass program, then runs the command without the two
        // variables (as sudo's env_reset does).
        tool("sudo",
             "printf '%s\\n' \"$@\" > \"$FAKE_ROOT/sudo-args\"\n"
             "[ \"$1\" = -A ] && [ \"$2\" = -- ] || exit 99\n"
             "printf '%s' \"$SUDO_ASKPASS\" > \"$FAKE_ROOT/askpass-path\"\n"
             "stat -c %a \"$SUDO_ASKPASS\" > \"$FAKE_ROOT/askpass-mode\"\n"
             "\"$SUDO_ASKPASS\" > \"$FAKE_ROOT/askpass-said\"\n"
             "[ -n \"$FAKE_SUDO_STATUS\" ] && exit \"$FAKE_SUDO_STATUS\"\n"
             "shift 2\n"
             "exec env -u TAVLIN_SUDO_PW -u SUDO_ASKPASS \"$@\"\n");
    }

    ScriptRun probe(std::string_view input_text) {
        // Same shape as the sshd command line, with the test's own script in the last place. Each
        // word is quoted by itself because the login shell splits this text once before the script
        // sees it.
        const std::string command = "sh -c " + shell_quote(trust_sudo_script()).value() + " tavlin-trust " +
                                    shell_quote("install").value() + " " + shell_quote(ca_line).value() +
                                    " " + shell_quote(principal).value() + " " + shell_quote(change).value();
        return remote(command, input_text);
    }
};

TEST(TrustScripts, ProbeAsRootRunsTheChangeWithoutSudoOrPassword) {
    Probe probe;
    probe.extra_env = {{"FAKE_UID", "0"}};
    const ScriptRun run = probe.probe("GO\nsecret\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // printf ends each word with a bar, so the two bars after tvz-sudo mean one more, empty word:
    // the place where SshdMode passes its root prefix. tvz-sudo itself is what id -un answered,
    // not an argument of the test.
    EXPECT_EQ(run.out,
              "TAVLIN-PROBE ok me=tvz-sudo\n"
              "tavlin-trust|install|" +
                  ca_line + "|" + principal +
                  "|tvz-sudo||\n"
                  "no-password-in-env\n"
                  "TAVLIN-TRUST ok installed\n");
    EXPECT_FALSE(fs::exists(probe.root / "sudo-args"));
    EXPECT_EQ(tree(probe.tmp), Words{});
}

TEST(TrustScripts, ProbeGivesThePasswordToSudoOnlyThroughItsAskpass) {
    Probe probe;
    // Chosen to show a careless read or expansion: a read without -r would drop the backslash, an
    // unquoted variable would be split at the blank, and a second evaluation would fill in $HOME.
    const std::string password = "pa ss'w\\ord $HOME";
    const ScriptRun run = probe.probe("GO\n" + password + "\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "TAVLIN-PROBE ok me=tvz-sudo\n"
              "tavlin-trust|install|" +
                  ca_line + "|" + principal +
                  "|tvz-sudo||\n"
                  "no-password-in-env\n"
                  "TAVLIN-TRUST ok installed\n");
    EXPECT_EQ(read_file(probe.root / "askpass-said"), password + "\n");
    EXPECT_EQ(read_file(probe.root / "askpass-mode"), "700\n");
    const std::string args = read_file(probe.root / "sudo-args");
    EXPECT_TRUE(args.starts_with("-A\n--\nsh\n-c\n")) << args;
    EXPECT_EQ(args.find("pa ss"), std::string::npos);
    // The askpass file is gone once the script ended.
    EXPECT_FALSE(fs::exists(read_file(probe.root / "askpass-path")));
    EXPECT_EQ(tree(probe.tmp), Words{});
    EXPECT_EQ(read_trust_markers(run.out, run.err, run.exit_code, false, "install"),
              (TrustReading{"installed", std::nullopt}));
}

TEST(TrustScripts, ProbeReportsSudoEndings) {
    {
        Probe refused;
        refused.extra_env = {{"FAKE_SUDO_STATUS", "1"}};
        // sudo ends before the change script starts, so there is no TAVLIN-TRUST line and the
        // TAVLIN-SUDO line decides the reason.
        const ScriptRun run = refused.probe("GO\nwrong\n");
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-SUDO 1\n");
        EXPECT_EQ(read_trust_markers(run.out, run.err, run.exit_code, false, "install"),
                  (TrustReading{"failed", "sudo_refused"}));
    }
    {
        Probe failing;
        failing.extra_env = {{"FAKE_CHANGE_FAIL", "no_include"}};
        const ScriptRun run = failing.probe("GO\nright\n");
        EXPECT_EQ(run.exit_code, 7);
        // The change script's status 7 passes through sudo, and the first stage reports it as
        // TAVLIN-SUDO 7. That line must not turn into sudo_refused: the fail line before it is
        // more exact and wins.
        EXPECT_TRUE(run.out.ends_with("TAVLIN-TRUST fail no_include\nTAVLIN-SUDO 7\n")) << run.out;
        EXPECT_EQ(read_trust_markers(run.out, run.err, run.exit_code, false, "install"),
                  (TrustReading{"failed", "no_include"}));
    }
}

TEST(TrustScripts, ProbeKeepsThePasswordOutOfSudosArgumentsAndEnvironment) {
    Probe probe;
    // The part searched for below ends before the blank, so it is found even if the rest was split
    // off or quoted in another way.
    const std::string password = "canary-Pw 7f3'x";
    // A sudo that keeps the whole environment for what it runs (as `!env_reset` does) and asks its
    // askpass twice, the way it asks again after a wrong password.
    probe.tool(
        "sudo",
        "printf '%s\\n' \"$@\" > \"$FAKE_ROOT/sudo-args\"\n"
        "env > \"$FAKE_ROOT/sudo-env\"\n"
        "\"$SUDO_ASKPASS\" > \"$FAKE_ROOT/askpass-said\"\n"
        "\"$SUDO_ASKPASS\" > \"$FAKE_ROOT/askpass-again\"; echo $? > \"$FAKE_ROOT/askpass-again-status\"\n"
        "shift 2\n"
        "exec \"$@\"\n");
    probe.change = "env > \"$FAKE_ROOT/change-env\"\necho 'TAVLIN-TRUST ok installed'\n";
    const ScriptRun run = probe.probe("GO\n" + password + "\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST ok installed\n");
    EXPECT_EQ(read_file(probe.root / "askpass-said"), password + "\n");
    // Once only: the second ask finds no FIFO.
    EXPECT_EQ(read_file(probe.root / "askpass-again"), "");
    EXPECT_EQ(read_file(probe.root / "askpass-again-status"), "1\n");
    for (const char* file : {"sudo-args", "sudo-env", "change-env"}) {
        const std::string text = read_file(probe.root / file);
        // A missing file would read as empty and pass both searches, hence the check for text
        // first. The name of the variable counts as a finding as well as its value.
        EXPECT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.find("canary-Pw"), std::string::npos) << file;
        EXPECT_EQ(text.find("TAVLIN_SUDO_PW"), std::string::npos) << file;
    }
    EXPECT_EQ(tree(probe.tmp), Words{});
}

TEST(TrustScripts, ProbeWithASudoThatAsksNothingEndsAndLeavesNothing) {
    Probe probe;
    // No askpass call means that nobody reads the FIFO, and opening a FIFO for writing blocks
    // until a reader comes. The script has to come to an end and remove its files all the same.
    probe.tool("sudo", "shift 2\nexec \"$@\"\n");
    const ScriptRun run = probe.probe("GO\nunused\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("TAVLIN-TRUST ok installed\n")) << run.out;
    EXPECT_EQ(tree(probe.tmp), Words{});
}

TEST(TrustScripts, ProbeThatCannotMakeTheAskpassFailsBeforeSudo) {
    // Each round breaks one step of preparing the askpass. sudo must not be started then, what was
    // already made has to be removed, and the status is 6, apart from the 7 of a failing change
    // script.
    for (const std::string tool : {"mktemp", "mkfifo", "chmod"}) {
        Probe probe;
        probe.tool(tool, "exit 1\n");
        const ScriptRun run = probe.probe("GO\nsecret\n");
        EXPECT_EQ(run.exit_code, 6) << tool;
        EXPECT_EQ(run.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST fail write_failed\n") << tool;
        EXPECT_FALSE(fs::exists(probe.root / "sudo-args")) << tool;
        EXPECT_EQ(tree(probe.tmp), Words{}) << tool;
        EXPECT_EQ(read_trust_markers(run.out, run.err, run.exit_code, false, "install"),
                  (TrustReading{"failed", "write_failed"}));
    }
}

TEST(TrustScripts, FirstStagesStopWithoutGo) {
    // Nothing at all, the wrong case, a trailing blank, no password line, and a password line cut
    // off before its line end. Only an exact GO and a complete second line start the change; the
    // shell's read reports failure when the input ends before a line end, which covers the last
    // case.
    for (const std::string input : {"", "go\nsecret\n", "GO \nsecret\n", "GO\n", "GO\nno-line-end"}) {
        Probe probe;
        const ScriptRun run = probe.probe(input);
        EXPECT_EQ(run.exit_code, 4) << input;
        EXPECT_EQ(run.out, "TAVLIN-PROBE ok me=tvz-sudo\n") << input;
        EXPECT_FALSE(fs::exists(probe.root / "sudo-args"));
        EXPECT_EQ(read_trust_markers(run.out, run.err, run.exit_code, false, "install"),
                  (TrustReading{"failed", "refused"}));

        const ScriptRun user =
            probe.remote(trust_command_line(TrustMode::user, "install", ca_line, principal).value(), input);
        EXPECT_EQ(user.exit_code, 4) << input;
        EXPECT_FALSE(fs::exists(probe.home / ".ssh"));
    }
}

// --- the user script --------------------------------------------------------------------------

struct UserMode : Scratch {
    fs::path ssh_dir = home / ".ssh";
    fs::path keys = ssh_dir / "authorized_keys";

    ScriptRun trust(std::string_view action) {
        return remote(trust_command_line(TrustMode::user, action, ca_line, principal).value(), "GO\n\n");
    }
};

TEST(TrustScripts, UserInstallTwiceThenRemove) {
    UserMode user;
    const ScriptRun first = user.trust("install");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST ok installed\n");
    EXPECT_EQ(read_file(user.keys), user_line + "\n");
    // sshd with StrictModes ignores an authorized_keys that others could write to, so the folder
    // and file the script makes have to be closed to them.
    EXPECT_EQ(mode_of(user.ssh_dir), 0700u);
    EXPECT_EQ(mode_of(user.keys), 0600u);
    EXPECT_FALSE(trust_marker_already(first.out));

    const ScriptRun second = user.trust("install");
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST ok installed already\n");
    EXPECT_EQ(read_trust_markers(second.out, second.err, second.exit_code, false, "install"),
              (TrustReading{"installed", std::nullopt}));
    EXPECT_TRUE(trust_marker_already(second.out));

    const ScriptRun removed = user.trust("remove");
    EXPECT_EQ(removed.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST ok removed\n");
    EXPECT_EQ(read_file(user.keys), "");
    EXPECT_FALSE(trust_marker_already(removed.out));
    // Two things at once: the emptied file is kept, which the empty read above cannot prove, and
    // no temporary file stays beside it.
    EXPECT_EQ(tree(user.ssh_dir), Words{"authorized_keys"});
}

TEST(TrustScripts, UserInstallKeepsOtherLinesAndLeavesOneForThePrincipal) {
    UserMode user;
    fs::create_directories(user.ssh_dir);
    const std::string own_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHIo person@laptop";
    // Same principal, another CA: an install has to replace it, or the old authority would keep
    // its access.
    const std::string old_line =
        "cert-authority,principals=\"tavlin-web-01\" ecdsa-sha2-nistp256 AAAAold old-ca";
    // The same CA for a principal that merely begins with tavlin-web-01. A search without the
    // closing quote would take this line out too.
    const std::string other_principal = "cert-authority,principals=\"tavlin-web-010\" " + ca_line;
    write_file(user.keys, own_key + "\n" + user_line + "\n" + old_line + "\n" + other_principal + "\n");

    const ScriptRun run = user.trust("install");
    // The wanted line was there already, but the old one had to go, so the answer is a plain
    // installed. Both lines of the principal are gone from their places and one stands at the end,
    // behind other_principal.
    EXPECT_EQ(run.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST ok installed\n");
    EXPECT_EQ(read_file(user.keys), own_key + "\n" + other_principal + "\n" + user_line + "\n");

    const ScriptRun removed = user.trust("remove");
    EXPECT_EQ(read_file(user.keys), own_key + "\n" + other_principal + "\n");
    EXPECT_EQ(tree(user.ssh_dir), Words{"authorized_keys"});
}

TEST(TrustScripts, UserRemoveWithNothingToRemove) {
    UserMode user;
    const ScriptRun no_dir = user.trust("remove");
    EXPECT_EQ(no_dir.exit_code, 0);
    EXPECT_EQ(no_dir.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST ok removed absent\n");
    EXPECT_EQ(read_trust_markers(no_dir.out, no_dir.err, no_dir.exit_code, false, "remove"),
              (TrustReading{"removed", std::nullopt}));
    EXPECT_TRUE(trust_marker_already(no_dir.out));
    EXPECT_FALSE(fs::exists(user.ssh_dir));

    fs::create_directories(user.ssh_dir);
    write_file(user.keys, "ssh-ed25519 AAAA person@laptop\n");
    const ScriptRun no_line = user.trust("remove");
    EXPECT_EQ(no_line.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST ok removed absent\n");
    EXPECT_EQ(read_file(user.keys), "ssh-ed25519 AAAA person@laptop\n");
}

TEST(TrustScripts, UserScriptThatCannotWriteFails) {
    UserMode user;
    // A regular file in place of the folder stops every write below it. Permission bits would not
    // do when the tests run as root.
    write_file(user.ssh_dir, "not a folder\n");
    for (std::string_view action : {"install", "remove"}) {
        const ScriptRun run = user.trust(action);
        EXPECT_EQ(run.exit_code, 7) << action;
        EXPECT_EQ(run.out, "TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST fail write_failed\n") << action;
        EXPECT_EQ(read_trust_markers(run.out, run.err, run.exit_code, false, action),
                  (TrustReading{"failed", "write_failed"}));
    }
    EXPECT_EQ(read_file(user.ssh_dir), "not a folder\n");
}

// --- the sshd change script, under a root prefix, with sshd and systemctl of the test's own ----

struct SshdMode : Scratch {
    fs::path etc = root / "etc" / "ssh";
    fs::path config = etc / "sshd_config";
    fs::path dropins = etc / "sshd_config.d";
    fs::path tavlin = etc / "tavlin";
    // The Include names the real path although the files lie under the root prefix: the script is
    // given the text that an actual sshd_config has, and the fake sshd looks for the drop-ins
    // under the prefix.
    std::string base_config = "Include /etc/ssh/sshd_config.d/*.conf\nPidFile /run/sshd.pid\n";

    SshdMode() {
        fs::create_directories(dropins);
        write_file(config, base_config);
        // sshd -t fails on a knob; sshd -T gives the first value of the two settings, drop-ins
        // first as the Include at the top of sshd_config reads them.
        tool("sshd",
             "case $1 in\n"
             "-t) [ -e \"$FAKE_ROOT/sshd-t-fails\" ] && { echo 'sshd: bad configuration' >&2; exit 255; }\n"
             "    [ -e \"$FAKE_ROOT/sshd-t-rejects-tvz-sudo\" ] && [ -e "
             "\"$FAKE_ROOT/etc/ssh/tavlin/principals/tvz-sudo\" ] && exit 255\n"
             "    exit 0 ;;\n"
             "-T) { [ -e \"$FAKE_ROOT/ignore-dropins\" ] || cat \"$FAKE_ROOT\"/etc/ssh/sshd_config.d/*.conf "
             "2>/dev/null\n"
             "      cat \"$FAKE_ROOT/etc/ssh/sshd_config\"; } |\n"
             "    awk '{ k = tolower($1) } (k == \"trustedusercakeys\" || k == \"authorizedprincipalsfile\") "
             "&& !(k in v) { v[k] = $2 }\n"
             "      END { print \"port 22\"\n"
             "        print \"trustedusercakeys\", (\"trustedusercakeys\" in v) ? v[\"trustedusercakeys\"] : "
             "\"none\"\n"
             "        print \"authorizedprincipalsfile\", (\"authorizedprincipalsfile\" in v) ? "
             "v[\"authorizedprincipalsfile\"] : \"none\" }' ;;\n"
             "*) exit 1 ;;\n"
             "esac\n");
        // Writes one line for each reload that works and none for a failing one, so the reloads
        // file serves as a count.
        tool("systemctl",
             "[ -e \"$FAKE_ROOT/reload-fails\" ] && exit 1\necho \"$*\" >> \"$FAKE_ROOT/reloads\"\n");
        // Fails so that a script that falls back on it cannot reach the host's services when
        // systemctl is told to fail.
        tool("service", "exit 1\n");
    }

    // Calls the second stage directly, without sudo, GO or password, with the words in the order
    // the first stage gives them: action, CA line, principal, login, and the root prefix, which
    // the first stage leaves empty.
    ScriptRun change(std::string_view action, std::string_view user = "tvz-sudo",
                     std::string_view ca = ca_line) {
        return run({"/bin/sh", "-c", std::string(sshd_trust_script()), "tavlin-trust", std::string(action),
                    std::string(ca), principal, std::string(user), root.string()});
    }

    // Compared byte for byte, header included. The paths carry the root prefix because the script
    // puts it before them; %u is left for sshd, which fills in the login name and so finds one
    // principals file for each login.
    std::string dropin_text() const {
        return "# Written by Tavlin Zuzid: this server trusts its SSH certificates. Undo it in Tavlin "
               "Zuzid.\n"
               "TrustedUserCAKeys " +
               (tavlin / "trusted_user_ca_keys").string() + "\n" + "AuthorizedPrincipalsFile " +
               (tavlin / "principals").string() + "/%u\n";
    }
    // The fake programs only ask whether the file exists, so it is empty. It lies directly in the
    // root prefix, outside etc, so a tree of etc does not show it.
    void knob(std::string_view name) { write_file(root / name, ""); }
    void no_knob(std::string_view name) { ASSERT_TRUE(test_support::remove_tree(root / name)); }
};

TEST(TrustScripts, SshdInstallWritesTheThreeFilesAndReloads) {
    SshdMode sshd;
    const ScriptRun run = sshd.change("install");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "TAVLIN-TRUST ok installed\n");
    EXPECT_EQ(read_file(sshd.tavlin / "trusted_user_ca_keys"), ca_line + "\n");
    EXPECT_EQ(read_file(sshd.tavlin / "principals" / "tvz-sudo"), principal + "\n");
    EXPECT_EQ(read_file(sshd.dropins / "40-tavlin.conf"), sshd.dropin_text());
    EXPECT_EQ(mode_of(sshd.tavlin), 0755u);
    EXPECT_EQ(mode_of(sshd.tavlin / "principals"), 0755u);
    for (const fs::path& file : {sshd.tavlin / "trusted_user_ca_keys",
                                 sshd.tavlin / "principals" / "tvz-sudo", sshd.dropins / "40-tavlin.conf"})
        EXPECT_EQ(mode_of(file), 0644u) << file;
    EXPECT_EQ(read_file(sshd.root / "reloads"), "reload ssh\n");
    EXPECT_EQ(read_file(sshd.config), sshd.base_config);
    EXPECT_EQ(tree(sshd.tmp), Words{});

    // Again, and for a second login: one CA line, one principal line each.
    EXPECT_EQ(sshd.change("install").out, "TAVLIN-TRUST ok installed\n");
    EXPECT_EQ(sshd.change("install", "tvz-deploy").out, "TAVLIN-TRUST ok installed\n");
    EXPECT_EQ(read_file(sshd.tavlin / "trusted_user_ca_keys"), ca_line + "\n");
    EXPECT_EQ(read_file(sshd.tavlin / "principals" / "tvz-sudo"), principal + "\n");
    EXPECT_EQ(tree(sshd.etc), (Words{"sshd_config", "sshd_config.d", "sshd_config.d/40-tavlin.conf", "tavlin",
                                     "tavlin/principals", "tavlin/principals/tvz-deploy",
                                     "tavlin/principals/tvz-sudo", "tavlin/trusted_user_ca_keys"}));
}

TEST(TrustScripts, SshdInstallRefusesServersItCannotChangeSafely) {
    struct Case {
        std::string name;
        std::string config;
        bool dropin_dir;
        std::string code;
    };
    // The first two already hold one of the two settings the drop-in would make. The other three
    // give the drop-in no place where sshd would read it: no Include, an Include of another
    // folder, or a folder that does not exist.
    const std::vector<Case> cases = {
        {"another CA", "Include /etc/ssh/sshd_config.d/*.conf\nTrustedUserCAKeys /etc/ssh/other\n", true,
         "existing_ca_config"},
        {"another principals file",
         "Include /etc/ssh/sshd_config.d/*.conf\nAuthorizedPrincipalsFile /etc/ssh/principals/%u\n", true,
         "existing_ca_config"},
        {"no Include", "PidFile /run/sshd.pid\n", true, "no_include"},
        {"Include of another folder", "Include /etc/ssh/other.d/*.conf\n", true, "no_include"},
        {"no drop-in folder", "Include /etc/ssh/sshd_config.d/*.conf\n", false, "no_include"},
    };
    for (const Case& c : cases) {
        SshdMode sshd;
        write_file(sshd.config, c.config);
        if (!c.dropin_dir) {
            ASSERT_TRUE(test_support::remove_tree(sshd.dropins));
        }
        const Words before = tree(sshd.etc);
        const ScriptRun run = sshd.change("install");
        EXPECT_EQ(run.exit_code, 7) << c.name;
        EXPECT_EQ(run.out, "TAVLIN-TRUST fail " + c.code + "\n") << c.name;
        EXPECT_EQ(read_file(sshd.config), c.config) << c.name;
        EXPECT_EQ(tree(sshd.etc), before) << c.name;
        EXPECT_FALSE(fs::exists(sshd.root / "reloads")) << c.name;
    }
    // A case-insensitive, indented Include counts.
    SshdMode indented;
    write_file(indented.config, "  include\t/etc/ssh/sshd_config.d/*.conf\n");
    EXPECT_EQ(indented.change("install").out, "TAVLIN-TRUST ok installed\n");
}

TEST(TrustScripts, SshdFailuresAfterTheBackupPutEveryFileBack) {
    struct Case {
        std::string knob;
        std::string code;
        std::string reloads;  // the earlier install's, then those of the failed one and its undoing
    };
    const std::string once = "reload ssh\n";
    // The counts follow the order of steps. With reload-fails the fake logs nothing, so only the
    // earlier install's line is there. With ignore-dropins the files are written and reloaded,
    // sshd -T then lacks the settings, and the undoing reloads again: 1 + 1 + 1 = 3. With
    // sshd-t-rejects-tvz-sudo the test fails before the reload, so only the undoing adds a line: 1
    // + 1 = 2.
    for (const Case& c : std::vector<Case>{{"reload-fails", "reload_failed", once},
                                           {"ignore-dropins", "not_applied", once + once + once},
                                           {"sshd-t-rejects-tvz-sudo", "sshd_invalid", once + once}}) {
        SshdMode sshd;
        // An earlier install for another login, whose files must come back byte for byte.
        ASSERT_EQ(sshd.change("install", "tvz-deploy").out, "TAVLIN-TRUST ok installed\n");
        const std::string keys_before = read_file(sshd.tavlin / "trusted_user_ca_keys");
        // Another CA than the installed one, so that the failing install has to rewrite the shared
        // keys file; with the same CA a restore that forgot this file would go unnoticed.
        const std::string new_ca =
            "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBnew new-ca";
        const Words before = tree(sshd.etc);
        sshd.knob(c.knob);
        const ScriptRun run = sshd.change("install", "tvz-sudo", new_ca);
        EXPECT_EQ(run.exit_code, 7) << c.knob;
        EXPECT_EQ(run.out, "TAVLIN-TRUST fail " + c.code + "\n") << c.knob;
        EXPECT_EQ(tree(sshd.etc), before) << c.knob;
        EXPECT_EQ(read_file(sshd.tavlin / "trusted_user_ca_keys"), keys_before) << c.knob;
        EXPECT_EQ(read_file(sshd.tavlin / "principals" / "tvz-deploy"), principal + "\n") << c.knob;
        EXPECT_EQ(read_file(sshd.dropins / "40-tavlin.conf"), sshd.dropin_text()) << c.knob;
        // The failed change was reloaded away too.
        EXPECT_EQ(read_file(sshd.root / "reloads"), c.reloads) << c.knob;
        EXPECT_EQ(tree(sshd.tmp), Words{}) << c.knob;
    }

    // sshd's own test failing before anything: nothing touched, no reload.
    SshdMode invalid;
    // Unlike sshd-t-rejects-tvz-sudo, which needs the new login's principals file to be there,
    // this knob makes sshd -t fail from the start.
    invalid.knob("sshd-t-fails");
    const ScriptRun run = invalid.change("install");
    EXPECT_EQ(run.out, "TAVLIN-TRUST fail sshd_invalid\n");
    EXPECT_EQ(tree(invalid.etc), (Words{"sshd_config", "sshd_config.d"}));
    EXPECT_FALSE(fs::exists(invalid.root / "reloads"));
}

TEST(TrustScripts, SshdRemoveKeepsTheTrustUntilTheLastLoginGoes) {
    SshdMode sshd;
    ASSERT_EQ(sshd.change("install").out, "TAVLIN-TRUST ok installed\n");
    ASSERT_EQ(sshd.change("install", "tvz-deploy").out, "TAVLIN-TRUST ok installed\n");

    // tvz-deploy still has a principals file, so the CA file and the drop-in stay; taking them
    // away would end that login's trust too.
    const ScriptRun one = sshd.change("remove");
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out, "TAVLIN-TRUST ok removed\n");
    EXPECT_EQ(tree(sshd.etc),
              (Words{"sshd_config", "sshd_config.d", "sshd_config.d/40-tavlin.conf", "tavlin",
                     "tavlin/principals", "tavlin/principals/tvz-deploy", "tavlin/trusted_user_ca_keys"}));

    // A failing reload puts the removed login's file back.
    sshd.knob("reload-fails");
    EXPECT_EQ(sshd.change("remove", "tvz-deploy").out, "TAVLIN-TRUST fail reload_failed\n");
    EXPECT_EQ(read_file(sshd.tavlin / "principals" / "tvz-deploy"), principal + "\n");
    // tvz-deploy is the last login, so its removal concerns the drop-in as well; after a failed
    // reload the shared files have to be there again, not the principals file alone.
    EXPECT_EQ(read_file(sshd.dropins / "40-tavlin.conf"), sshd.dropin_text());
    sshd.no_knob("reload-fails");

    const ScriptRun last = sshd.change("remove", "tvz-deploy");
    EXPECT_EQ(last.out, "TAVLIN-TRUST ok removed\n");
    EXPECT_EQ(tree(sshd.etc), (Words{"sshd_config", "sshd_config.d"}));
    EXPECT_FALSE(trust_marker_already(last.out));

    // Nothing there to remove: removed all the same, without "already".
    const ScriptRun again = sshd.change("remove");
    EXPECT_EQ(again.out, "TAVLIN-TRUST ok removed\n");
    EXPECT_FALSE(trust_marker_already(again.out));
    EXPECT_EQ(tree(sshd.etc), (Words{"sshd_config", "sshd_config.d"}));
    EXPECT_EQ(tree(sshd.tmp), Words{});
}

// --- reading the markers ----------------------------------------------------------------------

TEST(TrustMarkers, ReadingTable) {
    const std::string probe = "TAVLIN-PROBE ok me=tvz-sudo\n";
    // ssh says why in the first line; the second also ends the output for a changed key and cannot
    // tell the two apart alone. The messages end with \r\n, which the reading has to bear.
    const std::string no_key =
        "No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict checking.\r\n"
        "Host key verification failed.\r\n";
    // A changed key ends with the same last line. It reads as host_key_mismatch, and so does
    // no_key when the status is not ssh's own 255.
    const std::string changed =
        "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\nHost key verification failed.\r\n";
    // ssh asks for the login only after the host-key check, so this message wins over the host-key
    // lines when both are in the output.
    const std::string denied = "tvz@127.0.0.1: Permission denied (publickey,password).\r\n";
    struct Case {
        std::string name, out, err;
        std::optional<int> exit_code;
        bool timed_out;
        std::string action;
        TrustReading reading;
    };
    // The order the rows fix: the first deciding TAVLIN-TRUST line goes first, either a known fail
    // code or an ok whose word fits the action. An ok counts only if the run did not time out,
    // while a fail code stands even then. After that the timeout beats the TAVLIN-SUDO line. Rows
    // without any marker are read from ssh's own words on stderr. When nothing decides, a probe
    // line makes it refused and its absence unreachable; a bare fail or an unknown code after a
    // probe ends as refused in this way.
    const std::vector<Case> cases = {
        {"installed", probe + "TAVLIN-TRUST ok installed\n", "", 0, false, "install", {"installed", {}}},
        {"already",
         probe + "TAVLIN-TRUST ok installed already\n",
         "",
         0,
         false,
         "install",
         {"installed", {}}},
        {"removed absent",
         probe + "TAVLIN-TRUST ok removed absent\n",
         "",
         0,
         false,
         "remove",
         {"removed", {}}},
        {"installed read for a remove",
         probe + "TAVLIN-TRUST ok installed\n",
         "",
         0,
         false,
         "remove",
         {"failed", "refused"}},
        {"installed read for a remove, no probe",
         "TAVLIN-TRUST ok installed\n",
         "",
         0,
         false,
         "remove",
         {"failed", "unreachable"}},
        {"fail code",
         probe + "TAVLIN-TRUST fail no_include\n",
         "",
         7,
         false,
         "install",
         {"failed", "no_include"}},
        {"fail code unknown",
         probe + "TAVLIN-TRUST fail rm-rf\n",
         "",
         7,
         false,
         "install",
         {"failed", "refused"}},
        {"fail code of the reading's own",
         "TAVLIN-TRUST  fail   jump_not_supported \r\n",
         "",
         7,
         false,
         "install",
         {"failed", "jump_not_supported"}},
        {"bare fail passed over",
         probe + "TAVLIN-TRUST fail\n",
         "",
         7,
         false,
         "install",
         {"failed", "refused"}},
        {"first deciding line wins",
         probe + "TAVLIN-TRUST fail write_failed\nTAVLIN-TRUST ok installed\n",
         "",
         7,
         false,
         "install",
         {"failed", "write_failed"}},
        {"ok before fail",
         probe + "TAVLIN-TRUST ok installed\nTAVLIN-TRUST fail write_failed\n",
         "",
         0,
         false,
         "install",
         {"installed", {}}},
        {"fail then sudo",
         probe + "TAVLIN-TRUST fail existing_ca_config\nTAVLIN-SUDO 7\n",
         "",
         7,
         false,
         "install",
         {"failed", "existing_ca_config"}},
        {"sudo only",
         probe + "TAVLIN-SUDO 1\n",
         "sudo: 3 incorrect password attempts\n",
         1,
         false,
         "install",
         {"failed", "sudo_refused"}},
        {"timed out after probe", probe, "", std::nullopt, true, "install", {"failed", "timeout"}},
        {"timed out ok",
         probe + "TAVLIN-TRUST ok installed\n",
         "",
         std::nullopt,
         true,
         "install",
         {"failed", "timeout"}},
        {"timed out fail",
         probe + "TAVLIN-TRUST fail reload_failed\n",
         "",
         std::nullopt,
         true,
         "install",
         {"failed", "reload_failed"}},
        {"timed out sudo",
         probe + "TAVLIN-SUDO 1\n",
         "",
         std::nullopt,
         true,
         "install",
         {"failed", "timeout"}},
        {"no host key", "", no_key, 255, false, "install", {"failed", "host_key_unknown"}},
        {"no host key, other exit", "", no_key, 1, false, "install", {"failed", "host_key_mismatch"}},
        {"no host key, denied", "", no_key + denied, 255, false, "install", {"failed", "login_failed"}},
        {"changed key", "", changed, 255, false, "install", {"failed", "host_key_mismatch"}},
        {"denied", "", denied, 255, false, "install", {"failed", "login_failed"}},
        {"probe only", probe, "", 4, false, "install", {"failed", "refused"}},
        {"nothing",
         "",
         "ssh: connect to host 127.0.0.1 port 2222: Connection refused\r\n",
         255,
         false,
         "install",
         {"failed", "unreachable"}},
        {"marker not at line start",
         " TAVLIN-TRUST ok installed\nx TAVLIN-PROBE\n",
         "",
         0,
         false,
         "install",
         {"failed", "unreachable"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_trust_markers(c.out, c.err, c.exit_code, c.timed_out, c.action), c.reading) << c.name;
}

TEST(TrustMarkers, AlreadyTable) {
    // The word already or absent counts only in the fourth place, after TAVLIN-TRUST, ok and the
    // outcome: in "TAVLIN-TRUST ok already" it is the third and does not count. Runs of blanks
    // separate like one, words after the fourth and a missing line end do no harm, and a blank
    // before the marker rules the line out.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"TAVLIN-TRUST ok installed already\n", true},
        {"TAVLIN-TRUST ok removed absent", true},
        {"TAVLIN-PROBE ok me=x\nTAVLIN-TRUST  ok  removed  absent  extra\n", true},
        {"TAVLIN-TRUST ok installed\n", false},
        {"TAVLIN-TRUST fail x already\n", false},
        {"TAVLIN-TRUST ok already\n", false},
        {" TAVLIN-TRUST ok installed already\n", false},
        {"", false},
    };
    for (const auto& [out, already] : cases) EXPECT_EQ(trust_marker_already(out), already) << out;
}

TEST(TrustNotes, SentencesForEachOutcomeAndReason) {
    // In user mode an unreachable server and a refused login lead to the same sentence, since
    // either way the person can add the line by hand.
    const std::string not_signed_in =
        "This computer could not sign in to Web. Copy the line below into ~/.ssh/authorized_keys of its "
        "login, then "
        "press \"I added it\".";
    struct Case {
        std::string outcome;
        std::optional<std::string> reason;
        std::string sshd, user;
    };
    // The reason counts only for failed: removed with write_failed still gets the removed
    // sentence. A failed run with no reason, refused, and jump_not_supported share the general
    // sentence. The timeout sentence does not say that nothing changed, because the change may
    // have been made before the time was up.
    const std::vector<Case> cases = {
        {"installed", std::nullopt,
         "Web now trusts Zuzid SSH certificates. Everyone with access can ssh to it from their own terminal.",
         "Web's login now trusts Zuzid SSH certificates. Everyone with access can ssh to it as that login "
         "from their "
         "own terminal."},
        {"removed", "write_failed",
         "Web no longer trusts Zuzid SSH certificates. Nothing else on it changed.",
         "Web's login no longer trusts Zuzid SSH certificates. Nothing else on it changed."},
        {"failed", "unreachable", "The server could not be reached from this computer, so nothing changed.",
         not_signed_in},
        {"failed", "login_failed", "The server refused its login, so nothing changed.", not_signed_in},
        {"failed", "write_failed",
         "A file Zuzid writes on the server could not be written, so nothing changed (every file was put "
         "back).",
         "Web's login could not write its ~/.ssh/authorized_keys (check who owns ~/.ssh and its "
         "permissions), so "
         "nothing changed."},
        {"failed", "timeout",
         "The server did not finish in time. Open the server again to see what it holds.", ""},
        {"failed", "no_include",
         "This server's sshd does not read /etc/ssh/sshd_config.d, so Zuzid changed nothing.", ""},
        {"failed", "not_applied", "sshd did not take the new settings, so every file was put back.", ""},
        {"failed", "sshd_invalid", "sshd did not accept the change, so every file was put back.", ""},
        {"failed", "sudo_refused", "The server's login could not use sudo, so nothing changed.", ""},
        {"failed", "reload_failed", "sshd could not be reloaded, so every file was put back.", ""},
        {"failed", "existing_ca_config",
         "This server already trusts another certificate authority, so Zuzid changed nothing. Its "
         "administrator "
         "removes that setting first.",
         ""},
        {"failed", "host_key_unknown",
         "This computer has no record of the server's host key, so nothing was sent. Check the key on the "
         "server "
         "itself and save it as the server's Host fingerprint on its page in Zuzid, then press again.",
         ""},
        {"failed", "host_key_mismatch",
         "The server's host key is not the one your vault pins, so nothing was sent.", ""},
        {"failed", "refused", "Nothing changed on the server.", ""},
        {"failed", "jump_not_supported", "Nothing changed on the server.", ""},
        {"failed", std::nullopt, "Nothing changed on the server.", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_trust_note(c.outcome, c.reason, "Web"), c.sshd) << c.reason.value_or("none");
        // Where user mode has no sentence of its own it says what sshd mode says.
        EXPECT_EQ(login_trust_note(c.outcome, c.reason, "Web"), c.user.empty() ? c.sshd : c.user)
            << c.reason.value_or("none");
    }
    // A title is put in as it is, never read as a template.
    EXPECT_EQ(server_trust_note("installed", std::nullopt, "a {} {0} b").substr(0, 12), "a {} {0} b n");
}

}  // namespace
}  // namespace tavlin::ssh
