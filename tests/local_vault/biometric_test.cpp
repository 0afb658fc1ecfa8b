/*
 * Tests how the vault asks whether the person present is its owner: a status answer for the page,
 * and a yes-or-no confirmation. The first tests drive biometric_status and biometric_verify with a
 * scripted check, so that answers, notes and reasons can be compared exactly. Later ones use the
 * platform's own check, pointed at a bus where a Python process plays fprintd and polkit and
 * records the polkit calls for the test to read back. Those skip themselves unless the surrounding
 * run supplies a private bus. Between the two, the policy file is read as text.
 */
#include "local_vault/biometric.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/ready_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
using test_support::EnvGuard;
using test_support::TempDir;

// ---- the commands over a scripted check ------------------------------------------------------

class ScriptedOwnerCheck final : public platform::OwnerCheck {
public:
    // Tests whether `unavailable` has a value, not whether it has text: an empty string still
    // means unavailable, with nothing said about why.
    std::expected<void, platform::OwnerCheckUnavailable> available() override {
        if (unavailable) return std::unexpected(platform::OwnerCheckUnavailable{*unavailable});
        return {};
    }
    // Answers from `confirmed` alone and does not look at `unavailable`, so a test can set the two
    // apart. The reason is copied because a view need not outlive the call.
    bool verify(std::string_view reason) override {
        reasons.emplace_back(reason);
        return confirmed;
    }
    std::optional<std::string> unavailable;
    bool confirmed = false;
    // Grows by one for each verify, so a test sees how often it was asked as well as with what.
    std::vector<std::string> reasons;
};

// Puts either outcome into one string, so that a command that fails unexpectedly shows its error
// text in the comparison.
std::string answer_text(const CommandResult<OrderedJson>& answer) {
    return answer ? *write_json(*answer) : answer.error().text();
}

TEST(BiometricReason, IsCleanedCutAndDefaulted) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The letters run through the alphabet, so a cut that starts at the wrong place gives
    // different text and not just another length.
    const std::string two_hundred = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += static_cast<char>('a' + i % 26);
        return s;
    }();
    // The limit of 120 counts what is left after control characters are dropped: 119 letters and X
    // fill it, the escape between them costs nothing, and Y falls off. It counts characters, not
    // bytes: 119 x's and a two-byte letter make 121 bytes and stay whole. Text with nothing but
    // blanks left gives the default, yet padding around real words is kept, and a dropped newline
    // leaves no space behind.
    const Case cases[] = {
        {"", "open Tavlin Zuzid"},
        {" \t\n \x7f  ", "open Tavlin Zuzid"},
        {"\xC2\xA0\xE3\x80\x80 \xC2\x85", "open Tavlin Zuzid"},
        {"turn on Touch ID for Tavlin Zuzid", "turn on Touch ID for Tavlin Zuzid"},
        {"first line\nsecond line", "first linesecond line"},
        {"  padded  ", "  padded  "},
        {two_hundred, two_hundred.substr(0, 120)},
        {"\x01\x02" + two_hundred.substr(0, 119) + "\x1b" + "XY", two_hundred.substr(0, 119) + "X"},
        {std::string(130, 'x') + "\xC3\xA9", std::string(120, 'x')},
        {std::string(119, 'x') + "\xC3\xA9\xC3\xA9", std::string(119, 'x') + "\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_biometric_reason(c.in), c.out) << c.in;
}

// The page's reason says what to do; what the system said goes to the diagnostic log.
TEST(Biometric, StatusSaysWhatToDoAndNotesWhatTheSystemSaid) {
    const std::string unavailable = std::string(R"({"available":false,"kind":"none","reason":")") +
                                    std::string(biometric_texts::not_available) + R"("})";
    struct Case {
        std::optional<std::string> unavailable;
        std::string answer;
        std::vector<std::string> notes;
    };
    // Both failing cases give the page the same fixed text and differ only in the note. An empty
    // message is noted as "no reason given", so the line does not end at its colon.
    const Case cases[] = {
        {std::nullopt, R"({"available":true,"kind":"touch_id","reason":null})", {}},
        {"Could not connect: No such file or directory",
         unavailable,
         {"fingerprint check not available: Could not connect: No such file or directory"}},
        {"", unavailable, {"fingerprint check not available: no reason given"}},
    };
    for (const Case& c : cases) {
        ScriptedOwnerCheck check;
        check.unavailable = c.unavailable;
        std::vector<std::string> notes;
        EXPECT_EQ(answer_text(biometric_status(check, [&](std::string_view n) { notes.emplace_back(n); })),
                  c.answer);
        EXPECT_EQ(notes, c.notes);
    }
}

