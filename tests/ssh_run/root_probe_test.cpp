/*
 * Checks how a probed SSH run's output is judged, with a fake client that keeps each call it gets
 * as one line of text. The judging function edits the output passed to it, then gives an outcome
 * or a refusal, and shares one table of known states across the steps of the first test. The
 * remaining tests cover how long a closed answer counts, which nonces are accepted, the exact
 * Windows command texts, and the POSIX script run by a real /bin/sh.
 */
#include "ssh_run/root_probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ssh/child_process.hpp"
#include "ssh_run/fake_client.hpp"

namespace tavlin::ssh_run {
namespace {

using test::FakeExecutions;

// Lowercase hex, which choose_probe_nonce must hand back unchanged; the expected marker lines are
// built from it.
const std::string nonce = "0123456789abcdef0123";

SshRunRequest probed(ShellKind shell = ShellKind::posix) {
    SshRunRequest r;
    r.item_id = "srv-1";
    r.title = "Web";
    r.granted_host = "127.0.0.1:22";
    r.ssh_host = "127.0.0.1";
    r.user = "deploy";
    r.probe = true;
    r.probe_nonce = nonce;
    r.shell = shell;
    return r;
}

TEST(RootProbe, JudgesTheMarkerLines) {
    FakeExecutions client;
    // An empty object counts as a report that got through, so the open marker below gives
    // root_without_password and not root_check_unreported.
    client.on_start_background = [](Json, credentials::OptText, bool) -> Result<Json> {
        return Json::object();
    };
    FakeClock clock;
    KnownRootStates states(clock);
    const SshRunRequest request = probed();
    const std::string closed = "TAVLIN-ROOT-" + nonce + "-CLOSED";
    const std::string open = "TAVLIN-ROOT-" + nonce + "-OPEN";

    // The marker line goes together with its own "\r\n", so "x\n" and "result\n" join with no
    // blank line between them.
    std::string out = "x\n" + closed + "\r\nresult\n";
    EXPECT_EQ(*judge_root_probe(client, request, out, states), ProbeOutcome::closed);
    EXPECT_EQ(out, "x\nresult\n");
    EXPECT_TRUE(states.fresh(root_state_key(request)));
    EXPECT_TRUE(client.taken_calls().empty());  // no recheck asked: nothing reported

    // The whole line has to match: one extra character after the nonce or a trailing space makes
    // it ordinary output, which is left as it was.
    for (const std::string& other :
         std::vector<std::string>{"TAVLIN-ROOT-" + nonce + "x-CLOSED\n", closed + " \n", "nothing\n"}) {
        std::string same = other;
        EXPECT_EQ(*judge_root_probe(client, request, same, states), ProbeOutcome::no_answer);
        EXPECT_EQ(same, other);
    }

    // Open wins even though closed comes first and this key already has a fresh closed state. The
    // output is emptied, so "left" doesn't reach the caller of a refused run.
    std::string both = closed + "\n" + open + "\nleft\n";
    auto refused = judge_root_probe(client, request, both, states);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "root_without_password");
    EXPECT_EQ(
        refused.error().message,
        "\"Web\" lets this login run commands as root without a password (sudo needs none for at least one "
        "rule), so nothing ran. Tavlin Zuzid marked it: every command on it now asks the person's phone, and "
        "its card says so. Call again to ask them.");
    EXPECT_EQ(both, "");
    EXPECT_EQ(client.taken_calls().back(),
              R"(start_background {"executor":"ssh_command","item_id":"srv-1","report":{"nonce":")" + nonce +
                  R"(","sudo":"nopasswd","via":"probe"}})");

    // When the report fails, the open marker still ends in a refusal, only with another code.
    client.on_start_background = [](Json, credentials::OptText, bool) -> Result<Json> {
        return std::unexpected(failure("cvn_unreachable", "down"));
    };
    std::string again = open + "\n";
    EXPECT_EQ(judge_root_probe(client, request, again, states).error().code, "root_check_unreported");
    std::string windows = open + "\n";
    client.on_start_background = [](Json, credentials::OptText, bool) -> Result<Json> {
        return Json::object();
    };
    // The same marker gets administrator wording for cmd. The handler has to succeed again first,
    // or the failed report would decide the refusal.
    EXPECT_TRUE(judge_root_probe(client, probed(ShellKind::cmd), windows, states)
                    .error()
                    .message.starts_with("\"Web\" signs this login in as an administrator"));

    // With a recheck asked, a closed answer is reported as well, unlike the first case above,
    // which made no call.
    SshRunRequest recheck = request;
    recheck.root_recheck = true;
    std::string told = closed + "\n";
    EXPECT_EQ(*judge_root_probe(client, recheck, told, states), ProbeOutcome::closed);
    EXPECT_EQ(client.taken_calls().back(),
              R"(start_background {"executor":"ssh_command","item_id":"srv-1","report":{"nonce":")" + nonce +
                  R"(","root":"closed","via":"probe"}})");

    // Without a probe the marker text is plain output: even an open line is neither judged nor
    // removed.
    SshRunRequest unprobed = request;
    unprobed.probe = false;
    std::string untouched = open + "\n";
    EXPECT_EQ(*judge_root_probe(client, unprobed, untouched, states), ProbeOutcome::no_answer);
    EXPECT_EQ(untouched, open + "\n");
}

