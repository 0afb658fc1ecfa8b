// ssh_run with "env" and put_secret_in_env_file through the desktop tools' dispatcher, against real
// peers: OpenSSH's ssh, the fixture's sshd with its logins (tvz-owner's files among them), the
// Corvane stand-in releasing a canary secret sealed for the call's one-time key, and tavlin-vault as
// the askpass program. Runs inside tests/e2e/ssh/fixture --jump --env-files as its tvz-client;
// outside it every test skips (and its CTest entry fails a skip).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <tuple>

#include "bench_figures.hpp"
#include "bench_spans.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "ssh/child_process.hpp"
#include "ssh/private_dir.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/env_run.hpp"
#include "sudo_harness.hpp"
#include "support/file_bytes.hpp"

namespace tavlin::ssh_run {
namespace {

namespace fs = std::filesystem;
using testing_ssh::env_or_empty;
using testing_ssh::read_file;

// Two hex digits come out for each random byte, so random_hex(12) gives 24 characters.
std::string random_hex(std::size_t bytes) {
    return hex_encode(*random_bytes(bytes));
}

class EnvRunE2E : public testing_runs::ToolRunE2E {
protected:
    void SetUp() override {
        ToolRunE2E::SetUp();
        // A skip in the base's SetUp returns from that function alone, so without this check the
        // lines below would go on to use a fixture that was not set up.
        if (IsSkipped()) return;
        password = env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD");
        // The value is new for each test, so finding it in an output, a file or /proc points to
        // this test and not to an earlier one. It is 31 characters long: 7 for "canary-" and 24
        // hex digits.
        canary = "canary-" + random_hex(12);
        // The two names for the secret are used in different places: the tools' arguments say the
        // title "HF token", while release_with files the value under the id "hf-1". Changing one
        // here means changing its users too.
        control->post("/items", Json{{"item_id", "hf-1"}, {"title", "HF token"}, {"kind", "api_secret"}});
        // With mode "ask" the first call comes back with an approval to wait for, which approve
        // relies on. The number 42 is the one that the first test expects in the "show" text.
        control->post("/policy",
                      Json{{"route", "secret-to-server"}, {"mode", "ask"}, {"display_number", 42}});
    }

    // "web-01" on the fixture's sshd, and Corvane releasing the canary with tvz-deploy's login.
    void add_server(Json login = {}, Json describe = Json::object()) {
        // A login left at its default is JSON null here, and release_with turns null into
        // tvz-deploy's real password login.
        Json item{{"type", "server"},
                  {"title", "web-01"},
                  {"operations_granted", {"ssh_login"}},
                  {"ssh_host", target},
                  {"ssh_user", "tvz-deploy"}};
        // Applied after the defaults, so a key given by the caller replaces the one of the same
        // name or is added beside the others, as host_fingerprint is in the known_hosts test.
        item.update(describe);
        control->post("/items",
                      Json{{"item_id", "srv"}, {"title", "web-01"}, {"kind", "server"}, {"describe", item}});
        release_with(std::move(login));
    }
    void release_with(Json login, Json more = Json::object()) {
        if (login.is_null())
            login = Json{{"username", "tvz-deploy"},
                         {"password", password},
                         {"methods", {"password"}},
                         {"login_id", "main"}};
        Json setup{{"values", {{"hf-1", canary}}}, {"login", std::move(login)}};
        // The merge is shallow: a "values" or "login" inside more would replace the whole entry
        // built above, not a part of it.
        setup.update(more);
        control->post("/secret-to-server", setup);
    }

    // Gives the tool's answer or error, and beside it the text in which the tests look for lines
    // such as "tavlin: ssh_run with env on web-01: exit 0 (recorded: true)".
    std::pair<Result<Json>, std::string> call_tool(std::string_view name, const Json& arguments) {
        return tool(name, arguments);
    }

    // The first call's approval, tapped.
    std::string approve(std::string_view name, const Json& arguments) {
        // Sent without an approval_id, so the tool has to ask for one. The caller then either
        // passes the returned id along or repeats the same arguments and lets the kept approval be
        // found.
        auto [asked, err] = call_tool(name, arguments);
        // These are EXPECTs because gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns a string. A failed call gives the empty string instead,
        // which callers turn into a stop with ASSERT_FALSE(...empty()).
        EXPECT_TRUE(asked) << failure_text(asked.error()) << err;
        if (!asked) return "";
        EXPECT_EQ((*asked)["approval_required"], true) << asked->dump();
        const std::string approval_id = asked->value("approval_id", "");
        control->post("/approvals/" + approval_id + "/approve");
        return approval_id;
    }

    // Plain runs of web-01 as tvz-deploy beside the secret-carrying ones: Corvane's execute answer
    // and the login's password.
    void answer_plain_runs() {
        // A run without "env" goes through other doors than a secret-carrying one: "execute" says
        // where to log in and "release" gives the login's password. Without both answers scripted,
        // the plain run in the masking test would have nothing to log in with.
        control->post("/doors/answer",
                      Json{{"door", "execute"},
                           {"answer", {{"host", "127.0.0.1"}, {"port", port}, {"ssh_user", "tvz-deploy"}}}});
        control->post("/doors/answer", Json{{"door", "release"}, {"answer", {{"value", password}}}});
    }

