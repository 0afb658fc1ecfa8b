/*
 * Follows an ssh_run call from its arguments to either a request ready to run or an approval the
 * person still has to give. Scene supplies a described server, Corvane's matching answer, a fake
 * clock and the approval tables; a test changes one of them and prepares a command. Preparing
 * checks the arguments, describes the server and any jump host, asks Corvane to execute, and
 * compares its answer with the description. Later tests cover what is read ahead while Corvane
 * answers, and what a run that waited must read again.
 */
#include "ssh_run/prepare.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/trusted_program.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh_run/background.hpp"
#include "ssh_run/execute.hpp"
#include "ssh_run/fake_client.hpp"
#include "ssh_run/sudo.hpp"

namespace tavlin::ssh_run {
namespace {

using test::FakeClient;

// One server and a Corvane answer that agree on host, port and user, so a plain command prepares
// without trouble until a test changes one side. The hooks and the context point into the object,
// so a Scene must not be copied or moved.
struct Scene {
    FakeClient client;
    Json item = {{"item_id", "srv-1"},
                 {"title", "Web"},
                 {"type", "server"},
                 {"operations_granted", {"ssh_login"}},
                 {"ssh_host", "127.0.0.1:2222"},
                 {"ssh_user", "tvz-deploy"}};
    Json answer = {{"host", "127.0.0.1"},
                   {"port", 2222},
                   {"ssh_user", "tvz-deploy"},
                   {"probe_nonce", "0123456789abcdef0123"}};
    // While set, the default execute hook returns this failure in place of `answer`.
    // approval_first() installs another hook, which does not look at it.
    std::optional<Failure> execute_failure;
    std::vector<std::string> notices;
    RunNotifier notifier{nullptr, nullptr, nullptr};
    // Declared before the tables because members are initialized in this order and each table
    // takes the clock.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    KeptApprovals runs{clock}, releases{clock};
    WaitingSshRuns waiting{*clock};
    KnownRootStates roots{*clock};
    PrepareContext context;

    Scene() {
        client.on_describe = [this](std::string_view id) -> Result<Json> {
            if (id == "srv-1") return item;
            return std::unexpected(failure("item_not_found", "x"));
        };
        // Reads `answer` and `execute_failure` at call time, so one Scene can prepare several
        // times with different answers.
        client.on_execute = [this](std::string_view, std::string_view, credentials::OptText,
                                   credentials::OptText) -> Result<Json> {
            if (execute_failure) return std::unexpected(*execute_failure);
            return answer;
        };
        notifier = RunNotifier(nullptr,
                               std::make_shared<const std::function<void(std::string_view)>>(
                                   [this](std::string_view text) { notices.emplace_back(text); }),
                               nullptr);
        // Answers that ssh has no settings, so the ssh configuration of the machine running the
        // tests has no influence.
        context.ssh_g = [](const std::vector<std::string>&) -> Result<ssh::SshDestination> {
            return ssh::SshDestination{};
        };
        context.tables = {&runs, &releases, &waiting};
        context.root_states = &roots;
        context.clock = clock.get();
        ::setenv("TAVLIN_NOTIFY", "0", 1);
    }
    // Fills in the server, so a test usually gives only its command.
    Result<Prepared> prepare(SshRunArguments a) {
        if (a.server.empty()) a.server = "srv-1";
        return prepare_ssh_run(client, a, notifier, context);
    }
    // Corvane's execute asks for the person's approval first, then answers.
    int executes = 0;
    void approval_first() {
        client.on_execute = [this](std::string_view, std::string_view, credentials::OptText,
                                   credentials::OptText) -> Result<Json> {
            // Only the first execute asks for approval. A test that sets `executes` to 1
            // beforehand gets the real answer straight away.
            if (++executes == 1) return Json{{"approval_required", true}, {"approval_id", "ap-w"}};
            return answer;
        };
    }
    // For calls that must end in a runnable request. If the result is Corvane's pending approval
    // instead, std::get throws and the test fails.
    SshRunRequest request(SshRunArguments a) {
        auto prepared = prepare(std::move(a));
        EXPECT_TRUE(prepared) << (prepared ? "" : failure_text(prepared.error()));
        return std::get<SshRunRequest>(*prepared);
    }
};

SshRunArguments command(std::string text) {
    return SshRunArguments{.command = std::move(text)};
}

// `r`, prepared for `text`, kept while the person approves it ("ap-1"), and `text` prepared again
// with that approval, as the agent's call minutes later resumes it.
SshRunRequest resume_kept(Scene& s, SshRunRequest r, const std::string& text) {
    r.approval_id = "ap-1";
    r.approved_at = s.clock->now();
    // Filed under the key that preparing put in `approval_state`, so `r` has to come from a
    // prepare and not be built by hand.
    keep_waiting_run(s.client, r.approval_state->call_key, r, s.waiting);
    SshRunArguments again = command(text);
    again.approval_id = "ap-1";
    SshRunRequest resumed = s.request(again);
    EXPECT_EQ(resumed.approval_id, "ap-1");
    return resumed;
}

TEST(PrepareSshRun, CommandChecks) {
    Scene s;
    const std::string limit = "command is one command line of at most 4096 bytes";
    // The limit is inclusive: 4096 bytes pass and 4097 do not.
    EXPECT_TRUE(s.prepare(command(std::string(4096, 'x'))));
    // The length 8 keeps the NUL inside the third text; without it the string would end at "echo
    // a" and be accepted. All three get the same message.
    for (std::string bad : {std::string(4097, 'x'), std::string(" \t\n "), std::string("echo a\0b", 8)}) {
        auto refused = s.prepare(command(bad));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, limit);
    }
    EXPECT_EQ(s.prepare(command("sudo reboot")).error().code, "root_needs_elevate");
    // Setting `elevate` does not excuse a sudo inside the command, because the elevated run adds
    // its own.
    SshRunArguments elevated = command("sudo ls");
    elevated.elevate = "sudo";
    EXPECT_EQ(s.prepare(elevated).error().code, "root_needs_elevate");

