/*
 * Runs sign_in_browser_call, fill_in_my_chrome_call and browser_start_evidence against two
 * scripted fakes, one for the credential client and one for the app, the browser and the warnings.
 * A test loads queues of answers, makes the call, then reads back the recorded asks, releases,
 * starts, sign-ins and lines. The address driven comes from the app's answer, from the environment
 * or from starting the agent browser. That last path spans two calls: the first returns an
 * approval id, the second passes it on, and its release becomes the evidence for the start. Queues
 * drain from the front, so scripts must follow the order of asking.
 */
#include "ssh_run/browser_calls.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "browser/own_browser.hpp"
#include "browser/sign_in_browser.hpp"
#include "core/clock.hpp"
#include "credentials/call_control.hpp"
#include "ssh_run/fake_client.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace std::chrono_literals;
using credentials::OptText;
using test::FakeDescriptions;
using test::FakeExecutions;
using test::FakeFieldReleases;
using test::FakeSignInUse;
using test::FakeToolCalls;

// A client whose call may have a deadline and whose releases are scripted.
class BrowserClient final : public credentials::CredentialClient,
                            public FakeToolCalls,
                            public FakeDescriptions,
                            public FakeFieldReleases,
                            public FakeExecutions,
                            public FakeSignInUse,
                            public test::NoVaultSigning,
                            public test::NoKeyReleases,
                            public test::NoRefusalReports,
                            public test::NoSecretSending {
public:
    // Stays null unless a test sets it, and hooks() hands it out as it is. The two start path
    // tests put a deadline in it.
    std::shared_ptr<credentials::CallControl> control;
    std::deque<Result<Json>> releases;
    std::vector<std::string> released;  // "url approval purpose once"

    credentials::ClientHooks hooks() override {
        credentials::ClientHooks h;
        h.call_control = control;
        return h;
    }
    // The routes a browser call is not expected to take fail with not_faked, so a call that
    // strayed onto one would show up as an unexpected error code instead of passing quietly.
    Result<Json> release_url_waiting(std::string_view, std::string_view, std::string_view, OptText) override {
        return std::unexpected(failure("not_faked", "release_url_waiting"));
    }
    Result<Json> release_url_once(std::string_view, std::string_view, std::string_view, OptText) override {
        return std::unexpected(failure("not_faked", "release_url_once"));
    }
    Result<Json> release_url(std::string_view, std::string_view operation, std::string_view url,
                             OptText approval, OptText purpose, bool once) override {
        released.push_back(std::string(operation) + " " + std::string(url) + " " +
                           std::string(approval.value_or("-")) + " " + std::string(purpose.value_or("-")) +
                           (once ? " once" : " waits"));
        // front() on an empty deque is undefined behaviour, so running out of scripted answers has
        // to be caught here. The same guard stands in ask_agent_browser.
        if (releases.empty()) return std::unexpected(failure("not_faked", "release_url"));
        auto next = releases.front();
        releases.pop_front();
        return next;
    }
    void forget_approval_key(std::string_view) override {}
    Result<Json> browser_sign_in(std::string_view, std::string_view, OptText) override {
        return std::unexpected(failure("not_faked", "browser_sign_in"));
    }
};

// The application's door and the browser scripted; the address choice, the checks and the URL
// reading are the real ones.
class FakeSide final : public BrowserSide {
public:
    // A directory for each FakeSide, so a saved browser file written in one case cannot be seen by
    // the next.
    test_support::TempDir dir{"browser-calls-"};
    bool allowed = false;
    std::optional<std::string> environment;
    // Two things mean that no app answered: an empty queue, which is what a test gets by default,
    // or a queued nullopt, which allows a silent ask to be followed by an answered one.
    std::deque<std::optional<Json>> app_answers;  // none: no app
    int asks = 0;
    std::vector<std::string> started;  // host and evidence
    Result<std::string> start_answer = std::string("http://127.0.0.1:9555");
    std::vector<BrowserSignIn> sign_ins;
    Result<Json> sign_in_answer = Json{{"result", "signed_in"}};
    std::vector<std::string> lines;

