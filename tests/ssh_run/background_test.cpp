/*
 * Follows a command that is started in the background on a server and read back later. The start
 * script makes a directory named after the run id and prints a marker line, which
 * background_start_answer looks for. The status script prints the state, the exit code and the end
 * of both outputs in Base64; parse_run_status decodes that, and run_status_answer makes the JSON
 * answer of it. Reading a run that is over deletes its directory, so a result can be read once and
 * the order of reads matters. The POSIX scripts really run here, under a scratch home, while the
 * Windows ones are compared as text.
 */
#include "ssh_run/background.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/shell_quote.hpp"
#include "script_harness.hpp"
#include "ssh/host_trust.hpp"
#include "ssh_run/released_secrets.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace test_harness;
namespace fs = std::filesystem;

const std::string run_id = "r" + std::string(40, 'a') + "1";

std::string b64(std::string_view text) {
    return base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- run ids, limits and texts ---------------------------------------------------------------

TEST(BackgroundRunId, Form) {
    EXPECT_TRUE(is_run_id(run_id));
    EXPECT_TRUE(is_run_id("r" + std::string(41, '0')));
    // The refused ids have a capital prefix, 41 or 43 characters in place of 42, a capital digit,
    // a g, or nothing at all. Those with A and g have the right length, so a length check by
    // itself would let them through.
    for (const std::string& id :
         {"R" + std::string(41, 'a'), "r" + std::string(40, 'a'), "r" + std::string(42, 'a'),
          "r" + std::string(40, 'a') + "A", "r" + std::string(40, 'a') + "g", std::string()})
        EXPECT_FALSE(is_run_id(id)) << id;

    EXPECT_EQ(status_run_id(Json{{"run_id", run_id}}).value(), run_id);
    // A bad form, a number, a missing member and arguments that are not even an object end in the
    // same refusal, with no exception for the caller to catch.
    for (const Json& args :
         {Json{{"run_id", "R" + std::string(41, 'a')}}, Json{{"run_id", 5}}, Json::object(), Json("x")})
        EXPECT_EQ(status_run_id(args).error(),
                  failure("invalid_arguments", "run_id is the one ssh_run answered for a background run"));
    EXPECT_EQ(run_status_command(run_id), "ssh_run_status " + run_id);
}

TEST(BackgroundTexts, MinutesAndNotes) {
    // Both 0 and 59 seconds read as 1 minute, so a note does not speak of 0 min.
    EXPECT_EQ(limit_minutes(59), 1);
    EXPECT_EQ(limit_minutes(3600), 60);
    EXPECT_EQ(limit_minutes(0), 1);
    EXPECT_EQ(run_status_texts("killed", 59, false),
              std::optional<std::string>(
                  "Stopped at its time limit (1 min); its output so far is above and has now "
                  "been removed from the server."));
    EXPECT_TRUE(
        run_status_texts("killed", 3600, true)->starts_with("Its time limit (60 min) was reached and"));
    EXPECT_TRUE(run_status_texts("killed", 3600, true)
                    ->ends_with("Check on the server (tasklist) before running it again."));
    EXPECT_EQ(run_status_texts("done", 0, false),
              std::optional<std::string>(
                  "Finished; its output is above and has now been removed from the server."));
    EXPECT_EQ(
        run_status_texts("gone", 0, true),
        std::optional<std::string>(
            "Nothing is kept for that run on the server any more (read already, or older than a day)."));
    EXPECT_EQ(
        run_status_texts("running", 0, false),
        std::optional<std::string>("Still running: call ssh_run_status again with the same server and run_id "
                                   "later."));
    EXPECT_EQ(run_status_texts("invalid", 60, false), std::nullopt);
    EXPECT_EQ(run_status_texts("unknown", 60, false), std::nullopt);
}

TEST(BackgroundBody, StartAndPoll) {
    // The fields go by position: item, command, run id to poll, via, login and via login. A
    // command makes a start body, and a run id makes a poll body; what is absent is left out
    // instead of being sent as null.
    EXPECT_EQ(background_body({"srv", std::string("make"), std::nullopt, std::string("jump"),
                               std::string("l1"), std::string("l2")}),
              (Json{{"item_id", "srv"},
                    {"executor", "ssh_command"},
                    {"command", "make"},
                    {"background", true},
                    {"via", "jump"},
                    {"login_id", "l1"},
                    {"via_login_id", "l2"}}));
    EXPECT_EQ(background_body({"srv", std::nullopt, run_id, std::nullopt, std::nullopt, std::nullopt}),
              (Json{{"item_id", "srv"}, {"executor", "ssh_command"}, {"poll", run_id}}));
}

TEST(BackgroundStartAnswer, StartedOrNot) {
    BackgroundStartResult start;
    start.server = "web-01";
    start.item_id = "srv";
    start.host = "web-01.example";
    start.run_id = run_id;
    start.limit_seconds = 3600;
    start.recorded = true;
    // The marker is found after other output, and with a blank and a carriage return behind it.
    start.stdout_text = "x\nTAVLIN-RUN started " + run_id + " \r\n";
    EXPECT_EQ(background_start_answer(start),
              (Json{{"server", "web-01"},
                    {"item_id", "srv"},
                    {"host", "web-01.example"},
                    {"run_id", run_id},
                    {"started", true},
                    {"limit_seconds", 3600},
                    {"recorded", true},
                    {"password_asked", false},
                    {"note",
                     "Started in the background (stopped after 60 min at most). Read it with ssh_run_status "
                     "{server, run_id} until its state is done."}}));
    start.windows = true;
    start.limit_seconds = 59;
    EXPECT_TRUE(background_start_answer(start)["note"].get<std::string>().starts_with(
        "Started in the background. At its time limit (1 min) Tavlin Zuzid ends its process tree"));

    start.windows = false;
    // A started line with another run's id does not count, so the answer says false although a
    // marker is there.
    start.stdout_text = "TAVLIN-RUN-FAIL unsafe_dir\nTAVLIN-RUN started r" + std::string(41, 'b') + "\n";
    // The leading tvz-deploy@ goes and the later bare name stays. Once ssh_user is unset below,
    // the same text comes back whole.
    start.stderr_text = "tvz-deploy@127.0.0.1: hello tvz-deploy\n";
    start.exit_code = 6;
    start.login_user = "tvz-deploy";
    start.ssh_user = "tvz-deploy";
    start.via = "bastion";
    const Json failed = background_start_answer(start);
    EXPECT_EQ(failed["started"], false);
    EXPECT_EQ(failed["exit_code"], 6);
    EXPECT_EQ(failed["stderr"], "127.0.0.1: hello tvz-deploy\n");
    EXPECT_EQ(failed["note"], "The server did not start it.");
    EXPECT_EQ(failed["via"], "bastion");
    start.run_note = "The run's own note.";
    start.exit_code = std::nullopt;
    start.ssh_user = std::nullopt;
    EXPECT_EQ(background_start_answer(start)["note"], "The run's own note.");
    EXPECT_EQ(background_start_answer(start)["exit_code"], nullptr);
    EXPECT_EQ(background_start_answer(start)["stderr"], "tvz-deploy@127.0.0.1: hello tvz-deploy\n");
}

// ---- reading a status ------------------------------------------------------------------------

TEST(RunStatusParse, Edges) {
    const RunStatus done = parse_run_status("TAVLIN-RUN-STATE done\nTAVLIN-RUN-EXIT 0\nTAVLIN-RUN-out " +
                                            b64("hi\n") + "\nTAVLIN-RUN-err " + b64("oops") + "\n");
    EXPECT_EQ(done.state, std::optional<std::string>("done"));
    EXPECT_EQ(done.exit_code, std::optional<std::int64_t>(0));
    EXPECT_EQ(done.out, "hi\n");
    EXPECT_EQ(done.err, "oops");
    EXPECT_FALSE(done.truncated);

    // The loop puts a readable exit line, 5, in front of these. The last line counts even when it
    // cannot be read, so 1x gives no code, not 5. Twenty digits overflow and give none either, the
    // smallest 64-bit value just fits, and blanks around 42 are dropped.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> exits = {
        {"-1", -1},
        {"+7", 7},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"1x", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
        {" 42 ", 42}};
    for (const auto& [text, code] : exits)
        EXPECT_EQ(parse_run_status("TAVLIN-RUN-EXIT 5\nTAVLIN-RUN-EXIT " + text + "\n").exit_code, code)
            << text;

    EXPECT_EQ(parse_run_status("TAVLIN-RUN-STATE running\nTAVLIN-RUN-STATE killed\n").state,
              std::optional<std::string>("killed"));
    // The status script sends a tail of at most 16384 bytes, so output of exactly that size counts
    // as cut: the reader cannot tell whether more came before it. One byte less is complete. The
    // missing blank after the out marker does no harm.
    const RunStatus full = parse_run_status("TAVLIN-RUN-out" + b64(std::string(16384, 'a')) + "\n");
    EXPECT_TRUE(full.truncated);
    EXPECT_EQ(full.out.size(), 16384u);
    EXPECT_FALSE(parse_run_status("TAVLIN-RUN-out " + b64(std::string(16383, 'a'))).truncated);
    // The byte 0xff is not valid UTF-8 and becomes U+FFFD, so the text can go into a JSON answer.
    EXPECT_EQ(parse_run_status("TAVLIN-RUN-err " + b64("a\xff") + "\n").err, "a\xEF\xBF\xBD");
    EXPECT_EQ(parse_run_status("TAVLIN-RUN-out not base64!\n").out, "");
}

