/*
 * Checks what the desktop tools answer around an SSH run: the JSON made from a finished run, the
 * notes for time-outs and sudo, and the dispatch by tool name. The answer tests fill in a request
 * and an outcome by hand and need no server. The dispatch tests go through call_desktop_tool with
 * a FakeClient whose hooks play Corvane's answers, and record the notices passed to the app. One
 * test starts its own program a second time to see what happens once the program's file is gone.
 */
#include "ssh_run/ssh_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/paths.hpp"
#include "ssh/child_process.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/fake_client.hpp"
#include "ssh_run/timeouts.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh_run {
namespace {

using test::FakeClient;

// The base the answer tests start from. With user_confirmed set the answer has no "user" key; the
// first test switches it off to see one.
SshRunRequest finished_request() {
    SshRunRequest r;
    r.item_id = "srv-1";
    r.title = "Web";
    r.granted_host = "127.0.0.1:2222";
    r.user = "tvz-deploy";
    r.user_confirmed = true;
    r.recorded = true;
    return r;
}

TEST(SshRunAnswer, KeysByWhatHappened) {
    // The login name appears three times. In stderr the "tvz-deploy@" before the host is cut out,
    // while the later mention stays; stdout is passed on as it is.
    RunOutcome outcome{.run = {.stdout_text = "tvz-deploy\n",
                               .stderr_text = "tvz-deploy@host: note tvz-deploy\n",
                               .exit_code = 0}};
    outcome.password_asked = true;
    const Json answer = ssh_run_answer(finished_request(), outcome, std::chrono::seconds(45));
    // Compared as a whole, so an extra key such as "user" or "note" would fail the test too.
    EXPECT_EQ(answer, (Json{{"server", "Web"},
                            {"item_id", "srv-1"},
                            {"host", "127.0.0.1:2222"},
                            {"exit_code", 0},
                            {"stdout", "tvz-deploy\n"},
                            {"stderr", "host: note tvz-deploy\n"},
                            {"truncated", false},
                            {"timed_out", false},
                            {"recorded", true},
                            {"password_asked", true},
                            {"signed_in_with", "likely_password"}}));

    SshRunRequest unconfirmed = finished_request();
    unconfirmed.user_confirmed = false;
    // A run cut off by time has no exit code. The key is still in the answer, as null, and nothing
    // is said about how the sign-in went.
    RunOutcome timed_out{.run = {.timed_out = true}};
    const Json late = ssh_run_answer(unconfirmed, timed_out, std::chrono::seconds(1));
    EXPECT_EQ(late["exit_code"], nullptr);
    EXPECT_EQ(late["user"], "tvz-deploy");
    EXPECT_FALSE(late.contains("signed_in_with"));
    EXPECT_EQ(
        late["note"],
        "Stopped waiting after 1 s; the command may still be running on the server: for longer work, start "
        "it "
        "in the background on the server (nohup <command> > <log file> 2>&1 &) and read the log with a later "
        "ssh_run.");

    // The hint about Windows needs both the words of cmd.exe and a failed command: with exit code
    // 1 the note appears, with 0 the same text brings none.
    RunOutcome windows_like{
        .run = {.stderr_text = "'ls' is not recognized as an internal or external command", .exit_code = 1}};
    EXPECT_TRUE(ssh_run_answer(finished_request(), windows_like, std::chrono::seconds(45))["note"]
                    .get<std::string>()
                    .starts_with("This server answered like Windows (cmd.exe)"));
    windows_like.run.exit_code = 0;
    EXPECT_FALSE(ssh_run_answer(finished_request(), windows_like, std::chrono::seconds(45)).contains("note"));
    // 255 is what ssh itself returns when it fails, so the answer doesn't claim that any sign-in
    // worked.
    RunOutcome refused{.run = {.exit_code = 255}};
    EXPECT_FALSE(
        ssh_run_answer(finished_request(), refused, std::chrono::seconds(45)).contains("signed_in_with"));
}

// Shows which note wins. The sudo note is used when the run has none of its own; a note in the
// outcome goes before it, and so does running out of time before the password was given.
TEST(SshRunAnswer, AnElevatedRunsNotes) {
    SshRunRequest request = finished_request();
    request.elevate = "sudo";
    const std::string sudo_note =
        "\"Web\" needs its own password for sudo, and it was not given (x: y), so nothing ran as root.";
    RunOutcome not_given{.run = {.exit_code = 4}};
    const Json answer = ssh_run_answer(request, not_given, std::chrono::seconds(45), sudo_note);
    EXPECT_EQ(answer["note"], sudo_note);
    EXPECT_EQ(answer["elevate"], "sudo");
    RunOutcome own{.run = {.exit_code = 255}, .note = "The login failed."};
    EXPECT_EQ(ssh_run_answer(request, own, std::chrono::seconds(45), sudo_note)["note"], "The login failed.");
    RunOutcome late{.run = {.timed_out = true, .input_not_given = true}};
    EXPECT_EQ(
        ssh_run_answer(request, late, std::chrono::seconds(5))["note"],
        "The time was up before sudo's password was given, so it was not given and the command did not run.");
}

TEST(Timeouts, NotesAndApprovalWording) {
    EXPECT_EQ(
        timeout_note(ShellKind::posix, false, true, 5),
        "The time was up before sudo's password was given, so it was not given and the command did not run.");
    // With both flags off there is nothing special to tell for a posix shell, so no note comes
    // back.
    EXPECT_FALSE(timeout_note(ShellKind::posix, false, false, 5));
    EXPECT_TRUE(
        timeout_note(ShellKind::cmd, true, false, 5)->starts_with("Stopped waiting after 5 s and closed"));
    // The notice is added only to approval_timed_out, and only if there is one. The two cases
    // after this drop one condition each and get the message back unchanged.
    const Failure waited = explain_timed_out(failure("approval_timed_out", "No answer."), "Tap 4.");
    EXPECT_EQ(waited.message, "No answer. — it waited for: Tap 4.");
    EXPECT_EQ(explain_timed_out(failure("approval_timed_out", "No answer."), std::nullopt).message,
              "No answer.");
    EXPECT_EQ(explain_timed_out(failure("other", "x"), "Tap 4.").message, "x");
}

// Its functions capture this, so a Dispatch must stay where it was built and not be copied or
// moved.
struct Dispatch {
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    // What the app was told, in order: a text puts a notice up, nullopt takes it down.
    std::vector<std::optional<std::string>> told;
    DesktopCall call;
    Dispatch() {
        ::setenv("TAVLIN_NOTIFY", "0", 1);
        call.client = [this] { return client; };
        call.tell_app = [this](const std::optional<std::string>& text) { told.push_back(text); };
        call.notice = std::make_shared<NoticeSlot>();
        // A fixed path, so the check for the program's own path passes wherever the tests run
        // from.
        call.own_path = [] { return std::optional<std::filesystem::path>("/usr/bin/tavlin-vault"); };
    }
};

TEST(CallDesktopTool, Dispatch) {
    Dispatch d;
    // Names match exactly, so the trailing space is enough to miss. An empty optional means the
    // tool is not one of these; a failure inside a filled one means it is, but was refused.
    EXPECT_FALSE(call_desktop_tool(d.call, "ssh_run_status ", Json::object()));
    EXPECT_FALSE(call_desktop_tool(d.call, "list_credentials", Json::object()));

    // Arguments that are not an object are treated as having no command, not as a different kind
    // of error.
    auto refused = call_desktop_tool(d.call, "ssh_run", Json::array());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error().message, "command is required: one command line to run on the server");

