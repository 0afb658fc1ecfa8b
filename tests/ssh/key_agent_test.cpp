/*
 * Exercises the path that turns a login's sealed private key into a running ssh-agent. Loading is
 * tested with the real OpenSSH programs, the agent's wire protocol with fake agents, and the
 * release with a fake client whose answers each test queues and whose recorded requests it reads
 * back. The release fixture extends the key fixture, because a successful release ends in a real
 * agent. Calls within one release test share a table of kept approvals, so one call can leave an
 * approval that the next one spends, and their order matters.
 */
#include "ssh/key_agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/clock.hpp"
#include "ssh/agent_test_support.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/fake_calls.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using testing::FakeCalls;
using testing::FakeSshAgent;

// ssh-add's askpass program: this program's askpass mode, the only program the run's askpass
// server answers.
const std::filesystem::path kAskpassClient = TAVLIN_VAULT_PROGRAM;

// A file that cannot be opened reads as empty text, not as an error, so callers check that the
// file was made first.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Private directories and keys of one test, under a TMPDIR of its own.
struct KeyAgentTest : ::testing::Test {
    // Declared before env, whose initializer reads its path; members are built in declaration
    // order. The tmp folder itself is created in the constructor body, before a test starts an
    // agent that needs it.
    test_support::TempDir root{"tavlin-key-agent-test-"};
    test_support::EnvGuard env{"TMPDIR", (root.path() / "tmp").string()};
    KeyAgentSettings settings{kAskpassClient};

    KeyAgentTest() { std::filesystem::create_directory(root.path() / "tmp"); }

    // An OpenSSH private key made by ssh-keygen, as text.
    std::string make_key(std::string_view name, std::string_view passphrase = "") {
        // The name serves as file name and as part of the key's comment, so "plain" gives
        // "comment-plain", which a test can look for in the agent's list. Keys lie beside tmp, not
        // in it, and so never count as leftovers.
        const std::filesystem::path path = root.path() / name;
        auto made = run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", std::string(passphrase), "-C",
                                  "comment-" + std::string(name), "-f", path.string()});
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // string, so a failed ssh-keygen is recorded and the test goes on.
        EXPECT_TRUE(made && exit_code_of(made->status) == 0);
        return read_file(path);
    }

    // Looks only at the direct entries of this test's own tmp folder, so directories of tests
    // running at the same time do not disturb the answer. It finds an agent's directory by its
    // "tavlin-" prefix; a new prefix there would make this check pass without proving anything.
    bool private_dirs_left() {
        for (const auto& entry : std::filesystem::directory_iterator(root.path() / "tmp"))
            if (entry.path().filename().string().starts_with("tavlin-")) return true;
        return false;
    }
};

// A release check that allows every use, for tests where the check is not the subject.
ReleaseCheck passes() {
    return []() -> Result<void> { return {}; };
}

TEST_F(KeyAgentTest, LoadsAKeyWithoutLineEndAndSignsWithIt) {
    // The line end that ssh-keygen writes is removed, as happens to a key pasted or stored without
    // it; loading must still succeed.
    std::string key = make_key("plain");
    while (key.ends_with('\n')) key.pop_back();
    auto agent = start_login_key_agent(byte_view(key), std::nullopt, passes(), settings, false);
    ASSERT_TRUE(agent) << failure_text(agent.error());
    ASSERT_EQ((*agent)->identities.size(), 1u);
    EXPECT_EQ((*agent)->identities[0].comment, "comment-plain");
    EXPECT_FALSE((*agent)->login_key_only);
    // No other process can reach the ssh-agent: its socket file is gone.
    EXPECT_FALSE(std::filesystem::exists((*agent)->socket_path));
    EXPECT_TRUE((*agent)->dir.path().filename().string().starts_with("tavlin-key-"));

    // A sign request in the agent protocol is the type byte, the key blob, the data to sign and 32
    // bits of flags, in that order. No flags are set, and the outer length of the message is not
    // part of these bytes.
    Bytes request{kAgentSignRequest};
    put_string(request, (*agent)->identities[0].key_blob);
    put_string(request, to_bytes("data"));
    put_u32(request, 0);
    auto signed_data = key_agent_request(**agent, request);
    ASSERT_TRUE(signed_data);
    EXPECT_EQ(signed_data->at(0), kAgentSignResponse);

    // The process number is copied because reset destroys the agent that holds it. Signal 0 only
    // asks whether the process exists, and a killed process that nobody has waited for still does,
    // so a failing kill shows that it was reaped too.
    const pid_t pid = (*agent)->process;
    agent->reset();
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
    EXPECT_FALSE(private_dirs_left());
}

