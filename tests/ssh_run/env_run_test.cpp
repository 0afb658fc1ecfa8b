/*
 * Exercises running a command on a server over ssh with vault secrets handed to it as environment
 * variables. The tests follow one run in order: the arguments are checked, a script prints a
 * marker and waits, a claim is built and perhaps approved, the released answer is compared with
 * the run that was asked, the values are fed in once the marker shows, and the output is masked,
 * cut and turned into a reported outcome. The later tests cover finding the server and reusing ssh
 * settings read ahead. Remote calls are answered by fakes, while the POSIX script tests start a
 * local /bin/sh. Many expected strings are exact, so a change of wording, field order or quoting
 * has to be made here as well.
 */
#include "ssh_run/env_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/shell_quote.hpp"
#include "script_harness.hpp"
#include "ssh/fake_calls.hpp"
#include "ssh/host_trust.hpp"
#include "ssh_run/background.hpp"
#include "ssh_run/counted_reads.hpp"
#include "ssh_run/fake_client.hpp"
#include "ssh_run/released_secrets.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace test_harness;

// Gives a complete set of arguments that passes the checks when env does. A test then replaces,
// adds or erases one key, so a refusal can be traced to that key alone.
Json with_env(Json env, const std::string& command = "printenv HF_TOKEN") {
    return Json{{"server", "web-01"}, {"command", command}, {"env", std::move(env)}};
}

Json one_var() {
    return Json{{"HF_TOKEN", "HF token"}};
}

// Folds acceptance and refusal into one word, so a table can hold both kinds of case: "ok" stands
// for an accepted result, anything else is the failure's code. Messages and the parsed variables
// are not compared through this helper and need checks of their own.
std::string code_of(const Result<EnvRunArguments>& r) {
    return r ? std::string("ok") : r.error().code;
}

// ---- checks of the arguments -----------------------------------------------------------------

TEST(EnvRunArguments, TheCommandIsOnePlainLineOfAtMost1000Characters) {
    // The cases sit on both sides of each limit: 1000 characters pass and 1001 do not, three
    // spaces in a row pass and four do not. A tab, a newline, DEL (0x7f) and a UTF-8 letter are
    // each refused, as is a command of blanks alone, while a single leading blank is accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(1000, 'a'), "ok"},
        {std::string(1001, 'a'), "command_invalid"},
        {"echo\tx", "command_invalid"},
        {"echo x\necho y", "command_invalid"},
        {"echo \xc3\xa9", "command_invalid"},
        {"echo    x", "command_invalid"},
        {"echo   x", "ok"},
        {"   ", "command_invalid"},
        {"", "command_invalid"},
        {" echo x", "ok"},
        {"echo \x7f", "command_invalid"},
    };
    for (const auto& [command, code] : cases)
        EXPECT_EQ(code_of(check_env_run_arguments(with_env(one_var(), command))), code) << command;

    // Blanks at the ends are kept, not trimmed. The command's hash identifies the run, and "ls"
    // and "ls " hash differently, so tidying the text here would make the run differ from the one
    // that was asked for.
    const auto kept = check_env_run_arguments(with_env(one_var(), " echo x "));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->command, " echo x ");
    EXPECT_EQ(check_env_run_arguments(with_env(one_var(), "a\tb")).error().message,
              "The command is one line of at most 1000 plain characters (printable ASCII: no tabs, accented "
              "or other "
              "non-ASCII letters, invisible characters or long runs of spaces), so the person sees exactly "
              "what runs "
              "on their phone.");
    // A missing command has the same code as an empty one, so a caller has a single case to
    // handle.
    Json no_command = with_env(one_var());
    no_command.erase("command");
    EXPECT_EQ(code_of(check_env_run_arguments(no_command)), "command_invalid");
}

TEST(EnvRunArguments, EnvIsAnObjectOfOneToEightVariables) {
    const std::string shape =
        "env names each variable and the secret it holds, like {\"HF_TOKEN\": \"Hugging Face token\"}.";
    EXPECT_EQ(shape.size(), 89u);
    // An array, a bare string, null and, further down, a missing key all get the message that
    // shows the expected shape. An empty object already has that shape, so it gets the same code
    // with a different message.
    for (const Json& env : {Json::array({"HF_TOKEN"}), Json("HF_TOKEN"), Json(nullptr)}) {
        const auto r = check_env_run_arguments(with_env(env));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), failure("vars_required", shape));
    }
    Json missing = with_env(one_var());
    missing.erase("env");
    EXPECT_EQ(check_env_run_arguments(missing).error().message, shape);
    EXPECT_EQ(check_env_run_arguments(with_env(Json::object())).error(),
              failure("vars_required", "Name at least one variable and the secret it holds."));

    // Each of these nine names is invalid and each value is a number instead of a secret, yet the
    // answer is too_many_vars. That pins the order: the count is checked before any name or value
    // is looked at. Eight well-formed variables, just below, still pass.
    Json nine = Json::object();
    for (int i = 0; i < 9; ++i) nine["bad name " + std::to_string(i)] = 5;
    EXPECT_EQ(check_env_run_arguments(with_env(nine)).error(),
              failure("too_many_vars", "At most 8 variables in one run."));
    Json eight = Json::object();
    for (int i = 0; i < 8; ++i) eight["V" + std::to_string(i)] = "s";
    EXPECT_TRUE(check_env_run_arguments(with_env(eight)).has_value());
}

TEST(EnvRunArguments, NamesAreUpperCaseAndNotReserved) {
    // The longest accepted name has 128 characters: "A" plus 127 more passes, "A" plus 128 is
    // refused. The reserved names are not found by a plain substring search, since MY_PATH and
    // PROXY pass while PATH and NO_PROXY do not. TEMP and COMSPEC pass here because they matter on
    // Windows alone, where check_windows_env_names refuses them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hf_token", "var_invalid"},
        {"1TOKEN", "var_invalid"},
        {"A-B", "var_invalid"},
        {"", "var_invalid"},
        {"A" + std::string(127, 'B'), "ok"},
        {"A" + std::string(128, 'B'), "var_invalid"},
        {"PATH", "reserved_variable"},
        {"LD_PRELOAD", "reserved_variable"},
        {"PYTHONPATH", "reserved_variable"},
        {"TAVLIN_ANYTHING", "reserved_variable"},
        {"HTTPS_PROXY", "reserved_variable"},
        {"NO_PROXY", "reserved_variable"},
        {"PERL5LIB", "reserved_variable"},
        {"LESSOPEN", "reserved_variable"},
        {"MY_PATH", "ok"},
        {"PROXY", "ok"},
        {"TEMP", "ok"},
        {"COMSPEC", "ok"},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(code_of(check_env_run_arguments(with_env({{name, "s"}}))), code) << name;

    EXPECT_EQ(check_env_run_arguments(with_env({{"hf", "s"}})).error().message,
              "A variable is one upper-case name of letters, digits and _ (starting with a letter), like "
              "HF_TOKEN.");
    EXPECT_EQ(check_env_run_arguments(with_env({{"LD_PRELOAD", "s"}})).error().message,
              "LD_PRELOAD changes how the server's shell or loader works, so Tavlin Zuzid never sets it from "
              "a secret. "
              "Name another variable.");
    // The reserved check ignores case by itself. It can't lean on the upper-case rule for names,
    // because it may be called with a name that has not been through that rule.
    EXPECT_TRUE(is_reserved_variable("ld_preload"));
    EXPECT_TRUE(is_reserved_variable("path"));
}

TEST(EnvRunArguments, VariablesComeInByteOrderWithTheirSecrets) {
    // The variables are given as B, A, C and must come out as A, B, C. Later steps compare lists
    // position by position, so this order has to be fixed early. The blanks around " b secret "
    // are trimmed, unlike those of a command, and an empty field becomes no field at all.
    const auto r =
        check_env_run_arguments(with_env({{"B_TOKEN", " b secret "},
                                          {"A_TOKEN", {{"secret", "a item"}, {"field", "password"}}},
                                          {"C", {{"secret", "c"}, {"field", ""}}}}));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::vector<EnvVarRequest> expected = {
        {"A_TOKEN", "a item", "password"}, {"B_TOKEN", "b secret", std::nullopt}, {"C", "c", std::nullopt}};
    EXPECT_EQ(r->vars, expected);

    // Four ways to leave the secret unnamed: a blank title, a number, an object with a field but
    // no secret, and an empty string. They share one failure, whose message names the variable so
    // the caller knows which entry to mend.
    for (const Json& value : {Json{{"secret", "  "}}, Json(5), Json{{"field", "password"}}, Json("")}) {
        const auto refused = check_env_run_arguments(with_env({{"HF_TOKEN", value}}));
        ASSERT_FALSE(refused.has_value()) << value.dump();
        EXPECT_EQ(refused.error(),
                  failure("secret_required",
                          "Name the secret HF_TOKEN holds, by its title in the vault or its id."));
    }
}