TEST(RootProbe, KnownStatesLastHalfAnHour) {
    FakeClock clock;
    KnownRootStates states(clock);
    states.mark_closed("k");
    // Both advances add up: at 1799 seconds the state still counts, at exactly 1800 it doesn't.
    clock.advance(std::chrono::seconds(1799));
    EXPECT_TRUE(states.fresh("k"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(states.fresh("k"));
}

TEST(RootProbe, Nonces) {
    EXPECT_EQ(choose_probe_nonce(nonce), nonce);
    // Fifteen digits, uppercase digits and no nonce at all each lead to a locally made one: "l"
    // and 32 more characters. is_probe_nonce has to accept that form too, although "l" is no hex
    // digit.
    for (std::optional<std::string> bad :
         {std::optional<std::string>("0123456789abcde"), std::optional<std::string>("0123456789ABCDEF"),
          std::optional<std::string>()}) {
        const std::string local = choose_probe_nonce(bad);
        EXPECT_EQ(local.size(), 33u);
        EXPECT_EQ(local[0], 'l');
        EXPECT_TRUE(is_probe_nonce(local));
    }
    EXPECT_EQ(placeholder_run_id(), "r00000000000000000000000000000000000000000");
}

TEST(RootProbe, WindowsLines) {
    // %COMSPEC:~0,0% expands to nothing in cmd.exe, so the echoed line is the plain marker while
    // the command text itself never contains it whole. The single & starts the second check
    // whatever the first one found.
    EXPECT_EQ(
        windows_admin_probe("abcdefabcdefabcd"),
        "%SystemRoot%\\System32\\whoami.exe /groups | %SystemRoot%\\System32\\findstr.exe "
        "/c:\"S-1-16-12288\" "
        "/c:\"S-1-16-16384\" >nul && echo TAVLIN-ROOT-abcdefabcdefabcd-%COMSPEC:~0,0%OPEN& "
        "%SystemRoot%\\System32\\whoami.exe /groups | %SystemRoot%\\System32\\findstr.exe /c:\"S-1-16-8192\" "
        "/c:\"S-1-16-4096\" >nul && echo TAVLIN-ROOT-abcdefabcdefabcd-%COMSPEC:~0,0%CLOSED");
    // Base64 leaves no quotes, spaces or percent signs of the script for the outer shell to
    // interpret.
    EXPECT_EQ(powershell_launcher("Get-Date"),
              "powershell -NoProfile -NonInteractive -Command "
              "iex([Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('R2V0LURhdGU=')))");
    // PowerShell also takes curly single quotes as string delimiters, so they are doubled like the
    // straight one.
    EXPECT_EQ(powershell_quote("it's \u2019x\u2018"), "'it''s \u2019\u2019x\u2018\u2018'");
    EXPECT_EQ(windows_command_line(ShellKind::cmd, "dir C:\\"), "dir C:\\");
    EXPECT_EQ(windows_command_line(ShellKind::powershell, "Get-Date"), powershell_launcher("Get-Date"));
    EXPECT_TRUE(check_windows_command_length(std::string(8000, 'x')));
    auto long_line = check_windows_command_length(std::string(8001, 'x'));
    ASSERT_FALSE(long_line);
    EXPECT_EQ(long_line.error().code, "command_too_long_for_windows");
    EXPECT_EQ(
        long_line.error().message,
        "On a Windows server one command line is at most 8000 characters once Tavlin Zuzid has prepared it "
        "(cmd.exe reads no more); this one is longer. Put the work in a script file on the server and run "
        "that.");
}

// The probe line run by a POSIX shell here: root is open; a plain user with no way to root runs
// the command after the closed marker.
TEST(RootProbe, ThePosixScriptRuns) {
    // The shell joins 'it''s' into its, and $0 is /bin/sh, so the output "its /bin/sh" shows that
    // the command's quoting and $0 survive being placed inside the script.
    const std::string line = root_probe_script("echo 'it''s' \"$0\"", nonce).value();
    if (::geteuid() == 0) {
        auto as_root = ssh::run_captured({"/bin/sh", "-c", line});
        ASSERT_TRUE(as_root);
        EXPECT_EQ(as_root->out, "TAVLIN-ROOT-" + nonce + "-OPEN\n");
        // Dropping to id 65534 with no extra groups lets a root test run cover the closed branch
        // as well.
        auto as_nobody = ssh::run_captured(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", line});
        ASSERT_TRUE(as_nobody);
        EXPECT_EQ(as_nobody->out, "TAVLIN-ROOT-" + nonce + "-CLOSED\nits /bin/sh\n");
    } else {
        auto run = ssh::run_captured({"/bin/sh", "-c", line});
        ASSERT_TRUE(run);
        // Whether this user can reach root depends on the machine, so only the part common to both
        // markers is checked.
        EXPECT_TRUE(run->out.starts_with("TAVLIN-ROOT-" + nonce + "-")) << run->out;
    }
}

}  // namespace
}  // namespace tavlin::ssh_run
