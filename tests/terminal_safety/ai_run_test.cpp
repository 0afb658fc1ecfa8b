/*
 * Tests run_ai_command from its first checks to its final report, and the parts it relies on:
 * approvals, released values, masking and the transcript. Each command test builds a Table,
 * scripts the answers in ScriptedCalls and looks at the outcome, the recorded requests and the
 * started commands. A run with secrets takes two calls: the first returns an approval id, the
 * second repeats the same request with that id and receives the sealed values. Most tests use a
 * recording runner; the AiRunLocal tests start real commands.
 */
#include "terminal_safety/ai_run.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "terminal_safety/ai_run_fakes.hpp"

namespace tavlin::terminal_safety {
namespace {

using terminal::AiRunApproval;
using terminal::AiRunFinished;
using terminal::AiRunOriginKind;
using terminal::AiRunRequest;
using test::ScriptedCalls;

std::string sha_hex(std::string_view text) {
    return hex_encode(*sha256(byte_view(text)));
}

// One session table with a local session "l-1" and a server session "t-1". Tests with several
// cases build a new one for each case, so that recorded calls and kept approvals do not carry
// over.
struct Table {
    explicit Table(
        std::shared_ptr<terminal::CommandRunner> runner = std::make_shared<test::RecordingRunner>())
        : calls(std::make_shared<ScriptedCalls>()),
          table("/usr/bin/ssh", calls, std::make_shared<ssh::PtySpawner>(), std::move(runner), clock) {
        local = test::enter_session(table, "l-1", true);
        server = test::enter_session(table, "t-1", false);
    }
    // The cast holds only for a Table built with the default runner. The AiRunLocal tests pass a
    // real CommandRunner and must not call this.
    test::RecordingRunner& runner() { return static_cast<test::RecordingRunner&>(*table.runner); }
    std::string session_text(const std::string& id) {
        // Any id other than "t-1" gives the local session's text.
        auto& session = id == "t-1" ? *server : *local;
        std::lock_guard lock(session.scrollback_mutex);
        return session.scrollback.contents();
    }