TEST(EnvRunArguments, NeitherElevateNorBackground) {
    // Adds one extra key to arguments that are otherwise valid, so the code that comes back is
    // about that key.
    const auto with = [](const char* key, Json value) {
        Json args = with_env(one_var());
        args[key] = std::move(value);
        return check_env_run_arguments(args);
    };
    EXPECT_EQ(with("elevate", "sudo").error(),
              failure("not_with_elevate",
                      "A run with env does not run as root yet. Run it as the login, or without env."));
    // For elevate, false is refused just as "sudo" is; null passes as if the key were absent.
    EXPECT_EQ(code_of(with("elevate", false)), "not_with_elevate");
    EXPECT_EQ(code_of(with("elevate", nullptr)), "ok");
    EXPECT_EQ(
        with("background", true).error(),
        failure("not_with_background",
                "A run with env does not run in the background yet: give it a timeout_s within one call."));
    // background follows another rule than elevate: the boolean true is refused, while false and
    // the string "yes" pass this check.
    EXPECT_EQ(code_of(with("background", "yes")), "ok");
    EXPECT_EQ(code_of(with("background", false)), "ok");
}

TEST(EnvRunArguments, ShellOnlyForWindowsAndWindowsOwnNames) {
    // A discarded Json value can't be stored as an argument, so it serves here as the sign for
    // "leave the key out". That lets one helper test a missing shell as well as an explicit null,
    // which is also read as no choice.
    const auto shell = [](Json value, bool windows) {
        Json args = with_env(one_var());
        if (!value.is_discarded()) args["shell"] = std::move(value);
        return env_run_shell(args, windows);
    };
    // With no shell named, the server's kind decides: posix when it is not Windows, cmd when it
    // is. Naming a shell for a server that is not Windows is an error, not something to ignore.
    EXPECT_EQ(shell(Json(nullptr), false).value(), ShellKind::posix);
    EXPECT_EQ(shell(Json(Json::value_t::discarded), true).value(), ShellKind::cmd);
    EXPECT_EQ(shell("powershell", true).value(), ShellKind::powershell);
    EXPECT_EQ(
        shell("cmd", false).error(),
        failure(
            "shell_not_windows",
            "shell is for a Windows server only (cmd or powershell); this server is not one, so leave shell "
            "out: the command runs in its login shell."));
    EXPECT_EQ(shell("bash", true).error(),
              failure("invalid_arguments",
                      "shell is \"cmd\" or \"powershell\" (a Windows server only), or leave it out"));

    EXPECT_TRUE(check_windows_env_names({"HF_TOKEN", "MY_TEMP"}).has_value());
    // The match ignores case, as Windows does for variable names, so "temp" is refused like TEMP
    // would be. The message repeats the name as it was given, and "A" ahead of it in the list does
    // not hide it.
    EXPECT_EQ(
        check_windows_env_names({"A", "temp"}).error(),
        failure(
            "reserved_variable",
            "temp changes how Windows (cmd, PowerShell or the loader) works on this server, so Tavlin Zuzid "
            "never sets it from a secret. Name another variable."));
    EXPECT_FALSE(check_windows_env_names({"COMSPEC"}).has_value());
}

TEST(EnvRunArguments, TheTimeLimitIsClampedNotRefused) {
    // Whole numbers are brought into the range 1 to 45: 0 becomes 1 and 90 becomes 45. Input that
    // is not a usable count (text, a fraction, a boolean, null, -1) falls back to 45. Note that -1
    // gives 45 and not 1, so it is treated as no limit given and not as a very small one.
    const std::vector<std::pair<Json, int>> cases = {{0, 1},   {90, 45},      {"30", 45}, {2.5, 45},
                                                     {-1, 45}, {nullptr, 45}, {10, 10},   {45, 45},
                                                     {1, 1},   {true, 45}};
    for (const auto& [value, seconds] : cases)
        EXPECT_EQ(env_run_time_limit(Json{{"timeout_s", value}}), std::chrono::seconds(seconds))
            << value.dump();
    EXPECT_EQ(env_run_time_limit(Json::object()), std::chrono::seconds(45));
}

// ---- the scripts -----------------------------------------------------------------------------

TEST(EnvRunScript, NonceAndLine) {
    // The marker must be a line that ordinary output would not contain by chance, so each run has
    // a fresh nonce. It is 32 lower-case hex digits, which need no quoting when the nonce is
    // placed on a command line.
    const std::string a = new_run_nonce().value();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, new_run_nonce().value());
    EXPECT_EQ(env_run_marker(a), "TAVLIN-RUN-READY-" + a);

    // The command is not on the line: it comes on standard input after the marker.
    EXPECT_EQ(env_run_script("00ff", {"A_TOKEN", "B_TOKEN"}).value(),
              "sh -c " + shell_quote(env_run_posix_script()).value() + " tavlin-run 00ff A_TOKEN B_TOKEN");
    // The order inside this script matters. The marker comes first, as the signal that input may
    // be sent. "IFS= read -r" keeps blanks and backslashes, and a missing line ends with 97 before
    // the command starts. The values are set by the shell's own export, so they appear in no
    // argument list. The final exec takes /dev/null as its input, so the command can't read from
    // the stream that carried the values.
    EXPECT_EQ(
        env_run_posix_script(),
        "n=$1; shift; echo \"TAVLIN-RUN-READY-$n\"; IFS= read -r c || exit 97; for v in \"$@\"; do IFS= "
        "read -r x || exit 97; export \"$v=$x\"; done; unset x v n; exec sh -c \"$c\" </dev/null");
}

// Runs the generated script in a real /bin/sh, since comparing its text alone would not show how a
// shell treats blanks, backslashes or an early end of input. The nonce is fixed so that the marker
// line in the expected output is known beforehand.
class EnvRunScriptRun : public ::testing::Test {
protected:
    // `values` are the lines after the command's.
    ScriptRun run(const std::string& command, const std::vector<std::string>& names,
                  const std::string& values) {
        // Standard input is laid out as the script reads it: the command on the first line, then
        // one line for each name, in the order of the names. All of it is supplied at once here,
        // without waiting for the marker.
        return run_script(scratch, {"/bin/sh", "-c", env_run_script(nonce, names).value()},
                          command + "\n" + values);
    }
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    test_support::TempDir scratch{"tavlin-test-scripts-"};
};

TEST_F(EnvRunScriptRun, ValuesArriveAfterTheMarkerAndOnlyInTheEnvironment) {
    // The command prints both values, tries to read leftover input with cat, then searches the
    // argument lists of all processes under /proc for the canary. The pattern is written 7f3[e] so
    // that it matches the value but not the text of the grep command itself. grep -c exits with 1
    // when it counts zero, hence the "|| true".
    const ScriptRun r =
        run("printf '[%s][%s]\\n' \"$A_TOKEN\" \"$B_TOKEN\"; cat; for f in /proc/[0-9]*/cmdline; do tr '\\0' "
            "' ' < $f; "
            "echo; done | grep -c 'CANARY-7f3[e]' || true",
            {"A_TOKEN", "B_TOKEN"}, "CANARY-7f3e a \\n 'x'\n  b  \n");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    // Backslashes and blanks stay as sent; the command reads /dev/null; no argument list holds a value.
    EXPECT_EQ(r.out, "TAVLIN-RUN-READY-" + nonce + "\n[CANARY-7f3e a \\n 'x'][  b  ]\n0\n");
}

