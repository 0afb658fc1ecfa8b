#include "ssh_run/sudo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/shell_quote.hpp"
#include "script_harness.hpp"
#include "ssh/host_trust.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace test_harness;
namespace fs = std::filesystem;

SecretBytes bytes_of(std::string_view text) {
    SecretBytes b(text.size());
    std::copy(text.begin(), text.end(), b.span().begin());
    return b;
}

SudoRelease releasing(std::string text, std::atomic<int>* asked = nullptr) {
    return [text, asked]() -> Result<SecretBytes> {
        if (asked) ++*asked;
        return bytes_of(text);
    };
}

SudoRelease failing(std::string code, std::string message = "no password") {
    return [code, message]() -> Result<SecretBytes> { return std::unexpected(failure(code, message)); };
}

SudoConfirm confirmed() {
    return []() -> Result<void> { return {}; };
}

constexpr fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;

// Waits for `condition` to hold, up to a ceiling far above any machine's pace.
template <class Condition>
bool eventually_holds(Condition&& condition) {
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > ceiling) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The script's private folder goes in the background once the script ends: waits for `folder`
// to be empty.
bool emptied(const fs::path& folder) {
    return eventually_holds([&] { return fs::is_empty(folder); });
}

// ---- the command line ------------------------------------------------------------------------

TEST(SudoScript, IsFiveWordsWithTheScriptAndTheCommandQuoted) {
    EXPECT_EQ(sudo_run_script("id -u; echo 'x'").value(),
              "/bin/sh -c " + shell_quote(sudo_script()).value() + " tavlin-sudo 'id -u; echo '\\''x'\\'''");
    // The parts every server relies on, byte for byte.
    for (std::string_view piece :
         {"S=\nfor p in /usr/bin/sudo /bin/sudo", "c=$1", "IFS= read -r pw <&3", "d=$(mktemp -d) || exit 6",
          "chmod 700 \"$d\" \"$d/a\"", "mkfifo -m 600 \"$d/p\" \"$d/r\"",
          "printf '#!/bin/sh\\n[ -e \"%s/asked\" ] && exit 1\\n: > \"%s/asked\"\\n: > \"%s/r\"\\n"
          "IFS= read -r x < \"%s/p\" || exit 1\\nprintf \"%%s\\\\n\" \"$x\"\\n' \\\n"
          "  \"$d\" \"$d\" \"$d\" \"$d\"",
          "printf '%s\\n' \"$pw\" > \"$d/p\"",
          "SUDO_ASKPASS=\"$d/a\" \"$S\" -k -A -- sh -c '[ -e \"$1/asked\" ] || echo \"TAVLIN-SUDO-READY "
          "nopasswd\"; exec < /dev/null; shift; '\"$c\" sh \"$d\" < /dev/null"})
        EXPECT_NE(sudo_script().find(piece), std::string_view::npos) << piece;
}

// ---- the script under dash, with a fake sudo over /usr/bin/sudo -------------------------------

class SudoScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "binds a fake sudo in a mount namespace (root only)";
        fs::create_directory(scratch.path() / "tmp");
        // Records its arguments and environment and whether the askpass was ready when it
        // started; a sudo that needs no password (the flag file nopasswd) runs the command at
        // once, else it asks $SUDO_ASKPASS (reading /dev/null) up to three times until the
        // password matches, the way sudo does, and logs each answer in asks.
        write_file(
            scratch.path() / "sudo",
            "#!/bin/sh\ns='" + scratch.path().string() +
                "'\n"
                "printf '%s\\n' \"$*\" >> \"$s/sudo.argv\"\n"
                "env >> \"$s/sudo.env\"\n"
                "nopw=0\n"
                "while [ $# -gt 0 ]; do case $1 in -n) nopw=1;; --) shift; break;; esac; shift; done\n"
                "if [ -x \"$SUDO_ASKPASS\" ]; then echo yes > \"$s/askpass-ready\"; fi\n"
                "if [ -f \"$s/nopasswd\" ]; then exec \"$@\"; fi\n"
                "if [ $nopw = 1 ]; then exit 1; fi\n"
                "IFS= read -r want < \"$s/password\"\n"
                "for try in 1 2 3; do\n"
                "  if ! got=$(\"$SUDO_ASKPASS\" '[sudo] password: ' < /dev/null); then\n"
                "    echo '(failed)' >> \"$s/asks\"; echo 'sudo: no password was provided' >&2; exit 1\n"
                "  fi\n"
                "  printf '%s\\n' \"$got\" >> \"$s/asks\"\n"
                "  if [ \"$got\" = \"$want\" ]; then printf '%s\\n' \"$got\" > \"$s/askpass.out\"; exec "
                "\"$@\"; fi\n"
                "  echo 'Sorry, try again.' >&2\n"
                "done\n"
                "exit 1\n",
            executable);
        write_file(scratch.path() / "password", "pw-right 1\n",
                   fs::perms::owner_read | fs::perms::owner_write);
    }

    ScriptRun run(const std::string& input, const std::string& command = "id -u",
                  std::vector<ssh::EnvChange> env = {}) {
        env.push_back({"TMPDIR", (scratch.path() / "tmp").string()});
        return run_script_with_binds(scratch, {{(scratch.path() / "sudo").string(), "/usr/bin/sudo"}},
                                     {"/bin/sh", "-c", std::string(sudo_script()), "tavlin-sudo", command},
                                     input, env);
    }

    test_support::TempDir scratch{"tavlin-test-scripts-"};
};

TEST_F(SudoScriptRun, ThePasswordReachesSudoOnlyThroughTheOneTimeAskpass) {
    const ScriptRun r = run("pw-right 1\n", "id -u; echo done");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.out, "TAVLIN-SUDO-READY\n0\ndone\n");
    EXPECT_EQ(read_file(scratch.path() / "askpass.out"), "pw-right 1\n");
    // Never in an argument list or an environment; the private folder is gone afterwards.
    EXPECT_EQ(read_file(scratch.path() / "sudo.argv").find("pw-right"), std::string::npos);
    EXPECT_EQ(read_file(scratch.path() / "sudo.env").find("pw-right"), std::string::npos);
    EXPECT_TRUE(emptied(scratch.path() / "tmp"));
}

// sudo's start is the longest wait of the script, so sudo starts once, with the askpass already
// made, and sudo itself tells whether it needs a password by asking for one or not.
TEST_F(SudoScriptRun, SudoStartsOnceWithTheAskpassMadeBeforeIt) {
    struct Case {
        bool nopasswd;
        std::string out;
    };
    for (const Case& c :
         {Case{false, "TAVLIN-SUDO-READY\n0\n"}, Case{true, "TAVLIN-SUDO-READY nopasswd\n0\n"}}) {
        SCOPED_TRACE(c.out);
        fs::remove(scratch.path() / "sudo.argv");
        fs::remove(scratch.path() / "askpass-ready");
        if (c.nopasswd) write_file(scratch.path() / "nopasswd", "", fs::perms::owner_read);
        const ScriptRun r = run("pw-right 1\n");
        EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
        EXPECT_EQ(r.out, c.out);
        const std::string argv = read_file(scratch.path() / "sudo.argv");
        EXPECT_EQ(std::count(argv.begin(), argv.end(), '\n'), 1) << argv;
        EXPECT_TRUE(argv.starts_with("-k -A -- sh -c ")) << argv;
        // The command ends the text of the one shell sudo starts; the folder is its only argument.
        EXPECT_NE(argv.find("; shift; id -u sh " + (scratch.path() / "tmp").string() + "/"),
                  std::string::npos)
            << argv;
        EXPECT_EQ(read_file(scratch.path() / "askpass-ready"), "yes\n");
        EXPECT_TRUE(emptied(scratch.path() / "tmp"));
    }
}