// ssh-agent makes its socket file a moment before it takes connections: an ssh-add started in
// that moment must not fail the key. The stand-in binds the socket, waits a second and only then
// hands over to the real ssh-agent.
TEST_F(KeyAgentTest, AnAgentSocketThatTakesNoConnectionYetIsWaitedFor) {
    const test_support::ProgramDir programs{"tavlin-stand-in-"};
    const std::filesystem::path bin = programs.path() / "bin";
    std::filesystem::create_directory(bin);
    {
        // The inner block closes the stream before the script is run: the text is then fully
        // written, and Linux refuses to execute a file that is still open for writing.
        std::ofstream out(bin / "ssh-agent");
        // The script binds but does not listen, so the socket file exists while connections are
        // refused. It unlinks the path before handing over, since the real agent could not bind to
        // an existing one. The absolute path in execv keeps it from finding itself through PATH,
        // and execv keeps the process number that the caller already holds.
        out << "#!/usr/bin/python3\n"
               "import os, socket, sys, time\n"
               "args = sys.argv[1:]\n"
               "path = args[args.index('-a') + 1]\n"
               "early = socket.socket(socket.AF_UNIX)\n"
               "early.bind(path)\n"
               "time.sleep(1)\n"
               "early.close()\n"
               "os.unlink(path)\n"
               "os.execv('/usr/bin/ssh-agent', ['ssh-agent'] + args)\n";
    }
    std::filesystem::permissions(bin / "ssh-agent", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    test_support::EnvGuard with_stand_in{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")};
    const std::string key = make_key("plain");
    auto agent = start_login_key_agent(byte_view(key), std::nullopt, passes(), settings, false);
    ASSERT_TRUE(agent) << failure_text(agent.error());
    EXPECT_EQ((*agent)->identities.size(), 1u);
}

TEST_F(KeyAgentTest, PassphraseComesThroughAskpassOnce) {
    const std::string key = make_key("locked", "correct horse");
    // The last argument comes back as login_key_only; the first test passes false and checks for
    // that.
    auto agent = start_login_key_agent(byte_view(key), SecretBytes(to_bytes("correct horse")), passes(),
                                       settings, true);
    ASSERT_TRUE(agent) << failure_text(agent.error());
    EXPECT_EQ((*agent)->identities.size(), 1u);
    EXPECT_TRUE((*agent)->login_key_only);
    agent->reset();

    // A wrong passphrase and a missing one end in the same code, and neither may leave a private
    // directory behind.
    auto wrong =
        start_login_key_agent(byte_view(key), SecretBytes(to_bytes("wrong")), passes(), settings, false);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), failure("key_not_loaded", texts::key_not_loaded_message));

    auto missing = start_login_key_agent(byte_view(key), std::nullopt, passes(), settings, false);
    EXPECT_EQ(missing.error().code, "key_not_loaded");
    EXPECT_FALSE(private_dirs_left());
}