TEST_F(EnvRunScriptRun, AMissingValueLineEndsWith97BeforeTheCommand) {
    // Two names but one value line: the first read succeeds, the second meets the end of the input
    // and the script exits with 97. The output holds the marker and no "ran", so a half-filled
    // environment is not passed on to the command.
    const ScriptRun r = run("echo ran", {"A_TOKEN", "B_TOKEN"}, "only-one\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(97));
    EXPECT_EQ(r.out, "TAVLIN-RUN-READY-" + nonce + "\n");
}

TEST_F(EnvRunScriptRun, WithoutTheCommandsLineNothingRunsAndItEndsWith97) {
    // With empty input the read of the command's own line already fails, before any value is asked
    // for. It ends with the same code 97 as a missing value does.
    const ScriptRun r =
        run_script(scratch, {"/bin/sh", "-c", env_run_script(nonce, {"A_TOKEN"}).value()}, "");
    EXPECT_EQ(r.exit_code, std::optional<int>(97));
    EXPECT_EQ(r.out, "TAVLIN-RUN-READY-" + nonce + "\n");
}

TEST_F(EnvRunScriptRun, TheCommandStartsAsShDashCWouldStartIt) {
    // $0 "sh", no arguments, standard input /dev/null, its errors worded by that sh from line 1.
    const ScriptRun r =
        run("echo \"$0:$#:$(cat)\"; no-such-program-9f2 2>&1 | sed 's/^[^:]*: //'", {"A_TOKEN"}, "v\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    EXPECT_EQ(r.out, "TAVLIN-RUN-READY-" + nonce + "\nsh:0:\n1: no-such-program-9f2: not found\n");
}

TEST(EnvRunScript, WindowsScriptIsGoldenAndFitsTheLimit) {
    // PowerShell also accepts the typographic apostrophe U+2019 as a closing single quote, so it
    // has to be doubled inside a quoted literal just like the plain one. Without that the command
    // could end its literal early and the rest would be read as script. Unlike the POSIX script,
    // this one carries the command in its own text, and standard input brings the values alone.
    const std::string script = windows_env_run_script("00ff", ShellKind::powershell,
                                                      "Write-Output 'it\xe2\x80\x99s'", {"A_TOKEN", "B"});
    EXPECT_EQ(
        script,
        "$n='00ff';$s='powershell';$c='Write-Output ''it\xe2\x80\x99\xe2\x80\x99s''';$v=@('A_TOKEN','B')\n"
        "try{[Console]::InputEncoding=[Text.Encoding]::UTF8}catch{}\n"
        "[Console]::Out.WriteLine(\"TAVLIN-RUN-READY-$n\");[Console]::Out.Flush()\n"
        "foreach($w in $v){$y=[Console]::In.ReadLine();if($null -eq $y){exit "
        "97};[Environment]::SetEnvironmentVariable($w,$y,'Process')}\n"
        "$y=$null\n"
        "$i=New-Object Diagnostics.ProcessStartInfo\n"
        "if($s -eq \"powershell\"){$i.FileName=\"powershell.exe\";$i.Arguments=\"-NoProfile -NonInteractive "
        "-EncodedCommand "
        "\"+[Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($c))}else{$i.FileName="
        "\"cmd.exe\";$i.Arguments=\"/d /c \"+$c}\n"
        "$i.UseShellExecute=0;$i.CreateNoWindow=1;$i.RedirectStandardInput=1\n"
        "$p=[Diagnostics.Process]::Start($i);$p.StandardInput.Close();$p.WaitForExit();exit $p.ExitCode\n");
    // Builds a large case: a 1000-character command, eight names and a full 32-digit nonce. The
    // script grows by about a third when base64-encoded, and cmd.exe takes a command line of at
    // most 8191 characters, so the bound of 8000 leaves a little room.
    const std::string line = powershell_launcher(
        windows_env_run_script(std::string(32, 'f'), ShellKind::cmd, std::string(1000, 'x'),
                               {"AAAAAAAA1", "AAAAAAAA2", "AAAAAAAA3", "AAAAAAAA4", "AAAAAAAA5", "AAAAAAAA6",
                                "AAAAAAAA7", "AAAAAAAA8"}));
    EXPECT_LE(line.size(), 8000u);
    const std::string prefix =
        "powershell -NoProfile -NonInteractive -Command iex([Text.Encoding]::UTF8.GetString([Convert]::"
        "FromBase64String('";
    ASSERT_TRUE(line.starts_with(prefix));
    // The 4 is the length of the launcher's tail: the closing quote and three closing parentheses.
    // What lies between the prefix and that tail must decode to the script, which begins with
    // "$n='".
    const Bytes decoded = base64_decode(line.substr(prefix.size(), line.size() - prefix.size() - 4)).value();
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()).substr(0, 4), "$n='");
}

// ---- the request and the approval ------------------------------------------------------------

std::vector<ResolvedEnvVar> two_vars() {
    // One variable with a field and one without, because the two are written differently further
    // on: the JSON list leaves a missing field out, while the sealed text puts the word "value" in
    // its place. The item ids reappear in good_aad(), so the two have to change together.
    return {{"A_TOKEN", "a", std::string("password"), "item-a"}, {"B_TOKEN", "b", std::nullopt, "item-b"}};
}

TEST(EnvRunRequest, DigestKeyAndClaim) {
    // This is the well-known SHA-256 of empty input, which fixes both the algorithm and the
    // lower-case hex form without computing the expected value with the code under test.
    EXPECT_EQ(command_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A variable without a field has no "field" member at all, not a null one. The text is also
    // part of the run's key, so writing null here would give the same run a different key.
    EXPECT_EQ(
        vars_json(two_vars()),
        R"([{"field":"password","secret_item_id":"item-a","var":"A_TOKEN"},{"secret_item_id":"item-b","var":"B_TOKEN"}])");
    EXPECT_EQ(
        env_run_key("srv", "", two_vars()),
        "run|srv|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|" + vars_json(two_vars()));

    // The agent's words are trimmed first and then cut: two blanks, 250 letters and a blank become
    // exactly 200 letters. Cutting before trimming would leave 198.
    const Json claim =
        env_run_claim("srv", "ls", two_vars(), "PUB",
                      Json{{"login", "ops"}, {"_agent_says", "  " + std::string(250, 'y') + " "}});
    EXPECT_EQ(claim["step"], "claim");
    EXPECT_EQ(claim["kind"], "run");
    EXPECT_EQ(claim["server_item_id"], "srv");
    EXPECT_EQ(claim["command"], "ls");
    EXPECT_EQ(claim["vars"], env_vars_list(two_vars()));
    EXPECT_EQ(claim["public_key"], "PUB");
    EXPECT_EQ(claim["login_id"], "ops");
    EXPECT_EQ(claim["agent_says"], std::string(200, 'y'));
    // Optional parts that can't be used are left out and cause no failure: a login that is a
    // number gives no login_id, and words made of blanks give no agent_says.
    const Json plain =
        env_run_claim("srv", "ls", two_vars(), "PUB", Json{{"login", 5}, {"_agent_says", "   "}});
    EXPECT_FALSE(plain.contains("login_id"));
    EXPECT_FALSE(plain.contains("agent_says"));

    // The report starts from the claim, so it names the same server, command and variables. The
    // public key is dropped, and the details win over members of the same name: "step" from the
    // details replaces the one otherwise set.
    const Json report = env_run_report_body(claim, "rel-1", "ran", Json{{"exit_code", 0}, {"step", "kept?"}});
    EXPECT_EQ(report["step"], "kept?");
    EXPECT_EQ(report["release_id"], "rel-1");
    EXPECT_EQ(report["outcome"], "ran");
    EXPECT_EQ(report["exit_code"], 0);
    EXPECT_FALSE(report.contains("public_key"));
    EXPECT_EQ(report["vars"], claim["vars"]);
}

TEST(EnvRunRequest, ApprovalAnswerHandsCorvanesWordsThrough) {
    // The notice joins both texts as "show (words)". The answer passes them through unchanged and
    // adds the operation and an instruction to repeat the call with the same arguments. Changed
    // arguments would make it a different run from the one the approval names.
    const auto a = env_run_approval_answer(Json{{"approval_required", true},
                                                {"approval_id", "ap-1"},
                                                {"show", "Tap 42"},
                                                {"words", "run ls on web-01"},
                                                {"expires_at", "2026-12-18T05:00:00Z"}},
                                           std::nullopt);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->approval_id, "ap-1");
    EXPECT_EQ(a->notice, "Tap 42 (run ls on web-01)");
    EXPECT_EQ(a->answer, (Json{{"approval_required", true},
                               {"approval_id", "ap-1"},
                               {"show", "Tap 42"},
                               {"words", "run ls on web-01"},
                               {"operation", "secret_to_server_run"},
                               {"instruction",
                                "Tell the person exactly what `show` says (the number to tap on their Tavlin "
                                "Authenticator), then "
                                "call ssh_run again with the same arguments and this approval_id."},
                               {"expires_at", "2026-12-18T05:00:00Z"}}));

    // A pending answer may come without an id or a text. The id the caller passed in then takes
    // its place, so the next call can still refer to the same approval, and a general sentence
    // stands in for the missing "show".
    const auto pending = env_run_approval_answer(Json{{"approval_pending", true}}, std::string("ap-0"));
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->answer["approval_id"], "ap-0");
    EXPECT_EQ(pending->answer["approval_pending"], true);
    EXPECT_EQ(pending->answer["show"], "Approve it on your Tavlin Authenticator.");
    EXPECT_EQ(pending->answer["words"], "");

    // An empty id counts as none, and here there is no earlier id to fall back on. Without one the
    // caller could not continue after the tap, so the answer is refused.
    EXPECT_EQ(
        env_run_approval_answer(Json{{"approval_required", true}, {"approval_id", ""}}, std::nullopt).error(),
        failure("unexpected_answer", "Corvane asked for the tap without naming it"));
    // The flag has to be the boolean true: the string "yes" does not make an answer an approval.
    EXPECT_TRUE(is_approval_answer(Json{{"approval_pending", true}}));
    EXPECT_FALSE(is_approval_answer(Json{{"approval_required", "yes"}}));
}