    std::optional<std::filesystem::path> data_dir() override { return dir.path(); }
    bool own_browser_allowed() override { return allowed; }
    std::optional<std::string> environment_address() override { return environment; }
    std::optional<Json> ask_agent_browser() override {
        // Counted before the queue is read, so asks that nobody answers are counted too. The test
        // without an app relies on this to see two of them.
        ++asks;
        if (app_answers.empty()) return std::nullopt;
        auto next = app_answers.front();
        app_answers.pop_front();
        return next;
    }
    // An answer with ok true passes through whole. Any other becomes a failure with its own code
    // and message, or with the code "unavailable" and an empty message where those are missing.
    Result<Json> check_app_answer(const Json& answer) override {
        if (is_true(answer, "ok")) return answer;
        return std::unexpected(
            failure(text_or(answer, "code", "unavailable"), text_or(answer, "message", "")));
    }
    Result<std::string> check_devtools_address(std::string_view address) override {
        return browser::check_devtools_address(address);
    }
    Result<BrowserChoice> pick_address(const Result<std::optional<std::string>>& saved,
                                       const std::optional<std::string>& env) override {
        // Uses the real choice, so loopback checks and the tidying of addresses are under test
        // here. A failure from it goes back to the caller through TRY.
        const auto picked = TRY(browser::pick_agent_browser_address(saved, false, {}, env));
        return BrowserChoice{picked.address, picked.note};
    }
    Result<Url> parse_sign_in_url(std::string_view url) override { return browser::parse_sign_in_url(url); }
    Result<std::string> start_agent_browser(std::string_view host, const StartEvidence& e) override {
        // The host is written twice, first as the argument and then as the evidence holds it, so
        // one string comparison shows that the browser is started for the same host the evidence
        // names.
        started.push_back(std::string(host) + " " + e.operation + " " + e.item_id + " " + e.host + " " +
                          e.approval_id + " " + e.receipt + " " + std::to_string(e.released_at));
        return start_answer;
    }
    Result<Json> sign_in(credentials::CredentialClient&, const BrowserSignIn& s) override {
        sign_ins.push_back(s);
        return sign_in_answer;
    }
    Result<Json> fill_in_my_chrome(credentials::CredentialClient&, const Json&) override {
        return Json{{"result", "signed_in"}, {"host", "example.com"}};
    }
    // A fixed time, so the released_at in the evidence can be compared exactly: it is the
    // 1800000000 that ends the recorded start.
    std::uint64_t unix_now() override { return 1'800'000'000; }
    void warn(std::string_view line) override { lines.emplace_back(line); }
};

// Takes the members by value and marks the copy ok, which is what check_app_answer needs to let
// the answer through.
Json app(Json members) {
    members["ok"] = true;
    return members;
}

const Json login = {{"item_id", "item-1"}, {"url", "https://example.com/login"}};

// Wrong arguments must fail before anything outside the call is touched, and the person must still
// get one line that says why.
TEST(SignInBrowserCall, BadArgumentsAreRefusedBeforeTheAppIsAsked) {
    struct Case {
        Json arguments;
        std::string message;
    };
    // A missing, overlong or non-string item_id gets one and the same message, as do an empty and
    // an overlong url. An empty approval_id is refused and not taken as absent. The last two rows
    // pass the length checks and fail in the real URL reading, which has messages of its own.
    const std::vector<Case> cases = {
        {Json::object(), "item_id is the stored login's item id"},
        {{{"item_id", std::string(129, 'a')}, {"url", "https://example.com"}},
         "item_id is the stored login's item id"},
        {{{"item_id", 7}, {"url", "https://example.com"}}, "item_id is the stored login's item id"},
        {{{"item_id", "i"}, {"url", ""}}, "url is the sign-in page, an https:// address"},
        {{{"item_id", "i"}, {"url", std::string(2049, 'a')}}, "url is the sign-in page, an https:// address"},
        {{{"item_id", "i"}, {"url", "https://example.com"}, {"approval_id", ""}},
         "approval_id is the one this tool answered"},
        {{{"item_id", "i"}, {"url", "ftp://example.com/"}},
         "url must be an http:// or https:// address with a host"},
        {{{"item_id", "i"}, {"url", "no address"}}, "url is not a URL"},
    };
    for (const auto& c : cases) {
        BrowserClient client;
        FakeSide side;
        // The app has a usable address ready, so a refusal can come only from the arguments and
        // not from a lack of a browser.
        side.app_answers = {app({{"address", "http://127.0.0.1:9222"}})};
        const auto answer = sign_in_browser_call(client, side, c.arguments);
        ASSERT_FALSE(answer) << c.arguments;
        EXPECT_EQ(answer.error(), failure("invalid_arguments", c.message)) << c.arguments;
        EXPECT_EQ(side.asks, 0) << c.arguments;
        // Compares the whole list, so a second warning or a missing newline fails the test as
        // well.
        EXPECT_EQ(side.lines,
                  std::vector<std::string>{
                      "tavlin: sign_in_browser refused (invalid_arguments: " + c.message + ")\n"});
    }
}

TEST(SignInBrowserCall, TheAppsAddressIsDrivenWithItsCleanedNote) {
    BrowserClient client;
    FakeSide side;
    // A valid loopback address that must lose: the app's answer has an address, so the environment
    // is not used.
    side.environment = "http://localhost:9999";
    // Shows that cleaning comes before cutting. The two control characters go first, leaving "a"
    // and 450 n, and the cut to 400 characters then leaves "a" and 399 n. Cutting first would have
    // left just 397 n.
    const std::string long_note = "a\x01\u0085" + std::string(450, 'n');
    side.app_answers = {app({{"address", "http://127.0.0.1:9222"}, {"note", long_note}})};
    const auto answer = sign_in_browser_call(client, side, login);
    ASSERT_TRUE(answer) << failure_text(answer.error());
    ASSERT_EQ(side.sign_ins.size(), 1u);
    EXPECT_EQ(side.sign_ins[0].address, "http://127.0.0.1:9222");
    EXPECT_EQ(side.sign_ins[0].url, "https://example.com/login");
    EXPECT_EQ((*answer)["note"], "a" + std::string(399, 'n'));
    EXPECT_EQ((*answer)["result"], "signed_in");
    // An address in the first answer settles the choice, so there is no second ask.
    EXPECT_EQ(side.asks, 1);
    EXPECT_EQ(side.lines, std::vector<std::string>{"tavlin: sign_in_browser: signed_in\n"});
}

TEST(SignInBrowserCall, TheEnvironmentStandsInOnlyForAnAppWithoutAddressOrNote) {
    struct Case {
        std::string environment;
        std::optional<std::string> driven;
        std::string code;
    };
    // The first row shows that the trailing slash is dropped from the address that is driven. The
    // other two show that https is refused even on localhost, and plain http on a host that is not
    // loopback, both with the same code.
    const std::vector<Case> cases = {
        {"http://localhost:9333/", "http://localhost:9333", ""},
        {"https://localhost:9333", std::nullopt, "cdp_url_not_loopback"},
        {"http://192.168.1.5:9222", std::nullopt, "cdp_url_not_loopback"},
    };
    for (const auto& c : cases) {
        BrowserClient client;
        FakeSide side;
        side.environment = c.environment;
        side.allowed = true;
        // Null address, startable and own browser allowed: without the environment this would lead
        // to the start path. The environment is looked at first, and even a refused value does not
        // fall through to a start.
        side.app_answers = {app({{"address", nullptr}, {"startable", true}})};
        const auto answer = sign_in_browser_call(client, side, login);
        if (c.driven) {
            ASSERT_TRUE(answer) << failure_text(answer.error());
            ASSERT_EQ(side.sign_ins.size(), 1u);
            EXPECT_EQ(side.sign_ins[0].address, *c.driven);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code, c.code);
            EXPECT_TRUE(side.sign_ins.empty());
        }
        // Asking for a release here would mean that the start path had been entered, so it must
        // stay empty on success and on refusal.
        EXPECT_TRUE(client.released.empty());
    }
}