TEST(Biometric, VerifyAsksWithTheCleanedReasonAndAnswersTheOutcome) {
    for (bool confirmed : {true, false}) {
        ScriptedOwnerCheck check;
        check.confirmed = confirmed;
        // An impossible fingerprint check does not stop the question: the password may do.
        check.unavailable = "No devices available";
        // A bell and a space clean down to nothing, so the default reason expected below shows
        // that biometric_verify cleans the text itself before it asks.
        auto answer = biometric_verify(check, "\x07 ");
        // This tests whether the command ran, not the bool it holds: a person who declines gives a
        // successful answer of false, not an error.
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, confirmed);
        EXPECT_EQ(check.reasons, std::vector<std::string>{"open Tavlin Zuzid"});
    }
}

// The action the check asks polkit about must be the one the installed policy declares, and that
// one must ask the person every time.
TEST(OwnerCheckPolicy, DeclaresOurActionAskingEveryTime) {
    std::ifstream in(std::string(TAVLIN_SOURCE_DIR) + "/data/ai.tavlin.vault.policy");
    std::stringstream text;
    text << in.rdbuf();
    const std::string policy = text.str();
    // The closing quote is part of the search, so a longer id that merely begins with ours does
    // not match.
    const auto action = policy.find("<action id=\"" + std::string(platform::kOwnerCheckAction) + "\">");
    ASSERT_NE(action, std::string::npos);
    // Cut at this action's end tag, so that the defaults of another action cannot satisfy the
    // checks below.
    const std::string defaults = policy.substr(action, policy.find("</action>", action) - action);
    // Matching up to the closing tag rules out auth_self_keep, with which polkit remembers an
    // answer for a while and would not ask each time.
    for (const char* when : {"allow_any", "allow_inactive", "allow_active"})
        EXPECT_NE(defaults.find("<" + std::string(when) + ">auth_self</" + when + ">"), std::string::npos)
            << when;
}

// ---- the system check against stand-ins of fprintd and polkit --------------------------------

// The stand-in services in a process of their own, for one test.
class FakeServices {
public:
    // DBUS_SESSION_BUS_ADDRESS must be set, since the result of getenv goes straight into the
    // arguments; OwnerCheckBus skips its tests before this point when it is not.
    FakeServices(const std::string& fprint, const std::string& polkit, const fs::path& record)
        : process_({"/usr/bin/python3", std::string(TAVLIN_SOURCE_DIR) + "/tests/e2e/fake_owner_services.py",
                    std::getenv("DBUS_SESSION_BUS_ADDRESS"), "--fprint", fprint, "--polkit", polkit,
                    "--record", record.string()}) {}
    bool ready() const { return process_.ready(); }

private:
    test_support::ReadyProcess process_;
};