// ---- the release -----------------------------------------------------------------------------

EnvRunTarget target() {
    // The run as this side asked for it, against which a release is compared. Its values must
    // agree with release_with() and good_aad(): the fingerprint appears there as it is, and the
    // empty optional after it appears as "-".
    return EnvRunTarget{"srv", "web-01.example:22", std::string("SHA256:fp"), std::nullopt, "ls", two_vars()};
}

// Makes a release whose target matches target() unless a test changes it. The sealed text "x" is
// not real ciphertext; these checks compare names and the aad and do not open the seal.
Json release_with(const std::string& aad,
                  Json vars = Json::array({{{"var", "A_TOKEN"}, {"field", "password"}},
                                           {{"var", "B_TOKEN"}}})) {
    return Json{
        {"release_id", "rel-1"},
        {"target",
         {{"ssh_host", "web-01.example:22"}, {"command_sha256", command_sha256("ls")}, {"vars", vars}}},
        {"sealed", {{"aad", aad}, {"ct", "x"}}}};
}

std::string good_aad() {
    // The text the seal is bound to, joined with "|": version, operation, reference, server, host,
    // fingerprint, "-", the command's hash, then one part per variable. Here B_TOKEN has no field,
    // so its part ends in "value".
    return "v1|secret_to_server_run|ref-9|srv|web-01.example:22|SHA256:fp|-|" + command_sha256("ls") +
           "|A_TOKEN=item-a:password|B_TOKEN=item-b:value";
}

TEST(EnvRunRelease, TheTargetAndTheAadMustBeThisRun) {
    // On success the check returns the aad itself. The last argument says whether the tap took
    // place: the very same release is refused when it is false, however well it matches.
    EXPECT_EQ(check_env_run_release(release_with(good_aad()), target(), true).value(), good_aad());
    // Rebuilding the text from the reference, the asked run and the release's variable list must
    // give the expected aad byte for byte. This is how a release for another run is told apart.
    EXPECT_EQ(run_aad("ref-9", target(), release_with("")["target"]["vars"]), good_aad());
    EXPECT_EQ(check_env_run_release(release_with(good_aad()), target(), false).error(),
              failure("unexpected_answer", "Corvane released without the person's tap"));

    // Differences in the readable target are reported separately from those in the sealed text.
    // The same variables in another order, an extra variable, another host, or the hash of "ls "
    // instead of "ls" each count as another run.
    const Failure other_run =
        failure("unexpected_answer", "Corvane's answer names another run than the one asked");
    EXPECT_EQ(check_env_run_release(
                  release_with(good_aad(), Json::array({{{"var", "B_TOKEN"}}, {{"var", "A_TOKEN"}}})),
                  target(), true)
                  .error(),
              other_run);
    EXPECT_EQ(check_env_run_release(
                  release_with(good_aad(),
                               Json::array({{{"var", "A_TOKEN"}}, {{"var", "B_TOKEN"}}, {{"var", "C"}}})),
                  target(), true)
                  .error(),
              other_run);
    Json other_host = release_with(good_aad());
    other_host["target"]["ssh_host"] = "web-02:22";
    EXPECT_EQ(check_env_run_release(other_host, target(), true).error(), other_run);
    Json other_command = release_with(good_aad());
    other_command["target"]["command_sha256"] = command_sha256("ls ");
    EXPECT_EQ(check_env_run_release(other_command, target(), true).error(), other_run);

    const Failure other_seal =
        failure("seal_invalid", "Corvane's sealed answer is for another run than the one asked");
    // The target stays correct in these cases and the aad alone is wrong: an empty reference, the
    // hash of another command, a text that stops too early, another operation, and nothing at all.
    // A matching target is therefore not enough on its own.
    std::string empty_ref = good_aad();
    empty_ref.replace(empty_ref.find("ref-9"), 5, "");
    std::string other_hash = good_aad();
    other_hash.replace(other_hash.find(command_sha256("ls")), 64, command_sha256("ls "));
    for (const std::string& aad : {empty_ref, other_hash, std::string("v1|secret_to_server_run|ref-9"),
                                   std::string("v1|secret_to_env_file|ref-9|srv"), std::string("")})
        EXPECT_EQ(check_env_run_release(release_with(aad), target(), true).error(), other_seal) << aad;
    // The field comes from Corvane's target: a field it names for B must be in the aad.
    EXPECT_EQ(check_env_run_release(
                  release_with(good_aad(), Json::array({{{"var", "A_TOKEN"}, {"field", "password"}},
                                                        {{"var", "B_TOKEN"}, {"field", "token"}}})),
                  target(), true)
                  .error(),
              other_seal);
}

SecretBytes plain(const std::string& text) {
    SecretBytes b(text.size());
    std::copy(text.begin(), text.end(), b.span().begin());
    return b;
}

TEST(EnvRunRelease, OpenedValuesAreOneLineEach) {
    // The values are returned in the order of the names asked for, not that of the JSON, and EXTRA
    // is dropped because nobody asked for it. The order matters since the script pairs lines with
    // names by position. A tab inside a value is allowed, as it does not end a line.
    const auto ok = read_released_values(
        plain(
            R"({"values":{"B_TOKEN":"b\tvalue","A_TOKEN":"a-value","EXTRA":"x"},"login":{"user":"deploy"}})"),
        {"A_TOKEN", "B_TOKEN"});
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    ASSERT_EQ(ok->values.size(), 2u);
    EXPECT_EQ(ok->values[0].var, "A_TOKEN");
    EXPECT_EQ(ok->values[0].value.view(), "a-value");
    EXPECT_EQ(ok->values[1].value.view(), "b\tvalue");
    EXPECT_EQ(plain_json(ok->login)["user"], "deploy");
    // Each value becomes one line ending in a newline. With a command given, its line goes first,
    // which is what the POSIX script reads; without it the input suits the Windows script, which
    // already holds the command.
    EXPECT_EQ(env_run_input(ok->values).view(), "a-value\nb\tvalue\n");
    EXPECT_EQ(env_run_input(ok->values, "printenv A_TOKEN").view(), "printenv A_TOKEN\na-value\nb\tvalue\n");

    // An answer that is incomplete gives one failure: a missing value, an empty value, no login,
    // text that is not JSON, or JSON that is not an object. Nothing is filled in, so a run does
    // not start with part of its variables.
    const Failure not_values =
        failure("seal_invalid", "Corvane's sealed answer is not the run's values and a login");
    for (const std::string& text : {std::string(R"({"values":{"A_TOKEN":"a"},"login":{}})"),
                                    std::string(R"({"values":{"A_TOKEN":"a","B_TOKEN":""},"login":{}})"),
                                    std::string(R"({"values":{"A_TOKEN":"a","B_TOKEN":"b"}})"),
                                    std::string("not json"), std::string("[1]")})
        EXPECT_EQ(read_released_values(plain(text), {"A_TOKEN", "B_TOKEN"}).error(), not_values) << text;
    // A newline inside a value would be read as the end of that line and push the rest into the
    // next variable: with "b\nc" the part "c" would be left over. A carriage return and a NUL are
    // refused in the same way, and the failure has its own code because the answer itself was well
    // formed.
    for (const std::string& text :
         {std::string(R"({"values":{"A_TOKEN":"a\r","B_TOKEN":"b"},"login":{}})"),
          std::string(R"({"values":{"A_TOKEN":"a","B_TOKEN":"b\nc"},"login":{}})"),
          std::string(R"({"values":{"A_TOKEN":"a\u0000","B_TOKEN":"b"},"login":{}})")})
        EXPECT_EQ(
            read_released_values(plain(text), {"A_TOKEN", "B_TOKEN"}).error(),
            failure(
                "value_not_single_line",
                "A secret here is more than one line, so it can't be given to a command as one variable."))
            << text;
}