// Every program the script starts costs the run time: the askpass takes mktemp, one mkfifo for
// both FIFOs, one chmod and the folder's removal at the end, whether sudo asks for a password or
// not, and none for reading or writing the FIFOs; the command gets the one shell sudo starts.
TEST_F(SudoScriptRun, ThePasswordPathStartsOnlyTheProgramsItNeeds) {
    const fs::path bin = scratch.path() / "bin";
    fs::create_directory(bin);
    for (const std::string tool : {"mktemp", "mkfifo", "chmod", "cat", "rm", "sh"})
        write_file(bin / tool,
                   "#!/bin/sh\necho " + tool + " >> '" + (scratch.path() / "programs").string() + "'\n" +
                       // A shell keeps the PATH, so that a shell it starts is counted too.
                       (tool == "sh" ? "exec /bin/sh" : "PATH=/usr/bin:/bin exec " + tool) + " \"$@\"\n",
                   executable);
    for (const bool nopasswd : {false, true}) {
        SCOPED_TRACE(nopasswd ? "nopasswd" : "password");
        fs::remove(scratch.path() / "programs");
        if (nopasswd) write_file(scratch.path() / "nopasswd", "", fs::perms::owner_read);
        const ScriptRun r = run("pw-right 1\n", "id -u", {{"PATH", bin.string() + ":/usr/bin:/bin"}});
        EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
        EXPECT_EQ(r.out, nopasswd ? "TAVLIN-SUDO-READY nopasswd\n0\n" : "TAVLIN-SUDO-READY\n0\n");
        EXPECT_TRUE(emptied(scratch.path() / "tmp"));
        std::vector<std::string> programs;
        std::istringstream lines(read_file(scratch.path() / "programs"));
        for (std::string line; std::getline(lines, line);) programs.push_back(line);
        std::sort(programs.begin(), programs.end());
        EXPECT_EQ(programs, (std::vector<std::string>{"chmod", "mkfifo", "mktemp", "rm", "sh"}));
    }
}

// The command starts as `sh -c` starts it, whether sudo asked or not: $0, no arguments, /dev/null
// as its input, and its error lines in sh's own words and line numbers.
TEST_F(SudoScriptRun, TheCommandStartsAsUnderShDashC) {
    const std::string command = "echo \"$0 $# [$1]\"; cat\necho two; tavlin-no-such-program";
    const ScriptRun plain = run_script(scratch, {"sh", "-c", command}, "");
    ASSERT_EQ(plain.out, "sh 0 []\ntwo\n");
    ASSERT_NE(plain.err.find("2: tavlin-no-such-program: not found"), std::string::npos) << plain.err;
    for (const bool nopasswd : {false, true}) {
        SCOPED_TRACE(nopasswd ? "nopasswd" : "password");
        if (nopasswd) write_file(scratch.path() / "nopasswd", "", fs::perms::owner_read);
        const ScriptRun r = run("pw-right 1\nthe script's input, never the command's\n", command);
        EXPECT_EQ(r.exit_code, plain.exit_code) << r.err;
        EXPECT_EQ(r.out, (nopasswd ? "TAVLIN-SUDO-READY nopasswd\n" : "TAVLIN-SUDO-READY\n") + plain.out);
        EXPECT_EQ(r.err, plain.err);
        EXPECT_TRUE(emptied(scratch.path() / "tmp"));
    }
}

