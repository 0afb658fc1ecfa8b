#include "ssh_run/execute.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/later_cleanup.hpp"
#include "core/trusted_program.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/private_dir.hpp"
#include "ssh_run/counted_reads.hpp"
#include "ssh_run/fake_client.hpp"
#include "ssh_run/released_secrets.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh_run {
namespace {

using test::FakeClient;
using Words = std::vector<std::string>;

// A direct run whose ssh never starts: the closure notes the final words and answers exit 0;
// `ssh -G` and the pin are the counting fakes.
struct ExecuteScene {
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    Json item = {{"title", "Web"},
                 {"type", "server"},
                 {"operations_granted", {"ssh_login"}},
                 {"ssh_host", "127.0.0.1:2222"},
                 {"host_fingerprint", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}};
    test::CountedReads counted;
    std::vector<Words>& reads = counted.reads;
    std::vector<Words> started;
    ExecuteContext context;
    SshRunRequest request;
    PipedOutcome ended{.exit_code = 0};  // how the closure's ssh ends

    ExecuteScene() {
        client->on_call_tool = [this](std::string_view name, const Json&) -> Result<Json> {
            if (name == "describe_credential") return item;
            return std::unexpected(test::not_faked(name));
        };
        counted.install(context);
        context.agent_call = false;
        request.item_id = "srv-1";
        request.title = "Web";
        request.granted_host = "127.0.0.1:2222";
        request.ssh_host = "127.0.0.1";
        request.port = 2222;
        request.user = "tvz-deploy";
        request.ssh_argv = ssh::ssh_command_base("127.0.0.1", 2222, "tvz-deploy", "true");
        request.remote_command = "true";
        request.host_fingerprint = text_of(item, "host_fingerprint");
    }

    Result<RunOutcome> run() {
        const RunClosure closure = [this](const Words& argv, const std::vector<ssh::EnvChange>&) {
            started.push_back(argv);
            return ended;
        };
        return execute_ssh_run(request, client, nullptr, closure, "/bin/true", context);
    }

    int describes() { return client->describes(); }
};

TEST(ExecuteSshRun, TheDescribedServerAndEachSshWordsAreReadOnce) {
    ExecuteScene s;
    s.request.described_item = s.item;
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    EXPECT_EQ(outcome->run.exit_code, 0);
    ASSERT_EQ(s.started.size(), 1u);
    EXPECT_EQ(s.describes(), 0) << "the plan reads the server the preparation described";

    // The configuration and the pin share one reading of the probe words; the final words are
    // read once more by the plan, as ssh will run them.
    const Words probe = ssh::ssh_command_base("127.0.0.1", 2222, "probe", "true");
    ASSERT_EQ(s.reads.size(), 2u);
    EXPECT_EQ(s.reads[0], probe);
    EXPECT_EQ(s.reads[1], s.started[0]);
}

// The run's ssh is looked up once, only in folders that root alone may change: a folder of the
// person's that PATH names first (Debian's ~/.local/bin) is passed over, and with nothing but such
// folders on PATH the run is refused before anything starts.
TEST(ExecuteSshRun, TheRunsSshComesFromAFolderRootAloneMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives a folder to another user: runs as root, as CI does";
    test_support::TempDir planted("tvz-planted-");
    const std::filesystem::path fake = planted.path() / "ssh";
    std::ofstream(fake) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    ASSERT_EQ(::chown(planted.path().c_str(), 65534, 65534), 0);
    const char* inherited = std::getenv("PATH");
    const std::string path = inherited ? inherited : "";
    const auto real = find_trusted_program("ssh", path);
    ASSERT_TRUE(real);
    {
        test_support::EnvGuard first("PATH", planted.path().string() + ":" + path);
        ExecuteScene s;
        auto outcome = s.run();
        ASSERT_TRUE(outcome) << failure_text(outcome.error());
        ASSERT_EQ(s.started.size(), 1u);
        EXPECT_EQ(s.started[0].front(), real->path);
    }
    {
        test_support::EnvGuard only("PATH", planted.path().string());
        ExecuteScene s;
        auto outcome = s.run();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, "program_not_trusted");
        EXPECT_NE(outcome.error().message.find("(" + planted.path().string() + ")"), std::string::npos);
        EXPECT_TRUE(s.started.empty());
    }
}