    // The bodies of the requests that did their work on a route.
    std::vector<Json> effects(std::string_view route) {
        // The list covers the test so far and is not emptied by reading it. Tests that loop over
        // cases therefore note its size before a call and expect one more after it.
        std::vector<Json> bodies;
        for (const Json& effect : testing_ssh::stand_in_effects(*control, route))
            bodies.push_back(effect["body"]);
        return bodies;
    }

    std::string password, canary;
};

// The usual arguments: in "env" the key is the variable's name on the server and the value is the
// secret's title. It is shared and const, so tests change a copy.
const Json hf_run = {
    {"server", "web-01"}, {"command", "printenv HF_TOKEN"}, {"env", {{"HF_TOKEN", "HF token"}}}};

// Every process's command line, and the environment of this account's own processes (the others'
// are not readable here).
// What a /proc file holds; a process that ends while it is read gives what was read so far.
// Processes come and go while the folder is read: its errors end the pass, never the test.
bool local_process_holds(const std::string& text) {
    std::error_code error;
    // The increment that takes an error_code is used because the loop's plain ++ would throw when
    // /proc changes under it.
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        // Process folders have names made of digits alone; others such as "self" or "meminfo" are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Both files hold raw bytes with a NUL between entries, so they are searched as bytes. The
        // text is found when it lies within one argument or one variable.
        for (const char* part : {"cmdline", "environ"})
            if (test_support::read_bytes(it->path() / part).find(text) != std::string::npos) return true;
    }
    return false;
}

// The whole exchange in two steps: the first call opens an approval and releases nothing, and the
// second, carrying the approval's id, runs the command and sends one report.
TEST_F(EnvRunE2E, AnApprovalThenTheRunWithTheValueMasked) {
    add_server();
    auto [asked, asked_err] = call_tool("ssh_run", hf_run);
    ASSERT_TRUE(asked) << failure_text(asked.error()) << asked_err;
    ASSERT_EQ((*asked)["approval_required"], true) << asked->dump();
    EXPECT_EQ((*asked)["operation"], "secret_to_server_run");
    EXPECT_EQ((*asked)["show"], "Tap 42 on your Tavlin Authenticator.");
    // The one-time key belongs to the exchange with Corvane, so it must show neither in the answer
    // to the caller nor, further down, in the result report.
    EXPECT_FALSE(asked->contains("public_key"));
    const std::string approval_id = (*asked)["approval_id"];
    EXPECT_NE(
        asked_err.find("tavlin: ssh_run with env waits on the person's tap (approval " + approval_id + ")\n"),
        std::string::npos)
        << asked_err;
    EXPECT_TRUE(effects("secret-to-server").empty()) << "nothing released before the tap";
    control->post("/approvals/" + approval_id + "/approve");

    // The arguments stay the same apart from the id, since the approval was given for this
    // command, server and variable.
    Json again = hf_run;
    again["approval_id"] = approval_id;
    auto [answer, err] = call_tool("ssh_run", again);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    // printenv writes the value and a newline; the value is replaced by its variable's name in
    // brackets and the newline stays. "redacted" counts the one replacement.
    EXPECT_EQ((*answer)["stdout"], "[HF_TOKEN]\n") << answer->dump();
    EXPECT_EQ((*answer)["redacted"], 1);
    EXPECT_EQ((*answer)["exit_code"], 0);
    EXPECT_EQ((*answer)["recorded"], true);
    EXPECT_EQ((*answer)["env"], Json::array({"HF_TOKEN"}));
    EXPECT_FALSE(answer->contains("may_have_run"));
    EXPECT_EQ(answer->dump().find(canary), std::string::npos);
    EXPECT_NE(err.find("tavlin: ssh_run with env on web-01: exit 0 (recorded: true)\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find(canary), std::string::npos);

    const std::vector<Json> reports = effects("secret-to-server-result");
    ASSERT_EQ(reports.size(), 1u) << "one result report";
    EXPECT_EQ(reports[0]["outcome"], "ran");
    EXPECT_EQ(reports[0]["exit_code"], 0);
    EXPECT_EQ(reports[0]["step"], "result");
    EXPECT_FALSE(reports[0].contains("public_key")) << reports[0].dump();
}

// The second call leaves approval_id out and must still go through, while a thread searches the
// machine's processes for the value during the run.
TEST_F(EnvRunE2E, ARepeatUsesTheKeptApprovalAndNoLocalProcessHoldsTheValue) {
    add_server();
    Json arguments = hf_run;
    // The sleep keeps the run open for two seconds after the value has arrived, which gives the
    // watching thread time for passes over /proc while ssh and its helpers are alive.
    arguments["command"] = "printenv HF_TOKEN; sleep 2";
    ASSERT_FALSE(approve("ssh_run", arguments).empty());

    // Atomic because two threads touch them: the test clears running while the watcher reads it,
    // and the watcher sets seen.
    std::atomic<bool> running = true, seen = false;
    std::thread watch([&] {
        while (running)
            if (local_process_holds(canary)) seen = true;
    });
    auto [answer, err] = call_tool("ssh_run", arguments);  // no approval_id: the kept one
    // Cleared before the join, or the watcher's loop would not end and the join would wait for
    // good.
    running = false;
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    watch.join();
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["stdout"], "[HF_TOKEN]\n") << answer->dump() << err;
    EXPECT_EQ((*answer)["recorded"], true);
    EXPECT_FALSE(seen) << "a command line or environment on this computer held the value";
}

// The approval and the release both succeed here; it is sshd that turns the login down. Since the
// command cannot have started, the outcome is certain and is reported as failed.
TEST_F(EnvRunE2E, AWrongSealedPasswordIsARefusedLoginReportedOnce) {
    add_server(Json{{"username", "tvz-deploy"},
                    {"password", "not-" + password},
                    {"methods", {"password"}},
                    {"login_id", "main"}});
    ASSERT_FALSE(approve("ssh_run", hf_run).empty());
    auto [answer, err] = call_tool("ssh_run", hf_run);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["reason"], "login_refused") << answer->dump();
    // 255 is the status ssh itself exits with when the connection or login fails, as opposed to a
    // status passed on from the remote command.
    EXPECT_EQ((*answer)["exit_code"], 255);
    EXPECT_EQ((*answer)["recorded"], true);
    EXPECT_FALSE(answer->contains("may_have_run"));
    const std::vector<Json> reports = effects("secret-to-server-result");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["outcome"], "failed");
    EXPECT_EQ(reports[0]["reason"], "login_refused");
}