// The status script sends the run's output in Base64, so the status read's own redaction never
// saw it as text: every value this process keeps is masked once it is decoded, and a tail that
// begins inside one loses that end of it too.
TEST(RunStatusParse, KeptValuesAreMaskedOnceDecoded) {
    const std::string password = "pw-" + hex_encode(*random_bytes(8));
    keep_released_secret(password);
    const RunStatus read = parse_run_status("TAVLIN-RUN-STATE done\nTAVLIN-RUN-out " + b64(password + "\n") +
                                            "\nTAVLIN-RUN-err " + b64("pw=" + password) + "\n");
    EXPECT_EQ(read.out, "[redacted]\n");
    EXPECT_EQ(read.err, "pw=[redacted]");

    // substr(5) leaves 14 of the 19 characters, as if the tail had started inside the password.
    // The padding brings the text past run_tail_bytes, so it counts as cut, and the piece at its
    // start is masked although it is not the whole value.
    const std::string tail = password.substr(5) + "\n" + std::string(run_tail_bytes, 'a');
    const RunStatus cut = parse_run_status("TAVLIN-RUN-out " + b64(tail) + "\n");
    ASSERT_TRUE(cut.truncated);
    EXPECT_EQ(cut.out, "[redacted]\n" + std::string(run_tail_bytes, 'a'));
    EXPECT_EQ(run_status_answer("TAVLIN-RUN-STATE done\nTAVLIN-RUN-out " + b64(password) + "\n", 0, "s", "i",
                                run_id, 60, false, std::nullopt)["stdout"],
              "[redacted]");
}