    SshRunArguments bg = command("sleep 1");
    bg.background = true;
    bg.elevate = "sudo";
    EXPECT_EQ(s.prepare(bg).error().message, "a background run is one command line, not run as root");
    SshRunArguments bad_run = command("x");
    // Too short for a run id, so it is refused by its form.
    bad_run.run_id = "r123";
    EXPECT_EQ(s.prepare(bad_run).error().message, "run_id is the one ssh_run answered for a background run");

    SshRunArguments long_user = command("id");
    long_user.user = std::string(65, 'a');
    EXPECT_EQ(s.prepare(long_user).error().code, "invalid_arguments");
    SshRunArguments mixed = command("id");
    mixed.user = "Admin";
    // Passes the first check; a POSIX server wants a login name.
    EXPECT_EQ(s.prepare(mixed).error().message,
              "user is a login name (lower-case letters, digits, _ . -; not starting with -)");
    EXPECT_TRUE(s.client.taken_calls().size() > 0);
}

TEST(PrepareSshRun, AnElevatedRunIsExecutedAsRootAndRunsTheSudoScript) {
    Scene s;
    // Corvane has to repeat the elevation in its answer; the same call without it is refused
    // further down.
    s.answer["elevate"] = "sudo";
    SshRunArguments elevated = command("apt update");
    elevated.elevate = "sudo";
    const SshRunRequest request = s.request(elevated);
    EXPECT_EQ(request.elevate, "sudo");
    EXPECT_FALSE(request.probe) << "an elevated run is not probed";
    // The sudo script stands both in `remote_command` and as the last word for ssh, which takes
    // the remote command after the destination.
    EXPECT_EQ(request.remote_command, sudo_run_script("apt update").value());
    EXPECT_EQ(request.ssh_argv.back(), sudo_run_script("apt update").value());
    // The elevation is one of the key's fields, so the same command run plainly has a different
    // key.
    EXPECT_EQ(request.approval_state->call_key,
              call_key("srv-1", "", "", "", "apt update", "sudo", false, ""));
    const std::vector<std::string> calls = s.client.taken_calls();
    // The elevated call is a separate one, and "-" shows that no approval id was sent with it.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "execute_elevated srv-1 -"), calls.end());

    // Corvane must admit it as root, and a Corvane that does not record runs does not run it.
    s.answer.erase("elevate");
    EXPECT_EQ(failure_text(s.prepare(elevated).error()),
              "unexpected_answer: Corvane's execute answer does not run this command as root");
    // A plain command goes on unrecorded after "not_enabled"; one that runs as root does not.
    s.execute_failure = failure("not_enabled", "Corvane does not run SSH commands yet.");
    EXPECT_EQ(s.prepare(elevated).error().code, "not_enabled");

    // No sudo on Windows, refused before Corvane is asked.
    Scene windows;
    // The refusal needs the server's description, so a describe call is allowed, but no execute in
    // either form.
    windows.item["ssh_os"] = "windows";
    EXPECT_EQ(windows.prepare(elevated).error().code, "not_on_windows");
    for (const std::string& call : windows.client.taken_calls())
        EXPECT_FALSE(call.starts_with("execute")) << call;
}

TEST(PrepareSshRun, ABackgroundStartAndAStatusPoll) {
    Scene s;
    // The letter r and 41 further characters, the form that the checks on run ids accept.
    const std::string run_id = "r" + std::string(41, 'b');
    std::vector<Json> bodies;
    // Records each body and adds what Corvane has to name for it: a run id and a limit for a
    // start, the polled id for a status read.
    s.client.on_start_background = [&](Json body, credentials::OptText, bool) -> Result<Json> {
        bodies.push_back(body);
        Json answer = s.answer;
        if (body.contains("background")) answer.update({{"run_id", run_id}, {"limit_seconds", 120}});
        if (body.contains("poll")) answer["poll"] = body["poll"];
        return answer;
    };
    SshRunArguments background = command("make all");
    background.background = true;
    const SshRunRequest started = s.request(background);
    ASSERT_EQ(bodies.size(), 1u);
    // The whole body is compared, so an extra field would fail as well as a missing one.
    EXPECT_EQ(bodies[0], (Json{{"item_id", "srv-1"},
                               {"executor", "ssh_command"},
                               {"command", "make all"},
                               {"background", true}}));
    ASSERT_TRUE(started.background);
    EXPECT_EQ(started.background->run_id, run_id);
    EXPECT_EQ(started.background->limit_seconds, 120);
    EXPECT_TRUE(started.probe) << "a start is probed like a plain run";
    // The id and limit from Corvane's answer are built into the start script, so the server
    // enforces what Corvane admitted.
    EXPECT_EQ(started.probe_command, run_start_script(run_id, 120, "make all").value());

    SshRunArguments status = command(run_status_command(run_id));
    status.run_id = run_id;
    const SshRunRequest read = s.request(status);
    // A poll names the run and leaves out the command, unlike a start.
    EXPECT_EQ(bodies[1], (Json{{"item_id", "srv-1"}, {"executor", "ssh_command"}, {"poll", run_id}}));
    EXPECT_FALSE(read.probe) << "a status read is not probed";
    EXPECT_EQ(read.remote_command, run_status_script(run_id).value());
    EXPECT_EQ(read.background->limit_seconds, 0) << "the poll's answer named no limit";

    // What Corvane must name: the run polled, and a run id and limit for a start.
    s.client.on_start_background = [&](Json body, credentials::OptText, bool) -> Result<Json> {
        // Another id of valid form, so that only the comparison with the polled id can refuse it.
        Json answer = s.answer;
        if (body.contains("poll")) answer["poll"] = "r" + std::string(41, 'c');
        // The id is right, but 86401 seconds is one more than a day (24 * 3600 = 86400), and the
        // answer then counts as naming no background run.
        if (body.contains("background")) answer.update({{"run_id", run_id}, {"limit_seconds", 86401}});
        return answer;
    };
    EXPECT_EQ(failure_text(s.prepare(status).error()),
              "unexpected_answer: Corvane's execute answer admits another run");
    EXPECT_EQ(failure_text(s.prepare(background).error()),
              "unexpected_answer: Corvane's execute answer names no background run");
    // A background start has no unrecorded form to fall back on, so "not_enabled" is returned to
    // the caller.
    s.client.on_start_background = [&](Json, credentials::OptText, bool) -> Result<Json> {
        return std::unexpected(failure("not_enabled", "Background runs are not turned on."));
    };
    EXPECT_EQ(s.prepare(background).error().code, "not_enabled");
}

TEST(PrepareSshRun, AJumpHostThatIsGoneIsRefusedBeforeCorvane) {
    Scene s;
    // A jump host that is gone is refused before Corvane is asked to run anything.
    s.item["ssh_jump"] = {{"item_id", "jmp"}};
    // Scene describes only "srv-1", so the lookup of "jmp" answers "item_not_found", which becomes
    // a missing jump host.
    auto jump = s.prepare(command("id"));
    EXPECT_EQ(jump.error().code, "jump_host_missing");
    for (const std::string& call : s.client.taken_calls()) EXPECT_FALSE(call.starts_with("execute")) << call;
}

// A Scene whose server is reached through a second described server. The base constructor runs
// first and its describe and execute hooks are then replaced. The two fingerprints differ in their
// letter, J for the jump host and S for the server, so a mix-up shows.
struct JumpScene : Scene {
    Json jump_item = {{"item_id", "jmp"},
                      {"title", "bastion"},
                      {"type", "server"},
                      {"operations_granted", {"ssh_login"}},
                      {"ssh_host", "127.0.0.1:2200"},
                      {"ssh_user", "tvz-jump"},
                      {"host_fingerprint", "SHA256:" + std::string(43, 'J')}};
    // The jump id passed with each execute, or "-" when there was none.
    std::vector<std::string> vias;
    JumpScene() {
        item["ssh_jump"] = {{"item_id", "jmp"}, {"title", "bastion"}};
        item["host_fingerprint"] = "SHA256:" + std::string(43, 'S');
        // Corvane repeats the route it admitted. The text must equal the one resolved here, and
        // its last "-" stands for no via host.
        answer["via"] = {{"host", "127.0.0.1"},
                         {"port", 2200},
                         {"item_id", "jmp"},
                         {"route", "jmp@127.0.0.1:2200#SHA256:" + std::string(43, 'J') + ">-"}};
        client.on_describe = [this](std::string_view id) -> Result<Json> {
            if (id == "srv-1") return item;
            if (id == "jmp") return jump_item;
            return std::unexpected(failure("item_not_found", "x"));
        };
        client.on_execute = [this](std::string_view, std::string_view, credentials::OptText via,
                                   credentials::OptText) -> Result<Json> {
            vias.emplace_back(via.value_or("-"));
            if (execute_failure) return std::unexpected(*execute_failure);
            return answer;
        };
    }
};

TEST(PrepareSshRun, ARunThroughAJumpHostCarriesItsRoute) {
    JumpScene s;
    const SshRunRequest r = s.request(command("id -un"));
    ASSERT_TRUE(r.jump_route);
    EXPECT_EQ(r.jump_route->item_id, "jmp");
    EXPECT_EQ(r.jump_route->user, "tvz-jump");
    EXPECT_EQ(r.jump_route->granted_host, "127.0.0.1:2200");
    // This is the pin of the server at the end of the route; the jump host's own pin is part of
    // the route.
    EXPECT_EQ(r.jump_run_fingerprint, "SHA256:" + std::string(43, 'S'));
    // One entry means that Corvane was asked once, with the jump host named.
    EXPECT_EQ(s.vias, std::vector<std::string>{"jmp"});
    EXPECT_TRUE(r.recorded);
}

// Both descriptions read while preparing go with a run that goes at once; a run kept while the
// person approves it resumes minutes later and has both read afresh.
TEST(PrepareSshRun, AJumpRunCarriesBothDescriptionsUnlessItWasKept) {
    JumpScene s;
    SshRunRequest r = s.request(command("id -un"));
    EXPECT_EQ(r.described_item, s.item);
    ASSERT_TRUE(r.jump_route);
    EXPECT_EQ(r.jump_route->described_item, s.jump_item);

    // The descriptions were present in `r` when it was kept, so their absence here comes from
    // keeping and resuming, not from a failed read.
    const SshRunRequest resumed = resume_kept(s, r, "id -un");
    EXPECT_FALSE(resumed.described_item);
    ASSERT_TRUE(resumed.jump_route);
    EXPECT_FALSE(resumed.jump_route->described_item);
}

TEST(PrepareSshRun, CorvanesJumpAnswerMustMatchTheRoute) {
    const std::string another_jump = "Corvane's execute answer names another jump host than the server's";
    const std::string another_route =
        "Corvane's execute answer names another route than this computer resolved";
    // The first four spoil "via" itself, by absence, wrong type, port or id, and count as another
    // jump host. The last two leave it intact but change or remove the route text, such as a route
    // without its fingerprint.
    const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
        {[](Json& a) { a.erase("via"); }, another_jump},
        {[](Json& a) { a["via"] = "jmp"; }, another_jump},
        {[](Json& a) { a["via"]["port"] = 22; }, another_jump},
        {[](Json& a) { a["via"]["item_id"] = "other"; }, another_jump},
        {[](Json& a) { a["via"]["route"] = "jmp@127.0.0.1:2200#->-"; }, another_route},
        {[](Json& a) { a["via"].erase("route"); }, another_route},
    };
    for (const auto& [change, message] : cases) {
        // A fresh scene for each case, since each change stays in the answer it edits.
        JumpScene s;
        change(s.answer);
        auto refused = s.prepare(command("id"));
        ASSERT_FALSE(refused) << message;
        EXPECT_EQ(refused.error().code, "unexpected_answer");
        EXPECT_EQ(refused.error().message, message);
    }
}