// Once the values are handed over, a run cut off by its limit may or may not have had its effect.
// The answer then says so instead of claiming a result, and no report goes to Corvane.
TEST_F(EnvRunE2E, AStoppedRunMayHaveRunAndIsNotReported) {
    add_server();
    Json arguments = hf_run;
    // The limit leaves the login and the hand-over of the values time enough on a loaded machine
    // (a limit that ends before them is another answer: nothing sent), and ends the command long
    // before it would end by itself.
    arguments["command"] = "sleep 120";
    arguments["timeout_s"] = 10;
    ASSERT_FALSE(approve("ssh_run", arguments).empty());
    const auto started = std::chrono::steady_clock::now();
    auto [answer, err] = call_tool("ssh_run", arguments);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    // The bound lies between the 10 second limit and the command's own 120 seconds, so passing it
    // shows that the limit ended the run and still leaves 50 seconds for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ((*answer)["may_have_run"], true) << answer->dump();
    EXPECT_EQ((*answer)["reason"], "timeout");
    EXPECT_EQ((*answer)["recorded"], false);
    // The key is there with JSON null: no exit status was received, which is different from a
    // status of 0.
    EXPECT_EQ((*answer)["exit_code"], nullptr);
    EXPECT_TRUE(effects("secret-to-server-result").empty()) << "a run that may have run is not reported";
}

// add_server is not called: the items come from add_jump_route_items, and two logins are needed,
// one for the jump host and one for the server behind it.
TEST_F(EnvRunE2E, ARunThroughTheJumpHostNamesIt) {
    const std::string behind_port = env_or_empty("TAVLIN_SSH_BEHIND_PORT");
    ASSERT_FALSE(behind_port.empty()) << "the fixture runs with --jump";
    const std::string behind_pin = testing_ssh::host_key_pin("TAVLIN_SSH_BEHIND_HOST_KEY");
    const std::string jump_pin = testing_ssh::host_key_pin("TAVLIN_SSH_HOST_KEY");
    testing_ssh::add_jump_route_items(*control, target, jump_pin, behind_port, behind_pin);
    // The jump host's password comes by the ordinary release door under item "jmp", while the
    // login of the server behind it travels in the sealed release.
    control->post("/doors/answer", Json{{"door", "release"},
                                        {"item_id", "jmp"},
                                        {"answer", {{"value", env_or_empty("TAVLIN_SSH_JUMP_PASSWORD")}}}});
    // The null login keeps tvz-deploy's password for the server behind. The route names the jump
    // item, its address and its pin, so both must be the same values that add_jump_route_items was
    // given.
    release_with(nullptr, Json{{"route", "jmp@" + target + "#" + jump_pin + ">-"}});

    Json arguments = hf_run;
    arguments["server"] = "web-behind";
    ASSERT_FALSE(approve("ssh_run", arguments).empty());
    auto [answer, err] = call_tool("ssh_run", arguments);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["via"], "bastion") << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "[HF_TOKEN]\n");
    EXPECT_EQ((*answer)["recorded"], true);
}