// Only mktemp holds up sudo's start on its own: mkfifo runs while the askpass is written and
// chmod-ed. At the end nothing waits for the folder's removal, neither the script's exit nor the
// session's streams. Each fake waits, up to a ceiling, for what a script that ran it alone would
// never give it: mkfifo for chmod to start, rm for the test's go after the run has ended.
TEST_F(SudoScriptRun, NoProgramButMktempRunsAloneOnTheWay) {
    const fs::path bin = scratch.path() / "bin";
    fs::create_directory(bin);
    const std::string log = (scratch.path() / "order").string();
    const std::string go = (scratch.path() / "go").string();
    const auto waiting = [](const std::string& condition) {  // 10 s at most
        return "i=0; until " + condition + " || [ $i -ge 400 ]; do sleep 0.025; i=$((i+1)); done\n";
    };
    write_file(bin / "chmod",
               "#!/bin/sh\necho chmod >> '" + log + "'\nPATH=/usr/bin:/bin exec chmod \"$@\"\n", executable);
    write_file(bin / "mkfifo",
               "#!/bin/sh\n" + waiting("grep -qx chmod '" + log + "'") + "grep -qx chmod '" + log +
                   "' && echo 'mkfifo beside chmod' >> '" + log +
                   "'\nPATH=/usr/bin:/bin exec mkfifo \"$@\"\n",
               executable);
    write_file(bin / "rm",
               "#!/bin/sh\n" + waiting("[ -e '" + go + "' ]") +
                   "PATH=/usr/bin:/bin rm \"$@\"\necho 'rm done' >> '" + log + "'\n",
               executable);
    for (const bool nopasswd : {false, true}) {
        SCOPED_TRACE(nopasswd ? "nopasswd" : "password");
        for (const std::string& file : {log, go}) fs::remove(file);
        if (nopasswd) write_file(scratch.path() / "nopasswd", "", fs::perms::owner_read);
        const ScriptRun r = run("pw-right 1\n", "id -u", {{"PATH", bin.string() + ":/usr/bin:/bin"}});
        EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
        EXPECT_EQ(r.out, nopasswd ? "TAVLIN-SUDO-READY nopasswd\n0\n" : "TAVLIN-SUDO-READY\n0\n");
        const std::string ran = read_file(log);
        EXPECT_NE(ran.find("mkfifo beside chmod\n"), std::string::npos) << ran;
        EXPECT_EQ(ran.find("rm done"), std::string::npos) << "the run waited for the removal: " << ran;
        write_file(go, "", fs::perms::owner_read);
        EXPECT_TRUE(emptied(scratch.path() / "tmp"));
        // The fake rm notes its end after the folder is gone: the next round's log must not get it.
        EXPECT_TRUE(eventually_holds([&] { return read_file(log).find("rm done\n") != std::string::npos; }));
    }
}