    // Members are initialized in the order they are declared, and the constructor of `table` takes
    // both `clock` and `calls`, so these two have to stay above it.
    FakeClock clock;
    std::shared_ptr<ScriptedCalls> calls;
    terminal::SessionTable table;
    std::shared_ptr<terminal::TerminalSession> local;
    std::shared_ptr<terminal::TerminalSession> server;
};

AiRunRequest request(std::string command, std::vector<terminal::EnvBinding> vars = {},
                     std::string session = "t-1") {
    // Starts out unconfirmed, without an approval id and with the default origin, which the checks
    // treat as the panel. Tests change single fields of the result.
    return AiRunRequest{std::move(session), std::move(command), std::move(vars), std::nullopt, {}, false};
}

// Corvane releasing `value` for HF_TOKEN to the key the request carries, for the session's target.
std::function<Result<Json>(const Json&)> releasing(std::string value, bool local, std::string command,
                                                   std::string var = "HF_TOKEN") {
    return [=](const Json& body) -> Result<Json> {
        // The first call of a run with variables is left waiting; the repeat carries approval_id
        // and falls through to the release. The script is for runs with variables, because the
        // sealing below needs the public_key that other runs do not send.
        if (!body.contains("approval_id") && body.contains("env"))
            return Json{{"state", "approval_required"}, {"approval_id", "ap-1"}, {"instruction", "tap"}};
        const std::string digest = sha_hex(command);
        Json target =
            local
                ? Json{{"kind", "local"}}
                : Json{{"kind", "server"}, {"ssh_host", "deploy@web"}, {"host", "127.0.0.1"}, {"port", 2222}};
        target["anchor_item_id"] = local ? "x" : "srv-1";
        target["command_sha256"] = digest;
        target["vars"] = Json::array({{{"var", var}, {"item_id", "it-1"}, {"field", "password"}}});
        // Names the target inside the aad. For the server session this gives
        // "v1|terminal_ai_run|dev-1|server:srv-1@deploy@web#-|", then the command digest, then
        // "|HF_TOKEN=it-1:password". The run accepts the sealed part only if this text matches
        // what it asked for, so the format here has to follow the one in the code under test.
        const std::string key = local ? "local" : "server:srv-1@deploy@web#-";
        const std::string aad =
            "v1|terminal_ai_run|dev-1|" + key + "|" + digest + "|" + var + "=it-1:password";
        // The sealed text is an object keyed by variable name, such as {"values": {"HF_TOKEN":
        // "..."}}.
        const Json values = {{"values", {{var, value}}}};
        return Json{{"released", true},
                    {"release_id", "rel-1"},
                    {"target", target},
                    {"sealed", test::seal_for(body.at("public_key").get<std::string>(), aad, values.dump())}};
    };
}

TEST(AiRunScripts, AreTheFixedTexts) {
    // Counted in characters, while the other sizes here are bytes. An edit that changes the length
    // of one of these texts has to change its number too.
    EXPECT_EQ(utf8_length(texts::ai_run::ai_run_script), 220u);
    EXPECT_EQ(texts::ai_run::run_watcher_script.size(), 291u);
    EXPECT_EQ(std::ranges::count(texts::ai_run::run_watcher_script, '\n'), 9);
    // The 26 bytes are a line break and the 25 characters of "[cut at the output limit]".
    EXPECT_EQ(texts::ai_run::cut_note.size(), 26u);
}

TEST(AiRunChecks, RefuseBeforeAnythingIsAsked) {
    // The names are invalid as well. Nine of them still give too_many_vars, which shows that the
    // count is checked before the names.
    const auto named = [](int n) {
        std::vector<terminal::EnvBinding> vars;
        for (int i = 0; i < n; ++i) vars.push_back({"bad name " + std::to_string(i), "x"});
        return vars;
    };
    struct Case {
        const char* name;
        AiRunRequest request;
        std::string code;  // empty: Corvane is asked
        std::string message = "";
    };
    // Already confirmed, and still refused with root_needs_elevate: for an agent, confirming does
    // not open the way to sudo.
    AiRunRequest from_agent = request("sudo ls");
    from_agent.origin = {AiRunOriginKind::mcp, "agent-1"};
    from_agent.confirmed = true;
    AiRunRequest sudo_confirmed = request("sudo ls");
    sudo_confirmed.confirmed = true;
    AiRunRequest dangerous_confirmed = request("rm -rf /");
    dangerous_confirmed.confirmed = true;
    // Copied from the confirmed request, so the refusal shows that a confirmation sent by an agent
    // does not count for a dangerous command.
    AiRunRequest dangerous_agent = dangerous_confirmed;
    dangerous_agent.origin = {AiRunOriginKind::mcp, "a"};
    const std::string command_message =
        "An AI command is one line of at most 1000 plain characters (printable ASCII, no long runs of "
        "spaces), so "
        "the person sees exactly what runs.";
    // Limits come in pairs around the edge: 1000 and 1001 characters, three and four spaces, names
    // of 128 and 129 bytes, secrets of 200 and 201 characters. An empty code means that the
    // request goes out and is left waiting for approval.
    const Case cases[] = {
        {"1000 characters", request(std::string(1000, 'a')), ""},
        {"1001 characters", request(std::string(1001, 'a')), "command_invalid", command_message},
        {"a tab", request("ls\t-l"), "command_invalid"},
        {"four spaces", request("ls    -l"), "command_invalid"},
        {"three spaces", request("ls   -l"), ""},
        {"sudo from the panel, confirmed", sudo_confirmed, ""},
        {"sudo from the panel, unconfirmed", request("sudo ls"), "confirm_required"},
        {"sudo from an agent", from_agent, "root_needs_elevate"},
        {"no such session", request("ls", {}, "t-9"), "not_found", "That terminal session has ended."},
        {"dangerous unconfirmed", request("rm -rf /"), "confirm_required",
         "Tavlin Zuzid marks this command dangerous: confirm it on the screen (\"Run this command?\") before "
         "it is "
         "asked on your phone."},
        {"dangerous confirmed", dangerous_confirmed, ""},
        {"dangerous from an agent", dangerous_agent, "confirm_required"},
        {"nine variables", request("ls", named(9)), "too_many_vars", "At most 8 variables in one run."},
        {"lower case", request("ls", {{"hf_token", "hf"}}), "var_invalid",
         "A variable is one upper-case name of letters, digits and _ (starting with a letter), like "
         "HF_TOKEN."},
        {"digit first", request("ls", {{"1X", "hf"}}), "var_invalid"},
        {"128 bytes", request("ls", {{std::string(128, 'A'), "hf"}}), ""},
        {"129 bytes", request("ls", {{std::string(129, 'A'), "hf"}}), "var_invalid"},
        {"A_1", request("ls", {{"A_1", "hf"}}), ""},
        {"reserved", request("ls", {{"LD_PRELOAD", "hf"}}), "reserved_variable",
         "LD_PRELOAD changes how a shell or loader works, so Tavlin Zuzid never sets it from a secret. Name "
         "another "
         "variable."},
        {"named twice", request("ls", {{"A", "x"}, {"A", "y"}}), "var_repeated", "A is named twice."},
        {"secret of 200 characters", request("ls", {{"A", std::string(100, 'a') + std::string(100, 'e')}}),
         ""},
        {"secret of 201 characters", request("ls", {{"A", std::string(201, 'a')}}), "secret_required",
         "Name the vault item A holds, by its id or title."},
        {"blank secret", request("ls", {{"A", "   "}}), "secret_required"},
    };
    for (const auto& c : cases) {
        Table t;
        const auto outcome = run_ai_command(t.table, c.request);
        if (c.code.empty()) {
            ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message;
            // Accepted means asked exactly once. The default answer is pending, so nothing is
            // started, not even for "rm -rf /".
            EXPECT_EQ(t.calls->executes.size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(outcome.has_value()) << c.name;
            EXPECT_EQ(outcome.error().code, c.code) << c.name;
            if (!c.message.empty()) {
                EXPECT_EQ(outcome.error().message, c.message) << c.name;
            }
            // A refused request must not leave this computer, which is why the empty list matters
            // as much as the error code.
            EXPECT_TRUE(t.calls->executes.empty()) << c.name;
        }
    }
}

TEST(AiRunChecks, SendTheRunAsAsked) {
    Table t;
    AiRunRequest confirmed = request("rm -rf /", {{"A", "hf"}});
    confirmed.confirmed = true;
    ASSERT_TRUE(run_ai_command(t.table, confirmed).has_value());
    // Refers into the vector of recorded requests. The next run may move its elements, so
    // everything about this body is checked before that.
    const Json& body = t.calls->executes.at(0);
    EXPECT_EQ(body["confirmed"], true);
    EXPECT_EQ(body["session_id"], "t-1");
    EXPECT_EQ(body["env"], (Json::array({{{"var", "A"}, {"item", "hf"}}})));
    // An X25519 public key is 32 bytes long; it is sent as base64url text.
    EXPECT_EQ(base64url_decode(body["public_key"].get<std::string>())->size(), 32u);
    EXPECT_FALSE(body.contains("approval_id"));
    // A window shell on this computer is not known to Corvane by its id; a run without
    // variables has no key.
    ASSERT_TRUE(run_ai_command(t.table, request("ls", {}, "l-1")).has_value());
    EXPECT_EQ(t.calls->executes.at(1)["local"], true);
    EXPECT_FALSE(t.calls->executes.at(1).contains("session_id"));
    EXPECT_FALSE(t.calls->executes.at(1).contains("public_key"));

    t.runner().supported = false;
    EXPECT_EQ(
        run_ai_command(t.table, request("ls")).error(),
        failure("not_on_windows_yet",
                "The AI running a command in a terminal tab is not in Tavlin Zuzid for Windows yet — use it "
                "from macOS or Linux for now."));
    // The first argument is the path of ssh, here not found. The session has to be a server one,
    // since a local run has no use for ssh.
    terminal::SessionTable no_ssh(std::nullopt, t.calls);
    test::enter_session(no_ssh, "t-1", false);
    EXPECT_EQ(
        run_ai_command(no_ssh, request("ls")).error(),
        failure("ssh_missing", "This computer has no ssh at /usr/bin/ssh, so Tavlin Zuzid cannot run it."));
}

TEST(AiRunApprovals, AreKeptForTheirOwnRunFor600Seconds) {
    Table t;
    const auto first = run_ai_command(t.table, request("printenv A", {{"A", "hf"}}));
    ASSERT_EQ(std::get<AiRunApproval>(*first).approval_id, "ap-1");
    EXPECT_EQ(std::get<AiRunApproval>(*first).instruction, "tap 42");
    // The key sent with the first request. Values are sealed to it, so the repeat has to send the
    // same one; a new key pair could not open them.
    const std::string key = t.calls->executes.at(0)["public_key"];

    struct Case {
        const char* name;
        AiRunRequest request;
    };
    AiRunRequest other_origin = request("printenv A", {{"A", "hf"}});
    other_origin.origin = {AiRunOriginKind::panel_web, ""};
    // Each entry differs from the approved run in one respect: the command, the session, the
    // origin or the item behind the variable. The item counts too, so "hf2" in place of "hf" is
    // another run.
    const Case others[] = {
        {"another command", request("printenv B", {{"A", "hf"}})},
        {"another session", request("printenv A", {{"A", "hf"}}, "l-1")},
        {"another origin", other_origin},
        {"another variable", request("printenv A", {{"A", "hf2"}})},
    };
    for (auto c : others) {
        c.request.approval_id = "ap-1";
        EXPECT_EQ(run_ai_command(t.table, c.request).error(),
                  failure("approval_invalid", "That approval was asked for another run."))
            << c.name;
    }
    // Still the one request from the start: all four were refused locally. They did not use up the
    // approval either, because the proper run can use it next.
    EXPECT_EQ(t.calls->executes.size(), 1u);

    // Its own run still has it, with the same key; still pending, it is kept again.
    AiRunRequest again = request("printenv A", {{"A", "hf"}});
    again.approval_id = "ap-1";
    // One second short of the limit. The clock then stands still until the last part of the test.
    t.clock.advance(std::chrono::seconds(599));
    ASSERT_TRUE(run_ai_command(t.table, again).has_value());
    EXPECT_EQ(t.calls->executes.at(1)["public_key"], key);
    EXPECT_EQ(t.calls->executes.at(1)["approval_id"], "ap-1");

    // Corvane not reached: kept again for the same call.
    t.calls->answer = [](const Json&) -> Result<Json> {
        return std::unexpected(failure("cvn_unreachable", "no"));
    };
    EXPECT_EQ(run_ai_command(t.table, again).error().code, "cvn_unreachable");
    t.calls->answer = [](const Json&) -> Result<Json> {
        return std::unexpected(failure("not_enabled", "no"));
    };
    // Getting "not_enabled" here means that the request went out, so the approval did survive the
    // unreachable call before it.
    EXPECT_EQ(run_ai_command(t.table, again).error().code, "not_enabled");
    // ...but any other failure used it up.
    EXPECT_EQ(
        run_ai_command(t.table, again).error(),
        failure("approval_invalid",
                "That approval was not asked for this run on this computer, or it ended. Let the AI run it "
                "again."));

    // Kept 600 seconds ago: gone.
    t.calls->answer = [](const Json&) -> Result<Json> {
        return Json{{"state", "approval_required"}, {"approval_id", "ap-2"}};
    };
    ASSERT_TRUE(run_ai_command(t.table, request("printenv A", {{"A", "hf"}})).has_value());
    // The limit itself counts as too late: after 599 seconds the approval was still good, after
    // 600 it is gone.
    t.clock.advance(std::chrono::seconds(600));
    again.approval_id = "ap-2";
    EXPECT_EQ(run_ai_command(t.table, again).error().code, "approval_invalid");
}

TEST(AiRunRelease, RunsOnlyWhatWasAskedAndTapped) {
    struct Case {
        const char* name;
        // Edits a complete, correctly sealed answer, so that one difference at a time decides the
        // result.
        std::function<void(Json&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"another port", [](Json& a) { a["target"]["port"] = 22; },
         "Corvane's answer names another target than this tab's"},
        {"a local target",
         [](Json& a) {
             // The command digest is wrong here too, yet the message speaks of the target: the
             // target is compared before the command.
             a["target"] = Json{{"kind", "local"},
                                {"anchor_item_id", "srv-1"},
                                {"command_sha256", "x"},
                                {"vars", a["target"]["vars"]}};
         },
         "Corvane's answer names another target than this tab's"},
        {"another command", [](Json& a) { a["target"]["command_sha256"] = std::string(64, '0'); },
         "Corvane's answer names another run than the one asked"},
        {"another anchor", [](Json& a) { a["target"]["anchor_item_id"] = "srv-2"; },
         "Corvane's answer names another run than the one asked"},
        {"another variable", [](Json& a) { a["target"]["vars"][0]["var"] = "B"; },
         "Corvane's answer names another run than the one asked"},
        {"another aad", [](Json& a) { a["sealed"]["aad"] = "v1|terminal_ai_run|dev-1|local|x|y"; },
         "Corvane's sealed answer is for another run than the one asked"},
        {"another device",
         [](Json& a) {
             std::string aad = a["sealed"]["aad"];
             // "v1|terminal_ai_run|dev-1" is 3 + 15 + 1 + 5 = 24 characters long, so substr(24)
             // starts at the "|" after the device id. Only the device changes. A device id of
             // another length needs another number here.
             a["sealed"]["aad"] = "v1|terminal_ai_run|dev-2" + aad.substr(24);
         },
         "Corvane's sealed answer is for another run than the one asked"},
    };
    for (const auto& c : cases) {
        Table t;
        const auto release = releasing("s3cret-value", false, "printenv HF_TOKEN");
        t.calls->answer = [&](const Json& body) -> Result<Json> {
            Json answer = TRY(release(body));
            // The first answer is still pending and has no target to change, so it passes through
            // as it is.
            if (answer.contains("released")) c.change(answer);
            return answer;
        };
        AiRunRequest run = request("printenv HF_TOKEN", {{"HF_TOKEN", "hf"}});
        ASSERT_TRUE(run_ai_command(t.table, run).has_value());
        run.approval_id = "ap-1";
        const auto outcome = run_ai_command(t.table, run);
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error().message, c.message) << c.name;
        EXPECT_TRUE(t.runner().started.empty()) << c.name;
    }

    // Released to a first call, or admitted for a run with secrets: nothing runs.
    Table t;
    t.calls->answer = [&](const Json& body) -> Result<Json> {
        // Adding an approval id to the copy makes `releasing` skip its waiting step, so the values
        // come back on the very first call.
        Json with_key = body;
        with_key["approval_id"] = "ap-1";
        return releasing("v", false, "printenv HF_TOKEN")(with_key);
    };
    EXPECT_EQ(run_ai_command(t.table, request("printenv HF_TOKEN", {{"HF_TOKEN", "hf"}})).error(),
              failure("unexpected_answer", "Corvane released secrets without the person's tap"));
    t.calls->answer = [](const Json&) -> Result<Json> {
        return Json{{"admitted", true}, {"tapped", true}, {"target", {{"kind", "local"}}}};
    };
    AiRunRequest admitted = request("ls", {{"A", "x"}}, "l-1");
    // An id that was not handed out in this table is refused before anything is sent, so the
    // admitted answer is not even read.
    admitted.approval_id = "ap-9";
    EXPECT_EQ(run_ai_command(t.table, admitted).error().code, "approval_invalid");
    // An admitted answer carries no values, so it cannot serve a run that asked for a variable.
    EXPECT_EQ(run_ai_command(t.table, request("ls", {{"A", "x"}}, "l-1")).error(),
              failure("unexpected_answer", "Corvane's answer is not for this kind of run"));
    EXPECT_TRUE(t.runner().started.empty());
}

TEST(AiRunRelease, FeedsTheValuesToTheServerRunOnItsMarker) {
    Table t;
    t.calls->answer = releasing("s3cret-value", false, "printenv HF_TOKEN");
    // The scripted command prints the value, which lets the next checks see it masked. The fake
    // also puts the marker line in front, and that line must not show up in the result.
    t.runner().output = {"s3cret-value\n", "", 0, false};
    AiRunRequest run = request("printenv HF_TOKEN", {{"HF_TOKEN", "hf"}});
    ASSERT_TRUE(run_ai_command(t.table, run).has_value());
    run.approval_id = "ap-1";
    const auto outcome = run_ai_command(t.table, run);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto& ran = std::get<AiRunFinished>(*outcome);
    EXPECT_EQ(ran.stdout_text, "[HF_TOKEN]\n");
    EXPECT_EQ(ran.exit, 0);

    ASSERT_EQ(t.runner().started.size(), 1u);
    const auto& argv = t.runner().started[0];
    // The program, the pinning options, then the fixed words of the run.
    const std::vector<std::string> head = {"/usr/bin/ssh",      "-o", "VerifyHostKeyDNS=no",       "-F",
                                           "/dev/null",         "-o", "StrictHostKeyChecking=yes", "-o",
                                           "UpdateHostKeys=no", "-o"};
    // 17 words are the program and its -o and -F options up to LogLevel=ERROR. The other 8 are -T,
    // -l, deploy, -p, 2222, --, the host and the remote command.
    ASSERT_EQ(argv.size(), 17u + 8u);
    // Compares words 0 to 9. Word 10, the value of the last -o in this list, is left out of the
    // comparison, and the next check goes on at word 11.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 10), head);
    EXPECT_EQ(
        std::vector<std::string>(argv.begin() + 11, argv.end() - 1),
        (std::vector<std::string>{"-o", "ForwardAgent=no", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                  "-T", "-l", "deploy", "-p", "2222", "--", "127.0.0.1"}));
    EXPECT_TRUE(argv.back().starts_with("sh -c 'n=$1; c=$(printf"));
    // The remote script receives the name of the variable as an argument. The value is not part of
    // it.
    EXPECT_TRUE(argv.back().ends_with(" HF_TOKEN"));
    // Command lines can be read by other processes on many systems, so the value may not be in any
    // word. It travels as input instead.
    for (const auto& word : argv) EXPECT_EQ(word.find("s3cret"), std::string::npos);
    // One line for each value, ended by "\n", and handed over once the marker has come.
    EXPECT_EQ(t.runner().fed, (std::vector<std::string>{"s3cret-value\n"}));
    EXPECT_EQ(t.calls->reports.back(), (Json{{"step", "result"},
                                             {"release_id", "rel-1"},
                                             {"item_id", "srv-1"},
                                             {"outcome", "ran"},
                                             {"exit_code", 0}}));
    EXPECT_NE(t.session_text("t-1").find("── AI ran (with 1 secret): printenv HF_TOKEN ──"),
              std::string::npos);
    // Its forms now hide it in the session's later text.
    std::lock_guard lock(t.server->released_mutex);
    // The session keeps the forms of released values, because the value may turn up again in what
    // the shell prints after the run.
    EXPECT_FALSE(t.server->released.empty());
}

TEST(AiRunRelease, RefusesAValueOfMoreThanOneLine) {
    Table t;
    // Values are fed to the command as lines, so a line break inside one would be read as the end
    // of the value.
    t.calls->answer = releasing("line one\nline two", false, "printenv HF_TOKEN");
    AiRunRequest run = request("printenv HF_TOKEN", {{"HF_TOKEN", "hf"}});
    ASSERT_TRUE(run_ai_command(t.table, run).has_value());
    run.approval_id = "ap-1";
    EXPECT_EQ(
        run_ai_command(t.table, run).error(),
        failure("value_not_single_line",
                "A secret here is more than one line, so it can't be given to a command as one variable."));
    EXPECT_TRUE(t.runner().started.empty());
    // The values had already been released when the run was refused, so the release still gets its
    // closing report.
    EXPECT_EQ(t.calls->reports.back()["outcome"], "failed");
    EXPECT_EQ(t.calls->reports.back()["reason"], "refused");
}

TEST(AiRunReport, SaysHowTheRunEnded) {
    struct Case {
        const char* name;
        terminal::RunOutput output;
        bool marker;
        Json report;
    };
    // Without the marker the result is ssh_failed whatever the exit code, here 97. ssh itself
    // exits with 255 on its own errors, and the text on stderr then tells a refused login from a
    // wrong host key.
    const Case cases[] = {
        {"ran", {"", "", 3, false}, true, {{"outcome", "ran"}, {"exit_code", 3}}},
        {"no marker", {"", "", 97, false}, false, {{"outcome", "failed"}, {"reason", "ssh_failed"}}},
        {"timed out", {"", "", std::nullopt, true}, true, {{"outcome", "failed"}, {"reason", "timeout"}}},
        {"login refused",
         {"", "Permission denied (publickey).", 255, false},
         true,
         {{"outcome", "failed"}, {"reason", "login_refused"}}},
        {"host key",
         {"", "Host key verification failed.", 255, false},
         true,
         {{"outcome", "failed"}, {"reason", "host_key_mismatch"}}},
    };
    for (const auto& c : cases) {
        Table t;
        t.calls->answer = releasing("s3cret-value", false, "true");
        t.runner().output = c.output;
        t.runner().marker_comes = c.marker;
        AiRunRequest run = request("true", {{"HF_TOKEN", "hf"}});
        ASSERT_TRUE(run_ai_command(t.table, run).has_value());
        run.approval_id = "ap-1";
        const auto outcome = run_ai_command(t.table, run);
        // A connection that failed is still a finished run with its output; the failure is told in
        // the report and not as an error.
        ASSERT_TRUE(outcome.has_value()) << c.name;
        Json expected = {{"step", "result"}, {"release_id", "rel-1"}, {"item_id", "srv-1"}};
        expected.update(c.report);
        EXPECT_EQ(t.calls->reports.back(), expected) << c.name;
        const std::string& err = std::get<AiRunFinished>(*outcome).stderr_text;
        const bool explained = err.find(texts::ai_run::connection_explanation) != std::string::npos;
        // Only the host key case gets the added explanation. The name is compared as a
        // string_view, because == on two char pointers would compare addresses.
        EXPECT_EQ(explained, std::string_view(c.name) == "host key") << c.name;
    }
}

TEST(AiRunForms, AreEveryWayAValueIsWritten) {
    const auto texts_of = [](std::string_view value) {
        std::vector<std::string> out;
        for (const auto& form : released_value_forms(value)) out.emplace_back(form.view());
        return out;
    };
    // The hex of "abc" has digits only, so upper and lower case are the same text and it is listed
    // once. Its base64 needs no padding, so there is no second version of that either. The plain
    // "abc" is not in the list, while the longer value below is listed in plain form as well.
    EXPECT_EQ(texts_of("abc"), (std::vector<std::string>{"616263", "YWJj"}));
    // Hex, percent, base64 (its URL-safe twin is the same here), JSON with and without "\/".
    EXPECT_EQ(texts_of("a/b\"c"),
              (std::vector<std::string>{"612F622263", "612f622263", "a%2Fb%22c", "YS9iImM=", "YS9iImM",
                                        "a\\/b\\\"c", "a/b\\\"c", "a/b\"c"}));
    // Bytes that are not UTF-8 have only their encodings.
    EXPECT_EQ(texts_of("\xff\xfe\xfd"), (std::vector<std::string>{"FFFEFD", "fffefd", "//79", "__79"}));
}

TEST(AiRunScan, MasksValuesAlsoAcrossLineBreaksAndCutsAtTheLimit) {
    const std::vector<NamedValue> values = {{"TOKEN", SecretText("tok-Secret.9")},
                                            {"B", SecretText("a+b(c)*")}};
    const RunMasks masks(values);
    // The "\r\n" inside the second token is passed over and disappears with it. The signs in
    // "a+b(c)*" are taken literally, not as a pattern. "%2B" stays, since it is only a piece of
    // the percent form of that value.
    EXPECT_EQ(scan_run_output("x tok-Secret.9 y tok-Se\r\ncret.9 a+b(c)* %2B", masks, {}),
              "x [TOKEN] y [TOKEN] [B] %2B");
    // The whole value in base64: 12 bytes give 16 characters without padding.
    EXPECT_EQ(scan_run_output("dG9rLVNlY3JldC45", masks, {}), "[TOKEN]");
    // Values from earlier releases come without a name, so they get a general mask instead of a
    // bracketed one.
    const std::string_view earlier[] = {"earlier-value"};
    EXPECT_EQ(scan_run_output("an earlier-value", masks, earlier), "an ‹hidden:released›");

    // At the limit the output loses any first bytes of a value at its end.
    const std::string long_text = std::string(65472 - 6, 'x') + "tok-Se";
    // The text is exactly 65472 bytes, which is enough to be cut. Its last six bytes could be the
    // beginning of TOKEN, whose rest would lie behind the cut where no mask can match it, so they
    // are dropped before the note is added.
    const std::string cut = scan_run_output(long_text, masks, {});
    EXPECT_EQ(cut, std::string(65472 - 6, 'x') + "\n[cut at the output limit]");
    // One byte shorter, 65471 in all, is not cut, so the same six bytes stay and no note follows.
    const std::string short_text = std::string(65471 - 6, 'x') + "tok-Se";
    EXPECT_EQ(scan_run_output(short_text, masks, {}), short_text);
}

// RunMasks has two ways to the same result: a single walk over the text, and one pass after
// another. apply may use the walk when walks_once() is true. apply_in_turn is the yardstick, so
// both must give the same text for every case and every random text.
TEST(AiRunScan, OneWalkMasksWhatThePatternsMaskInTurn) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> values;
        std::string text;
        std::string masked;
        bool walks_once;
    };
    const std::vector<Case> cases = {
        // The longer form wins an overlap, whichever comes first in the text.
        {{{"A", "abcd"}, {"B", "cdefgh"}}, "abcdefgh", "ab[B]", true},
        {{{"A", "cdefgh"}, {"B", "abcd"}}, "abcdefgh abcd", "ab[A] [B]", true},
        // A line break, "\n" or "\r\n", between any two characters; never two, and no lone "\r".
        {{{"A", "abcd"}, {"B", "cdefgh"}}, "ab\ncd\r\nef\ngh", "ab\n[B]", true},
        {{{"A", "cdefgh"}}, "cd\n\nefgh cde\r\r\nfgh cdefg\rh", "cd\n\nefgh cde\r\r\nfgh cdefg\rh", true},
        {{{"A", "cdefgh"}}, "\ncdefgh\n\ncdefgh\r\n", "\n[A]\n\n[A]\r\n", true},
        // Overlapping places of one form: the leftmost, then the next after it.
        {{{"A", "aaaa"}}, "aaaaaaaaa", "[A][A]a", true},
        // A form inside a name, or one with a bracket, is left to the passes.
        {{{"TOKEN", "TOKE"}}, "TOKE", "[TOKEN]", false},
        {{{"A", "x[1]"}}, "x[1] x[\n1]", "[A] [A]", false},
    };
    // Each expected text is checked against both methods, so a mistake shared by the two is caught
    // here; the random rounds below can only show that they differ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<NamedValue> values;
        for (const auto& [name, value] : c.values) values.push_back({name, SecretText(value)});
        const RunMasks masks(values);
        EXPECT_EQ(masks.walks_once(), c.walks_once);
        EXPECT_EQ(masks.apply(c.text), c.masked);
        EXPECT_EQ(masks.apply_in_turn(c.text), c.masked);
    }

    // Random values and texts made of their forms, pieces of them, line breaks and other bytes.
    std::mt19937_64 random(20261219);
    // Has the signs that percent encoding, base64 and JSON treat in a special way. The last three
    // bytes are a two-byte UTF-8 character and a byte that is not valid in UTF-8. Bytes are drawn
    // one at a time, so broken characters turn up as well.
    const std::string_view alphabet = "abcAB01+/=%\"\\ _-.~\xC3\xA9\xFF";
    // Drawn with repetition, so two values of one set may share a name.
    const std::string_view names[] = {"A", "TOKEN", "K9", "HF_TOKEN"};
    // Only the first two may be passed over inside a value. A lone "\r", two line breaks or a
    // space have to stop a match in both methods.
    const std::string_view breaks[] = {"\n", "\r\n", "\r", "\n\n", " "};
    int walked = 0;
    // 2500 sets with four texts each make 10000 comparisons. The seed is set in the code, so a
    // failing round comes back on the next run of the same build.
    for (int round = 0; round < 2500; ++round) {
        std::vector<NamedValue> values;
        const std::size_t count = 1 + random() % 4;
        for (std::size_t v = 0; v < count; ++v) {
            std::string value;
            const std::size_t length = 1 + random() % 10;
            for (std::size_t k = 0; k < length; ++k) value += alphabet[random() % alphabet.size()];
            // Now and then a value the walk leaves to the passes.
            if (random() % 50 == 0) value += random() % 2 == 0 ? "]" : "\n";
            values.push_back({std::string(names[random() % std::size(names)]), SecretText(value)});
        }
        const RunMasks masks(values);
        walked += masks.walks_once() ? 1 : 0;
        std::vector<std::string> forms;
        for (const auto& of_value : masks.forms())
            for (const auto& form : of_value) forms.emplace_back(form.view());
        for (int t = 0; t < 4; ++t) {
            std::string text;
            const std::size_t pieces = random() % 12;
            // A set may have no forms at all; the second condition then keeps the modulo below
            // from dividing by zero.
            for (std::size_t p = 0; p < pieces && !forms.empty(); ++p) {
                std::string piece = forms[random() % forms.size()];
                // One time in three the front is cut off, which leaves the tail of a form. At
                // least one byte remains, because the offset is below the size.
                if (random() % 3 == 0) piece = piece.substr(random() % piece.size());
                // The break goes between two bytes of the piece, at position 1 to size - 1. A
                // piece of one byte has no such place, and the modulo would be by zero.
                if (random() % 2 == 0 && piece.size() > 1)
                    piece.insert(1 + random() % (piece.size() - 1), breaks[random() % std::size(breaks)]);
                text += piece;
                // Half of the pieces are joined directly, so that forms can touch or run into each
                // other.
                if (random() % 2 == 0) text += alphabet[random() % alphabet.size()];
            }
            ASSERT_EQ(masks.apply(text), masks.apply_in_turn(text)) << round << ": " << text;
        }
    }
    // Nearly every set is walked: the walk, not the passes, is what was compared.
    EXPECT_GT(walked, 2000);
}