// ---- put_secret_in_env_file ---------------------------------------------------------------------

std::string sha256_hex(std::string_view text) {
    // Gives 64 hex digits; the tests compare the first 12 with the tool's sha256_prefix.
    return hex_encode(*sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// lstat describes a link itself and not what it points to, so a file swapped for a link would
// show. If the call fails, the test is marked failed and a zeroed struct comes back, so the
// caller's later comparisons still run.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Arguments without "owner", which leaves the tool to find the file's owner; the refusal test adds
// the key where a case needs it.
Json send_to(std::string_view path, std::string_view var) {
    return Json{{"secret", "HF token"}, {"server", "web-01"}, {"path", path}, {"var", var}};
}

// Writes a file, then sends the same value again: the second call must notice that the line is
// already right and leave the file alone.
TEST_F(EnvRunE2E, AnEnvFileIsWrittenOnceThenLeftUnchanged) {
    add_server();
    const Json arguments = send_to("/home/tvz-deploy/app/.env", "HF_TOKEN");
    auto [asked, asked_err] = call_tool("put_secret_in_env_file", arguments);
    ASSERT_TRUE(asked) << failure_text(asked.error()) << asked_err;
    ASSERT_EQ((*asked)["approval_required"], true) << asked->dump();
    EXPECT_EQ((*asked)["operation"], "secret_to_env_file");
    EXPECT_EQ((*asked)["words"], "write HF token into HF_TOKEN in /home/tvz-deploy/app/.env on web-01");
    control->post("/approvals/" + asked->value("approval_id", "") + "/approve");
    Json again = arguments;
    again["approval_id"] = (*asked)["approval_id"];
    auto [written, err] = call_tool("put_secret_in_env_file", again);
    ASSERT_TRUE(written) << failure_text(written.error()) << err;
    EXPECT_EQ((*written)["outcome"], "written") << written->dump();
    EXPECT_EQ((*written)["verified"], true);
    EXPECT_EQ((*written)["changed"], true);
    EXPECT_EQ((*written)["recorded"], true);
    // The length is that of the value alone, 31 here, without the "HF_TOKEN=" before it or the
    // newline after it.
    EXPECT_EQ((*written)["length"], canary.size());
    // The file holds the one line, so sha256sum of it is the digest of that line.
    EXPECT_EQ((*written)["sha256_prefix"], sha256_hex("HF_TOKEN=" + canary + "\n").substr(0, 12));
    EXPECT_EQ(written->dump().find(canary), std::string::npos);
    EXPECT_NE(err.find("tavlin: put_secret_in_env_file on web-01: written (recorded: true)\n"),
              std::string::npos)
        << err;
    const struct stat first = stat_of("/home/tvz-deploy/app/.env");
    // The mask 07777 drops the file type from st_mode and keeps the permission bits with setuid,
    // setgid and sticky. So 0600 means that the owner reads and writes and no such extra bit is
    // set.
    EXPECT_EQ(first.st_mode & 07777, 0600u);
    const std::vector<Json> reports = effects("secret-to-server-result");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["outcome"], "written");
    EXPECT_EQ(reports[0]["sha256_prefix"], (*written)["sha256_prefix"]);

    // approve expects to be asked again for the very same arguments, so this also checks that the
    // approval used for the first write does not cover a second one.
    ASSERT_FALSE(approve("put_secret_in_env_file", arguments).empty());
    auto [unchanged, unchanged_err] = call_tool("put_secret_in_env_file", arguments);  // the kept approval
    ASSERT_TRUE(unchanged) << failure_text(unchanged.error()) << unchanged_err;
    EXPECT_EQ((*unchanged)["outcome"], "unchanged") << unchanged->dump();
    EXPECT_EQ((*unchanged)["verified"], true);
    const struct stat second = stat_of("/home/tvz-deploy/app/.env");
    // The two checks cover different ways of writing: a changed time, down to the nanosecond,
    // would show a rewrite in place, and a changed inode would show a new file renamed over the
    // old one.
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
    EXPECT_EQ(second.st_ino, first.st_ino);
}

// The login is tvz-deploy but the file is tvz-owner's, so the write has to go through sudo. What
// must survive it is the file's mode, owner and group and its other lines.
TEST_F(EnvRunE2E, AnotherLoginsFileIsWrittenThroughSudoKeepingModeAndGroup) {
    ASSERT_FALSE(env_or_empty("TAVLIN_SSH_OWNER_USER").empty()) << "the fixture runs with --env-files";
    add_server();
    const fs::path file = "/home/tvz-owner/app/.env";
    // Taken before the call, for comparison afterwards. lstat needs search rights on the folders
    // but no right to read the file, so the content is checked through the tool's digest instead.
    const struct stat before = stat_of(file);
    const Json arguments = send_to(file.string(), "A");
    ASSERT_FALSE(approve("put_secret_in_env_file", arguments).empty());
    auto [written, err] = call_tool("put_secret_in_env_file", arguments);
    ASSERT_TRUE(written) << failure_text(written.error()) << err;
    EXPECT_EQ((*written)["outcome"], "written") << written->dump();
    EXPECT_EQ((*written)["verified"], true);
    // The digest is of the whole file: the line for A carries the new value, and B=2 is still
    // there after it.
    EXPECT_EQ((*written)["sha256_prefix"], sha256_hex("A=" + canary + "\nB=2\n").substr(0, 12));
    const struct stat after = stat_of(file);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // A file put in place by rename is a new one and would have its writer's owner and group
    // unless they were set, so both are compared with those of the file it replaced.
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename";
}

// Files the probe refuses before anything is sent: every one reported as failed once.
TEST_F(EnvRunE2E, RefusedFilesGetNothing) {
    ASSERT_FALSE(env_or_empty("TAVLIN_SSH_OWNER_USER").empty()) << "the fixture runs with --env-files";
    add_server();
    // One refusal: the path, the owner to name (nullopt leaves the argument out), and the reason
    // and note that the answer must carry.
    struct Case {
        std::string path;
        std::optional<std::string> owner;
        std::string reason;
        std::string note;
    };
    // A folder reached through a link is the folder it is: root's /tmp.
    const std::string through_link = "tvz-" + random_hex(6) + ".env";
    const std::vector<Case> cases = {
        {"/home/tvz-owner/app/.env", "nobody", "owner_mismatch",
         "On web-01, that file belongs to the server login tvz-owner, not nobody, so nothing was sent. Leave "
         "Owner "
         "empty (the file is written as its owner), or enter tvz-owner."},
        {"/etc/tvz-root.env", std::nullopt, "owner_is_root",
         "The file belongs to root, so nothing was sent. Name owner: root to write a root-owned file."},
        {"/home/tvz-deploy/app/link.env", std::nullopt, "not_a_file",
         "That path is not a plain file (a directory or a link), so nothing was sent."},
        {"/home/tvz-deploy/tmplink/" + through_link, std::nullopt, "owner_is_root",
         "The file belongs to root, so nothing was sent. Name owner: root to write a root-owned file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Earlier cases have left their reports in the list, so the count before the call is what
        // "one more" is measured from.
        const std::size_t reported = effects("secret-to-server-result").size();
        Json arguments = send_to(c.path, "A");
        if (c.owner) arguments["owner"] = *c.owner;
        // The approval is granted even for a path that will be refused: the file is looked at in
        // the second call, after the tap.
        ASSERT_FALSE(approve("put_secret_in_env_file", arguments).empty());
        auto [answer, err] = call_tool("put_secret_in_env_file", arguments);
        ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
        EXPECT_EQ((*answer)["outcome"], "failed") << answer->dump();
        EXPECT_EQ((*answer)["reason"], c.reason);
        EXPECT_EQ((*answer)["note"], c.note);
        EXPECT_EQ((*answer)["changed"], false);
        EXPECT_EQ((*answer)["recorded"], true);
        const std::vector<Json> reports = effects("secret-to-server-result");
        ASSERT_EQ(reports.size(), reported + 1);
        EXPECT_EQ(reports.back()["outcome"], "failed");
        EXPECT_EQ(reports.back()["reason"], c.reason);
    }
    // Read back to show that the root-owned file kept its content, beyond what the answer claims.
    EXPECT_EQ(read_file("/etc/tvz-root.env"), "ROOT=1\n");
    EXPECT_FALSE(fs::exists("/tmp/" + through_link));
}

// An env file takes one line per variable, so a value with a newline would spill into a second
// one. It is found out from the released value, before a login is made, and is still reported.
TEST_F(EnvRunE2E, AValueOfTwoLinesIsReportedAndNothingRuns) {
    add_server();
    control->post(
        "/secret-to-server",
        Json{{"values", {{"hf-1", canary + "\nsecond"}}},
             {"login", {{"username", "tvz-deploy"}, {"password", password}, {"methods", {"password"}}}}});
    // The log is shared with earlier tests, so its length is noted and the search below starts
    // from there.
    const std::size_t log_start = read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")).size();
    const Json arguments = send_to("/home/tvz-deploy/app/two.env", "HF_TOKEN");
    ASSERT_FALSE(approve("put_secret_in_env_file", arguments).empty());
    auto [answer, err] = call_tool("put_secret_in_env_file", arguments);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["reason"], "value_not_single_line") << answer->dump();
    EXPECT_EQ((*answer)["note"],
              "This secret is more than one line, so it cannot be one line of an env file.");
    EXPECT_EQ((*answer)["recorded"], true);
    EXPECT_FALSE(fs::exists("/home/tvz-deploy/app/two.env"));
    // sshd logs "Accepted" for a successful login. Its absence shows that the call stopped before
    // logging in, which the missing file alone would not prove.
    EXPECT_EQ(read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")).substr(log_start).find("Accepted"),
              std::string::npos)
        << "nothing ran";
    const std::vector<Json> reports = effects("secret-to-server-result");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["reason"], "value_not_single_line");
}