// sudo asks again after a wrong password: the askpass answers only once, so that ask fails at
// once and prints no second marker.
TEST_F(SudoScriptRun, AWrongPasswordEndsWithSudosRefusal) {
    const ScriptRun r = run("pw-wrong\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(1));
    EXPECT_EQ(r.out, "TAVLIN-SUDO-READY\n");
    EXPECT_EQ(read_file(scratch.path() / "asks"), "pw-wrong\n(failed)\n");
    EXPECT_TRUE(emptied(scratch.path() / "tmp"));
}

TEST_F(SudoScriptRun, NoPasswordLineEndsWith4) {
    const ScriptRun r = run("");
    EXPECT_EQ(r.exit_code, std::optional<int>(sudo_exit_no_password));
    EXPECT_EQ(r.out, "TAVLIN-SUDO-READY\n");
    // sudo's own words about the missing password come first.
    EXPECT_TRUE(r.err.ends_with("\ntavlin: sudo was not given the server's password\n")) << r.err;
    EXPECT_EQ(read_file(scratch.path() / "asks"), "(failed)\n");
    EXPECT_TRUE(emptied(scratch.path() / "tmp"));
}

TEST_F(SudoScriptRun, SudoWithoutPasswordGetsNothingAndRunsTheCommand) {
    write_file(scratch.path() / "nopasswd", "", fs::perms::owner_read);
    const ScriptRun r = run("pw-right 1\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(0));
    EXPECT_EQ(r.out, "TAVLIN-SUDO-READY nopasswd\n0\n");
    EXPECT_FALSE(fs::exists(scratch.path() / "asks")) << "the askpass was never called";
    EXPECT_TRUE(emptied(scratch.path() / "tmp"));
}

// The script between this computer's marker runner and the fake sudo: what is released, and when.
TEST_F(SudoScriptRun, OnlyTheMarkerOfSudosOwnAskReleasesThePassword) {
    struct Case {
        std::string name;
        bool nopasswd;
        std::optional<std::string> release;  // none: the release fails
        std::string command;
        int exit_code;
        std::string out;
        std::string asks;
        bool password_given;
    };
    const std::vector<Case> cases = {
        // A marker the command prints itself comes after the script's and is answered by nothing.
        {"the right password", false, "pw-right 1", "id -u; echo TAVLIN-SUDO-READY", 0,
         "0\nTAVLIN-SUDO-READY\n", "pw-right 1\n", true},
        {"a wrong password", false, "pw-wrong", "id -u", 1, "", "pw-wrong\n(failed)\n", true},
        {"no password needed, a command that prints the marker", true, "pw-right 1",
         "echo TAVLIN-SUDO-READY; id -u", 0, "TAVLIN-SUDO-READY\n0\n", "", false},
        {"the release fails", false, std::nullopt, "id -u", sudo_exit_no_password, "", "(failed)\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* file : {"sudo.argv", "asks", "nopasswd"}) fs::remove(scratch.path() / file);
        if (c.nopasswd) write_file(scratch.path() / "nopasswd", "", fs::perms::owner_read);
        std::atomic<int> releases = 0;
        auto feeder = new_sudo_feeder(
            [&]() -> Result<SecretBytes> {
                ++releases;
                if (!c.release) return std::unexpected(failure("password_not_stored", "no password"));
                return bytes_of(*c.release);
            },
            confirmed());
        // The script in a session of its own, as under sshd: what it leaves running in the
        // background (the folder's removal) is not in the group this computer's runner ends.
        const PipedOutcome outcome = sudo_run_closure(std::chrono::seconds(30), feeder)(
            with_binds(
                {{(scratch.path() / "sudo").string(), "/usr/bin/sudo"}},
                {"setsid", "-w", "/bin/sh", "-c", std::string(sudo_script()), "tavlin-sudo", c.command}),
            {{"TMPDIR", (scratch.path() / "tmp").string()}});
        EXPECT_EQ(outcome.exit_code, std::optional<int>(c.exit_code)) << outcome.stderr_text;
        EXPECT_EQ(outcome.stdout_text, c.out);
        EXPECT_EQ(releases.load(), c.nopasswd ? 0 : 1);
        EXPECT_EQ(feeder->password_given(), c.password_given);
        EXPECT_EQ(sudo_nopasswd_seen(*feeder), c.nopasswd);
        EXPECT_EQ(fs::exists(scratch.path() / "asks") ? read_file(scratch.path() / "asks") : "", c.asks);
        const std::string argv = read_file(scratch.path() / "sudo.argv");
        EXPECT_EQ(std::count(argv.begin(), argv.end(), '\n'), 1) << "sudo started once: " << argv;
        EXPECT_TRUE(emptied(scratch.path() / "tmp"));
    }
}

TEST_F(SudoScriptRun, NoSudoAnywhereEndsWith5AndAsksNothing) {
    const ScriptRun r = run_script_with_binds(
        scratch, {{"/dev/null", "/usr/bin/sudo"}},
        {"/bin/sh", "-c", std::string(sudo_script()), "tavlin-sudo", "id -u"}, "pw-right 1\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(sudo_exit_no_sudo));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavlin: sudo is not at /usr/bin/sudo, /bin/sudo or /usr/local/bin/sudo\n");
}

// ---- the script with the machine's real sudo and a real login --------------------------------

// In a mount namespace: a scratch copy of /etc with a login "tvz-sudo-t" whose password is
// "pw-real" and the sudoers rule given, then the script as that login.
class RealSudo : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "makes a login in a mount namespace (root only)";
        if (!fs::exists("/usr/bin/sudo") || !fs::exists("/usr/sbin/useradd")) GTEST_SKIP() << "no sudo";
        fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    }

    ScriptRun run(const std::string& rule, const std::string& input, const std::string& command) {
        static constexpr std::string_view harness = R"sh(set -e
s=$1; rule=$2; script=$3; command=$4
cp -a /etc "$s/etc"
mount --bind "$s/etc" /etc
mount -t tmpfs tmpfs /run
if [ -d /var/lib/sudo ]; then mount -t tmpfs tmpfs /var/lib/sudo; fi
h=$(printf 'pw-real\n' | openssl passwd -6 -stdin)
useradd -M -N -s /bin/sh -p "$h" tvz-sudo-t
printf 'Defaults:tvz-sudo-t lecture=never, !syslog\ntvz-sudo-t ALL=(ALL) %s\n' "$rule" > /etc/sudoers.d/tavlin-test
chmod 440 /etc/sudoers.d/tavlin-test
mkdir -m 1777 "$s/tmp"
set +e
exec setpriv --reuid "$(id -u tvz-sudo-t)" --regid "$(id -g tvz-sudo-t)" --clear-groups \
  env -i PATH=/usr/bin:/bin TMPDIR="$s/tmp" HOME=/ /bin/sh -c "$script" tavlin-sudo "$command"
)sh";
        return run_script(scratch,
                          {"unshare", "--mount", "--propagation", "private", "--fork", "/bin/sh", "-c",
                           std::string(harness), "tavlin-real-sudo", scratch.path().string(), rule,
                           std::string(sudo_script()), command},
                          input);
    }

    test_support::TempDir scratch{"tavlin-test-scripts-"};
};