// With no app answering, the bridge decides from the saved file, the environment and the own
// browser setting. The rows vary these three.
TEST(SignInBrowserCall, WithoutAnAppTheBridgeChoosesAfterAskingTwice) {
    struct Case {
        std::string what;
        bool saved_file;
        bool allowed;
        std::optional<std::string> environment;
        std::optional<std::string> driven;
        std::string code;
    };
    // In the first row the environment address is valid, yet the saved file wins and the call asks
    // for the app. In the third row the own browser is allowed, but without an app it is not
    // started.
    const std::vector<Case> cases = {
        {"saved, app closed", true, false, "http://localhost:9333", std::nullopt, "agent_browser_needs_app"},
        {"nothing, own off, no environment", false, false, std::nullopt, std::nullopt, "cdp_not_configured"},
        {"nothing, own allowed", false, true, std::nullopt, std::nullopt, "agent_browser_not_started"},
        {"nothing, the environment", false, true, "http://[::1]:9333", "http://[::1]:9333", ""},
        {"nothing, a remote environment", false, false, "http://192.168.1.5:9222", std::nullopt,
         "cdp_url_not_loopback"},
    };
    for (const auto& c : cases) {
        BrowserClient client;
        FakeSide side;
        side.allowed = c.allowed;
        side.environment = c.environment;
        // The content is a single letter that no reader could use as an address, so the outcome
        // rests on the file being there.
        if (c.saved_file) test_support::write_bytes(side.dir.path() / "agent-browser.vault", "x");
        const auto answer = sign_in_browser_call(client, side, login);
        // Holds for success and failure alike: the app gets a second chance before the bridge
        // makes its own choice.
        EXPECT_EQ(side.asks, 2) << c.what;
        if (c.driven) {
            ASSERT_TRUE(answer) << c.what;
            EXPECT_EQ(side.sign_ins.at(0).address, *c.driven) << c.what;
            continue;
        }
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().code, c.code) << c.what;
        EXPECT_TRUE(side.sign_ins.empty()) << c.what;
        if (c.code == "cdp_not_configured")
            EXPECT_NE(
                answer.error().message.find("(With none saved there, TAVLIN_CDP_URL in this MCP server's"),
                std::string::npos);
    }
    // An older app that does not know the ask counts as none; a second answer with an address wins.
    BrowserClient client;
    FakeSide side;
    // The first ask meets unknown_ask, which is treated like silence, so a second ask follows and
    // its address is driven. Were unknown_ask taken as a refusal, the call would end with the
    // first answer.
    side.app_answers = {Json{{"ok", false}, {"code", "unknown_ask"}, {"message", "no"}},
                        app({{"address", "http://127.0.0.1:9444"}})};
    ASSERT_TRUE(sign_in_browser_call(client, side, login));
    EXPECT_EQ(side.sign_ins.at(0).address, "http://127.0.0.1:9444");
    // An app's refusal and an unreadable address are answered.
    FakeSide refusing;
    // Unlike unknown_ask, this code ends the call and reaches the caller unchanged.
    refusing.app_answers = {Json{{"ok", false}, {"code", "agent_tools_off"}, {"message", "off"}}};
    EXPECT_EQ(sign_in_browser_call(client, refusing, login).error().code, "agent_tools_off");
    FakeSide unreadable;
    // The address is a number where a string is needed, which is an error of its own and not the
    // same as a null address.
    unreadable.app_answers = {app({{"address", 9222}})};
    EXPECT_EQ(sign_in_browser_call(client, unreadable, login).error().code, "agent_browser_unreadable");
}