// Refused arguments end the call before the stand-in is asked anything.
TEST_F(EnvRunE2E, RefusedArgumentsReachNoDoor) {
    add_server();
    Json nine = Json::object();
    // Builds nine variables, A_TOKEN to I_TOKEN, all naming the same secret, so it is their number
    // that gets refused and not an unknown title.
    for (char c = 'A'; c <= 'I'; ++c) nine[std::string(1, c) + "_TOKEN"] = "HF token";
    // Copies the good arguments and replaces or adds a single key, so each refusal comes from that
    // key.
    const auto with = [](std::string_view key, Json value) {
        Json arguments = hf_run;
        arguments[std::string(key)] = std::move(value);
        return arguments;
    };
    // The tool, its arguments and the error code expected. The codes differ by case, which shows
    // that the intended check refused the call and not an earlier one.
    const std::vector<std::tuple<std::string, Json, std::string>> cases = {
        {"ssh_run", with("env", nine), "too_many_vars"},
        {"ssh_run", with("env", Json{{"LD_PRELOAD", "HF token"}}), "reserved_variable"},
        {"ssh_run", with("env", Json::array()), "vars_required"},
        {"ssh_run", with("command", "echo\tx"), "command_invalid"},
        {"ssh_run", with("elevate", "sudo"), "not_with_elevate"},
        {"ssh_run", with("background", true), "not_with_background"},
        {"ssh_run", with("shell", "cmd"), "shell_not_windows"},
        {"put_secret_in_env_file", send_to("/home/tvz-deploy/app/../.env", "HF_TOKEN"), "path_invalid"},
        {"put_secret_in_env_file", send_to("/home/tvz-deploy/app/.env", "1TOKEN"), "var_invalid"},
        {"put_secret_in_env_file",
         [] {
             Json a = send_to("/home/tvz-deploy/app/.env", "A");
             a["again_days"] = 31;
             return a;
         }(),
         "invalid_arguments"},
    };
    for (const auto& [tool, arguments, code] : cases) {
        SCOPED_TRACE(arguments.dump());
        // Emptied before each call, so that an entry found below belongs to this case.
        control->post("/log/clear");
        auto [answer, err] = call_tool(tool, arguments);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error().code, code);
        const Json log = control->get("/log");
        // The search is for a part of the target, so a request to secret-to-server-result would be
        // caught as well: a refused argument must not produce a report either.
        for (const Json& entry : log["entries"])
            EXPECT_EQ(entry["target"].get<std::string>().find("secret-to-server"), std::string::npos)
                << entry["target"];
    }
    EXPECT_TRUE(effects("secret-to-server").empty());
}