TEST_F(RealSudo, TheRightPasswordRunsTheCommandAsRoot) {
    const ScriptRun r = run("ALL", "pw-real\n", "id -u; echo pw-real >&2");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.out, "TAVLIN-SUDO-READY\n0\n");
    EXPECT_TRUE(emptied(scratch.path() / "tmp"));

    // What the agent gets of it: no marker line, no password.
    auto feeder = new_sudo_feeder(releasing("pw-real"), confirmed());
    ASSERT_TRUE(feeder->sudo_ready_input("TAVLIN-SUDO-READY").has_value());
    const SudoOutput clean = clean_sudo_output(r.out, r.err, *feeder);
    EXPECT_EQ(clean.out, "0\n");
    EXPECT_NE(clean.err.find("[redacted]"), std::string::npos);
    EXPECT_EQ(clean.err.find("pw-real"), std::string::npos);
}

TEST_F(RealSudo, AWrongPasswordEndsWith1) {
    const ScriptRun r = run("ALL", "pw-wrong\n", "id -u");
    EXPECT_EQ(r.exit_code, std::optional<int>(1)) << r.err;
    EXPECT_EQ(r.out, "TAVLIN-SUDO-READY\n") << "sudo's second ask prints no marker";
    EXPECT_NE(r.err.find("Sorry, try again."), std::string::npos) << r.err;
    EXPECT_TRUE(emptied(scratch.path() / "tmp"));
}

TEST_F(RealSudo, NoPasswordLineEndsWith4) {
    const ScriptRun r = run("ALL", "", "id -u");
    EXPECT_EQ(r.exit_code, std::optional<int>(4)) << r.err;
    EXPECT_EQ(r.out, "TAVLIN-SUDO-READY\n");
    EXPECT_TRUE(r.err.ends_with("tavlin: sudo was not given the server's password\n")) << r.err;
    EXPECT_TRUE(emptied(scratch.path() / "tmp"));
}

TEST_F(RealSudo, ANopasswdRuleSaysSoAndReadsNothing) {
    const ScriptRun r = run("NOPASSWD: ALL", "pw-real\n", "id -u; echo TAVLIN-SUDO-READY");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.out, "TAVLIN-SUDO-READY nopasswd\n0\nTAVLIN-SUDO-READY\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(emptied(scratch.path() / "tmp"));
}

// ---- the feeder ------------------------------------------------------------------------------

TEST(SudoFeeder, TheMarkerLineGetsThePasswordOnceConfirmed) {
    std::atomic<int> asked = 0;
    auto feeder = new_sudo_feeder(releasing("s3cret", &asked), confirmed());
    const std::optional<SecretText> input = feeder->sudo_ready_input("TAVLIN-SUDO-READY \r");
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(input->view(), "s3cret\n");
    EXPECT_TRUE(feeder->password_given());
    EXPECT_FALSE(sudo_nopasswd_seen(*feeder));
    EXPECT_EQ(sudo_feeder_note(*feeder, "box"), std::nullopt);
    // ssh's own password prompt is served by the same release.
    auto again = use_sudo_password(feeder)();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), 6u);
    EXPECT_EQ(asked.load(), 1);
}