TEST(RunStatusAnswer, KnownStateOrFallback) {
    const std::string out =
        "TAVLIN-RUN-STATE done\nTAVLIN-RUN-EXIT 0\nTAVLIN-RUN-out " + b64("done\n") + "\nTAVLIN-RUN-err \n";
    EXPECT_EQ(run_status_answer(out, 0, "web-01", "srv", run_id, 3600, false, std::nullopt),
              (Json{{"state", "done"},
                    {"stdout", "done\n"},
                    {"stderr", ""},
                    {"truncated", false},
                    {"exit_code", 0},
                    {"server", "web-01"},
                    {"item_id", "srv"},
                    {"run_id", run_id},
                    {"note", "Finished; its output is above and has now been removed from the server."}}));
    // A state that is not known drops the output that came with it and adds no note. The exit code
    // 3 is that of the status command, as there is no exit line to read.
    const Json odd = run_status_answer("TAVLIN-RUN-STATE paused\nTAVLIN-RUN-out " + b64("x") + "\n", 3,
                                       "web-01", "srv", run_id, 60, false, std::nullopt);
    EXPECT_EQ(odd, (Json{{"state", "unknown"},
                         {"exit_code", 3},
                         {"stdout", ""},
                         {"stderr", ""},
                         {"truncated", false},
                         {"server", "web-01"},
                         {"item_id", "srv"},
                         {"run_id", run_id}}));
    EXPECT_EQ(run_status_answer("", std::nullopt, "s", "i", run_id, 60, false, std::nullopt)["exit_code"],
              nullptr);
    EXPECT_EQ(run_status_answer("TAVLIN-RUN-STATE running\n", 0, "s", "i", run_id, 60, false,
                                std::string("Timed out."))["note"],
              "Timed out.");
    // While the run goes on, the status command's own 0 is not passed off as the run's exit code;
    // the member is left out.
    EXPECT_FALSE(run_status_answer("TAVLIN-RUN-STATE running\n", 0, "s", "i", run_id, 60, false, std::nullopt)
                     .contains("exit_code"));
}