TEST(ExecuteSshRun, ThePreparationsReadingServesOnlyItsOwnWords) {
    const Words probe = ssh::ssh_command_base("127.0.0.1", 2222, "probe", "true");
    const ssh::SshDestination read_before{{"hostname", "127.0.0.1"}, {"port", "2222"}};
    ExecuteScene s;
    s.request.config_read = {probe, settings_read(read_before)};
    ASSERT_TRUE(s.run());
    ASSERT_EQ(s.reads.size(), 1u) << "only the final words are read";
    EXPECT_EQ(s.reads[0], s.started.at(0));

    // A reading of other words (another -F) is not taken for these.
    ExecuteScene other;
    other.request.extra_options = {"-F", "/dev/null"};
    other.request.config_read = {probe, settings_read(read_before)};
    ASSERT_TRUE(other.run());
    ASSERT_EQ(other.reads.size(), 2u);
    EXPECT_EQ(other.reads[0], run_config_words("127.0.0.1", 2222, {"-F", "/dev/null"}));
}

// Without a pin to look up first, the final words are read while the preparation's reading may
// still be under way: the reading starts before the run's configuration is written and takes its
// text when it is there; the plan then asks nothing more of ssh -G.
TEST(ExecuteSshRun, TheFinalWordsAreReadBeforeTheConfigurationIsWritten) {
    const Words probe = ssh::ssh_command_base("127.0.0.1", 2222, "probe", "true");
    const ssh::SshDestination read_before{{"hostname", "127.0.0.1"}, {"port", "2222"}, {"user", "probe"}};
    ExecuteScene s;
    s.request.host_fingerprint.reset();
    s.request.config_read = {probe, settings_read(read_before)};
    std::vector<Words> early;
    bool written_before = true;
    std::string text;
    s.context.ssh_g_later =
        [&](const Words& words, const std::filesystem::path& config,
            const std::function<Result<std::string>()>& given) -> Result<ssh::SshDestination> {
        early.push_back(words);
        const auto f = std::find(words.begin(), words.end(), "-F");
        written_before = f == words.end() || f + 1 == words.end() || *(f + 1) != config.string() ||
                         std::filesystem::exists(config);
        text = TRY(given());
        return ssh::SshDestination{{"hostname", "127.0.0.1"}, {"port", "2222"}, {"user", "tvz-deploy"}};
    };
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    ASSERT_EQ(s.started.size(), 1u);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0], s.started[0]);
    EXPECT_FALSE(written_before) << "the reading starts before the file is there, named by the words";
    EXPECT_EQ(text, ssh::run_ssh_config_text(read_before));
    EXPECT_TRUE(s.reads.empty()) << "the final words are not read again";
}