class OwnerCheckBus : public ::testing::Test {
protected:
    void SetUp() override {
        // A desktop session commonly has a bus address of its own, so the second variable must
        // also say that this run is meant for these tests. GTEST_SKIP returns from here, and the
        // test body does not run.
        if (!std::getenv("TAVLIN_TEST_OWNER_BUS") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs a private bus: run through the owner_check_fake_bus test";
        dir_.emplace("tavlin-owner-");
        ASSERT_FALSE(dir_->path().empty());
        bus_.set("TAVLIN_OWNER_CHECK_BUS", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    }
    fs::path record() const { return dir_->path() / "polkit-calls.jsonl"; }
    // Reads one JSON value per line, in the order written. A file that does not exist gives no
    // calls, which the absent polkit case relies on; a malformed line throws.
    std::vector<nlohmann::json> recorded() const {
        std::vector<nlohmann::json> calls;
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
        return calls;
    }

    // Filled by SetUp only once the bus is known to be there; record() dereferences it and so
    // needs SetUp to have got that far.
    std::optional<TempDir> dir_;
    EnvGuard bus_;
};

TEST_F(OwnerCheckBus, StatusFollowsTheFingerprintService) {
    struct Case {
        std::string fprint;
        std::string answer;  // the whole answer, or what the note holds of the system's words
    };
    const std::string unavailable = R"({"available":false,"kind":"none","reason":")" +
                                    std::string(biometric_texts::not_available) + R"("})";
    // Only `fingers` gives the whole answer; the other rows give a piece of the system's message
    // to look for in the note.
    const Case cases[] = {
        {"fingers", R"({"available":true,"kind":"touch_id","reason":null})"},
        {"no-device", "No devices available"},
        {"no-fingers", "Failed to discover prints"},
        {"empty-list", "no fingerprints are enrolled"},
        {"absent", "net.reactivated.Fprint"},
    };
    for (const Case& c : cases) {
        // With polkit absent in each case, an available answer shows that status depends on the
        // fingerprint service alone.
        FakeServices services(c.fprint, "absent", record());
        ASSERT_TRUE(services.ready()) << c.fprint;
        std::vector<std::string> notes;
        const std::string answer = answer_text(biometric_status(
            *platform::make_owner_check(), [&](std::string_view n) { notes.emplace_back(n); }));
        if (c.fprint == "fingers") {
            EXPECT_EQ(answer, c.answer);
            EXPECT_TRUE(notes.empty());
            continue;
        }
        EXPECT_EQ(answer, unavailable) << c.fprint;
        ASSERT_EQ(notes.size(), 1u) << c.fprint;
        EXPECT_TRUE(notes[0].starts_with("fingerprint check not available: ")) << notes[0];
        EXPECT_NE(notes[0].find(c.answer), std::string::npos) << c.fprint << ": " << notes[0];
    }
}

TEST_F(OwnerCheckBus, VerifyAsksPolkitForOurActionAboutThisProcess) {
    struct Case {
        std::string polkit;
        bool confirmed;
    };
    // Only an outright allow confirms. A challenge, polkit's way of saying that authentication is
    // still needed, counts as no, and so does a polkit that cannot be reached.
    for (const Case& c :
         {Case{"allow", true}, Case{"deny", false}, Case{"challenge", false}, Case{"absent", false}}) {
        // Calls recorded for the case before would spoil the count of one below.
        ASSERT_TRUE(test_support::remove_tree(record()));
        FakeServices services("absent", c.polkit, record());
        ASSERT_TRUE(services.ready()) << c.polkit;
        auto answer = biometric_verify("unlock the window");
        ASSERT_TRUE(answer) << c.polkit;
        EXPECT_EQ(*answer, c.confirmed) << c.polkit;
        const auto calls = recorded();
        if (c.polkit == "absent") {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.polkit;
        const auto& call = calls[0];
        // Spelled out and not taken from kOwnerCheckAction, so that a change of the constant is
        // noticed here.
        EXPECT_EQ(call["action"], "ai.tavlin.vault.confirm-owner");
        EXPECT_EQ(call["subject_kind"], "unix-process");
        // The check runs inside the test, so the subject is the test's own process. A pid can be
        // reused, which is why polkit wants the start time beside it.
        EXPECT_EQ(call["subject"]["pid"], ::getpid());
        EXPECT_EQ(call["subject"]["uid"], ::getuid());
        EXPECT_GT(call["subject"]["start-time"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(call["flags"], 1) << "the person must be allowed to answer";
        EXPECT_EQ(call["details"], nlohmann::json::object());
    }
}

// A plain TEST without the fixture, so it also runs where there is no private bus. Failing to
// connect must come out as a successful false from verify, not as an error and not as a yes.
TEST(OwnerCheckNoBus, NoBusMeansNotAvailableAndNotConfirmed) {
    EnvGuard bus("TAVLIN_OWNER_CHECK_BUS", "unix:path=/nonexistent/tavlin-test-bus");
    const std::string answer = answer_text(biometric_status());
    EXPECT_EQ(answer, R"({"available":false,"kind":"none","reason":")" +
                          std::string(biometric_texts::not_available) + R"("})");
    auto verified = biometric_verify("open");
    ASSERT_TRUE(verified);
    EXPECT_FALSE(*verified);
}

}  // namespace
}  // namespace tavlin::local_vault