// ---- the POSIX scripts under dash ------------------------------------------------------------

class BackgroundScripts : public ::testing::Test {
protected:
    // The scripts work under HOME, which points into a scratch directory made anew for each test,
    // so runs from one test are not there in the next.
    void SetUp() override { fs::create_directory(home()); }
    fs::path home() const { return scratch.path() / "home"; }
    fs::path runs() const { return home() / ".tavlin-runs"; }

    ScriptRun start(const std::string& id, const std::string& limit, const std::string& command) {
        // Built by hand and not with run_start_script, with the limit as text, so malformed ids
        // and limits get to the script itself. After sh -c, tavlin-run fills $0, and the id, limit
        // and command become $1, $2 and $3.
        return run_script(scratch,
                          {"/bin/sh", "-c",
                           "sh -c " + shell_quote(run_start_posix_script()).value() + " tavlin-run " +
                               shell_quote(id).value() + " " + limit + " " + shell_quote(command).value()},
                          "", {{"HOME", home().string()}});
    }
    ScriptRun status(const std::string& id) {
        return run_script(scratch, {"/bin/sh", "-c", run_status_script(id).value()}, "",
                          {{"HOME", home().string()}});
    }
    // Reads the status until it is no longer running (at most `seconds`).
    ScriptRun status_when_over(const std::string& id, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        ScriptRun r = status(id);
        // A read that finds the run over also removes it, so callers have to use the text returned
        // here; a second read would say gone. At the deadline the last text is returned even if it
        // still says running.
        while (r.out.starts_with("TAVLIN-RUN-STATE running") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            r = status(id);
        }
        return r;
    }

    test_support::TempDir scratch{"tavlin-test-scripts-"};
};