// A release that meets the evidence rules as it stands. The tests change one part at a time, or
// name another item to make it mismatch.
Json release_for(std::string item = "item-1") {
    return Json{{"operation", "browser_sign_in"},
                {"item_id", std::move(item)},
                {"receipt", "rcpt-1.a_b"},
                {"username", "u"},
                {"password", "p"}};
}

TEST(SignInBrowserCall, TheStartPathAsksTheTapThenStartsTheBrowserWithTheEvidence) {
    auto clock = std::make_shared<FakeClock>();
    BrowserClient client;
    // The fake clock is not moved in this test, so both calls see the full 55 seconds and the time
    // check cannot interfere.
    client.control = std::make_shared<credentials::CallControl>(clock, clock->now() + 55s);
    // One entry for each call: the first holds back for the tap, the second is the release itself.
    client.releases = {Json{{"approval_required", true},
                            {"approval_id", "ap-1"},
                            {"show", "Tap 42 on your Tavlin Authenticator."}},
                       release_for()};
    FakeSide side;
    side.allowed = true;
    // Each call asks the app afresh, so the same answer is queued twice. With one entry the second
    // call would find no app and could not start a browser.
    side.app_answers = {app({{"address", nullptr}, {"startable", true}}),
                        app({{"address", nullptr}, {"startable", true}})};
    // An IPv6 host with a port shows that the brackets and the port are kept in the text for the
    // person, in the evidence and in the printed line.
    const Json url = {{"item_id", "item-1"}, {"url", "http://[::1]:8443/login"}};

    const auto asked = sign_in_browser_call(client, side, url);
    ASSERT_TRUE(asked) << failure_text(asked.error());
    EXPECT_EQ((*asked)["approval_id"], "ap-1");
    EXPECT_EQ(
        (*asked)["show"],
        "Tap 42 on your Tavlin Authenticator. (Tavlin Zuzid will start its agent browser for this sign-in "
        "to [::1]:8443.)");
    // Until the person has tapped, no browser may be started.
    EXPECT_TRUE(side.started.empty());
    EXPECT_EQ(side.lines.back(), "tavlin: sign_in_browser waits on the person's tap (approval ap-1)\n");

    // The second call repeats the arguments and adds the approval id, which is how it is tied to
    // the tap.
    Json again = url;
    again["approval_id"] = "ap-1";
    const auto signed_in = sign_in_browser_call(client, side, again);
    ASSERT_TRUE(signed_in) << failure_text(signed_in.error());
    // Two releases in all, one for each call. The "-" in the first becomes ap-1 in the second, and
    // both ask once and do not wait.
    EXPECT_EQ(client.released, (std::vector<std::string>{
                                   "browser_sign_in http://[::1]:8443/login - start_agent_browser once",
                                   "browser_sign_in http://[::1]:8443/login ap-1 start_agent_browser once"}));
    EXPECT_EQ(side.started, std::vector<std::string>{
                                "[::1]:8443 browser_sign_in item-1 [::1]:8443 ap-1 rcpt-1.a_b 1800000000"});
    ASSERT_EQ(side.sign_ins.size(), 1u);
    EXPECT_EQ(side.sign_ins[0].address, "http://127.0.0.1:9555");
    // The release that paid for the start is handed on whole, so the sign-in can use its username
    // and password without asking for another.
    EXPECT_EQ(side.sign_ins[0].kept_release, release_for());
    EXPECT_EQ(side.lines,
              (std::vector<std::string>{
                  "tavlin: sign_in_browser waits on the person's tap (approval ap-1)\n",
                  "tavlin: sign_in_browser: host=[::1]:8443 Tavlin's own agent browser started for "
                  "this call\n",
                  "tavlin: sign_in_browser: signed_in\n"}));
}