// A reading of the final words made ahead (while Corvane answered) serves the run only when the
// run's words and the configuration's text are the ones it was made with; else the run reads
// its words afresh. The run uses the directory and file name the words were made with.
TEST(ExecuteSshRun, AReadingMadeAheadServesOnlyTheWordsAndTextItWasMadeFor) {
    const Words probe = ssh::ssh_command_base("127.0.0.1", 2222, "probe", "true");
    const ssh::SshDestination read_before{{"hostname", "127.0.0.1"}, {"port", "2222"}, {"user", "probe"}};
    ssh::SshDestination read_elsewhere = read_before;
    read_elsewhere["hostname"] = "127.0.0.2";
    struct Case {
        const char* what;
        std::string user;              // the user the words were made for
        ssh::SshDestination settings;  // the configuration they were read with
        std::size_t early;             // readings that take the configuration's text (the one made ahead too)
        std::size_t late;              // readings once the file is written
    };
    const Case cases[] = {
        {"the run's words and text", "tvz-deploy", read_before, 1, 0},
        {"another user's words", "tvz-other", read_before, 2, 0},
        {"the run's words with another configuration", "tvz-deploy", read_elsewhere, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExecuteScene s;
        s.request.host_fingerprint.reset();
        s.request.config_read = {probe, settings_read(read_before)};
        std::mutex mutex;
        std::vector<Words> later;
        s.context.ssh_g_later =
            [&](const Words& words, const std::filesystem::path&,
                const std::function<Result<std::string>()>& given) -> Result<ssh::SshDestination> {
            TRY(given());
            std::lock_guard lock(mutex);
            later.push_back(words);
            return ssh::SshDestination{{"hostname", "127.0.0.1"}, {"port", "2222"}, {"user", "tvz-deploy"}};
        };
        SshRunRequest expected = s.request;
        expected.user = c.user;
        expected.ssh_argv = ssh::ssh_command_base("127.0.0.1", 2222, c.user, "true");
        s.request.final_words_ahead = read_final_words_ahead(expected, settings_read(c.settings), s.context);
        ASSERT_TRUE(s.request.final_words_ahead);
        const std::filesystem::path config = s.request.final_words_ahead->config.path;
        auto outcome = s.run();
        ASSERT_TRUE(outcome) << failure_text(outcome.error());
        ASSERT_EQ(s.started.size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(config)) << "the run writes the file the words name";
        s.request.final_words_ahead.reset();  // waits for a reading the run did not take
        wait_for_later_cleanup();
        EXPECT_FALSE(std::filesystem::exists(config.parent_path()));
        EXPECT_EQ(later.size(), c.early);
        EXPECT_EQ(s.reads.size(), c.late);
        const auto run_s = [&](const std::vector<Words>& read) {
            return static_cast<std::size_t>(std::count(read.begin(), read.end(), s.started[0]));
        };
        EXPECT_EQ(run_s(later) + run_s(s.reads), c.late + 1) << "the words ssh runs with";
    }
}

TEST(ExecuteSshRun, WithoutADescribedServerThePlanDescribesIt) {
    ExecuteScene s;
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    EXPECT_EQ(s.describes(), 1);

    // The plan's own reading still guards the grant: a server no longer granted is not run.
    ExecuteScene revoked;
    revoked.item["operations_granted"] = Json::array();
    auto refused = revoked.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "no_grant");
    EXPECT_TRUE(revoked.started.empty());
}