TEST(AiRunTranscript, RecordsTheRunInTheTab) {
    // The terminal needs "\r\n" to begin a line at the left edge, so the single "\n" is widened,
    // and a last line without an end gets one. "\x1b[2m" turns on dim text for the two frame lines
    // and "\x1b[0m" ends it.
    EXPECT_EQ(ai_run_transcript("ls", 0, 0, false, "a\nb", ""),
              "\r\n\x1b[2m── AI ran: ls ──\x1b[0m\r\na\r\nb\r\n\x1b[2m── exit 0 ──\x1b[0m\r\n");
    // The text already ends in "\r\n", which is neither doubled nor followed by an empty line.
    EXPECT_EQ(
        ai_run_transcript("x", 2, std::nullopt, false, "", "e\r\n"),
        "\r\n\x1b[2m── AI ran (with 2 secrets): x ──\x1b[0m\r\ne\r\n\x1b[2m── no exit code ──\x1b[0m\r\n");
    // There is no exit code here either, but running out of time is the reason that is shown.
    EXPECT_TRUE(ai_run_transcript("x", 1, std::nullopt, true, "", "")
                    .ends_with("── stopped: out of time ──\x1b[0m\r\n"));
}

// ---- real runs on this computer ------------------------------------------------------------------

TEST(AiRunLocal, RunsBesideTheShellWithTheReleasedValue) {
    Table t(std::make_shared<terminal::CommandRunner>());
    t.local->environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/"}};
    t.calls->answer = [](const Json&) -> Result<Json> {
        return Json{{"admitted", true}, {"tapped", false}, {"target", {{"kind", "local"}}}};
    };
    // Needs a real shell: it runs three commands in a row, sends one to stderr and sets the exit
    // code, so the checks below see both streams kept apart and the code 3 passed on.
    const auto admitted = run_ai_command(t.table, request("echo hi; echo err >&2; exit 3", {}, "l-1"));
    ASSERT_TRUE(admitted.has_value()) << admitted.error().message;
    EXPECT_EQ(std::get<AiRunFinished>(*admitted).stdout_text, "hi\n");
    EXPECT_EQ(std::get<AiRunFinished>(*admitted).stderr_text, "err\n");
    EXPECT_EQ(std::get<AiRunFinished>(*admitted).exit, 3);
    // An admitted run has no release id, so there is nothing to report on.
    EXPECT_TRUE(t.calls->reports.empty());

    t.calls->answer = releasing("canary-0123456789", true, "printenv HF_TOKEN");
    AiRunRequest run = request("printenv HF_TOKEN", {{"HF_TOKEN", "hf"}}, "l-1");
    ASSERT_TRUE(run_ai_command(t.table, run).has_value());
    run.approval_id = "ap-1";
    const auto released = run_ai_command(t.table, run);
    ASSERT_TRUE(released.has_value()) << released.error().message;
    // The mask proves two things at once: printenv found the variable with the right value, and
    // the value was replaced before the result was returned.
    EXPECT_EQ(std::get<AiRunFinished>(*released).stdout_text, "[HF_TOKEN]\n");
    EXPECT_EQ(std::get<AiRunFinished>(*released).exit, 0);
    EXPECT_EQ(t.calls->reports.back()["outcome"], "ran");
    const std::string tab = t.session_text("l-1");
    EXPECT_NE(tab.find("── AI ran (with 1 secret): printenv HF_TOKEN ──"), std::string::npos);
    EXPECT_NE(tab.find("── exit 0 ──"), std::string::npos);
    // Searches for the first part of the value only, so a piece of it left in the tab would be
    // noticed too.
    EXPECT_EQ(tab.find("canary"), std::string::npos);
}

TEST(AiRunLocal, StopsARunAtItsLimit) {
    Table t(std::make_shared<terminal::CommandRunner>());
    t.local->environment = {{"PATH", "/usr/bin:/bin"}};
    // Two real seconds in place of the usual limit, far below the 60 of the command. Nothing
    // advances the FakeClock in this test.
    t.table.ai_run_limit = std::chrono::seconds(2);
    t.calls->answer = [](const Json&) -> Result<Json> {
        return Json{{"admitted", true}, {"tapped", false}, {"target", {{"kind", "local"}}}};
    };
    const auto outcome = run_ai_command(t.table, request("sleep 60", {}, "l-1"));
    // Running out of time is an outcome with timed_out set, not an error.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(std::get<AiRunFinished>(*outcome).timed_out);
    EXPECT_NE(t.session_text("l-1").find("── stopped: out of time ──"), std::string::npos);
    std::lock_guard lock(t.local->cancel_mutex);
    // A run that was stopped may not leave its cancel flag in the session either; the list has to
    // be empty once run_ai_command returns.
    EXPECT_TRUE(t.local->cancel_flags.empty());
}

}  // namespace
}  // namespace tavlin::terminal_safety