TEST(PrepareSshRun, AnUnrecordedRunThroughAJumpHostIsRefused) {
    JumpScene s;
    // Without a jump host this failure leads to an unrecorded run. Through one, the run must be
    // recorded, so the refusal gets its own code.
    s.execute_failure = failure("not_enabled", "off");
    auto refused = s.prepare(command("id"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "jump_needs_recorded_run");
    EXPECT_TRUE(refused.error().message.starts_with("A run through a jump host is one recorded run"));
}

TEST(PrepareSshRun, AnAcceptedRunIsProbedAndBuilt) {
    Scene s;
    const SshRunRequest r = s.request(command("id -un"));
    EXPECT_TRUE(r.recorded);
    EXPECT_TRUE(r.user_confirmed);
    EXPECT_EQ(r.user, "tvz-deploy");
    EXPECT_EQ(r.ssh_host, "127.0.0.1");
    EXPECT_EQ(r.port, 2222);
    EXPECT_TRUE(r.probe);
    EXPECT_EQ(r.probe_nonce, "0123456789abcdef0123");
    EXPECT_EQ(r.probe_command, "id -un");
    // The script wraps the command and carries Corvane's nonce, while `probe_command` keeps the
    // command as it was given.
    EXPECT_EQ(r.remote_command, root_probe_script("id -un", r.probe_nonce).value());
    EXPECT_EQ(r.ssh_argv.back(), *r.remote_command);
    EXPECT_EQ(r.ssh_argv.front(), "ssh");
    ASSERT_TRUE(r.approval_state);
    // Eight fields joined by seven \x1f characters: the server first, the command fifth, the
    // others empty. A command starting with a hex digit would be read as part of the escape before
    // it, so such a text would have to be split in two literals.
    EXPECT_EQ(r.approval_state->call_key, "srv-1\x1f\x1f\x1f\x1fid -un\x1f\x1f\x1f");
}

TEST(PrepareSshRun, TheProbeIsSparedOrForced) {
    Scene s;
    // Too short to be used, so a local one takes its place: the letter l and 32 more characters,
    // 33 in all.
    s.answer["probe_nonce"] = "0123456789abcde";  // 15 characters: a fresh local nonce
    SshRunRequest r = s.request(command("id"));
    EXPECT_EQ(r.probe_nonce.size(), 33u);
    EXPECT_EQ(r.probe_nonce[0], 'l');

    // Corvane already knows the answer a probe would give, so none is sent, unless it also asks
    // for a recheck, which wins.
    s.answer["root_without_password"] = true;
    EXPECT_FALSE(s.request(command("id")).probe);
    s.answer["root_recheck"] = true;
    EXPECT_TRUE(s.request(command("id")).probe);

    // Both of Corvane's hints are removed, so the local table alone decides from here on.
    s.answer.erase("root_without_password");
    s.answer.erase("root_recheck");
    // The key comes from the request prepared above, because the entry is found only when it
    // describes the same server and user.
    s.roots.mark_closed(root_state_key(r));
    EXPECT_FALSE(s.request(command("id")).probe);
    // After 1800 seconds the entry has aged out, and the next run has to probe again.
    s.clock->advance(std::chrono::seconds(1800));
    EXPECT_TRUE(s.request(command("id")).probe);
}

TEST(PrepareSshRun, CorvanesAnswerIsChecked) {
    Scene s;
    // The item says 2222. The host still matches, so the port alone is enough for a refusal.
    s.answer["port"] = 22;
    auto other = s.prepare(command("id"));
    EXPECT_EQ(other.error().code, "unexpected_answer");
    EXPECT_EQ(other.error().message, "Corvane's execute answer names another host than the server's");

    // Corvane not recording runs is no obstacle for a plain command: the run goes on, marked
    // unrecorded and with its user unconfirmed. The wrong port above no longer matters, as the
    // failure comes in place of the answer.
    s.execute_failure = failure("not_enabled", "Corvane does not record SSH commands");
    const SshRunRequest unrecorded = s.request(command("id"));
    EXPECT_FALSE(unrecorded.recorded);
    EXPECT_FALSE(unrecorded.user_confirmed);

    // Any failure other than "not_enabled" stops the run and keeps its code.
    s.execute_failure = failure("refused", "no");
    EXPECT_EQ(s.prepare(command("id")).error().code, "refused");
}

TEST(PrepareSshRun, ApprovalRequiredIsAnsweredAndKept) {
    Scene s;
    // Replaces the whole answer: while approval is pending Corvane names no host, and that must
    // not be taken for a mismatch.
    s.answer = {{"approval_required", true},
                {"approval_id", "ap-9"},
                {"show", "Tap 17 on your Tavlin Authenticator."}};
    auto prepared = s.prepare(command("id -un"));
    ASSERT_TRUE(prepared);
    const Json& answer = std::get<Json>(*prepared);
    EXPECT_EQ(answer["approval_required"], true);
    EXPECT_EQ(answer["approval_id"], "ap-9");
    // The person sees Corvane's text with the purpose and the server's title added, so that the
    // tap can be matched to a command.
    EXPECT_EQ(s.notices,
              std::vector<std::string>{"Tap 17 on your Tavlin Authenticator. (run a command on Web)"});
    EXPECT_EQ(s.runs.size(), 1u);

    // The repeat with the approval_id uses the kept approval once.
    s.answer = {{"host", "127.0.0.1"}, {"port", 2222}, {"ssh_user", "tvz-deploy"}};
    SshRunArguments again = command("id -un");
    again.approval_id = "ap-9";
    // The repeat has the same command and the approval id, and it now gets a runnable request.
    const SshRunRequest r = s.request(again);
    EXPECT_EQ(r.approval_id, "ap-9");
    EXPECT_TRUE(r.approved_at);
    // Taken out of the table when used, so the approval cannot serve a second run.
    EXPECT_EQ(s.runs.size(), 0u);
    EXPECT_EQ(s.client.taken_calls().back(), "execute srv-1 ap-9");

    // A lost answer keeps the approval for the repeat.
    s.execute_failure = failure("cvn_unreachable", "down");
    // The table was empty before this call. A size of 1 afterwards shows that the failed call put
    // the approval back.
    EXPECT_EQ(s.prepare(again).error().code, "cvn_unreachable");
    EXPECT_EQ(s.runs.size(), 1u);
}

TEST(PrepareSshRun, TheRunGetsTheDescribedServerAndItsSettingsUnlessItWasKept) {
    Scene s;
    std::vector<std::vector<std::string>> reads;
    // The settings may be read on another thread while preparing goes on, so the list needs a
    // lock.
    std::mutex reads_mutex;
    s.context.ssh_g = [&](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
        std::lock_guard lock(reads_mutex);
        reads.push_back(words);
        return ssh::SshDestination{{"hostname", "127.0.0.1"}};
    };
    SshRunRequest r = s.request(command("id -un"));
    EXPECT_EQ(r.described_item, s.item);
    const std::vector<std::string> words = run_config_words("127.0.0.1", 2222, {});
    // Handed on while it may still run: the run waits for it only where it needs the answer.
    ASSERT_TRUE(r.config_read);
    EXPECT_EQ(r.config_read->first, words);
    // get() waits for the read to finish, which is also why `reads` can be compared below without
    // the lock.
    EXPECT_EQ(r.config_read->second.get(), (ssh::SshDestination{{"hostname", "127.0.0.1"}}));
    EXPECT_EQ(reads, std::vector<std::vector<std::string>>{words})
        << "read once, for the run's configuration";

    // A run that waited for the person's approval reads them when it runs.
    SshRunArguments waited = command("id");
    // Preparing then waits for the approval itself and asks Corvane again, so the result is a
    // request and not a pending approval. The two executes counted below are the question and the
    // answer.
    waited.answer_approvals = false;
    s.approval_first();
    const SshRunRequest after_wait = s.request(waited);
    EXPECT_EQ(s.executes, 2);
    EXPECT_FALSE(after_wait.config_read);

    // A failed read is left to the run, which reports it.
    s.context.ssh_g = [](const std::vector<std::string>&) -> Result<ssh::SshDestination> {
        return std::unexpected(failure("destination_unreadable", "x"));
    };
    const SshRunRequest unread = s.request(command("id"));
    // The read is handed on even though it failed; the failure sits inside it and does not stop
    // the preparation.
    ASSERT_TRUE(unread.config_read);
    EXPECT_FALSE(unread.config_read->second.get());

    // A run kept while an approval waits resumes minutes later: its plan describes the server afresh.
    const SshRunRequest resumed = resume_kept(s, r, "id -un");
    EXPECT_FALSE(resumed.described_item);
    EXPECT_FALSE(resumed.config_read);
}

// The run's final words are read while Corvane answers the execute, for the run it is expected
// to answer: the command as it is on a server whose root state is known, sudo's script for an
// elevated run. A run whose words Corvane's answer decides (a probe's nonce), one with a pin to
// look up first and one that waits for the person read their words when they run.
TEST(PrepareSshRun, TheFinalWordsAreReadWhileCorvaneAnswers) {
    struct Case {
        const char* what;
        std::optional<std::string> elevate;
        bool root_state_known;
        bool pinned;
        bool read_ahead;
    };
    // The third and fourth rows each differ from the first in one point, the unknown root state
    // and the pin, so each shows that this point alone prevents reading ahead.
    const Case cases[] = {
        {"a plain run on a server whose root state is known", std::nullopt, true, false, true},
        {"an elevated run", "sudo", false, false, true},
        {"a probed run", std::nullopt, false, false, false},
        {"a pinned server", std::nullopt, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        if (c.pinned) s.item["host_fingerprint"] = "SHA256:" + std::string(43, 'A');
        std::mutex mutex;
        std::condition_variable read;
        std::vector<std::vector<std::string>> later;
        s.context.ssh_g_later =
            [&](const std::vector<std::string>& words, const std::filesystem::path&,
                const std::function<Result<std::string>()>& text) -> Result<ssh::SshDestination> {
            // The configuration's text is asked for before the words are recorded, so a recorded
            // read means that the text was available.
            TRY(text());
            std::lock_guard lock(mutex);
            later.push_back(words);
            read.notify_all();
            return ssh::SshDestination{};
        };
        bool read_while_executing = false;
        s.client.on_execute = [&](std::string_view, std::string_view, credentials::OptText,
                                  credentials::OptText) -> Result<Json> {
            // Corvane's answer is held back until the read has happened. Had the read started only
            // after the answer, this wait would run out after ten seconds and the flag would stay
            // false. Cases without a read skip the wait, which could only time out.
            if (c.read_ahead) {
                std::unique_lock lock(mutex);
                read_while_executing =
                    read.wait_for(lock, std::chrono::seconds(10), [&] { return !later.empty(); });
            }
            return s.answer;
        };
        SshRunArguments a = command("id -un");
        a.elevate = c.elevate;
        if (c.root_state_known) {
            SshRunRequest key;
            key.item_id = "srv-1";
            key.granted_host = key.ssh_host = "127.0.0.1";
            key.granted_host += ":2222";
            key.port = 2222;
            key.user = "tvz-deploy";
            s.roots.mark_closed(root_state_key(key));
        }
        if (c.elevate) s.answer["elevate"] = *c.elevate;
        const SshRunRequest r = s.request(a);
        ASSERT_EQ(r.final_words_ahead != nullptr, c.read_ahead);
        if (!c.read_ahead) {
            EXPECT_TRUE(later.empty());
            continue;
        }
        EXPECT_TRUE(read_while_executing);
        EXPECT_FALSE(r.probe);
        // ssh's words with the run's options put in after the program name, which names the ssh
        // the run starts: the one of a folder only root may change.
        const std::vector<std::string>& words = r.final_words_ahead->words;
        // The read has the run's options added, so it must be longer than the request's own words.
        ASSERT_GT(words.size(), r.ssh_argv.size());
        EXPECT_EQ(words.front(), find_trusted_program("ssh").value().path);
        // Everything after the program name has to return unchanged at the end. For n words in
        // `ssh_argv` the last n - 1 words are compared, as the first one is now a full path.
        EXPECT_TRUE(std::equal(r.ssh_argv.begin() + 1, r.ssh_argv.end(),
                               words.end() - static_cast<std::ptrdiff_t>(r.ssh_argv.size() - 1)));
        // The configuration kept with the read must be the one ssh is told to use, so its path has
        // to follow -F.
        const auto config = std::find(words.begin(), words.end(), r.final_words_ahead->config.path.string());
        ASSERT_NE(config, words.end());
        EXPECT_EQ(*(config - 1), "-F");
    }

    // A run that waited for the person, or was kept while it did, reads them when it runs.
    Scene s;
    s.context.ssh_g_later = [](const std::vector<std::string>&, const std::filesystem::path&,
                               const std::function<Result<std::string>()>&) -> Result<ssh::SshDestination> {
        return ssh::SshDestination{};
    };
    SshRunArguments waited = command("id");
    waited.elevate = "sudo";
    s.answer["elevate"] = "sudo";
    waited.answer_approvals = false;
    s.approval_first();
    // An approval came in between, so nothing was kept from before it, although an elevated run is
    // otherwise read ahead.
    EXPECT_FALSE(s.request(waited).final_words_ahead);
    SshRunArguments direct = command("id");
    direct.elevate = "sudo";
    // The next execute counts as the second, so it is answered without asking for approval.
    s.executes = 1;
    const SshRunRequest r = s.request(direct);
    ASSERT_TRUE(r.final_words_ahead);
    EXPECT_FALSE(resume_kept(s, r, "id").final_words_ahead);
}

TEST(SshLoginUserFromConfig, OwnAccountNamesAreNoChoice) {
    std::string configured = "deploy";
    // Also checks the question put to ssh: the port as an option, then the host. `configured` is
    // captured by reference, so each assignment below changes the next answer.
    const ssh::SshSettingsReader reader =
        [&](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
        EXPECT_EQ(words, (std::vector<std::string>{"ssh", "-p", "2222", "h"}));
        return ssh::SshDestination{{"user", configured}};
    };
    const char* user = std::getenv("USER");
    // Copied because the pointer from getenv may no longer hold the old value after setenv.
    const std::string saved_user = user ? user : "";
    ::setenv("USER", "me", 1);
    EXPECT_EQ(ssh_login_user_from_config("h", 2222, reader), "deploy");
    // ssh reports the local account's name when no user is configured, so that name cannot be told
    // from a missing setting and counts as none.
    configured = "me";
    EXPECT_EQ(ssh_login_user_from_config("h", 2222, reader), std::nullopt);
    // Not a valid login name on a POSIX server, so it is passed over as if nothing were
    // configured.
    configured = "Admin";
    EXPECT_EQ(ssh_login_user_from_config("h", 2222, reader), std::nullopt);
    // A bridge with a thin environment: no USER, no LOGNAME; the passwd entry's name still counts.
    const char* logname = std::getenv("LOGNAME");
    const std::string saved_logname = logname ? logname : "";
    ::unsetenv("USER");
    ::unsetenv("LOGNAME");
    const passwd* entry = ::getpwuid(::geteuid());
    ASSERT_TRUE(entry);
    // With both variables gone, only the passwd entry of the effective user can show that this is
    // the person's own name.
    configured = entry->pw_name;
    EXPECT_EQ(ssh_login_user_from_config("h", 2222, reader), std::nullopt);
    // Only variables that were set before are put back; both are unset at this point, so the
    // others are already as they were.
    if (user) ::setenv("USER", saved_user.c_str(), 1);
    if (logname) ::setenv("LOGNAME", saved_logname.c_str(), 1);
}

}  // namespace
}  // namespace tavlin::ssh_run