TEST(SudoFeeder, AnAskpassReleaseFirstIsNotAskedAgainAtTheMarker) {
    std::atomic<int> asked = 0;
    auto feeder = new_sudo_feeder(releasing("s3cret", &asked), confirmed());
    ASSERT_TRUE(use_sudo_password(feeder)().has_value());
    EXPECT_TRUE(feeder->sudo_ready_input("TAVLIN-SUDO-READY").has_value());
    EXPECT_EQ(asked.load(), 1);
}

TEST(SudoFeeder, TheNopasswdLineIsNotedAndReleasesNothing) {
    std::atomic<int> asked = 0;
    auto feeder = new_sudo_feeder(releasing("s3cret", &asked), confirmed());
    EXPECT_EQ(feeder->sudo_ready_input("TAVLIN-SUDO-READY nopasswd"), std::nullopt);
    EXPECT_TRUE(sudo_nopasswd_seen(*feeder));
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(feeder->sudo_ready_input("TAVLIN-SUDO-READYX"), std::nullopt);
    EXPECT_EQ(asked.load(), 0);
}

TEST(SudoFeeder, WhatIsNotSentIsKeptForTheNote) {
    struct Case {
        SudoRelease release;
        SudoConfirm confirm;
        std::string note;
    };
    const std::string stores_none =
        "\"sudo-key\"'s sudo asked for a password, and this login stores none, so nothing ran as root. Store "
        "the "
        "login's sudo password in Tavlin Zuzid (Edit → Logins → Password); the login keeps signing in with "
        "its "
        "key, and the password is used only when sudo asks for it.";
    const std::vector<Case> cases = {
        {failing("password_not_stored"), confirmed(), stores_none},
        {failing("field_not_set"), confirmed(), stores_none},
        {failing("approval_denied", "The person declined."), confirmed(),
         "\"sudo-key\" needs its own password for sudo, and it was not given (approval_denied: The person "
         "declined.), so nothing ran as root."},
        {releasing("two\nlines"), confirmed(),
         "\"sudo-key\" needs its own password for sudo, and it was not given (value_not_single_line: the "
         "server's password is not one line), so nothing ran as root."},
        {releasing("ends-in-cr\r"), confirmed(),
         "\"sudo-key\" needs its own password for sudo, and it was not given (value_not_single_line: the "
         "server's password is not one line), so nothing ran as root."},
        {releasing("fine"),
         [] { return Result<void>(std::unexpected(failure("use_not_confirmed", "Sign in."))); },
         "\"sudo-key\" needs its own password for sudo, and it was not given (use_not_confirmed: Sign in.), "
         "so "
         "nothing ran as root."},
    };
    for (const Case& c : cases) {
        auto feeder = new_sudo_feeder(c.release, c.confirm);
        EXPECT_EQ(feeder->sudo_ready_input("TAVLIN-SUDO-READY"), std::nullopt) << c.note;
        EXPECT_FALSE(feeder->password_given());
        EXPECT_EQ(sudo_feeder_note(*feeder, "sudo-key"), std::optional<std::string>(c.note));
    }
}

TEST(SudoFeeder, ConcurrentAsksMakeOneRelease) {
    std::atomic<int> asked = 0;
    auto feeder = new_sudo_feeder(
        [&]() -> Result<SecretBytes> {
            ++asked;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return bytes_of("pw");
        },
        confirmed());
    std::thread a([&] { (void)use_sudo_password(feeder)(); });
    std::thread b([&] { (void)feeder->sudo_ready_input("TAVLIN-SUDO-READY"); });
    a.join();
    b.join();
    EXPECT_EQ(asked.load(), 1);
}

// ---- clean-up and report ---------------------------------------------------------------------