    // "env" of any value is a run with env; an env-file send has its own checks.
    auto env = call_desktop_tool(d.call, "ssh_run", Json{{"env", nullptr}, {"command", "x"}});
    EXPECT_EQ(env->error().code, "vars_required");
    auto send = call_desktop_tool(d.call, "put_secret_in_env_file", Json::object());
    EXPECT_EQ(send->error().message,
              "name the secret and the server: their titles in your vault, or their ids");
    for (std::string_view tool : {"sign_in_browser", "fill_in_my_chrome"})
        EXPECT_EQ(call_desktop_tool(d.call, tool, Json::object())->error().code, "not_available");
    // A status read names its run; nothing is asked of Corvane without one.
    const std::size_t calls_before = d.client->taken_calls().size();
    // Refused alike: no run_id at all, one beginning with a capital R, one of "r" and 40 letters,
    // and arguments that are not an object.
    for (const Json& arguments :
         {Json::object(), Json{{"server", "Web"}, {"run_id", "R" + std::string(41, 'a')}},
          Json{{"server", "Web"}, {"run_id", "r" + std::string(40, 'a')}}, Json::array()}) {
        auto status = call_desktop_tool(d.call, "ssh_run_status", arguments);
        ASSERT_TRUE(status && !*status);
        EXPECT_EQ(failure_text(status->error()),
                  "invalid_arguments: run_id is the one ssh_run answered for a background run");
    }
    const std::vector<std::string> calls = d.client->taken_calls();
    for (std::size_t i = calls_before; i < calls.size(); ++i)
        EXPECT_FALSE(calls[i].starts_with("start_background")) << calls[i];

    // The list is emptied first so that only this call can fill it. A refusal at this point leaves
    // it empty, which means a notice already showing stays up.
    d.client->on_confirm_use = []() -> Result<void> {
        return std::unexpected(failure("use_not_confirmed", "no"));
    };
    d.told.clear();
    auto unconfirmed = call_desktop_tool(d.call, "ssh_run", Json{{"command", "id"}});
    EXPECT_EQ(unconfirmed->error().code, "use_not_confirmed");
    EXPECT_TRUE(d.told.empty()) << "no notice cleared";

    // With the refusal gone the call gets past the confirmation, and then stops because it has no
    // path to give ssh as the askpass program.
    d.client->on_confirm_use = nullptr;
    d.call.own_path = [] { return std::optional<std::filesystem::path>(); };
    EXPECT_EQ(call_desktop_tool(d.call, "ssh_run", Json{{"command", "id"}})->error().code,
              "askpass_unavailable");
}