// ssh-add is handed the key and asks for its passphrase, and ssh-agent holds the key: neither is
// ever one that another program of the person's put in a folder of theirs that PATH names first.
// With nothing but such folders on PATH, the key is not loaded, and the reason names them.
TEST_F(KeyAgentTest, ThePlantedProgramsOfAFolderOfThePersonsAreNeverStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives a folder to another user: runs as root, as CI does";
    const std::filesystem::path planted = root.path() / "planted", ran = root.path() / "ran";
    std::filesystem::create_directory(planted);
    // Each planted script creates the file "ran" as soon as it starts, so the absence of that file
    // at the end proves that neither was run, whatever the agent's result was.
    for (const char* name : {"ssh-agent", "ssh-add"}) {
        std::ofstream(planted / name) << "#!/bin/sh\ncat > '" << ran.string() << "'\nexit 1\n";
        std::filesystem::permissions(planted / name, std::filesystem::perms::owner_all);
    }
    // The folder now belongs to a user other than the one running the test, which is what makes
    // its programs unacceptable. Changing the owner this way needs root, hence the skip above.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    const char* path = std::getenv("PATH");
    // Made while PATH is still the usual one, because ssh-keygen is itself found through PATH.
    const std::string key = make_key("locked", "correct horse");
    {
        // The planted folder comes first but is passed over, and the programs in the later folders
        // are used; a bad folder does not fail the key by itself.
        test_support::EnvGuard first{"PATH", planted.string() + ":" + (path ? path : "/usr/bin:/bin")};
        auto agent = start_login_key_agent(byte_view(key), SecretBytes(to_bytes("correct horse")), passes(),
                                           settings, false);
        ASSERT_TRUE(agent) << failure_text(agent.error());
        EXPECT_EQ((*agent)->identities.size(), 1u);
    }
    {
        test_support::EnvGuard only{"PATH", planted.string()};
        auto agent = start_login_key_agent(byte_view(key), SecretBytes(to_bytes("correct horse")), passes(),
                                           settings, false);
        ASSERT_FALSE(agent);
        EXPECT_EQ(agent.error().code, "program_not_trusted");
        EXPECT_TRUE(agent.error().message.starts_with("ssh-agent was not started: "));
        EXPECT_NE(agent.error().message.find("(" + planted.string() + ")"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(ran)) << "a planted program was given the key";
    EXPECT_FALSE(private_dirs_left());
}

TEST_F(KeyAgentTest, ARefusedReleaseOnTheAskpassSideIsTheReason) {
    // The key is locked so that ssh-add has to ask for a passphrase, which is when the release
    // check runs. The passphrase is the right one, so only the check's refusal can stop the
    // loading.
    const std::string key = make_key("locked", "pw");
    const Failure changed = failure("sign_in_changed", "the sign-in changed");
    auto agent = start_login_key_agent(
        byte_view(key), SecretBytes(to_bytes("pw")),
        [&]() -> Result<void> { return std::unexpected(changed); }, settings, false);
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error(), changed);

    // Any other recorded failure leaves the key's own reason.
    const Failure other = failure("approval_declined", "declined");
    agent = start_login_key_agent(
        byte_view(key), SecretBytes(to_bytes("pw")), [&]() -> Result<void> { return std::unexpected(other); },
        settings, false);
    EXPECT_EQ(agent.error().code, "key_not_loaded");
}

TEST_F(KeyAgentTest, NotAKeyAndNoSshAgent) {
    auto agent = start_login_key_agent(byte_view(std::string_view("not a key")), std::nullopt, passes(),
                                       settings, false);
    EXPECT_EQ(agent.error().code, "key_not_loaded");

    const std::string key = make_key("plain");
    {
        // This folder is never created, so ssh-agent cannot be found. The key was made before this
        // point, and the inner block limits the changed PATH to the one call.
        test_support::EnvGuard path("PATH", (root.path() / "empty").string());
        agent = start_login_key_agent(byte_view(key), std::nullopt, passes(), settings, false);
    }
    EXPECT_EQ(agent.error(),
              failure("key_agent_unavailable",
                      "This computer could not hold the login's key for the sign-in (ssh-agent could not "
                      "be started). OpenSSH's ssh-agent and ssh-add must be installed."));
    EXPECT_FALSE(private_dirs_left());
}

TEST_F(KeyAgentTest, AKilledSshAgentHasGoneAway) {
    const std::string key = make_key("plain");
    // The agent is killed and waited for by hand, then its process number is set to -1: after the
    // wait that number may belong to another process, and destroying the agent would otherwise act
    // on it.
    auto agent = start_login_key_agent(byte_view(key), std::nullopt, passes(), settings, false);
    ASSERT_TRUE(agent);
    ::kill((*agent)->process, SIGKILL);
    (void)process::wait((*agent)->process);
    (*agent)->process = -1;
    const Bytes list{kAgentRequestIdentities};
    auto first = key_agent_request(**agent, list);
    // Only the code is compared for the first request after the kill; the exact "went away" reason
    // is required of the second one.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, "key_agent_unavailable");
    EXPECT_EQ(key_agent_request(**agent, list).error(), key_agent_unavailable("the key agent went away"));
}

TEST(KeyAgentRequests, BadLengthThenGoneAndListsCutToSixteen) {
    // The answer announces 0x40001 (262145) bytes but carries 8. After such a length the start of
    // the next message is unknown, so the second request must report the agent as gone and not try
    // to read on.
    FakeSshAgent bad({}, [](const Bytes&) {
        return testing::concat({testing::u32_bytes(0x40001), Bytes(8, 0)});
    });
    EXPECT_EQ(key_agent_request(*bad.agent, Bytes{kAgentRequestIdentities}).error(),
              key_agent_unavailable("the key agent answered something unexpected"));
    EXPECT_EQ(key_agent_request(*bad.agent, Bytes{kAgentRequestIdentities}).error(),
              key_agent_unavailable("the key agent went away"));

    // Twenty keys are offered and the first sixteen are kept in order, so index 15 holds blob 15.
    // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
    FakeSshAgent many({}, [](const Bytes&) {
        Bytes answer{kAgentIdentitiesAnswer};
        put_u32(answer, 20);
        for (int i = 0; i < 20; ++i) {
            put_string(answer, testing::ed25519_blob(static_cast<std::uint8_t>(i)));
            put_string(answer, i == 0 ? std::string("bad \xff") : "key " + std::to_string(i));
        }
        return FakeSshAgent::framed(answer);
    });
    auto listed = list_key_agent_identities(*many.agent);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 16u);
    EXPECT_EQ((*listed)[0].comment, "bad \xEF\xBF\xBD");
    EXPECT_EQ((*listed)[15].key_blob, testing::ed25519_blob(15));

    // The count says two keys, but the message ends after the first blob, before even its comment.
    // That is an error, unlike the plain failure answer below, which reads as an empty list.
    FakeSshAgent short_list({}, [](const Bytes&) {
        Bytes answer{kAgentIdentitiesAnswer};
        put_u32(answer, 2);
        put_string(answer, testing::ed25519_blob(1));
        return FakeSshAgent::framed(answer);
    });
    EXPECT_EQ(list_key_agent_identities(*short_list.agent).error(),
              key_agent_unavailable("the key agent's list is malformed"));
    FakeSshAgent failing({}, [](const Bytes&) { return FakeSshAgent::framed(Bytes{kAgentFailure}); });
    EXPECT_TRUE(list_key_agent_identities(*failing.agent)->empty());
}

