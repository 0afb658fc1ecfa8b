/*
 * Drives prepare_ssh_wrapper from request to runner without starting ssh: FakeCalls answers the
 * tool and sign-in calls, a reader supplies the destination settings, and a runner records the
 * command it is handed. The tests change those answers, then check the command, the failure
 * returned and what is left in the temporary directory. A refused run must leave the record of
 * started commands empty.
 */
#include "ssh/prepare_wrapper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/later_cleanup.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/fake_calls.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using testing::FakeCalls;
using Words = std::vector<std::string>;

// Entries of TMPDIR that a run leaves: none once it returned and its clean-up ran.
std::vector<std::string> run_leftovers() {
    // Clean-up may still be running after the call returned, so listing the directory before this
    // wait could report entries that are about to go.
    wait_for_later_cleanup();
    std::vector<std::string> found;
    const char* tmp = std::getenv("TMPDIR");
    for (const auto& entry : std::filesystem::directory_iterator(tmp ? tmp : "/tmp")) {
        const std::string name = entry.path().filename().string();
        // The process id keeps entries of other test processes sharing the directory out of the
        // result.
        if (name.starts_with("tavlin-ssh-") && name.find(std::to_string(::getpid())) != std::string::npos)
            found.push_back(name);
    }
    return found;
}

// The fixture's defaults describe a run that is allowed: the item "srv" grants ssh_login for
// build-01, and the settings read for ssh name the same host. A test breaks one of these before it
// calls prepare.
struct PrepareTest : ::testing::Test {
    std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
    SshDestination destination{{"hostname", "build-01"}, {"port", "22"}, {"controlpath", "none"}};
    std::vector<Words> started;
    std::vector<bool> socket_seen;

    PrepareTest() {
        calls->tool_answers["describe_credential:srv"] =
            Json{{"operations_granted", Json::array({"ssh_login"})}, {"ssh_host", "build-01"}};
    }
    // Both lambdas use the fixture's members when they are called, so a change to destination made
    // before prepare is what the plan sees.
    Result<int> prepare(PlanRequest request, AgentSettings settings = {}) {
        return prepare_ssh_wrapper(
            calls, std::move(request), settings, nullptr,
            [this](const Words&) -> Result<SshDestination> { return destination; }, std::nullopt,
            [this](const Words& command, const std::filesystem::path& socket) {
                started.push_back(command);
                struct stat info {};
                // The socket has to be looked at here, while the run is in progress, since the
                // clean-up takes it away afterwards.
                socket_seen.push_back(::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode));
                // A result other than 0 shows that the runner's own code is passed back.
                return 7;
            });
    }
};

TEST_F(PrepareTest, SshItselfGetsTheNoSharingBlockAndNoWrapper) {
    auto code = prepare({.command = {"ssh", "build-01", "uptime"}, .server_item = "srv"});
    ASSERT_TRUE(code) << failure_text(code.error());
    EXPECT_EQ(*code, 7);
    ASSERT_EQ(started.size(), 1u);
    // The options stand before the host because ssh keeps the first value it obtains for an
    // option, and words after the host belong to the remote command.
    EXPECT_EQ(started[0], (Words{"ssh", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o",
                                 "ControlPersist=no", "-o", "VerifyHostKeyDNS=no", "build-01", "uptime"}));
    EXPECT_EQ(socket_seen, std::vector<bool>{true});
    EXPECT_EQ(calls->confirm_sign_in_calls, 1);
    EXPECT_TRUE(run_leftovers().empty());
}

TEST_F(PrepareTest, AnotherProgramRunsThroughTheRunShim) {
    auto code = prepare({.command = {"git", "fetch"}, .host = "build-01"});
    ASSERT_TRUE(code) << failure_text(code.error());
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(started[0].size(), 3u);
    EXPECT_TRUE(started[0][0].ends_with("/run")) << started[0][0];
    // This name carries the prefix and process id that run_leftovers looks for, so a shim
    // directory left behind would be found there.
    EXPECT_NE(started[0][0].find("/tavlin-ssh-wrap-" + std::to_string(::getpid()) + "-"), std::string::npos);
    EXPECT_EQ(Words(started[0].begin() + 1, started[0].end()), (Words{"git", "fetch"}));
    EXPECT_TRUE(run_leftovers().empty());
    EXPECT_FALSE(std::filesystem::exists(started[0][0]));  // removed once the runner returned
}