TEST(EnvRunRelease, FailuresAfterTheReleaseSayTheCommandDidNotRun) {
    // When no answer came, the code changes to claim_not_used and the message says that the
    // approval is spent. Otherwise the caller would try the old approval_id again, which can't
    // work.
    const Failure unreachable = shape_env_run_failure(failure("cvn_unreachable", "no answer"), false);
    EXPECT_EQ(unreachable.code, "claim_not_used");
    EXPECT_EQ(unreachable.message,
              "Corvane gave no answer to a step of this login. The approval for this was already used, so it "
              "can't be "
              "used again. To try again, start again without an approval_id: the person approves it anew. "
              "The command "
              "did not run.");
    EXPECT_TRUE(shape_env_run_failure(failure("use_not_asked", "x"), false)
                    .message.starts_with(
                        "Tavlin could not confirm just now that this computer's agent sign-in is the "
                        "same one, is still active and may be used, so a step of this login was not "
                        "asked for. The approval"));
    // Other failures keep their own message and get the sentence about the command appended. It is
    // not added twice when the message already ends with it, and with true as the second argument
    // it is left out, since the claim could then be wrong.
    EXPECT_EQ(shape_env_run_failure(failure("seal_invalid", "Bad."), false).message,
              "Bad. The command did not run.");
    EXPECT_EQ(shape_env_run_failure(failure("x", "Bad. The command did not run."), false).message,
              "Bad. The command did not run.");
    EXPECT_EQ(shape_env_run_failure(failure("x", "Bad."), true).message, "Bad.");
}

// ---- the output and the outcome --------------------------------------------------------------

std::vector<ReleasedValue> values(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<ReleasedValue> out;
    for (const auto& [var, value] : list) out.push_back({var, SecretText(value)});
    return out;
}

TEST(EnvRunOutput, MarkerLinesAndMasking) {
    // A marker counts when it makes up a whole line, with or without a newline after it. "xM" and
    // "M2" contain it but do not count.
    EXPECT_TRUE(has_marker_line("x\nM\ny", "M"));
    EXPECT_TRUE(has_marker_line("M", "M"));
    EXPECT_FALSE(has_marker_line("xM\nM2\n", "M"));
    // The first marker line alone is removed. A second one is the command's own output and stays,
    // which the outcome test further down relies on.
    EXPECT_EQ(remove_marker_line("M\nout\nM\n", "M"), "out\nM\n");
    EXPECT_EQ(remove_marker_line("a\nM", "M"), "a\n");
    EXPECT_EQ(remove_marker_line("a\nMx\n", "M"), "a\nMx\n");

    // Longer values are replaced first: were "abc" handled before "abcd", the result would hold a
    // mask followed by a stray "d". The three-character value is left as it is, here and in the
    // "xyz" case, because masking so short a text would hit ordinary words.
    const Masked m = mask_released_values("abc abcd abcd xyz", values({{"SHORT", "abc"}, {"LONG", "abcd"}}));
    EXPECT_EQ(m.text, "abc [LONG] [LONG] xyz");
    EXPECT_EQ(m.count, 2u);
    EXPECT_EQ(mask_released_values("xyz", values({{"S", "xyz"}})).count, 0u);
}

TEST(EnvRunOutput, TheCutTakesOffAHalfValue) {
    const auto v = values({{"TOKEN", "secret-value"}});
    // The output ends in "secret-", the first seven characters of the value, and these are taken
    // off with the cut. In the next case the end was broken into U+FFFD replacement characters, so
    // those have to go first before the lone "s" can be recognised.
    EXPECT_EQ(cut_at_output_limit("aaa secret-", v), "aaa \n[cut at the output limit]");
    EXPECT_EQ(cut_at_output_limit("aaa s\xEF\xBF\xBD\xEF\xBF\xBD", v), "aaa \n[cut at the output limit]");
    // A whole value at the end stays, since removing complete values is the task of the masking.
    // Likewise for the value "a": it has no shorter, non-empty beginning that could be left over,
    // so "aaa" is kept in full.
    EXPECT_EQ(cut_at_output_limit("aaa secret-value", v), "aaa secret-value\n[cut at the output limit]");
    EXPECT_EQ(cut_at_output_limit("aaa", values({{"T", "a"}})), "aaa\n[cut at the output limit]");

    // Standard error longer than an answer holds, ending in the beginning of a value: cut at the
    // limit, the half value goes with it.
    EnvRunProcess run;
    run.stderr_text = std::string(70000 - 6, 'e') + "secret";
    run.exit_code = 0;
    const EnvRunOutcome outcome =
        env_run_outcome(run, "M", true, v, "web-01", "srv", {"TOKEN"}, std::nullopt, std::nullopt);
    EXPECT_EQ(outcome.answer["stderr"], std::string(env_output_limit, 'e') + "\n[cut at the output limit]");
    EXPECT_EQ(outcome.answer["truncated"], true);
}

// The run's values and the login's password are masked before a stream is cut to what an answer
// holds, so the cut never leaves the first characters of one.
TEST(EnvRunOutput, ValuesAreMaskedBeforeTheCut) {
    const auto v = values({{"TOKEN", "secret-value"}});
    // A random password can't match anything another test has kept. It is not among the values
    // handed to env_run_outcome, so its removal shows that secrets kept by keep_released_secret
    // are masked too.
    const std::string password = "pw-" + hex_encode(*random_bytes(8));
    keep_released_secret(password);  // the sealed login's, as its release keeps it
    for (const std::string& value : {std::string("secret-value"), password}) {
        SCOPED_TRACE(value);
        // Places the value across the limit: after env_output_limit - 4 filler characters, its
        // first four would still fit. Cutting before masking would therefore leave "secr" or the
        // first four characters of the password in the answer.
        const std::string cut_inside = std::string(env_output_limit - 4, 'x') + value + "\n";
        EnvRunProcess run;
        run.stdout_text = "M\n" + cut_inside;
        run.stderr_text = cut_inside;
        run.exit_code = 0;
        const Json answer =
            env_run_outcome(run, "M", true, v, "web-01", "srv", {"TOKEN"}, std::nullopt, std::nullopt).answer;
        EXPECT_EQ(answer["truncated"], true);
        for (const std::string stream : {"stdout", "stderr"}) {
            const std::string text = answer[stream];
            // The note about the cut is added after the limit is applied, so a stream may be
            // longer than the limit by exactly that line.
            EXPECT_LE(text.size(), env_output_limit + std::string_view("\n[cut at the output limit]").size())
                << stream;
            // Looking for the first three characters, not the whole value, is what catches a
            // partial leak. The filler is made of "x" and the note contains neither "sec" nor
            // "pw-", so a hit can come from the value alone.
            EXPECT_EQ(text.find(value.substr(0, 3)), std::string::npos)
                << stream << ": " << text.substr(text.size() - 40);
        }
    }
}

TEST(EnvRunOutput, Classify) {
    // The reason is read from ssh's error text, since its exit code does not tell these cases
    // apart. A stopped run is a timeout even when the text says "Permission denied", and text that
    // fits no known case becomes ssh_failed.
    const auto classify = [](bool stopped, std::string err) {
        EnvRunProcess run;
        run.stopped = stopped;
        run.stderr_text = std::move(err);
        return classify_env_run_failure(run);
    };
    EXPECT_EQ(classify(true, "Permission denied"), "timeout");
    EXPECT_EQ(classify(false, "Host key verification failed.\n"), "host_key_mismatch");
    EXPECT_EQ(classify(false, "@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @"), "host_key_mismatch");
    EXPECT_EQ(classify(false, "x@h: Permission denied (publickey,password)."), "login_refused");
    EXPECT_EQ(classify(false, "Connection refused"), "ssh_failed");
}