TEST_F(BackgroundScripts, StartRunReadOnceThenGone) {
    // A quote inside a quoted word is closed, escaped and opened again, which turns make 'x' into
    // the long form here.
    EXPECT_EQ(run_start_script(run_id, 60, "make 'x'").value(),
              "sh -c " + shell_quote(run_start_posix_script()).value() + " tavlin-run '" + run_id +
                  "' 60 'make '\\''x'\\'''");
    const ScriptRun started = start(run_id, "60", "sleep 0.3; echo done; echo err >&2; exit 3");
    EXPECT_EQ(started.exit_code, std::optional<int>(0)) << started.err;
    EXPECT_EQ(started.out, "TAVLIN-RUN started " + run_id + "\n");
    EXPECT_EQ(fs::status(runs()).permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EQ(status(run_id).out.substr(0, 25), "TAVLIN-RUN-STATE running\n");
    const ScriptRun over = status_when_over(run_id, 10);
    EXPECT_EQ(over.exit_code, std::optional<int>(0));
    EXPECT_EQ(over.out, "TAVLIN-RUN-STATE done\nTAVLIN-RUN-EXIT 3\nTAVLIN-RUN-out " + b64("done\n") +
                            "\nTAVLIN-RUN-err " + b64("err\n") + "\n");
    EXPECT_FALSE(fs::exists(runs() / run_id));
    EXPECT_EQ(status(run_id).out, "TAVLIN-RUN-STATE gone\n");

    // The same id cannot start twice while its directory is there.
    const std::string other = "r" + std::string(41, 'c');
    EXPECT_EQ(start(other, "60", "sleep 0.2").exit_code, std::optional<int>(0));
    // The first run may be over by now, yet its directory stays until a status read collects it,
    // so the refusal does not depend on timing.
    const ScriptRun again = start(other, "60", "true");
    EXPECT_EQ(again.exit_code, std::optional<int>(6));
    EXPECT_EQ(again.out, "TAVLIN-RUN-FAIL exists\n");
    status_when_over(other, 10);
}

TEST_F(BackgroundScripts, TheLimitEndsTheWholeGroup) {
    // One sleep runs in the background of a nested shell and one in front of it, so ending just
    // the runner could leave both going. The unusual duration makes a chance match by pgrep
    // unlikely.
    const ScriptRun started = start(run_id, "1", "sh -c 'sleep 1007 & sleep 1007'");
    ASSERT_EQ(started.exit_code, std::optional<int>(0)) << started.err;
    const ScriptRun over = status_when_over(run_id, 15);
    EXPECT_TRUE(over.out.starts_with("TAVLIN-RUN-STATE killed\n")) << over.out;
    const RunStatus parsed = parse_run_status(over.out);
    EXPECT_EQ(parsed.state, std::optional<std::string>("killed"));
    EXPECT_FALSE(parsed.runner_gone);
    EXPECT_EQ(
        run_status_answer(over.out, 0, "s", "i", run_id, 60, false, std::nullopt)["note"],
        "Stopped at its time limit (1 min); its output so far is above and has now been removed from the "
        "server.");
    // The killed file comes before the signal: give TERM a moment to reach the group.
    std::string left = "?";
    // Up to 49 waits of 100 ms, about 5 seconds. A pgrep that could not be run leaves a ? in
    // place, which counts as not yet gone. The anchors in the pattern keep out shells whose
    // command line merely contains sleep 1007.
    for (int i = 0; i < 50 && !left.empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto found = ssh::run_captured({"pgrep", "-f", "^sleep 1007$"});
        left = found ? found->out : "?";
    }
    EXPECT_EQ(left, "");
}

// A runner killed by anything but the watchdog leaves no exit file: once it is gone the run reads
// as killed with the output it has, instead of running until the day's sweep.
TEST_F(BackgroundScripts, ARunWhoseRunnerIsGoneIsKilled) {
    const fs::path command_pid = scratch.path() / "command.pid";
    // $$ is the pid of the shell, and exec lets sleep take over that same pid, so the file names
    // the process that the test has to end itself.
    const ScriptRun started =
        start(run_id, "60",
              "echo $$ > " + shell_quote(command_pid.string()).value() + "; echo partial; exec sleep 1011");
    ASSERT_EQ(started.exit_code, std::optional<int>(0)) << started.err;
    // Read before a status finds the run over, since that read deletes the directory together with
    // this pid file.
    const pid_t runner = std::stoi(read_file(runs() / run_id / "pid"));
    EXPECT_TRUE(status(run_id).out.starts_with("TAVLIN-RUN-STATE running\n"));

    ASSERT_EQ(::kill(runner, SIGKILL), 0);
    const ScriptRun over = status_when_over(run_id, 10);
    const RunStatus read = parse_run_status(over.out);
    EXPECT_EQ(read.state, std::optional<std::string>("killed")) << over.out;
    EXPECT_EQ(read.exit_code, std::nullopt);
    EXPECT_EQ(read.out, "partial\n");
    // The state is killed here just as after a time limit; this flag is what tells the two apart
    // and goes with the other note.
    EXPECT_TRUE(read.runner_gone);
    EXPECT_EQ(
        run_status_answer(over.out, 0, "s", "i", run_id, 60, false, std::nullopt)["note"],
        "It ended before its time limit without an exit code (its runner on the server was killed, or the "
        "server restarted); its output so far is above and has now been removed from the server.");
    EXPECT_FALSE(fs::exists(runs() / run_id));
    // The command has outlived its runner. Its pid file lies outside the run's directory and is
    // still there, and without this kill the sleep would stay behind.
    EXPECT_EQ(::kill(std::stoi(read_file(command_pid)), SIGKILL), 0);
}

TEST_F(BackgroundScripts, ALinkedRunsDirectoryIsRefused) {
    fs::create_directory(scratch.path() / "elsewhere");
    // The link leads to a real directory, so a script that merely tested for a directory would go
    // on and write there; the empty target below shows that nothing got through.
    fs::create_directory_symlink(scratch.path() / "elsewhere", runs());
    const ScriptRun r = start(run_id, "60", "echo hi");
    EXPECT_EQ(r.exit_code, std::optional<int>(6));
    EXPECT_EQ(r.out, "TAVLIN-RUN-FAIL unsafe_dir\n");
    EXPECT_TRUE(fs::is_empty(scratch.path() / "elsewhere"));
    EXPECT_EQ(status(run_id).out, "TAVLIN-RUN-STATE gone\n");
}

TEST_F(BackgroundScripts, MalformedIdsAndLimits) {
    // run_status_script passes a bad id on, and the script itself refuses it with code 2. The
    // start script turns down bad ids and limits before it makes the runs directory, which the
    // last check of the test shows.
    for (const std::string& id : {"R" + std::string(41, 'a'), "r" + std::string(40, 'a'),
                                  "r" + std::string(40, 'a') + "F", std::string("r"), std::string("")}) {
        const ScriptRun s = status(id);
        EXPECT_EQ(s.exit_code, std::optional<int>(2)) << id;
        EXPECT_EQ(s.out, "TAVLIN-RUN-STATE invalid\n") << id;
        EXPECT_EQ(start(id, "60", "true").out, "TAVLIN-RUN-STATE invalid\n") << id;
    }
    const ScriptRun limit = start(run_id, "1x", "true");
    EXPECT_EQ(limit.exit_code, std::optional<int>(2));
    EXPECT_EQ(limit.out, "TAVLIN-RUN-FAIL limit\n");
    EXPECT_FALSE(fs::exists(runs()));
}

TEST_F(BackgroundScripts, OldRunsAreSweptAndLongOutputIsItsTail) {
    // 1441 minutes is one minute more than a day. Setting the time back is what makes d old, while
    // e is new and survives. The sweep is part of a start: no status has been read yet when the
    // two are checked.
    fs::create_directories(runs() / ("r" + std::string(41, 'd')));
    ASSERT_EQ(
        run_script(scratch,
                   {"touch", "-d", "1441 minutes ago", (runs() / ("r" + std::string(41, 'd'))).string()}, "")
            .exit_code,
        std::optional<int>(0));
    fs::create_directories(runs() / ("r" + std::string(41, 'e')));

    // 20000 bytes are written and the last 16384 come back, so the first 3616 are lost and
    // truncated is set.
    const ScriptRun started = start(run_id, "60", "head -c 20000 /dev/zero | tr '\\0' a");
    ASSERT_EQ(started.exit_code, std::optional<int>(0));
    EXPECT_FALSE(fs::exists(runs() / ("r" + std::string(41, 'd'))));
    EXPECT_TRUE(fs::exists(runs() / ("r" + std::string(41, 'e'))));
    const RunStatus read = parse_run_status(status_when_over(run_id, 10).out);
    EXPECT_EQ(read.state, std::optional<std::string>("done"));
    EXPECT_EQ(read.out, std::string(16384, 'a'));
    EXPECT_TRUE(read.truncated);
    EXPECT_EQ(read.err, "");
}

// ---- the Windows scripts (no Windows peer: golden texts) --------------------------------------

std::string decoded_launcher(const std::string& line) {
    // The launcher is a fixed PowerShell prefix, the script in Base64 and four closing characters,
    // which the - 4 cuts off. Base64 uses no quotes or blanks, so the script needs no further
    // quoting on the way.
    const std::string prefix =
        "powershell -NoProfile -NonInteractive -Command iex([Text.Encoding]::UTF8.GetString([Convert]::"
        "FromBase64String('";
    EXPECT_TRUE(line.starts_with(prefix));
    EXPECT_TRUE(line.ends_with("')))"));
    const Bytes bytes = base64_decode(line.substr(prefix.size(), line.size() - prefix.size() - 4)).value();
    return std::string(bytes.begin(), bytes.end());
}

TEST(WindowsRunScripts, DecodeBackAndFitTheLimit) {
    const WindowsRunScripts scripts = windows_run_scripts(run_id, 3600, ShellKind::cmd, "dir C:\\it's");
    const std::string start = decoded_launcher(scripts.start);
    EXPECT_EQ(start, windows_run_start_body(run_id, 3600, ShellKind::cmd, "dir C:\\it's"));
    EXPECT_TRUE(start.starts_with(
        "$ErrorActionPreference='Stop';$id='" + run_id +
        "';$l=3600;$s='cmd';$c='dir C:\\it''s'\n"
        "if($id -cnotmatch '^r[0-9a-f]{41}$'){'TAVLIN-RUN-STATE invalid';exit 2}\n"
        "$b=Join-Path $env:USERPROFILE '.tavlin-runs';$rp=[IO.FileAttributes]::ReparsePoint\n"));
    EXPECT_NE(start.find("$w='$d='''+$d.Replace(\"'\",\"''\")+\"'`n\"+" +
                         powershell_quote(windows_run_watcher_body())),
              std::string::npos);
    EXPECT_NE(start.find("-MethodName Create"), std::string::npos);
    EXPECT_TRUE(start.ends_with("'TAVLIN-RUN started '+$id\n"));

    const std::string status = decoded_launcher(scripts.status);
    EXPECT_TRUE(status.starts_with("$id='" + run_id + "'\n"));
    EXPECT_NE(status.find("-replace '[^0-9-]',''"), std::string::npos);
    EXPECT_NE(status.find("$q.Length-16384"), std::string::npos);

    // The largest limit and a placeholder id, as the length is checked before Corvane is asked.
    const std::string placeholder = "r" + std::string(41, '0');
    // cmd takes at most 8191 characters on a command line, and Base64 makes the script a third
    // longer. The bound of 8000 stays below that, checked here with a command of 300 characters.
    const WindowsRunScripts longest =
        windows_run_scripts(placeholder, run_limit_longest, ShellKind::powershell, std::string(300, 'x'));
    EXPECT_LE(longest.start.size(), 8000u);
    EXPECT_LE(longest.status.size(), 8000u);

    // PowerShell reads the curly single quotes U+2018, U+2019 and U+201B like the plain one, so
    // they are doubled too. The curly double quote in the next check cannot end a single-quoted
    // string and stays as it is.
    EXPECT_EQ(powershell_quote("it\xe2\x80\x99s 'x' \xe2\x80\x98y\xe2\x80\x9b"),
              "'it\xe2\x80\x99\xe2\x80\x99s ''x'' \xe2\x80\x98\xe2\x80\x98y\xe2\x80\x9b\xe2\x80\x9b'");
    EXPECT_EQ(powershell_quote("\xe2\x80\x9c"), "'\xe2\x80\x9c'");
}

}  // namespace
}  // namespace tavlin::ssh_run