// ssh's refusal of every way in, as it says it, of a login of the run; anything else that ends
// with 255 is the command's own end (its own ssh refused elsewhere too) or a lost connection.
TEST(LoginRefused, OnlySshsOwnRefusalOfTheRunsLoginWithNothingOnStandardOutput) {
    const std::string refusal = "tvz-deploy@127.0.0.1: Permission denied (publickey,password).";
    const std::vector<std::string> run_login = {"tvz-deploy@127.0.0.1"};
    const std::vector<std::string> hops = {"tvz-jump@127.0.0.1", "tvz-deploy@127.0.0.2"};
    struct Case {
        std::optional<int> exit_code;
        std::string out;
        std::string err;
        std::vector<std::string> logins;
        bool refused;
    };
    const std::vector<Case> cases = {
        {255, "", refusal + "\n", run_login, true},
        {255, "", refusal + "\n", {}, true},  // the run's login unknown: any refusal
        {255, "",
         "Warning: Permanently added '[127.0.0.1]:22' to the list of known hosts.\r\n" + refusal + "\r\n",
         run_login, true},
        {255, "", "Permission denied, please try again.\n" + refusal, run_login, true},
        {255, "",
         "tvz-jump@127.0.0.1: Permission denied (publickey).\r\nConnection closed by UNKNOWN port 65535\r\n",
         hops, true},
        {255, "", "tvz-deploy@127.0.0.2: Permission denied (password).\n", hops, true},
        {255, "", "git@10.0.0.9: Permission denied (publickey).\n", run_login, false},
        {255, "", "x-tvz-deploy@127.0.0.1: Permission denied (publickey).\n", run_login, false},
        {255, "", refusal + "\n", hops, false},
        {255, "out\n", refusal + "\n", run_login, false},
        {255, "", "", run_login, false},
        {255, "", "cat: /root/x: Permission denied\n", run_login, false},
        {255, "", "Connection closed by 127.0.0.1 port 22\n", run_login, false},
        {1, "", refusal + "\n", run_login, false},
        {std::nullopt, "", refusal + "\n", run_login, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            login_refused(PipedOutcome{.stdout_text = c.out, .stderr_text = c.err, .exit_code = c.exit_code},
                          c.logins),
            c.refused)
            << c.out << "|" << c.err;
}

TEST(ExecuteSshRun, ALoginNoteOnlyWhenTheServerLetNobodyIn) {
    const std::string note =
        "\"Web\" refused the certificate and asked for nothing else. Add the key's public half to "
        "~/.ssh/authorized_keys for this login on the server, or give the login another sign-in method.";
    const auto note_of = [](PipedOutcome ended) {
        ExecuteScene s;
        s.request.login_plan = LoginPlan{.methods = {LoginMethod::certificate}, .login_id = "l1"};
        s.ended = std::move(ended);
        auto outcome = s.run();
        EXPECT_TRUE(outcome) << failure_text(outcome.error());
        return outcome ? outcome->note : std::nullopt;
    };
    EXPECT_EQ(note_of({.stdout_text = "out\n", .exit_code = 255}), std::nullopt) << "the command's own 255";
    EXPECT_EQ(note_of({.stderr_text = "Connection closed by 127.0.0.1 port 2222\n", .exit_code = 255}),
              std::nullopt);
    EXPECT_EQ(
        note_of({.stderr_text = "tvz-deploy@127.0.0.1: Permission denied (publickey).\n", .exit_code = 255}),
        std::optional<std::string>(note));
    EXPECT_EQ(note_of({.stderr_text = "git@10.0.0.9: Permission denied (publickey).\n", .exit_code = 255}),
              std::nullopt)
        << "the command's own ssh refused elsewhere";
}

// What this process released before (for any server) is masked in a later run's output, and so is
// the part of it that the runner's cap left at the end of a stream.
// ssh has ended when the run's answer is made: the askpass server, the vault agent and the run's
// folder are taken down after it, by the later clean-up, and nothing of them is left once that ran.
TEST(ExecuteSshRun, TheAnswerDoesNotWaitForTheRunsCleanUp) {
    ExecuteScene s;
    std::vector<std::filesystem::path> made;
    const RunClosure closure = [&](const Words& argv, const std::vector<ssh::EnvChange>& env) {
        for (const ssh::EnvChange& change : env)
            if (change.name == "TAVLIN_ASKPASS_SOCKET" || change.name == "SSH_AUTH_SOCK")
                made.push_back(std::filesystem::path(change.value.value_or("")).parent_path());
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == "-F") made.push_back(std::filesystem::path(argv[i + 1]).parent_path());
        return PipedOutcome{.exit_code = 0};
    };
    std::promise<void> open;
    clean_up_later([opened = open.get_future().share()] { opened.wait(); });
    auto outcome = execute_ssh_run(s.request, s.client, nullptr, closure, "/bin/true", s.context);
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    ASSERT_EQ(made.size(), 3u) << "the askpass server's, the agent's and the run's folders";
    for (const auto& dir : made)
        EXPECT_TRUE(std::filesystem::exists(dir)) << dir << " waits for the clean-up";
    open.set_value();
    wait_for_later_cleanup();
    for (const auto& dir : made) EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(ExecuteSshRun, KeptValuesAndTheirPartsAtTheCapAreMasked) {
    const std::string value = "kept-" + hex_encode(*random_bytes(8));
    keep_released_secret(value);
    const std::string cut = std::string(run_output_cap - 6, 'x') + value.substr(0, 6);
    ExecuteScene s;
    s.ended = {
        .stdout_text = cut, .stderr_text = "API_KEY=" + value + "\n", .exit_code = 0, .truncated = true};
    auto outcome = s.run();
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    EXPECT_EQ(outcome->run.stdout_text, std::string(run_output_cap - 6, 'x') + "[redacted]");
    EXPECT_EQ(outcome->run.stderr_text, "API_KEY=[redacted]\n");

    // A stream that was not cut keeps what merely looks like a beginning.
    ExecuteScene whole;
    whole.ended = {.stdout_text = "ends with " + value.substr(0, 6), .exit_code = 0};
    auto kept = whole.run();
    ASSERT_TRUE(kept) << failure_text(kept.error());
    EXPECT_EQ(kept->run.stdout_text, "ends with " + value.substr(0, 6));
}

}  // namespace
}  // namespace tavlin::ssh_run