// A pin that the person's known_hosts contradicts is refused before Corvane is asked: no approval
// is spent on a run that could not start.
TEST_F(EnvRunE2E, APinKnownHostsContradictsAsksNothing) {
    // A SHA-256 fingerprint is 32 bytes, which is 43 base64 characters without padding. The
    // made-up pin has that form, so it is refused for contradicting the known key and not for
    // being malformed.
    add_server(nullptr, Json{{"host_fingerprint", "SHA256:" + std::string(43, 'A')}});
    for (const auto& [tool, arguments] :
         {std::pair<std::string, Json>{"ssh_run", hf_run},
          {"put_secret_in_env_file", send_to("/home/tvz-deploy/app/.env", "A")}}) {
        auto [answer, err] = call_tool(tool, arguments);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error().code, "host_key_mismatch") << failure_text(answer.error());
    }
    // Read once after both calls, as the log holds the requests of the two tools together.
    const Json log = control->get("/log");
    for (const Json& entry : log["entries"])
        EXPECT_EQ(entry["target"].get<std::string>().find("secret-to-server"), std::string::npos)
            << entry["target"];
}

// A release for another run or file than the one asked is refused before anything is opened or
// sent, and reported as failed once.
TEST_F(EnvRunE2E, AReleaseForAnotherTargetIsRefusedAndReportedOnce) {
    add_server();
    const Json file = send_to("/home/tvz-deploy/app/other.env", "HF_TOKEN");
    // scripted is merged into the release and changes what the answer claims to be for; code and
    // message are the caller's error, and reason is what the report to Corvane must say.
    struct Case {
        std::string tool;
        Json arguments;
        Json scripted;
        std::string code;
        std::string message;
        std::string reason;
    };
    // Each tool is tried in two ways: with a "target" that names another variable or path, caught
    // as unexpected_answer, and with the seal bound to other data through "aad", caught as
    // seal_invalid.
    const std::vector<Case> cases = {
        {"ssh_run", hf_run, Json{{"target", {{"vars", {{{"var", "OTHER"}}}}}}}, "unexpected_answer",
         "Corvane's answer names another run than the one asked The command did not run.", "ssh_failed"},
        {"ssh_run", hf_run, Json{{"aad", "v1|secret_to_server_run||srv"}}, "seal_invalid",
         "Corvane's sealed answer is for another run than the one asked The command did not run.",
         "ssh_failed"},
        {"put_secret_in_env_file", file, Json{{"target", {{"path", "/home/tvz-deploy/app/.env"}}}},
         "unexpected_answer",
         "Corvane's answer names another target than the one asked Nothing was written to the file.",
         "refused"},
        {"put_secret_in_env_file", file,
         Json{{"aad", "v1|secret_to_env_file|ref|hf-1|value|srv|/x|HF_TOKEN"}}, "seal_invalid",
         "Corvane's sealed answer is for another target than the one asked Nothing was written to the file.",
         "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scripted.dump());
        release_with(nullptr, c.scripted);
        const std::size_t reported = effects("secret-to-server-result").size();
        // The approval is asked for the right target; only the release that follows it is wrong,
        // so the check under test is the one made on the released answer.
        ASSERT_FALSE(approve(c.tool, c.arguments).empty());
        auto [answer, err] = call_tool(c.tool, c.arguments);
        // Unlike the refused files above, which give an answer with outcome "failed", a release
        // that does not match ends the call with an error, though it is reported as failed just
        // the same.
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(answer.error().message, c.message);
        const std::vector<Json> reports = effects("secret-to-server-result");
        ASSERT_EQ(reports.size(), reported + 1);
        EXPECT_EQ(reports.back()["outcome"], "failed");
        EXPECT_EQ(reports.back()["reason"], c.reason);
    }
    // Neither file case may have left anything at the path that was asked for.
    EXPECT_FALSE(fs::exists("/home/tvz-deploy/app/other.env"));
}

// What this process gave the server (the canary sent into an env file, another one given to a
// run's environment) is masked in every later run that prints a copy of it.
TEST_F(EnvRunE2E, ValuesGivenToTheServerAreMaskedInEveryLaterRun) {
    add_server();
    answer_plain_runs();
    const Json file = send_to("/home/tvz-deploy/app/kept.env", "API_KEY");
    ASSERT_FALSE(approve("put_secret_in_env_file", file).empty());
    auto [written, written_err] = call_tool("put_secret_in_env_file", file);
    ASSERT_TRUE(written) << failure_text(written.error()) << written_err;
    EXPECT_EQ((*written)["outcome"], "written") << written->dump();

    // A second value, so that masking has to remember more than the latest one: the canary went
    // into the file, and this one goes into a run's environment.
    const std::string second = "canary-" + random_hex(12);
    const Json login{
        {"username", "tvz-deploy"}, {"password", password}, {"methods", {"password"}}, {"login_id", "main"}};
    // Replaces the scripted value: add_server had set the canary for hf-1, and the next run is to
    // get the second one.
    control->post("/secret-to-server", Json{{"values", {{"hf-1", second}}}, {"login", login}});
    Json copy = hf_run;
    // The output goes into a file on the server, so the value passes by unseen in this run and
    // turns up first when the later run prints the copy.
    copy["command"] = "printenv HF_TOKEN > ~/.tavlin-env-copy";
    ASSERT_FALSE(approve("ssh_run", copy).empty());
    auto [copied, copied_err] = call_tool("ssh_run", copy);
    // Exit status 0 shows that the copy was made; without it the next run would have nothing to
    // mask and prove little. The && keeps a failed answer from being read.
    ASSERT_TRUE(copied && (*copied)["exit_code"] == 0)
        << (copied ? copied->dump() : failure_text(copied.error()));

    // Without "env" this is a plain run, served by the answers from answer_plain_runs, and nothing
    // in its arguments says which values to look for.
    const Json read_copies{{"server", "web-01"},
                           {"command", "cat /home/tvz-deploy/app/kept.env ~/.tavlin-env-copy"}};
    auto [read, read_err] = call_tool("ssh_run", read_copies);
    ASSERT_TRUE(read) << failure_text(read.error()) << read_err;
    // This run has no variable to name, so the mask is the general [redacted] and not [HF_TOKEN].
    // In the first line the name API_KEY= stays, as the value alone is masked.
    EXPECT_EQ((*read)["stdout"], "API_KEY=[redacted]\n[redacted]\n") << read->dump();
    for (const Json* answer : {&*written, &*copied, &*read}) {
        EXPECT_EQ(answer->dump().find(canary), std::string::npos) << answer->dump();
        EXPECT_EQ(answer->dump().find(second), std::string::npos) << answer->dump();
    }
}

// A run's value where the output limit would cut a stream: masked before any cut, so no beginning
// of it is left on either stream (masked, the output fits the answer whole).
TEST_F(EnvRunE2E, AValueAtTheOutputLimitIsMaskedBeforeTheCut) {
    add_server();
    // With a 31-character canary this is 65506, so the value ends at byte 65537, one past 65536. A
    // cut made before masking would leave its first 30 characters, which no longer match the whole
    // value. Masked, the output is 65506 + 10 + 1 = 65517 bytes and fits.
    const std::size_t filler = 65536 - canary.size() + 1;
    for (const std::string& to : {std::string(), std::string(" >&2")}) {
        SCOPED_TRACE(to);
        Json arguments = hf_run;
        // head gives NUL bytes and tr turns them into x; the doubled backslash reaches the shell
        // as \0. The braces group both commands so that one redirection sends the filler and the
        // value to the same stream.
        arguments["command"] =
            "{ head -c " + std::to_string(filler) + " /dev/zero | tr '\\0' x; printenv HF_TOKEN; }" + to;
        ASSERT_FALSE(approve("ssh_run", arguments).empty());
        auto [answer, err] = call_tool("ssh_run", arguments);
        ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
        EXPECT_EQ((*answer)["exit_code"], 0);
        const std::string text = (*answer)[to.empty() ? "stdout" : "stderr"];
        // The whole text is compared, while a failure prints just its last 40 characters, where
        // the value or its mask stands.
        EXPECT_EQ(text, std::string(filler, 'x') + "[HF_TOKEN]\n") << text.substr(text.size() - 40);
        // Searches for the first 8 characters, "canary-" and one hex digit, so that a cut-off
        // beginning of the value is found as well as the whole.
        EXPECT_EQ(answer->dump().find(canary.substr(0, 8)), std::string::npos);
    }
}

// scripts/bench/ssh_run_secrets: a run with env whose approval is given (the tap is made before the
// timed call) against plain ssh setting the variable itself, with the same login and a one-line
// askpass. Prints figures and judges nothing; CTest leaves it out.
TEST_F(EnvRunE2E, Bench) {
    constexpr int runs = 30;
    add_server();
    // The baseline logs in with the same user and password and prints the same variable, so the
    // difference is what the tool adds.
    const testing_runs::PlainSsh plain(tmp, port, "tvz-deploy", password, "HF_TOKEN=x printenv HF_TOKEN");
    // Each run's HTTPS calls and ssh -G readings, on a timeline from the call's start.
    const auto spans = std::make_shared<bench_spans::Spans>();
    // The client and both ssh -G readers are replaced before the first call and write into the
    // same spans, so one timeline can hold the HTTPS calls and the readings together.
    client =
        testing_ssh::stand_in_credential_client(*control, std::make_shared<bench_spans::TimedHttp>(spans));
    call.env_context.execute.ssh_g = bench_spans::timed_reader(spans);
    call.env_context.execute.ssh_g_later = bench_spans::timed_later_reader(spans);
    bench_spans::Timeline timeline;
    // One measured run, giving milliseconds. An untimed run does the same work and is checked too,
    // but its spans stay out of the timeline.
    const auto tool = [&](bool timed) {
        Json arguments = hf_run;
        // Asking for the approval makes HTTPS calls of its own; the take that follows drops their
        // spans, so the timeline starts empty for the measured call.
        arguments["approval_id"] = approve("ssh_run", hf_run);  // the tap, before the timed call
        (void)spans->take();
        const auto started = std::chrono::steady_clock::now();
        auto [answer, err] = call_tool("ssh_run", arguments);
        // Read straight after the call, so that collecting the spans and checking the answer are
        // not counted.
        const auto took = std::chrono::steady_clock::now() - started;
        // The start is handed over with the spans so that they can be placed relative to it and
        // compared between runs.
        if (timed) timeline.add(started, spans->take());
        EXPECT_TRUE(answer && (*answer)["exit_code"] == 0)
            << (answer ? answer->dump() : failure_text(answer.error()));
        return std::chrono::duration<double, std::milli>(took).count();
    };
    bench_figures::print_pairs(
        "ssh_run with env (approval given)", "ssh host 'HF_TOKEN=x printenv HF_TOKEN' with the same login",
        bench_figures::time_in_turns(runs, tool, [&](bool) { return plain.run_ms(); }));
    std::printf("the tool's HTTPS calls and ssh -G readings, from the call's start (medians):\n");
    timeline.print();

    // How much of that the run's remote script and its marker's round trip take by themselves.
    const std::string nonce = std::string(32, 'a');
    // The script and the marker passed below must be made from the same nonce, or the wait for the
    // marker would not match what the script sends.
    const std::string script = *env_run_script(nonce, {"HF_TOKEN"});
    bench_figures::print_pairs("the same ssh running the run's remote script, the value given at its marker",
                               "ssh host 'HF_TOKEN=x printenv HF_TOKEN'",
                               bench_figures::time_in_turns(
                                   runs,
                                   [&](bool) {
                                       // The input is the command on one line and the value x on
                                       // the next, handed over when the marker is seen. This
                                       // leaves out Corvane and the tool and measures the remote
                                       // script with its extra round trip.
                                       return plain.run_script_ms(script, env_run_marker(nonce),
                                                                  "printenv HF_TOKEN\nx\n", "\nx\n");
                                   },
                                   [&](bool) { return plain.run_ms(); }));
}

}  // namespace
}  // namespace tavlin::ssh_run