TEST(EnvRunOutcomes, RanMayHaveRunOrFailed) {
    const std::string marker = "TAVLIN-RUN-READY-00";
    const auto v = values({{"HF_TOKEN", "hf_canary"}});
    // The inputs that decide the result are the exit code, whether the run was stopped and whether
    // the values were given. The last one matters most: before that point the command can't have
    // run, after it nobody can be sure that it did not.
    const auto outcome = [&](std::optional<int> exit, bool stopped, bool given, std::string out,
                             std::string err = "") {
        EnvRunProcess run;
        run.stdout_text = std::move(out);
        run.stderr_text = std::move(err);
        run.exit_code = exit;
        run.stopped = stopped;
        return env_run_outcome(run, marker, given, v, "web-01", "srv", {"HF_TOKEN"}, std::string("bastion"),
                               std::nullopt);
    };

    // The output holds two marker lines. The first is the script's signal and is removed, the
    // second remains as output. The value is masked and counted once. "recorded" is false here
    // because reporting happens later, in settle_env_run.
    const EnvRunOutcome ran = outcome(0, false, true, marker + "\nhf_canary\n" + marker + "\n");
    EXPECT_EQ(ran.outcome, std::optional<std::string>("ran"));
    EXPECT_EQ(ran.details, (Json{{"exit_code", 0}}));
    EXPECT_EQ(ran.answer, (Json{{"server", "web-01"},
                                {"item_id", "srv"},
                                {"env", {"HF_TOKEN"}},
                                {"exit_code", 0},
                                {"stdout", "[HF_TOKEN]\n" + marker + "\n"},
                                {"stderr", ""},
                                {"truncated", false},
                                {"redacted", 1},
                                {"recorded", false},
                                {"via", "bastion"}}));
    // The exit code in the reported details is capped: 300 becomes 255.
    EXPECT_EQ(outcome(300, false, true, marker + "\n").details, (Json{{"exit_code", 255}}));

    // Stopped after the values were given: there is no outcome to report, neither "ran" nor
    // "failed". The answer says may_have_run instead, because ending the local ssh does not end a
    // command on the server.
    const EnvRunOutcome stopped = outcome(std::nullopt, true, true, marker + "\n");
    EXPECT_EQ(stopped.outcome, std::nullopt);
    EXPECT_EQ(stopped.answer["may_have_run"], true);
    EXPECT_EQ(stopped.answer["reason"], "timeout");
    EXPECT_EQ(stopped.answer["exit_code"], nullptr);
    EXPECT_EQ(stopped.answer["note"],
              "This computer stopped waiting, and ended only its own ssh. The values had been given, so the "
              "command "
              "may have run, and it may still be running on the server: check there before you run it again. "
              "Tavlin "
              "records that they were released, with no result.");
    // ssh uses 255 for its own errors, and a command may exit with 255 as well. After the values
    // were given the two can't be told apart, so the note says so and no reason is claimed.
    const EnvRunOutcome lost = outcome(255, false, true, marker + "\n");
    EXPECT_EQ(lost.answer["exit_code"], 255);
    EXPECT_FALSE(lost.answer.contains("reason"));
    EXPECT_TRUE(lost.answer["note"].get<std::string>().starts_with(
        "It ended with 255. ssh itself ends so when its connection is lost, and a command can too: which one "
        "is not "
        "known. The values had been given"));
    EXPECT_TRUE(outcome(std::nullopt, false, true, "")
                    .answer["note"]
                    .get<std::string>()
                    .starts_with("The SSH session ended without the command's exit code. The values"));

    // The same exit code 255, but the values were not given, so the command did not run. This is a
    // definite "failed", and ssh's error text supplies the reason and the note.
    const EnvRunOutcome refused =
        outcome(255, false, false, "", "tvz-deploy@127.0.0.1: Permission denied (password).\n");
    EXPECT_EQ(refused.outcome, std::optional<std::string>("failed"));
    EXPECT_EQ(refused.details, (Json{{"reason", "login_refused"}}));
    EXPECT_EQ(refused.answer["note"], "The server refused the login, so the command did not run.");
    EXPECT_EQ(refused.answer["exit_code"], 255);
    EXPECT_EQ(outcome(std::nullopt, true, false, "").answer["note"],
              "The time was up before the values were given, so none of them was sent and the command did "
              "not run.");
    EXPECT_EQ(outcome(1, false, false, "").answer["note"], "The SSH session ended before the command ran.");
    EXPECT_EQ(outcome(255, false, false, "", "Host key verification failed.").answer["note"],
              "The server's host key is not the one Tavlin Zuzid pinned for it, so nothing was sent.");

    // An explanation handed in by the caller replaces the general note for that reason, here the
    // one about the host key.
    EnvRunProcess run;
    run.exit_code = 255;
    run.stderr_text = "Host key verification failed.";
    EXPECT_EQ(env_run_outcome(run, marker, false, v, "t", "i", {"HF_TOKEN"}, std::nullopt,
                              std::string("Explained."))
                  .answer["note"],
              "Explained.");
}

TEST(EnvRunDelivery, TheFeederConfirmsThenGivesEveryValue) {
    // Counts the calls to the first reporter and to the one made near the end, so the total shows
    // whether a run was reported twice or reported when it should not be.
    int reports = 0;
    auto reporter = std::make_shared<SendOutcomeReporter>(
        [&](std::string_view, const Json&) {
            ++reports;
            return true;
        },
        "ssh_failed");
    auto kept =
        std::make_shared<const std::vector<ReleasedValue>>(values({{"A_TOKEN", "a-value"}, {"B", "b"}}));
    // The feeder is called when the marker has appeared. It asks for confirmation first, and after
    // that marks the reporter as given and hands over the input. The last argument is the
    // command's line, which the refusing feeder below leaves out.
    EnvRunFeeder feeder(
        kept, [] { return Result<void>(); }, reporter, "env");
    const auto input = feeder("TAVLIN-RUN-READY-00");
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(input->view(), "env\na-value\nb\n") << "the command's line, then the values";
    EXPECT_TRUE(reporter->given());
    EXPECT_EQ(feeder.failure(), std::nullopt);

    auto refused_reporter = std::make_shared<SendOutcomeReporter>(
        [&](std::string_view, const Json&) { return true; }, "ssh_failed");
    // A refused confirmation yields no input at all and leaves the reporter not given, so the run
    // is still known not to have started. The refusal is kept in failure(), since the feeder's
    // return value can't carry it.
    EnvRunFeeder refusing(
        kept, [] { return Result<void>(std::unexpected(failure("use_not_confirmed", "x"))); },
        refused_reporter);
    EXPECT_EQ(refusing("TAVLIN-RUN-READY-00"), std::nullopt);
    EXPECT_FALSE(refused_reporter->given());
    EXPECT_EQ(refusing.failure(), std::optional<Failure>(failure("use_not_confirmed", "x")));
    refused_reporter->mark_reported();

    // One report: the run's own; "may have run" none.
    EnvRunProcess ran;
    ran.stdout_text = "TAVLIN-RUN-READY-00\n";
    ran.exit_code = 0;
    // Settling sends the one report and sets "recorded" from the reporter's result, which is true
    // here.
    const Json answer = settle_env_run(env_run_outcome(ran, "TAVLIN-RUN-READY-00", true, *kept, "t", "i",
                                                       {"A_TOKEN", "B"}, std::nullopt, std::nullopt),
                                       *reporter);
    EXPECT_EQ(answer["recorded"], true);
    EXPECT_EQ(reports, 1);
    SendOutcomeReporter unreported(
        [&](std::string_view, const Json&) {
            ++reports;
            return true;
        },
        "ssh_failed");
    // Marked as given and then stopped, this run may or may not have happened. settle_env_run
    // sends no report, and finish() adds none afterwards, so the count stays at 1.
    unreported.mark_given();
    ran.stopped = true;
    EXPECT_EQ(settle_env_run(env_run_outcome(ran, "TAVLIN-RUN-READY-00", true, *kept, "t", "i",
                                             {"A_TOKEN", "B"}, std::nullopt, std::nullopt),
                             unreported)["recorded"],
              false);
    unreported.finish();
    EXPECT_EQ(reports, 1);
}

TEST(EnvRunSecrets, ResolvedInTheRunsOrderFromOneListing) {
    ssh::testing::FakeCalls client;
    client.tool_answers["list_credentials"] =
        Json{{"items",
              {{{"item_id", "i-a"}, {"title", "A secret"}, {"type", "api_secret"}},
               {{"item_id", "i-b"}, {"title", "B secret"}, {"type", "login"}}}}};
    // The result follows the checked order, A_TOKEN before B_TOKEN, although the caller wrote B
    // first. Titles are turned into item ids, and a field is carried along unchanged.
    const auto args = check_env_run_arguments(
        with_env({{"B_TOKEN", "B secret"}, {"A_TOKEN", {{"secret", "A secret"}, {"field", "password"}}}}));
    ASSERT_TRUE(args.has_value());
    const auto resolved = resolve_env_secrets(client, args->vars, nullptr);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    ASSERT_EQ(resolved->size(), 2u);
    EXPECT_EQ((*resolved)[0].var, "A_TOKEN");
    EXPECT_EQ((*resolved)[0].secret_item_id, "i-a");
    EXPECT_EQ((*resolved)[0].field, std::optional<std::string>("password"));
    EXPECT_EQ((*resolved)[1].secret_item_id, "i-b");
    // One listing serves both variables. Asking again for each would cost a call per variable.
    EXPECT_EQ(client.calls_named("list_credentials").size(), 1u);

    // The first variable in order that can't be resolved decides the failure. The callback may
    // reword it: here it changes the code to not_shared and keeps the message.
    const auto missing =
        resolve_env_secrets(client, {{"A", "Nothing", std::nullopt}, {"B", "local-1", std::nullopt}},
                            [](std::string_view, const std::vector<std::string>&, Failure f) {
                                return failure("not_shared", f.message);
                            });
    EXPECT_EQ(missing.error(),
              failure("not_shared", "No API secret or login called \"Nothing\" is in your vault."));
    EXPECT_EQ(resolve_env_secrets(client, {{"A", "local-1", std::nullopt}}, nullptr).error().code,
              "not_on_this_computer");
    // Two listings in all: one for the successful lookup and one for "Nothing". The lookup of
    // "local-1" alone was refused without asking for the list.
    EXPECT_EQ(client.calls_named("list_credentials").size(), 2u);
}