// A program removed or replaced while it runs reads as "<path> (deleted)" in /proc/self/exe, a
// path ssh could not start as the run's askpass program: it counts as unreadable. The test runs a
// second link of its own program, which removes that link and then calls the tool.
constexpr const char* own_link_variable = "TAVLIN_TEST_OWN_LINK";

// Runs in two roles. Without the variable it makes the link, starts it as a child and checks what
// it printed; with the variable it is that child, which removes its own file and calls the tool.
TEST(CallDesktopTool, AProgramRemovedWhileItRunsHasNoOwnPath) {
    if (const char* link = std::getenv(own_link_variable)) {
        // Read while the file still exists, to show that the removal causes the later failure. The
        // process runs on afterwards, as Linux keeps a running program's file until it ends.
        const bool before = platform::own_program_path().has_value();
        ASSERT_TRUE(test_support::remove_tree(link));
        const std::string after = std::filesystem::read_symlink("/proc/self/exe").string();
        Dispatch d;
        d.call.own_path = nullptr;  // the dispatcher reads /proc/self/exe itself
        auto refused = call_desktop_tool(d.call, "ssh_run", Json{{"server", "srv-1"}, {"command", "id"}});
        // Standard output is the child's way to report; the parent looks for this exact line.
        std::printf("own path before: %s; after: %s; link now reads: %s; the tool: %s\n",
                    before ? "read" : "none", platform::own_program_path() ? "read" : "none", after.c_str(),
                    refused && !*refused ? failure_text((*refused).error()).c_str() : "answered");
        return;
    }
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    test_support::TempDir dir("tavlin-own-link-");
    // Resolved: /proc/self/exe names the program by its resolved path.
    const std::filesystem::path link = std::filesystem::canonical(dir.path()) / "tavlin-vault";
    std::error_code error;
    // A hard link can't cross file systems, and the temporary folder may be on another one, so a
    // copy is the second choice.
    std::filesystem::create_hard_link(program, link, error);
    if (error) {
        ASSERT_TRUE(std::filesystem::copy_file(program, link));
    }
    // The filter keeps the child to this one test. GTEST_OUTPUT is taken from its environment so
    // that it doesn't write over the parent's result file.
    auto run = ssh::run_captured(
        {link.string(), "--gtest_filter=CallDesktopTool.AProgramRemovedWhileItRunsHasNoOwnPath"},
        {{own_link_variable, link.string()}, {"GTEST_OUTPUT", std::nullopt}});
    ASSERT_TRUE(run);
    EXPECT_EQ(ssh::exit_code_of(run->status), 0) << run->out << run->err;
    EXPECT_NE(run->out.find(
                  "own path before: read; after: none; link now reads: " + link.string() +
                  " (deleted); the tool: askpass_unavailable: this program's own path could not be read\n"),
              std::string::npos)
        << run->out;
    EXPECT_FALSE(std::filesystem::exists(link));
}

// The first call ends with an approval to wait for and puts up a notice; the second ends in a
// time-out whose message quotes that notice.
TEST(CallDesktopTool, AnApprovalLeavesTheNoticeATimeOutExplainsIt) {
    Dispatch d;
    d.client->on_describe = [](std::string_view) -> Result<Json> {
        return Json{{"item_id", "srv-1"},         {"title", "Web"},
                    {"type", "server"},           {"operations_granted", {"ssh_login"}},
                    {"ssh_host", "127.0.0.1:22"}, {"ssh_user", "deploy"}};
    };
    d.client->on_execute = [](auto, auto, auto, auto) -> Result<Json> {
        return Json{{"approval_required", true}, {"approval_id", "ap-1"}, {"show", "Tap 9."}};
    };
    auto waiting = call_desktop_tool(d.call, "ssh_run", Json{{"server", "srv-1"}, {"command", "id"}});
    // Waiting for approval is an answer, not a failure, so both layers have to hold a value.
    ASSERT_TRUE(waiting && *waiting);
    EXPECT_EQ((**waiting)["approval_id"], "ap-1");
    ASSERT_EQ(d.told.size(), 1u);
    EXPECT_EQ(d.told[0], "Tap 9. (run a command on Web)") << "the notice stays up";
    EXPECT_EQ(d.call.notice->get(), "Tap 9. (run a command on Web)");

    // This failure says nothing about the tap. The words added to its message come from the notice
    // slot the first call filled.
    d.client->on_execute = [](auto, auto, auto, auto) -> Result<Json> {
        return std::unexpected(failure("approval_timed_out", "The person did not answer."));
    };
    auto late = call_desktop_tool(d.call, "ssh_run",
                                  Json{{"server", "srv-1"}, {"command", "id"}, {"approval_id", "ap-x"}});
    ASSERT_TRUE(late && !*late);
    EXPECT_EQ(late->error().message,
              "The person did not answer. — it waited for: Tap 9. (run a command on Web)");
    EXPECT_EQ(d.told.back(), std::nullopt) << "a final answer clears the notice";
    // The kept approvals live outside Dispatch and would outlast this test, so all of them are
    // dropped here.
    kept_run_approvals().forget_kept_approvals([](std::string_view) { return true; });
}

}  // namespace
}  // namespace tavlin::ssh_run