TEST(SignInBrowserCall, TheStartPathNeedsTimeAndAReceipt) {
    struct Case {
        Clock::duration left;
        // Nothing is scripted when this is empty, so an ask would answer not_faked and give the
        // wrong code.
        std::optional<Json> release;
        std::string code;
        std::size_t released;
    };
    // With 44.9 seconds left the call gives up before asking for a release. With exactly 45 it
    // goes on, and fails later on the evidence: no receipt, a release for another item, or a slash
    // in the receipt.
    const std::vector<Case> cases = {
        {44900ms, std::nullopt, "call_out_of_time", 0},
        {45s, Json{{"operation", "browser_sign_in"}, {"item_id", "item-1"}}, "release_evidence_missing", 1},
        {45s, release_for("item-2"), "release_evidence_missing", 1},
        {50s, Json{{"operation", "browser_sign_in"}, {"item_id", "item-1"}, {"receipt", "a/b"}},
         "release_evidence_missing", 1},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<FakeClock>();
        BrowserClient client;
        client.control = std::make_shared<credentials::CallControl>(clock, clock->now() + c.left);
        if (c.release) client.releases = {*c.release};
        FakeSide side;
        side.allowed = true;
        side.app_answers = {app({{"address", nullptr}, {"startable", true}})};
        Json arguments = login;
        arguments["approval_id"] = "ap-1";
        const auto answer = sign_in_browser_call(client, side, arguments);
        ASSERT_FALSE(answer) << c.code;
        EXPECT_EQ(answer.error().code, c.code);
        // Tells the two refusals apart: 0 means that no release was spent, 1 that it was fetched
        // and then found wanting.
        EXPECT_EQ(client.released.size(), c.released) << c.code;
        EXPECT_TRUE(side.started.empty());
        EXPECT_TRUE(side.sign_ins.empty());
    }
}