// ---- the server --------------------------------------------------------------------------------

// A lookup that waits (a little) for another one to have started shows that the two went out at
// once; in series it would wait in vain.
class Started {
public:
    // Marks come from several threads, so the list is guarded by the mutex. A mark stays in the
    // list, so a waiter that arrives after it finds it at once and does not depend on catching the
    // notification.
    void mark(const std::string& what) {
        std::lock_guard lock(mutex_);
        started_.push_back(what);
        changed_.notify_all();
    }
    // The limit of two seconds makes lookups that run in series show up as a failed expectation
    // and not as a test that hangs. The predicate is checked again after each wake-up, so a mark
    // for something else does not end the wait.
    bool wait_for(const std::string& what) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(2), [&] {
            return std::find(started_.begin(), started_.end(), what) != started_.end();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
};

TEST(EnvRunServer, TheSearchesRoundTripsGoOutAtOnce) {
    const Json item = {{"title", "web-01"},
                       {"type", "server"},
                       {"operations_granted", {"ssh_login"}},
                       {"ssh_host", "127.0.0.1:2222"}};
    auto client = std::make_shared<test::FakeLookups>();
    Started started;
    std::atomic<bool> listed_meanwhile = true, described_meanwhile = true;
    std::atomic<bool> wait_for_describe = false;
    // Describing the title "web-01" waits until the listing has started and then fails, because a
    // title is not an item id. If the listing were sent only after this answer, the wait would run
    // out and listed_meanwhile would become false.
    client->on_describe = [&](std::string_view id) -> Result<Json> {
        started.mark("describe " + std::string(id));
        if (id == "srv") return item;
        if (!started.wait_for("list")) listed_meanwhile = false;
        return std::unexpected(failure("item_not_found", "no such item"));
    };
    client->on_call_tool = [&](std::string_view name, const Json& arguments) -> Result<Json> {
        if (name != "list_credentials" || arguments != Json{{"type", "server"}})
            return Json{{"items", Json::array()}};
        started.mark("list");
        if (wait_for_describe && !started.wait_for("describe srv")) described_meanwhile = false;
        return Json{{"items", {{{"item_id", "srv"}, {"title", "web-01"}, {"type", "server"}}}}};
    };
    const auto calls = [&] { return client->taken_calls(); };
    // A search by title takes three calls: try the name as an id, list the servers, describe the
    // item found. The fake records calls across the whole test, so the later expectations add to
    // this list.
    const std::vector<std::string> one_search = {
        "describe web-01", "call_tool list_credentials {\"type\":\"server\"}", "describe srv"};
    // Calls made at the same time are recorded in no fixed order, so both sides are sorted before
    // they are compared.
    const auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    ServerNames names;

    // The listing goes out with the describe of the title.
    auto first = find_released_run_server_ahead(client, "web-01", std::nullopt, nullptr, names);
    ASSERT_TRUE(first) << failure_text(first.error());
    EXPECT_TRUE(listed_meanwhile);
    EXPECT_EQ(first->server.item_id, "srv");
    EXPECT_EQ(first->granted_host, "127.0.0.1:2222");
    EXPECT_EQ(sorted(calls()), sorted(one_search));

    // The item the title found last time is described while the listing is under way; the search
    // still asks for the same three, and finds the same.
    wait_for_describe = true;
    // The blanks around the name are trimmed before the lookup: the calls expected below contain
    // "describe web-01" without them.
    auto again = find_released_run_server_ahead(client, " web-01 ", std::nullopt, nullptr, names);
    ASSERT_TRUE(again) << failure_text(again.error());
    EXPECT_TRUE(described_meanwhile);
    EXPECT_EQ(again->server.item, first->server.item);
    std::vector<std::string> twice = one_search;
    twice.insert(twice.end(), one_search.begin(), one_search.end());
    EXPECT_EQ(sorted(calls()), sorted(twice));

    // A name that was an item id is described and nothing else.
    wait_for_describe = false;
    // Recording a name as its own id tells the search that it is an item id. One describe is then
    // enough, so the total rises by exactly one.
    names.found("srv", "srv");
    auto by_id = find_released_run_server_ahead(client, "srv", std::nullopt, nullptr, names);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(calls().size(), twice.size() + 1);
    EXPECT_EQ(calls().back(), "describe srv");

    // A name that finds nothing is forgotten.
    names.found("web-02", "web-02");
    EXPECT_FALSE(find_released_run_server_ahead(client, "web-02", std::nullopt, nullptr, names));
    EXPECT_EQ(names.last("web-02"), std::nullopt);
}

// ---- the released login ------------------------------------------------------------------------

TEST(EnvRunLogin, TheSealedLoginIsReadWithItsMethodsOnce) {
    // Unknown methods ("sms") and repeats ("password") are dropped, and the rest keep their order.
    // An empty passphrase counts as none. key_withheld is true although the member says false: its
    // presence decides, and without the member it is false, as the bare login below shows.
    const ReleasedLogin login =
        read_released_login(Json{{"methods", {"password", "key", "sms", "password", "totp"}},
                                 {"username", "tvz-deploy"},
                                 {"password", "pw"},
                                 {"login_id", "main"},
                                 {"rule", "all_of"},
                                 {"code", "123456"},
                                 {"key", {{"key_material", "KEY"}, {"passphrase", ""}}},
                                 {"key_withheld", false}});
    EXPECT_EQ(login.methods,
              (std::vector<LoginMethod>{LoginMethod::password, LoginMethod::key, LoginMethod::totp}));
    EXPECT_EQ(login.username, "tvz-deploy");
    EXPECT_EQ(login.password.view(), "pw");
    EXPECT_EQ(login.login_id, "main");
    EXPECT_TRUE(login.all_of);
    EXPECT_EQ(login.code, std::optional<SecretText>("123456"));
    EXPECT_EQ(login.key_material, std::optional<SecretText>("KEY"));
    EXPECT_FALSE(login.passphrase) << "an empty passphrase is none";
    EXPECT_TRUE(login.key_withheld);

    // Methods given as a string instead of an array yield none, and an empty login id yields no
    // id. Reading does not fail on such input; the plan then falls back to its default.
    const ReleasedLogin bare = read_released_login(Json{{"login_id", ""}, {"methods", "password"}});
    EXPECT_TRUE(bare.methods.empty());
    EXPECT_FALSE(bare.login_id);
    EXPECT_EQ(bare.username, "");
    EXPECT_FALSE(bare.code);
    EXPECT_FALSE(bare.key_withheld);
}

TEST(EnvRunLogin, ThePlanComesFromTheSealedLogin) {
    // Of the three logins, "main" is the one in use and the last has no id, which leaves "ops" as
    // the only other login.
    const Json item = {{"ssh_logins", {{{"login_id", "main"}}, {{"login_id", "ops"}}, {{"title", "no id"}}}}};
    ReleasedLogin login = read_released_login(Json{
        {"methods", {"totp", "password", "key"}}, {"login_id", "main"}, {"key", {{"key_material", "K"}}}});
    const LoginPlan plan = released_login_plan(login, item);
    EXPECT_EQ(plan.methods,
              (std::vector<LoginMethod>{LoginMethod::key, LoginMethod::password, LoginMethod::totp}))
        << "candidate order";
    EXPECT_EQ(plan.login_id, "main");
    EXPECT_EQ(plan.other_logins, std::vector<std::string>{"ops"});
    EXPECT_TRUE(plan.agent_key);
    EXPECT_FALSE(plan.all_of);

    // Without a login id or without methods: the plan without a login id.
    for (const Json& sealed : {Json{{"methods", {"password"}}}, Json{{"login_id", "main"}}}) {
        // A plan needs both a login id and methods. Each of these inputs has just one of them, and
        // the result is the complete default plan, not a mixture of the two.
        const LoginPlan fallback = released_login_plan(read_released_login(sealed), item);
        EXPECT_EQ(fallback, default_login_plan()) << sealed;
    }
}

// ---- ssh for a released login --------------------------------------------------------------------

// A direct server whose ssh never starts: `ssh -G` and the pin are the counting fakes, the runner
// notes the words ssh would run with.
struct ReleasedRunScene {
    using Words = std::vector<std::string>;
    std::shared_ptr<test::FakeClient> client = std::make_shared<test::FakeClient>();
    Json item = {{"title", "Web"},
                 {"type", "server"},
                 {"operations_granted", {"ssh_login"}},
                 {"ssh_host", "127.0.0.1:2222"},
                 {"ssh_user", "tvz-deploy"}};
    ReleasedRunServer server;
    ExecuteContext context;
    test::CountedReads counted;
    // An alias for the counter's own list, so clearing it resets the count. Together with the
    // callback set in the constructor, which holds this object's address, it means a scene has to
    // stay where it was built and must not be copied.
    std::vector<Words>& reads = counted.reads;
    std::vector<Words> started;