TEST_F(PrepareTest, TheLastSignInCheckStopsTheRunBeforeItStarts) {
    // A declared destination: confirm_sign_in, and its use_not_confirmed speaks of a command.
    Failure unconfirmed = failure("use_not_confirmed", "so this was not given");
    // Set so that the check below can tell whether the flag survives the change of message.
    unconfirmed.may_repeat = true;
    calls->confirm_sign_in_answer = std::unexpected(unconfirmed);
    auto refused = prepare({.command = {"git", "fetch"}, .host = "build-01"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "use_not_confirmed");
    // The code stays the same while the message is replaced: "this was not given" becomes a
    // sentence about the command.
    EXPECT_EQ(refused.error().message,
              "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is "
              "still active "
              "and may be used, so this command was not started.");
    EXPECT_TRUE(refused.error().may_repeat);

    // Signatures only: the call's sign-in mark must be unchanged.
    calls->unchanged_answer = std::unexpected(failure("sign_in_changed", "changed"));
    EXPECT_EQ(prepare({.command = {"git", "commit", "-S"}, .sshsig_only = true}).error(),
              failure("sign_in_changed", "changed"));
    // Covers both refusals above, as they share one record.
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(run_leftovers().empty());
}

TEST_F(PrepareTest, OtherFailuresPassUnchanged) {
    const Failure other = failure("sign_in_changed", "x");
    // Only use_not_confirmed is reworded; another code comes back equal in every compared field.
    EXPECT_EQ(use_not_confirmed_failure(other), other);
    // A plan refusal: nothing made, nothing started.
    destination["hostname"] = "elsewhere";
    // The item's ssh_host is build-01 but the settings now say elsewhere, so the plan ends before
    // the runner.
    EXPECT_EQ(prepare({.command = {"ssh", "build-01"}, .server_item = "srv"}).error().code,
              "destination_mismatch");
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(run_leftovers().empty());
}

// The signing keys a require_granted plan must find before ssh starts are asked for while ssh -G
// reads the plan's settings, not after: the reading waits (with a ceiling) for that listing to
// arrive. A plan whose check does not list, or that cannot know it yet, asks nothing ahead.
TEST_F(PrepareTest, TheUntappedSignInListingComesWhileSshReadsItsSettings) {
    const Json described{{"operations_granted", Json::array({"ssh_login"})}, {"ssh_host", "build-01"}};
    struct Row {
        const char* what;
        AgentMode mode;
        std::optional<Json> described;
        bool listed_while_reading;
        const char* refused;  // the plan's own outcome, unchanged
    };
    const std::vector<Row> rows = {
        {"a key login, the server described", AgentMode::require_granted, described, true,
         "no_untapped_sign_in"},
        {"a key login, the server not yet described", AgentMode::require_granted, std::nullopt, false,
         "no_untapped_sign_in"},
        {"a login that may also use other keys", AgentMode::offer_granted, described, false, nullptr},
    };
    // An empty listing holds no key to find, which is why the require_granted rows end in
    // no_untapped_sign_in.
    calls->tool_answers["list_credentials"] = Json{{"items", Json::array()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share one FakeCalls, so without this the listings of an earlier row would count
        // in the next.
        calls->calls.clear();
        bool listed = false;
        const auto listings = [this] { return calls->calls_named("list_credentials").size(); };
        const SshSettingsReader reader = [&](const Words&) -> Result<SshDestination> {
            // Where no early listing is expected the ceiling is already reached, so the reader
            // looks once and goes on instead of waiting.
            const auto ceiling =
                std::chrono::steady_clock::now() + std::chrono::seconds(row.listed_while_reading ? 20 : 0);
            // This loop holds up the reading, so the listing must arrive from another thread. If
            // it were asked for only after the reading, the loop would run its 20 seconds and
            // listed would stay false.
            while (listings() == 0 && std::chrono::steady_clock::now() < ceiling)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            listed = listings() > 0;
            return destination;
        };
        auto code = prepare_ssh_wrapper(
            calls, {.command = {"ssh", "build-01"}, .server_item = "srv", .described_item = row.described},
            {.replace_login = true, .mode = row.mode}, nullptr, reader, std::nullopt,
            [](const Words&, const std::filesystem::path&) { return 0; });
        EXPECT_EQ(listed, row.listed_while_reading);
        // A null refused means the plan goes through; the other rows must fail with the named
        // code, whether or not the listing came early.
        if (row.refused) {
            ASSERT_FALSE(code);
            EXPECT_EQ(code.error().code, row.refused);
            EXPECT_EQ(listings(), 1u);  // the listing asked ahead is the check's, not a second one
        } else {
            EXPECT_TRUE(code) << failure_text(code.error());
        }
    }
    EXPECT_TRUE(run_leftovers().empty());
}

}  // namespace
}  // namespace tavlin::ssh