// Each row but the first and second breaks one condition, and a single broken one is enough to get
// no evidence at all.
TEST(BrowserStartEvidence, EveryPartMustHold) {
    const Json good = release_for();
    struct Case {
        std::string what;
        Json release;
        std::string item_id;
        std::string host;
        std::optional<std::string> approval;
        bool kept;
    };
    // Works on a fresh copy of the good release, so a change made for one row does not leak into
    // the next.
    auto with = [&](std::string_view key, Json value) {
        Json r = good;
        r[std::string(key)] = std::move(value);
        return r;
    };
    // A receipt may have 4096 characters but not 4097, and "=" is not allowed in it. In the row
    // with "item 1" the release and the argument agree, so it is the blank that is refused and not
    // a mismatch. The pending rows carry a good receipt and are still refused.
    const std::vector<Case> cases = {
        {"good", good, "item-1", "example.com", "ap-1", true},
        {"receipt of 4096", with("receipt", std::string(4096, 'r')), "item-1", "example.com", "ap-1", true},
        {"receipt of 4097", with("receipt", std::string(4097, 'r')), "item-1", "example.com", "ap-1", false},
        {"receipt with =", with("receipt", "a="), "item-1", "example.com", "ap-1", false},
        {"the old name only",
         [&] {
             // The value under the other key is well formed, so the row shows that this key is not
             // read in place of receipt.
             Json r = good;
             r.erase("receipt");
             r["start_receipt"] = "rcpt";
             return r;
         }(),
         "item-1", "example.com", "ap-1", false},
        {"approval pending", with("approval_pending", true), "item-1", "example.com", "ap-1", false},
        {"call pending", with("call_pending", true), "item-1", "example.com", "ap-1", false},
        {"another operation", with("operation", "ssh"), "item-1", "example.com", "ap-1", false},
        {"another item", good, "item-2", "example.com", "ap-1", false},
        {"an item with a blank", with("item_id", "item 1"), "item 1", "example.com", "ap-1", false},
        {"no approval", good, "item-1", "example.com", std::nullopt, false},
        {"an approval with a blank", good, "item-1", "example.com", "ap 1", false},
        {"no host", good, "item-1", "", "ap-1", false},
    };
    for (const auto& c : cases) {
        const auto evidence = browser_start_evidence(c.release, c.item_id, c.host, c.approval, 77);
        EXPECT_EQ(evidence.has_value(), c.kept) << c.what;
        // The fields are compared for the good row alone. The 77 passed as the time must come out
        // as the last one.
        if (evidence && c.what == "good")
            EXPECT_EQ(*evidence,
                      (StartEvidence{"browser_sign_in", "item-1", "example.com", "ap-1", "rcpt-1.a_b", 77}));
    }
}

// The login url and the fake's answer both name example.com, so this does not show which of them
// the printed host is taken from.
TEST(FillInMyChromeCall, OneLinePerOutcome) {
    BrowserClient client;
    FakeSide side;
    ASSERT_TRUE(fill_in_my_chrome_call(client, side, login));
    EXPECT_EQ(side.lines,
              std::vector<std::string>{"tavlin: fill_in_my_chrome: host=example.com outcome=signed_in\n"});
}

}  // namespace
}  // namespace tavlin::ssh_run