    ReleasedRunScene() {
        // Returns item as it is at the time of the call. A test can therefore change the grants on
        // it and the next describe sees the change. Any other tool gives a failure, so an
        // unexpected call does not pass unnoticed.
        client->on_call_tool = [this](std::string_view name, const Json&) -> Result<Json> {
            if (name == "describe_credential") return item;
            return std::unexpected(test::not_faked(name));
        };
        counted.install(context);
        context.agent_call = false;
        server.server = {"srv-1", item};
        server.title = "Web";
        server.granted_host = "127.0.0.1:2222";
        server.ssh_host = "127.0.0.1";
        server.port = 2222;
    }

    Result<ReleasedRun> run(const Json& sealed_login = Json{{"username", "tvz-deploy"}}) {
        // Stands in for starting ssh: it notes the words and reports exit code 0. It does not call
        // the feeder, so no values are handed over in these tests.
        const MarkerRunner runner = [this](std::string_view, const Words& argv,
                                           const std::vector<ssh::EnvChange>&, const ssh::MarkerFeeder&) {
            started.push_back(argv);
            ssh::ProcessRun run;
            run.exit_code = 0;
            return run;
        };
        const ReleasedLogin login = read_released_login(sealed_login);
        return run_with_released_login(
            client, nullptr, server, login, "true", "TAVLIN-RUN-READY-00",
            [](std::string_view) { return std::optional<SecretText>(); }, runner, "/bin/true", std::nullopt,
            context);
    }
};

TEST(EnvRunSsh, ThePreparationsReadsServeARunThatFollowsAtOnce) {
    ReleasedRunScene s;
    ASSERT_TRUE(check_ssh_preparation(s.server, s.context));
    // The words for reading ssh's configuration, as opposed to the final words a run starts ssh
    // with. The preparation is expected to make just this one reading.
    const std::vector<std::string> probe = run_config_words("127.0.0.1", 2222, {});
    ASSERT_EQ(s.reads, std::vector<std::vector<std::string>>{probe});

    auto ran = s.run();
    ASSERT_TRUE(ran) << failure_text(ran.error());
    ASSERT_EQ(s.started.size(), 1u);
    ASSERT_EQ(s.reads.size(), 2u) << "only the final words are read again, as ssh will run them";
    EXPECT_EQ(s.reads[1], s.started[0]);
    EXPECT_EQ(s.client->describes(), 0);

    // A claim that waited for the person: the server and ssh's settings are read afresh.
    s.server.prepared_at -= prepared_reads_fresh;
    s.reads.clear();
    ASSERT_TRUE(s.run());
    ASSERT_EQ(s.reads.size(), 2u);
    EXPECT_EQ(s.reads[0], probe);
    EXPECT_EQ(s.client->describes(), 1);

    // The plan's own describe still guards the grant then.
    s.item["operations_granted"] = Json::array();
    // The grant is gone from the item, and the run is refused before ssh is started: the count of
    // starts stays at the two earlier runs.
    auto refused = s.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "no_grant");
    EXPECT_EQ(s.started.size(), 2u);
}

// The final words of a run whose login comes with its release are read while Corvane answers,
// with the login the server's last release named; the run takes that reading when its own release
// names the same login, and reads its words afresh when it names another.
TEST(EnvRunSsh, TheFinalWordsAreReadAheadWithTheLastReleasesLogin) {
    using Words = std::vector<std::string>;
    ReleasedRunScene s;
    std::mutex mutex;  // a reading made ahead runs on a thread of its own
    std::vector<Words> later;
    // Replaces the hook through which the final words are read. These readings then land in
    // "later", while s.reads keeps the configuration's words alone. The lock covers the push and
    // is released before text() runs, so a slow reading does not hold up another thread.
    s.context.ssh_g_later =
        [&](const Words& words, const std::filesystem::path&,
            const std::function<Result<std::string>()>& text) -> Result<ssh::SshDestination> {
        {
            std::lock_guard lock(mutex);
            later.push_back(words);
        }
        TRY(text());
        return ssh::SshDestination{{"hostname", "127.0.0.1"}, {"port", "2222"}, {"user", "tvz-deploy"}};
    };
    const Json deploy{{"username", "tvz-deploy"}, {"methods", {"password"}}, {"login_id", "main"}};
    const Json other{{"username", "tvz-other"}, {"methods", {"password"}}, {"login_id", "other"}};
    // Splits the readings of the final words by when they are made, so a step can tell one that
    // was reused from one that was wasted. The steps depend on each other: each release leaves its
    // login behind for the next one, so their order can't be changed.
    struct Step {
        const char* what;
        Json login;
        std::size_t ahead;  // readings made ahead, before the release
        std::size_t after;  // readings made once the release is there
    };
    const Step steps[] = {
        {"no release named a login yet: nothing is read ahead", deploy, 0, 1},
        {"the same login: the reading made ahead serves the run", deploy, 1, 0},
        {"another login: its words are read afresh", other, 1, 1},
        {"the other login is the last one now", other, 1, 0},
    };
    // The reading is made before the preparation's check, or on a thread of its own beside it (as
    // the tool makes it, while Corvane answers the claim): the run takes it alike.
    for (const bool beside : {false, true}) {
        // Each pass on a server no release has named a login for yet.
        s.server.server.item_id = beside ? "srv-ahead-beside" : "srv-ahead";
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            SCOPED_TRACE(beside ? "made beside the preparation" : "made before the preparation");
            later.clear();
            s.reads.clear();
            s.started.clear();
            // Drops what the step before left behind, so a run can only take a reading made in
            // this step.
            s.server.final_words_ahead.reset();
            const SettingsReading config = read_config_words(s.server, s.context);
            if (beside) {
                auto ahead = start_final_words_ahead(s.server, "true", config, s.context);
                ASSERT_TRUE(check_ssh_preparation(s.server, s.context, config));
                // get() waits for the thread that was reading beside the preparation. From here on
                // both ways are in the same state, which is why the expectations below are shared.
                s.server.final_words_ahead = ahead.get();
            } else {
                s.server.final_words_ahead = read_final_words_ahead(s.server, "true", config, s.context);
                ASSERT_TRUE(check_ssh_preparation(s.server, s.context, config));
            }
            // The first step has no earlier login to go by, so there is nothing to read ahead and
            // the pointer stays null. In the other steps it is set, even in the third, where the
            // login turns out to be a different one.
            EXPECT_EQ(s.server.final_words_ahead != nullptr, step.ahead == 1);
            auto ran = s.run(step.login);
            ASSERT_TRUE(ran) << failure_text(ran.error());
            s.server.final_words_ahead.reset();  // waits for a reading the run did not take
            ASSERT_EQ(s.started.size(), 1u);
            ASSERT_EQ(later.size(), step.ahead + step.after);
            // In the third step two readings are made, one with the words of the old login and one
            // with the new ones, but the words ssh started with appear once. A second appearance
            // would mean that a reading made ahead was not used.
            EXPECT_EQ(std::count(later.begin(), later.end(), s.started[0]), 1)
                << "the words ssh runs with are read once";
            EXPECT_EQ(s.reads.size(), 1u) << "ssh -G reads nothing else but the configuration's words";
        }
    }
}

}  // namespace
}  // namespace tavlin::ssh_run