// ---- kept approvals ----------------------------------------------------------------------------

KeptKeyApproval approval(std::string id, std::string sign_in = "s1") {
    return KeptKeyApproval{std::move(id), nullptr, "pk", std::move(sign_in), {}};
}

TEST(KeptKeyApprovalsTable, CapacityAndAge) {
    FakeClock clock;
    KeptKeyApprovals table(clock);
    // One second between entries gives each a distinct age and makes k0 the oldest, so the
    // eviction below has one right answer.
    for (int i = 0; i < 32; ++i) {
        table.keep("k" + std::to_string(i), approval("a" + std::to_string(i)));
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(table.size(), 32u);
    table.keep("k5", approval("again"));  // an existing key evicts nothing
    EXPECT_EQ(table.size(), 32u);
    table.keep("new", approval("n"));
    EXPECT_EQ(table.size(), 32u);
    EXPECT_EQ(table.find("k0"), std::nullopt);  // the oldest went
    EXPECT_TRUE(table.find("k1"));

    // An entry lives for less than 600 seconds: it is found at 599 and gone at 600. The lookup at
    // 599 does not renew it.
    KeptKeyApprovals aging(clock);
    aging.keep("x", approval("a"));
    clock.advance(std::chrono::seconds(599));
    EXPECT_TRUE(aging.find("x"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(aging.find("x"), std::nullopt);

    aging.keep(
        "call\x1f"
        "srv",
        approval("a"));
    aging.keep(
        "other\x1f"
        "srv",
        approval("b"));
    // The predicate sees the whole table key, here two parts joined by the byte 0x1f, so one
    // call's entries can be dropped by prefix. The size of 1 also shows that the expired "x" is no
    // longer counted.
    aging.forget([](const std::string& key) { return key.starts_with("call\x1f"); });
    EXPECT_EQ(aging.size(), 1u);
}

TEST(KeptKeyApprovalsTable, ReuseCheckAgainstTheClient) {
    // The steps fix the order of precedence. A reported change wins even when no sign-in is bound;
    // after that, a missing sign-in is unconfirmed, a different one is changed, and only an equal
    // one is usable.
    FakeCalls client;
    client.bound = "s1";
    EXPECT_EQ(check_release_with_client(client, "s1"), ReuseAnswer::usable);
    client.changed = true;
    EXPECT_EQ(check_release_with_client(client, "s1"), ReuseAnswer::changed);
    client.changed = false;
    EXPECT_EQ(check_release_with_client(client, "s2"), ReuseAnswer::changed);
    client.bound.reset();
    EXPECT_EQ(check_release_with_client(client, "s1"), ReuseAnswer::unconfirmed);
    client.changed = true;
    EXPECT_EQ(check_release_with_client(client, "s1"), ReuseAnswer::changed);
}

// ---- the release -------------------------------------------------------------------------------

struct ReleaseTest : KeyAgentTest {
    std::shared_ptr<FakeCalls> client = std::make_shared<FakeCalls>();
    FakeClock clock;
    // Must stay below the clock, which its initializer uses.
    KeptKeyApprovals table{clock};
    std::vector<std::string> notices;
    std::string plaintext;
    std::string opened_aad;

    static std::string aad_for(std::string_view login) {
        // Six fields separated by "|". The release compares the server and login fields with what
        // was asked for, so the "srv" here has to match server_item in release().
        return "v1|ssh_agent_key|r1|srv|" + std::string(login) + "|n1";
    }

    ReleaseTest() {
        client->bound = "sign-in-1";
        client->hooks_answer.has_mark_source = true;
        // Nothing is decrypted: the opener records the associated data it was given and returns
        // whatever plaintext the test has set, so tests control both sides of the seal.
        client->opener = [this](const OneTimeKey&, const Json&, std::string_view aad) -> Result<SecretBytes> {
            opened_aad = aad;
            return SecretBytes(to_bytes(plaintext));
        };
    }

    // Every call builds a new request around the same client and table, so calling it twice acts
    // as the same agent repeating its command. With agent_run false there is no run record, and
    // the release waits for the tap within the call.
    LoginKeyRelease release(bool agent_run = true) {
        LoginKeyRelease r;
        r.client = client;
        r.server_item = "srv";
        r.host = "127.0.0.1:2222";
        r.server_name = "web-01";
        r.login = {
            "login-1", {LoginMethod::key, LoginMethod::password}, {LoginMethod::key, LoginMethod::password}};
        r.approval_notice = [this](std::string_view text) { notices.emplace_back(text); };
        r.settings = settings;
        if (agent_run) {
            r.run = std::make_shared<LoginKeyRunRecord>();
            r.run->call_key = "call";
        }
        r.run_mark = "mark-1";
        r.kept = &table;
        return r;
    }

    static Json sealed_answer(std::string_view login = "login-1") {
        return Json{{"sealed", Json{{"v", 1}, {"aad", aad_for(login)}}}};
    }
    static Json ask(std::string id = "ap-1") {
        return Json{{"approval_required", true}, {"approval_id", id}, {"show", "Tap 42 on your phone."}};
    }
};

TEST_F(ReleaseTest, NoKeyNeededAsksNothing) {
    using enum LoginMethod;
    // In turn: a password-only login, a login without an id, and one that has the key in its first
    // list but not in its second. Each is a success without a key, not a failure.
    for (LoginKeyLogin login :
         {LoginKeyLogin{"l", {password}, {password}}, LoginKeyLogin{std::nullopt, {key}, {key}},
          LoginKeyLogin{"l", {key, password}, {password}}}) {
        LoginKeyRelease r = release();
        r.login = login;
        auto outcome = release_login_key(r);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(std::holds_alternative<NoKeyNeeded>(*outcome));
    }
    EXPECT_TRUE(client->releases.empty());
}

TEST_F(ReleaseTest, AgentRunTapIsAnsweredThenTheKeptApprovalIsUsedOnce) {
    client->release_answers = {ask()};
    LoginKeyRelease first = release();
    auto outcome = release_login_key(first);
    // An agent's run does not wait for the person. It ends with tap_answered, records the answer
    // and purpose in the run, and leaves the approval in the table for the repeated call.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), failure("tap_answered", "the person's tap is answered to the agent"));
    EXPECT_EQ(notices,
              (std::vector<std::string>{
                  "Tap 42 on your phone. (let this agent sign in to web-01 with your key for a while)"}));
    EXPECT_EQ(first.run->release_answer, ask());
    EXPECT_EQ(first.run->purpose, "let this agent sign in to web-01 with your key for a while");
    ASSERT_EQ(client->releases.size(), 1u);
    const Json sent = client->releases[0];
    EXPECT_EQ(sent["kind"], "for");
    EXPECT_EQ(sent["run_mark"], "mark-1");
    EXPECT_EQ(sent["operation"], "run_with_secret");
    EXPECT_EQ(sent["login_id"], "login-1");
    const std::string public_key = sent["public_key"];
    EXPECT_EQ(public_key.size(), 43u);  // base64url of 32 bytes, no padding
    EXPECT_EQ(public_key.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(table.size(), 1u);

    // The repeated call: the kept approval and its one-time key, no new key, no new ask.
    plaintext = R"({"key_material": )" + Json(make_key("released")).dump() + "}";
    client->release_answers = {sealed_answer()};
    outcome = release_login_key(release());
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<KeyAgent>>(*outcome));
    EXPECT_EQ(std::get<std::shared_ptr<KeyAgent>>(*outcome)->identities.size(), 1u);
    // The count stays at 1 and the public key is the same because the approval was asked for with
    // that key; a new one would not match it.
    EXPECT_EQ(client->one_time_keys, 1);
    ASSERT_EQ(client->releases.size(), 2u);
    EXPECT_EQ(client->releases[1]["kind"], "once");
    EXPECT_EQ(client->releases[1]["approval_id"], "ap-1");
    EXPECT_EQ(client->releases[1]["public_key"], public_key);
    EXPECT_EQ(opened_aad, aad_for("login-1"));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(notices.size(), 1u);

    // Used once: a third call asks afresh.
    client->release_answers = {ask("ap-2")};
    EXPECT_EQ(release_login_key(release()).error().code, "tap_answered");
    EXPECT_EQ(client->releases[2]["kind"], "for");
    EXPECT_EQ(client->one_time_keys, 2);
}

TEST_F(ReleaseTest, KeptApprovalAndAChangedSignIn) {
    client->release_answers = {ask()};
    ASSERT_EQ(release_login_key(release()).error().code, "tap_answered");
    client->bound = "sign-in-2";
    // The changed sign-in is noticed before anything is sent, so the request count stays at 1, and
    // the approval, which belongs to the former sign-in, is dropped.
    EXPECT_EQ(release_login_key(release()).error(), credentials::sign_in_changed_failure(false));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(client->releases.size(), 1u);
}

TEST_F(ReleaseTest, UnconfirmedSignInKeepsTheApprovalForLater) {
    client->release_answers = {ask()};
    ASSERT_EQ(release_login_key(release()).error().code, "tap_answered");
    // With no sign-in to compare, nothing is sent either, but the approval stays: it may prove
    // usable once the sign-in is known again.
    client->bound.reset();
    EXPECT_EQ(release_login_key(release()).error(), failure("use_not_asked", texts::use_not_asked_message));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(client->releases.size(), 1u);
}

TEST_F(ReleaseTest, KeptApprovalKeptAgainWhenCorvaneNeverAnswered) {
    client->release_answers = {ask()};
    ASSERT_EQ(release_login_key(release()).error().code, "tap_answered");
    // Without an answer the approval may still be unspent, so it goes back into the table. A
    // refusal is an answer, and the approval is then gone for good.
    client->release_answers = {
        std::unexpected(failure("cvn_unreachable", "Corvane did not answer (timeout)"))};
    EXPECT_EQ(release_login_key(release()).error().code, "cvn_unreachable");
    EXPECT_EQ(table.size(), 1u);
    client->release_answers = {std::unexpected(failure("approval_declined", "declined"))};
    EXPECT_EQ(release_login_key(release()).error().code, "approval_declined");
    EXPECT_EQ(table.size(), 0u);

    // An approval asked for again on a kept one.
    client->release_answers = {ask("ap-3"), ask("ap-4")};
    ASSERT_EQ(release_login_key(release()).error().code, "tap_answered");
    EXPECT_EQ(release_login_key(release()).error(),
              failure("unexpected_answer", "Corvane asked for approval again"));
}

TEST_F(ReleaseTest, ApprovalWithoutIdAndSignInUnknown) {
    client->release_answers = {Json{{"approval_required", true}}};
    EXPECT_EQ(release_login_key(release()).error(),
              failure("unexpected_answer", "Corvane's approval answer names no approval"));
    // A kept approval is later compared with the sign-in it was made under. With none known there
    // is nothing to record, so the call fails and keeps nothing.
    client->bound.reset();
    client->release_answers = {ask()};
    EXPECT_EQ(release_login_key(release()).error().code, "sign_in_unknown");
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(ReleaseTest, SealedKeyChecks) {
    struct Case {
        Json answer;
        std::string plaintext;
        Failure refusal;
    };
    const Failure other =
        failure("seal_invalid", "Corvane's sealed key is for another server or login than the one asked");
    // The first six rows spoil the associated data: another login, five fields, an empty third
    // field, another version, another server, no sealed part. Their plaintext "{}" holds no key,
    // so getting the "another server or login" refusal shows that this check comes first. The last
    // four rows have good data and bad plaintext.
    const Case cases[] = {
        {sealed_answer("login-2"), "{}", other},
        {Json{{"sealed", Json{{"aad", "v1|ssh_agent_key|r1|srv|login-1"}}}}, "{}", other},
        {Json{{"sealed", Json{{"aad", "v1|ssh_agent_key||srv|login-1|n"}}}}, "{}", other},
        {Json{{"sealed", Json{{"aad", "v2|ssh_agent_key|r|srv|login-1|n"}}}}, "{}", other},
        {Json{{"sealed", Json{{"aad", "v1|ssh_agent_key|r|other|login-1|n"}}}}, "{}", other},
        {Json::object(), "{}", other},
        {sealed_answer(), "[]", failure("seal_invalid", "the sealed key does not read")},
        {sealed_answer(), "not json", failure("seal_invalid", "the sealed key does not read")},
        {sealed_answer(), R"({"passphrase": "x"})",
         failure("seal_invalid", "the sealed answer holds no key")},
        {sealed_answer(), R"({"key_material": ""})",
         failure("seal_invalid", "the sealed answer holds no key")},
    };
    for (const Case& c : cases) {
        plaintext = c.plaintext;
        client->release_answers = {c.answer};
        EXPECT_EQ(release_login_key(release()).error(), c.refusal) << c.answer.dump() << " " << c.plaintext;
    }
    auto key = *client->one_time_key();
    // Opened directly, to see both secrets: the passphrase is optional, and an unknown member is
    // ignored.
    plaintext = R"({"key_material": "K", "passphrase": "P", "other": 1})";
    auto opened = open_sealed_login_key(*client, sealed_answer(), key, "srv", "login-1");
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_view(opened->key_material.view()), "K");
    EXPECT_EQ(text_view(opened->passphrase->view()), "P");
}

TEST_F(ReleaseTest, PersonAtTheKeyboardWaitsForTheTap) {
    // The second request waits on the same approval with the same public key. An answer that is
    // still pending is not asked about again but ends the call, and nothing is kept for later.
    client->release_answers = {ask(), Json{{"approval_pending", true}}};
    auto outcome = release_login_key(release(false));
    EXPECT_EQ(outcome.error(), failure("unexpected_answer", "Corvane asked for approval again"));
    EXPECT_EQ(notices.size(), 1u);
    ASSERT_EQ(client->releases.size(), 2u);
    EXPECT_EQ(client->releases[1]["kind"], "wait");
    EXPECT_EQ(client->releases[1]["approval_id"], "ap-1");
    EXPECT_EQ(client->releases[1]["public_key"], client->releases[0]["public_key"]);
    EXPECT_EQ(table.size(), 0u);

    // Without "show" the notice names the authenticator.
    notices.clear();
    client->release_answers = {Json{{"approval_required", true}, {"approval_id", "x"}},
                               Json{{"approval_pending", true}}};
    (void)release_login_key(release(false));
    EXPECT_EQ(notices,
              (std::vector<std::string>{"Approve it on your Tavlin Authenticator. (let this agent sign in to "
                                        "web-01 with your key for a while)"}));
}

TEST_F(ReleaseTest, ClientRefusalsComeFirst) {
    // Each refusal is set alone and returned unchanged, and the empty list of releases at the end
    // shows that both come before any request.
    client->confirm_use_answer = std::unexpected(failure("use_not_confirmed", "no"));
    EXPECT_EQ(release_login_key(release()).error().code, "use_not_confirmed");
    client->confirm_use_answer = {};
    client->start_call_answer = std::unexpected(failure("call_stopped", "stopped"));
    EXPECT_EQ(release_login_key(release()).error().code, "call_stopped");
    EXPECT_TRUE(client->releases.empty());
}

TEST_F(ReleaseTest, HooksMakeTheKeyAgentLoginKeyOnly) {
    plaintext = R"({"key_material": )" + Json(make_key("released")).dump() + "}";
    client->hooks_answer.login_key_only = true;
    client->release_answers = {sealed_answer()};
    auto outcome = release_login_key(release());
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    EXPECT_TRUE(std::get<std::shared_ptr<KeyAgent>>(*outcome)->login_key_only);
}

TEST_F(ReleaseTest, JumpRunReleasesBothLoginsAndLetsTheFirstGoOnAFailure) {
    plaintext = R"({"key_material": )" + Json(make_key("released")).dump() + "}";
    // One answer is enough, since the password-only second login sends no request and gives a null
    // agent.
    client->release_answers = {sealed_answer()};
    LoginKeyRelease second = release();
    second.login = {"l2", {LoginMethod::password}, {LoginMethod::password}};
    auto agents = run_with_login_key(release(), second, std::nullopt);
    ASSERT_TRUE(agents) << failure_text(agents.error());
    EXPECT_TRUE(agents->first);
    EXPECT_EQ(agents->second, nullptr);

    second.login = {"login-1", {LoginMethod::key}, {LoginMethod::key}};
    client->release_answers = {sealed_answer(), std::unexpected(failure("approval_declined", "declined"))};
    // The assignment also destroys the agents of the first run, so the directory check below
    // covers both runs: the first login's agent must be gone although only the second login was
    // refused.
    agents = run_with_login_key(release(), second, std::nullopt);
    EXPECT_EQ(agents.error().code, "approval_declined");
    EXPECT_FALSE(private_dirs_left());
}

}  // namespace
}  // namespace tavlin::ssh