TEST(SudoRunClosure, FeedsTheMarkerAndCleansTheOutput) {
    // A local stand-in for ssh: the remote script's marker, one line read, the command's output.
    std::atomic<int> asked = 0;
    auto feeder = new_sudo_feeder(releasing("s3cret", &asked), confirmed());
    const RunClosure closure = sudo_run_closure(std::chrono::seconds(10), feeder);
    const PipedOutcome outcome = closure(
        {"/bin/sh", "-c",
         "echo TAVLIN-SUDO-READY; IFS= read -r pw; echo \"0\"; echo \"$pw\"; echo \"$pw\" >&2; exit 3"},
        {});
    EXPECT_EQ(outcome.stdout_text, "0\n[redacted]\n");
    EXPECT_EQ(outcome.stderr_text, "[redacted]\n");
    EXPECT_EQ(outcome.exit_code, std::optional<int>(3));
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_FALSE(outcome.input_not_given);
    EXPECT_EQ(asked.load(), 1);

    // More than 65536 bytes of output are cut at the cap.
    auto quiet = new_sudo_feeder(releasing("s3cret", &asked), confirmed());
    const PipedOutcome long_run = sudo_run_closure(std::chrono::seconds(10), quiet)(
        {"/bin/sh", "-c", "head -c 70000 /dev/zero | tr '\\0' x"}, {});
    EXPECT_EQ(long_run.stdout_text.size(), 65536u);
    EXPECT_TRUE(long_run.truncated);
}

TEST(SudoOutput, OnlyTheFirstWholeMarkerLineGoes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TAVLIN-SUDO-READY\n0\n", "0\n"},
        {"TAVLIN-SUDO-READY nopasswd\nout\n", "out\n"},
        {"before\nTAVLIN-SUDO-READY\nx\nTAVLIN-SUDO-READY\n", "before\nx\nTAVLIN-SUDO-READY\n"},
        {"TAVLIN-SUDO-READY\r\n0\n", "TAVLIN-SUDO-READY\r\n0\n"},
        {"TAVLIN-SUDO-READY", "TAVLIN-SUDO-READY"},
        {"TAVLIN-SUDO-READY  \nx\n", "TAVLIN-SUDO-READY  \nx\n"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_sudo_ready_line(in), out) << in;
}

TEST(SudoOutput, EveryCopyOfThePasswordIsRedactedInBothStreams) {
    auto feeder = new_sudo_feeder(releasing("hunter2"), confirmed());
    ASSERT_TRUE(feeder->sudo_ready_input("TAVLIN-SUDO-READY").has_value());
    const SudoOutput clean =
        clean_sudo_output("TAVLIN-SUDO-READY\nhunter2 and hunter2\n", "err hunter2hunter2\n", *feeder);
    EXPECT_EQ(clean.out, "[redacted] and [redacted]\n");
    EXPECT_EQ(clean.err, "err [redacted][redacted]\n");

    EXPECT_EQ(redact_sudo_password("a\xff", SecretText("\xff")), "a\xff");
    EXPECT_EQ(redact_sudo_password("abc", SecretText("")), "abc");
    EXPECT_EQ(redact_sudo_password("abc", std::nullopt), "abc");

    auto unreleased = new_sudo_feeder(releasing("x"), confirmed());
    EXPECT_EQ(clean_sudo_output("TAVLIN-SUDO-READY nopasswd\nx\n", "x", *unreleased).out, "x\n");
}

TEST(SudoReport, NopasswdBody) {
    EXPECT_EQ(
        sudo_nopasswd_report_body("srv-1", std::string("password")).dump(),
        R"({"executor":"ssh_command","item_id":"srv-1","report":{"signed_in_with":"password","sudo":"nopasswd"}})");
    EXPECT_EQ(sudo_nopasswd_report_body("srv-1", std::nullopt).dump(),
              R"({"executor":"ssh_command","item_id":"srv-1","report":{"sudo":"nopasswd"}})");
}

TEST(SudoTexts, TimeUpNote) {
    EXPECT_EQ(
        texts::sudo::time_up_note,
        "The time was up before sudo's password was given, so it was not given and the command did not run.");
}

}  // namespace
}  // namespace tavlin::ssh_run
