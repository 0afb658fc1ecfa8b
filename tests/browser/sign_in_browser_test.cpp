#include "browser/sign_in_browser.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "browser/chrome_fill.hpp"
#include "browser/own_browser.hpp"
#include "browser/scripted_page.hpp"
#include "core/clock.hpp"
#include "credentials/call_control.hpp"
#include "platform/headless/headless_shell.hpp"
#include "ssh_run/fake_client.hpp"

namespace tavlin::browser {
namespace {

using namespace std::chrono_literals;
using credentials::OptText;

// ---- the sign-in URL --------------------------------------------------------------------------

TEST(ParseSignInUrl, WebAddressesWithAHostOnly) {
    struct Case {
        std::string url;
        std::optional<std::string> message;  // none: accepted
    };
    const std::vector<Case> cases = {
        {"https://example.com/login", std::nullopt},
        {"http://127.0.0.1:8080/login", std::nullopt},
        {"ftp://example.com/", "url must be an http:// or https:// address with a host"},
        {"mailto:a@example.com", "url is not a URL"},
        {"https://", "url is not a URL"},
        {"login", "url is not a URL"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_sign_in_url(c.url);
        if (!c.message) {
            EXPECT_TRUE(parsed) << c.url;
            continue;
        }
        ASSERT_FALSE(parsed) << c.url;
        EXPECT_EQ(parsed.error(), failure("invalid_arguments", *c.message)) << c.url;
    }
    // The host text is a normal form: the brackets of an IPv6 address and the port are dropped,
    // and letters are lowered, so [::1]:8443 gives ::1.
    EXPECT_EQ(url_host_text("http://[::1]:8443/x"), "::1");
    EXPECT_EQ(url_host_text("https://Example.COM/x"), "example.com");
}

// ---- ApprovalPages ----------------------------------------------------------------------------

TEST(ApprovalPagesTable, KeepsThePageWithoutQueryOrCredentialsFor600Seconds) {
    auto clock = std::make_shared<FakeClock>();
    ApprovalPages pages(clock);
    pages.record("ap-1", "https://example.com/login", "https://u:p@example.com:8443/step2?code=1#top");
    // Text that does not parse as an address is no error for the caller; a later lookup of ap-2
    // just finds nothing.
    pages.record("ap-2", "https://example.com/login", "not an address");
    EXPECT_EQ(pages.find("ap-1", "https://example.com/login"), "https://example.com:8443/step2");
    EXPECT_EQ(pages.find("ap-2", "https://example.com/login"), std::nullopt);
    // A lookup must match both the approval id and the sign-in URL of the record. The right id
    // with another URL finds nothing, and neither does the right URL without an id.
    EXPECT_EQ(pages.find("ap-1", "https://example.com/other"), std::nullopt);
    EXPECT_EQ(pages.find(std::nullopt, "https://example.com/login"), std::nullopt);
    // The limit itself is already too old: at 599 s the page is found, and one second later, at
    // 600 s, it is not. The size of 0 afterwards shows that the expired entry has left the table
    // and is not merely hidden.
    clock->advance(599s);
    EXPECT_TRUE(pages.find("ap-1", "https://example.com/login"));
    clock->advance(1s);
    EXPECT_EQ(pages.find("ap-1", "https://example.com/login"), std::nullopt);
    EXPECT_EQ(pages.size(), 0u);
}

TEST(ApprovalPagesTable, The33rdDropsTheOldestAndARecordReplacesItsTwin) {
    auto clock = std::make_shared<FakeClock>();
    ApprovalPages pages(clock);
    // Fills the table to its limit of 32, with ap-0 as the oldest entry. The steps below depend on
    // this order.
    for (int i = 0; i < 32; ++i)
        pages.record("ap-" + std::to_string(i), "https://a.test/", "https://a.test/p");
    // The same id and URL again take over the existing entry, so the count stays at 32 and the
    // lookup gives the renewed page.
    pages.record("ap-5", "https://a.test/", "https://a.test/renewed");
    EXPECT_EQ(pages.size(), 32u);
    EXPECT_EQ(pages.find("ap-5", "https://a.test/"), "https://a.test/renewed");
    // The 33rd distinct id makes room by pushing out one entry, the oldest. So ap-0 is gone while
    // ap-1, the next oldest, is still found.
    pages.record("ap-32", "https://a.test/", "https://a.test/p");
    EXPECT_EQ(pages.size(), 32u);
    EXPECT_EQ(pages.find("ap-0", "https://a.test/"), std::nullopt);
    EXPECT_TRUE(pages.find("ap-1", "https://a.test/"));
    EXPECT_TRUE(pages.find("ap-32", "https://a.test/"));
}

// ---- the handler before the engine ------------------------------------------------------------

TEST(HandleSignInBrowser, RefusesBeforeTheBrowserIsOpenedAndAnswersTheOpenFailure) {
    ssh_run::test::FakeClient client;
    int opened = 0;
    SignInBrowserEnv env;
    // This open fails on purpose. A request that passes the handler's own checks therefore ends in
    // cdp_unreachable, and the counter tells how far each request came.
    env.open = [&](std::string_view, std::string_view, const std::optional<std::string>&,
                   credentials::ClientHooks) -> Result<std::unique_ptr<PageDriver>> {
        ++opened;
        return std::unexpected(failure("cdp_unreachable", "no browser"));
    };
    env.warn = [](std::string_view) {};
    struct Case {
        SignInRequest request;
        std::string code;
        int opened;
    };
    // The first three rows each have one bad value: an empty item, an ftp address, and a browser
    // address outside this computer. They must be refused with no open at all. The last row is
    // valid, opens once, and gets the code of the open's failure.
    const std::vector<Case> cases = {
        {{"http://127.0.0.1:9222", "", "https://example.com", {}, {}, {}}, "invalid_arguments", 0},
        {{"http://127.0.0.1:9222", "item", "ftp://example.com", {}, {}, {}}, "invalid_arguments", 0},
        {{"http://192.168.1.5:9222", "item", "https://example.com", {}, {}, {}}, "cdp_url_not_loopback", 0},
        {{"http://127.0.0.1:9222", "item", "https://example.com", {}, {}, {}}, "cdp_unreachable", 1},
    };
    for (const auto& c : cases) {
        // The counter is shared by all rows through the lambda's reference, so it starts again at
        // 0 for each one.
        opened = 0;
        const auto answer = handle_sign_in_browser(client, c.request, env);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(opened, c.opened) << c.code;
    }
}

// ---- the handler around the engine ------------------------------------------------------------

// A scripted tab lent to the handler, which drops what it is given.
class Lent final : public PageDriver {
public:
    // Holds only a reference, so the handler can own and destroy this driver while the scripted
    // tab stays with the test. The tab must outlive it. In return the test can read the tab's
    // calls afterwards and lend the same tab again for a second sign-in.
    explicit Lent(scripted::ScriptedPage& page) : p_(page) {}
    Result<PageAt> frame_tree() override { return p_.frame_tree(); }
    Result<bool> origin(const PageAt& e) override { return p_.origin(e); }
    Result<OrderedJson> location() override { return p_.location(); }
    Result<void> navigate(std::string_view url) override { return p_.navigate(url); }
    Result<OrderedJson> detect(bool tag) override { return p_.detect(tag); }
    Result<OrderedJson> probe() override { return p_.probe(); }
    Result<OrderedJson> focus(std::string_view r, bool c, const PageAt& e) override {
        return p_.focus(r, c, e);
    }
    Result<OrderedJson> look(std::string_view r, const PageAt& e) override { return p_.look(r, e); }
    Result<OrderedJson> insert_text(std::string_view r, std::string_view t, const PageAt& e) override {
        return p_.insert_text(r, t, e);
    }
    Result<OrderedJson> held(std::string_view r, const PageAt& e) override { return p_.held(r, e); }
    Result<OrderedJson> submit(std::string_view r, const PageAt& e) override { return p_.submit(r, e); }
    Result<void> press_enter(const PageAt& e) override { return p_.press_enter(e); }
    Result<std::uint64_t> clear(const std::vector<std::string>& r, const PageAt& e) override {
        return p_.clear(r, e);
    }
    // Noted here and not passed on, because the scripted tab's own cleanup and close leave no
    // trace in its calls. With these entries a test can check that both happened, and in which
    // order.
    Result<void> cleanup() override {
        p_.calls.push_back("cleanup");
        return {};
    }
    void close() override { p_.calls.push_back("close"); }
    Result<OrderedJson> factor() override { return p_.factor(); }

private:
    scripted::ScriptedPage& p_;
};

// Releases from a queue, the forgotten approval keys noted, on a call with 55 s.
class HandlerClient final : public credentials::CredentialClient,
                            public ssh_run::test::FakeToolCalls,
                            public ssh_run::test::FakeDescriptions,
                            public ssh_run::test::FakeFieldReleases,
                            public ssh_run::test::FakeExecutions,
                            public ssh_run::test::FakeSignInUse,
                            public ssh_run::test::NoVaultSigning,
                            public ssh_run::test::NoKeyReleases,
                            public ssh_run::test::NoRefusalReports,
                            public ssh_run::test::NoSecretSending {
public:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // The deadline is 55 s after the fake clock's present time. The initializer reads the clock,
    // so the clock member has to stay declared above this one.
    std::shared_ptr<credentials::CallControl> control =
        std::make_shared<credentials::CallControl>(clock, clock->now() + 55s);
    std::deque<Json> answers;
    std::vector<std::string> forgotten;

    // The call control reaches the handler through these hooks. A test that wants another deadline
    // replaces the control member before it calls the handler.
    credentials::ClientHooks hooks() override {
        credentials::ClientHooks h;
        h.call_control = control;
        return h;
    }
    // Hands out the answers in the order they were queued. One request more than the test planned
    // gets the failure no_answer, so it shows up as a failed sign-in. The front is copied before
    // the pop, which destroys it.
    Result<Json> next() {
        if (answers.empty()) return std::unexpected(failure("no_answer", "none"));
        Json a = answers.front();
        answers.pop_front();
        return a;
    }
    // The three release methods and browser_sign_in draw on the same queue. A test thus fixes the
    // order of the answers but not which of these methods the handler uses to ask for them.
    Result<Json> release_url_waiting(std::string_view, std::string_view, std::string_view, OptText) override {
        return next();
    }
    Result<Json> release_url_once(std::string_view, std::string_view, std::string_view, OptText) override {
        return next();
    }
    Result<Json> release_url(std::string_view, std::string_view, std::string_view, OptText, OptText,
                             bool) override {
        return next();
    }
    void forget_approval_key(std::string_view id) override { forgotten.emplace_back(id); }
    Result<Json> browser_sign_in(std::string_view, std::string_view, OptText) override { return next(); }
};

// The engine's sleeps move the call's clock.
class NoSleep final : public PageClock {
public:
    // Must be given the clock that the client's call control reads. A wait then uses up the call's
    // time without any real delay, which lets a deadline pass inside a test. The clock is held by
    // reference and must outlive this object.
    explicit NoSleep(FakeClock& clock) : clock_(clock) {}
    void sleep_first(Clock::duration d) override { clock_.advance(d); }
    void sleep_second(Clock::duration d) override { clock_.advance(d); }
    void sleep_between_polls(Clock::duration d) override { clock_.advance(d); }

private:
    FakeClock& clock_;
};

// The handler's env lending it `page`, with these sleeps and this table of approval pages.
SignInBrowserEnv lending_env(scripted::ScriptedPage& page, NoSleep& sleeps, ApprovalPages& pages) {
    // The env keeps plain pointers to the sleeps and the table, and its open lambda a reference to
    // the page, so all three must live as long as the env does. Each open wraps the same page in a
    // new Lent, and the tab keeps its position and its calls between opens.
    SignInBrowserEnv env;
    env.open = [&page](std::string_view, std::string_view, const std::optional<std::string>&,
                       credentials::ClientHooks) -> Result<std::unique_ptr<PageDriver>> {
        return std::unique_ptr<PageDriver>(std::make_unique<Lent>(page));
    };
    env.page_clock = &sleeps;
    env.pages = &pages;
    return env;
}

TEST(HandleSignInBrowser, TheApprovalPageIsKeptThenTheKeyIsForgottenAfterTheAnswer) {
    scripted::ScriptedPage page;
    // Navigation is set to land on document 0, the login form. The submit's click moves the tab to
    // document 1, a page without any fields, which is what the second call ends on as signed in.
    page.pages = {scripted::login_page(), scripted::plain_page(std::string(scripted::site) + "/home")};
    page.navigate_to = 0;
    HandlerClient client;
    // One answer for each of the two handler calls below: the first asks for an approval, the
    // second releases the values.
    client.answers = {Json{{"approval_required", true}, {"approval_id", "ap-7"}},
                      Json{{"username", "alice"}, {"password", "pw"}}};
    // The table gets a clock of its own, so the engine's waits on the client's clock do not age
    // the kept page.
    auto table_clock = std::make_shared<FakeClock>();
    ApprovalPages pages(table_clock);
    NoSleep sleeps(*client.clock);
    std::vector<std::optional<std::string>> opened_at;
    std::vector<std::string> lines;
    SignInBrowserEnv env;
    // Written out here, not taken from lending_env, because this test must note the approval page
    // that each open is given.
    env.open = [&](std::string_view, std::string_view, const std::optional<std::string>& approval_page,
                   credentials::ClientHooks) -> Result<std::unique_ptr<PageDriver>> {
        opened_at.push_back(approval_page);
        return std::unique_ptr<PageDriver>(std::make_unique<Lent>(page));
    };
    env.page_clock = &sleeps;
    env.pages = &pages;
    env.warn = [&](std::string_view line) { lines.emplace_back(line); };
    // The sign-in URL has a query and the tab's address has none. The table is searched by the URL
    // exactly as it was asked for, query included, while the page it returns is where the tab
    // stood.
    const std::string url = std::string(scripted::site) + "/login?next=1";
    SignInRequest request{"http://127.0.0.1:9222", "item-1", url, std::nullopt, {}, std::nullopt};

    const auto asked = handle_sign_in_browser(client, request, env);
    ASSERT_TRUE(asked) << failure_text(asked.error());
    EXPECT_TRUE(is_true(*asked, "approval_required"));
    EXPECT_EQ(pages.find("ap-7", url), std::string(scripted::site) + "/login");
    // While the approval is still pending the key must be kept, since the repeated call depends on
    // it.
    EXPECT_TRUE(client.forgotten.empty());
    EXPECT_EQ(lines, std::vector<std::string>{
                         "tavlin: sign_in_browser: item=item-1 host=127.0.0.1 approval required\n"});
    // The two iterator steps back from the end are valid only with at least two calls. The last
    // two must be cleanup and then close, so an answer that only asks for an approval also leaves
    // the tab cleaned up first and closed after that.
    ASSERT_GE(page.calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(page.calls.end() - 2, page.calls.end()),
              (std::vector<std::string>{"cleanup", "close"}));

    // The caller repeats the same request with the id it was given. Same client, tab and table:
    // the second queued answer is now at the front.
    request.approval_id = "ap-7";
    const auto answered = handle_sign_in_browser(client, request, env);
    ASSERT_TRUE(answered) << failure_text(answered.error());
    EXPECT_EQ((*answered)["result"], "signed_in");
    // The first open was told of no approval page. The second was given the page kept under ap-7,
    // so the browser side can find the tab the person was looking at when approving.
    EXPECT_EQ(opened_at, (std::vector<std::optional<std::string>>{std::nullopt,
                                                                  std::string(scripted::site) + "/login"}));
    // The key is forgotten once, and only after the call that ended in a real result.
    EXPECT_EQ(client.forgotten, std::vector<std::string>{"ap-7"});
    EXPECT_EQ(lines.back(), "tavlin: sign_in_browser: item=item-1 host=127.0.0.1 result=signed_in\n");
    // The origin the values went into, as the browser confirmed it.
    ASSERT_GE(lines.size(), 2u);
    // The line about the fill comes just before the result line, so it is the last but one.
    EXPECT_EQ(lines[lines.size() - 2],
              "tavlin: sign_in_browser: item=item-1 filled " + std::string(scripted::site) + "\n");
}

TEST(HandleSignInBrowser, ACodePageWithoutAKeyIsAnMfaAnswer) {
    scripted::ScriptedPage page;
    page.pages = {scripted::code_page("/verify")};
    page.navigate_to = 0;
    HandlerClient client;
    // The release has a username and a password but nothing that would serve as a code, and the
    // tab shows only code fields. That is expected to be a normal answer, mfa_required with the
    // method code, and not a failure.
    client.answers = {Json{{"username", "alice"}, {"password", "pw"}}};
    NoSleep sleeps(*client.clock);
    auto table_clock = std::make_shared<FakeClock>();
    ApprovalPages pages(table_clock);
    std::vector<std::string> lines;
    SignInBrowserEnv env = lending_env(page, sleeps, pages);
    env.warn = [&](std::string_view line) { lines.emplace_back(line); };
    const SignInRequest request{"http://127.0.0.1:9222",
                                "item-1",
                                std::string(scripted::site) + "/verify",
                                std::nullopt,
                                {},
                                std::nullopt};
    const auto answer = handle_sign_in_browser(client, request, env);
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["result"], "mfa_required");
    EXPECT_EQ((*answer)["method"], "code");
    EXPECT_EQ(lines.back(), "tavlin: sign_in_browser: item=item-1 host=127.0.0.1 result=mfa_required\n");
}

TEST(HandleSignInBrowser, ACallOutOfTimeIsAnsweredWithTheCallersCutOrElseItsFailure) {
    struct Seen {
        std::optional<std::string> approval_id;
        bool may_have_sent = true;
    };
    // Both rounds run out of time in the same way; they differ only in whether the env has a cut
    // hook.
    for (const bool with_cut : {true, false}) {
        scripted::ScriptedPage page;
        page.pages = {scripted::login_page()};
        page.navigate_to = 0;
        HandlerClient client;
        // Too little time left to type: the fill stops before anything goes out.
        client.control = std::make_shared<credentials::CallControl>(client.clock, client.clock->now() + 12s);
        client.answers = {Json{{"username", "alice"}, {"password", "pw"}}};
        NoSleep sleeps(*client.clock);
        auto table_clock = std::make_shared<FakeClock>();
        ApprovalPages pages(table_clock);
        std::vector<Seen> cuts;
        SignInBrowserEnv env = lending_env(page, sleeps, pages);
        env.warn = [](std::string_view) {};
        // With the hook set, its return value becomes the handler's answer, here call_pending.
        // Left unset in the second round, the same end of time comes back as the failure
        // call_out_of_time.
        if (with_cut)
            env.cut = [&](const std::optional<std::string>& approval_id, bool may_have_sent) {
                cuts.push_back({approval_id, may_have_sent});
                return Json{{"call_pending", true}};
            };
        const SignInRequest request{"http://127.0.0.1:9222", "item-1", std::string(scripted::site) + "/login",
                                    std::string("ap-3"),     {},       std::nullopt};
        const auto answer = handle_sign_in_browser(client, request, env);
        if (with_cut) {
            ASSERT_TRUE(answer) << failure_text(answer.error());
            EXPECT_TRUE(is_true(*answer, "call_pending"));
            // The hook is called once, with the request's own approval id. The flag is false
            // because the fill stopped before any value was put into the page, so a caller may
            // treat the sign-in as not yet attempted.
            ASSERT_EQ(cuts.size(), 1u);
            EXPECT_EQ(cuts[0].approval_id, "ap-3");
            EXPECT_FALSE(cuts[0].may_have_sent);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code, "call_out_of_time");
        }
    }
}

// ---- choosing the agent browser ---------------------------------------------------------------

struct Hooks {
    // The address of the own browser if it runs; none means it is not running, which is different
    // from a failure to find out.
    std::optional<std::string> own = std::nullopt;
    bool answers = false;
    bool unconfirmed = false;
    // The hooks note each call here, so a row can check the order of the calls and also that a
    // hook was left alone.
    std::vector<std::string> calls = {};

    // The lambdas capture this object by pointer. It has to stay in place, and alive, for as long
    // as the returned hooks are used.
    AddressHooks make() {
        return AddressHooks{
            .own = [this]() -> Result<std::optional<std::string>> {
                calls.push_back("own");
                return own;
            },
            .probe =
                [this](std::string_view a) {
                    calls.push_back("probe " + std::string(a));
                    return answers;
                },
            .unconfirmed =
                [this](std::string_view) {
                    calls.push_back("unconfirmed");
                    return unconfirmed;
                },
            .mark = [this](std::string_view a) { calls.push_back("mark " + std::string(a)); },
        };
    }
};

TEST(PickAgentBrowserAddress, SavedThenOwnThenEnvironment) {
    const std::string saved = "http://localhost:9222";
    const std::string note(browser_texts::saved_silent_note);
    struct Case {
        std::string what;
        std::optional<std::string> saved;
        bool allowed;
        Hooks hooks;
        std::optional<std::string> environment;
        // Holds the address, a note for the caller and a flag, in that order. In the rows below
        // the flag is true just where the own browser is allowed, does not run, and no other
        // address was chosen.
        AgentBrowserChoice choice;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"saved, answers",
         saved,
         true,
         {.answers = true},
         "http://localhost:1",
         {saved, {}, false},
         {"unconfirmed", "probe " + saved}},
        {"saved, silent, own not running",
         saved,
         true,
         {},
         "http://localhost:1",
         {{}, note, true},
         {"unconfirmed", "probe " + saved, "mark " + saved, "own"}},
        {"saved, marked already",
         saved,
         true,
         {.unconfirmed = true},
         {},
         {{}, note, true},
         {"unconfirmed", "own"}},
        {"saved, silent, own running",
         saved,
         true,
         {.own = "http://127.0.0.1:4000"},
         {},
         {"http://127.0.0.1:4000", note, false},
         {"unconfirmed", "probe " + saved, "mark " + saved, "own"}},
        {"saved, own off", saved, false, {}, "http://localhost:1", {saved, {}, false}, {}},
        {"nothing, own running",
         {},
         true,
         {.own = "http://127.0.0.1:4000"},
         {},
         {"http://127.0.0.1:4000", {}, false},
         {"own"}},
        {"nothing, own not running", {}, true, {}, {}, {{}, {}, true}, {"own"}},
        {"nothing, own not running, environment",
         {},
         true,
         {},
         "http://[::1]:7",
         {"http://[::1]:7", {}, false},
         {"own"}},
        {"nothing, own off", {}, false, {}, {}, {{}, {}, false}, {}},
        {"nothing, own off, environment",
         {},
         false,
         {},
         "http://localhost:9/",
         {"http://localhost:9", {}, false},
         {}},
    };
    // Copied for each round, because the table is const while make and the hooks it returns write
    // to the calls of the row.
    for (auto c : cases) {
        const auto choice = pick_agent_browser_address(c.saved, c.allowed, c.hooks.make(), c.environment);
        ASSERT_TRUE(choice) << c.what;
        EXPECT_EQ(*choice, c.choice) << c.what;
        // Compares the whole list, so an extra probe fails the row just as a missing mark does.
        EXPECT_EQ(c.hooks.calls, c.calls) << c.what;
    }
    // Pins the length of the note, so a change of its wording has to be made here as well.
    EXPECT_EQ(note.size(), 241u);
    Hooks h;
    // A saved setting that cannot be read is not the same as nothing saved: its failure is
    // returned, and no other source is tried.
    const Result<std::optional<std::string>> unreadable =
        std::unexpected(failure("agent_browser_unreadable", "x"));
    EXPECT_EQ(pick_agent_browser_address(unreadable, true, h.make(), std::nullopt).error().code,
              "agent_browser_unreadable");
    // An address from the environment must be on this computer too, or the choice fails.
    EXPECT_EQ(
        pick_agent_browser_address(std::nullopt, false, h.make(), "http://192.168.1.5:9222").error().code,
        "cdp_url_not_loopback");
    // Both failures come back before any hook is called.
    EXPECT_TRUE(h.calls.empty());
}

// ---- fill_in_my_chrome ------------------------------------------------------------------------

class ChromeFills final : public ssh_run::test::NoWebSignIns {
public:
    // One entry for each request passed on, as item, URL and approval id, with a dash where no
    // approval id was given.
    std::vector<std::string> asked;
    Json answer = Json{{"result", "signed_in"}, {"host", "example.com"}};
    Result<Json> browser_sign_in(std::string_view item, std::string_view url, OptText approval) override {
        asked.push_back(std::string(item) + " " + std::string(url) + " " +
                        std::string(approval.value_or("-")));
        return answer;
    }
};

TEST(HandleFillInMyChrome, RefusedArgumentsReachNoOne) {
    struct Case {
        Json arguments;
        std::string message;
    };
    // Values that are too long get the same message as missing ones: an item id of 65 letters, or
    // a URL of 15 + 2048 characters. Plain http and a URL with a user name are both refused as not
    // a sign-in page. An approval id may be left out, but a null is refused and not taken as
    // absent. An unknown argument is named in the message.
    const std::vector<Case> cases = {
        {Json::array(), "the arguments are one object: item_id, url[, approval_id]"},
        {{{"item_id", "i"}, {"url", "https://a.test/"}, {"host", "a.test"}},
         "unknown argument host: this tool takes item_id, url and approval_id only"},
        {{{"url", "https://a.test/"}}, "item_id is required"},
        {{{"item_id", std::string(65, 'i')}, {"url", "https://a.test/"}}, "item_id is required"},
        {{{"item_id", "i"}}, "url is required"},
        {{{"item_id", "i"}, {"url", "https://a.test/" + std::string(2048, 'p')}}, "url is required"},
        {{{"item_id", "i"}, {"url", "http://a.test/"}}, "url is an https:// sign-in page"},
        {{{"item_id", "i"}, {"url", "https://me@a.test/"}}, "url is an https:// sign-in page"},
        {{{"item_id", "i"}, {"url", "https://a.test/"}, {"approval_id", nullptr}}, "approval_id is a string"},
        {{{"item_id", "i"}, {"url", "https://a.test/"}, {"approval_id", std::string(65, 'a')}},
         "approval_id is a string"},
    };
    for (const auto& c : cases) {
        // A new client for each row, so an empty list of requests speaks for that row alone.
        ChromeFills client;
        const auto answer = handle_fill_in_my_chrome(client, c.arguments);
        ASSERT_FALSE(answer) << c.arguments;
        EXPECT_EQ(answer.error(), failure("invalid_arguments", c.message)) << c.arguments;
        EXPECT_TRUE(client.asked.empty());
    }
}

TEST(HandleFillInMyChrome, OnlyAnApprovalAnswerSaysWhere) {
    ChromeFills client;
    const Json arguments = {{"item_id", "i"}, {"url", "https://a.test/"}, {"approval_id", "ap-1"}};
    // The client's default answer is a finished sign-in, and it is passed on without a "where".
    auto answer = handle_fill_in_my_chrome(client, arguments);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->contains("where"));
    // The same arguments again, but now the answer asks for an approval, and only then is the
    // place added for the person who has to approve.
    client.answer = Json{{"approval_required", true}, {"approval_id", "ap-2"}};
    answer = handle_fill_in_my_chrome(client, arguments);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["where"], "in the person's own Chrome");
    // Both calls passed on ap-1, the id from the arguments. The new id ap-2 belongs to the answer
    // and is not used by the handler itself.
    EXPECT_EQ(client.asked, (std::vector<std::string>{"i https://a.test/ ap-1", "i https://a.test/ ap-1"}));
}

// ---- starting the own browser for an agent ---------------------------------------------------

constexpr std::uint64_t now = 1'800'000'000;

// Evidence that passes every check for example.com, released at the very second the test env
// reports as now. Tests change one member at a time, so a refusal can come only from that change.
Json evidence_for(std::string host = "example.com") {
    return Json{{"operation", "browser_sign_in"}, {"item_id", "item-1"}, {"host", std::move(host)},
                {"approval_id", "ap-1"},          {"receipt", "rcpt"},   {"released_at", now}};
}

// What one start needs, with each answer settable before the call and each effect noted for
// afterwards. The defaults describe the plain good case: entries are kept, the redeem succeeds, no
// own browser runs, and a start gives port 9666.
struct Start {
    std::shared_ptr<platform::headless::HeadlessShell> shell =
        std::make_shared<platform::headless::HeadlessShell>();
    platform::App app{shell};
    std::vector<agent_channel::Activity> entries;
    // Tells, call by call, whether record reports a failure. Once the queue is empty every entry
    // counts as kept, so {false, true} lets the first one through and fails the second.
    std::deque<bool> record_fails;
    std::vector<std::string> redeemed;
    Result<void> redeem_answer;
    std::optional<std::string> running;
    // The second value tells whether the start found a browser already running. It decides between
    // the outcomes started and running.
    Result<OwnBrowserStart> start_answer = OwnBrowserStart{"http://127.0.0.1:9666", false};
    int starts = 0;
    std::vector<std::string> lines;

    // The hooks capture this object, so it must outlive the env made from it.
    AgentStartEnv env() {
        AgentStartEnv e;
        e.agent_tools_live = [] { return true; };
        e.now = [] { return now; };
        // The entry is noted before the failure is reported. The list therefore holds every
        // attempt to record, also those the code under test is told were not kept. True means
        // failed.
        e.record = [this](agent_channel::Activity a) {
            entries.push_back(a);
            if (record_fails.empty()) return false;
            const bool failed = record_fails.front();
            record_fails.pop_front();
            return failed;
        };
        e.redeem = [this](const ssh_run::StartEvidence& r, std::string_view host) {
            redeemed.push_back(r.receipt + "@" + std::string(host));
            return redeem_answer;
        };
        e.running_address = [this](platform::App&) { return running; };
        e.start = [this](platform::App&, bool) {
            ++starts;
            return start_answer;
        };
        e.warn = [this](std::string_view l) { lines.emplace_back(l); };
        return e;
    }
    // Joins outcome and reason into one text for each entry, with a dash for no reason, so that a
    // whole history can be compared at once.
    std::vector<std::string> outcomes() const {
        std::vector<std::string> out;
        for (const auto& a : entries) out.push_back(a.outcome + " " + a.reason.value_or("-"));
        return out;
    }
};

TEST(StartOwnBrowserForAgent, TheEvidenceIsCheckedInOrderBeforeCorvaneIsAsked) {
    // Sets one member on otherwise good evidence. A key that is not among the six is added, which
    // is how the row with a seventh member is made.
    auto with = [](std::string_view key, Json value) {
        Json e = evidence_for();
        e[std::string(key)] = std::move(value);
        return e;
    };
    struct Case {
        std::string what;
        std::optional<Json> evidence;
        std::string code;
        std::string reason;  // the message's reason, for release_evidence_invalid
    };
    // Both ends of the time window are allowed: from 120 s before now to 30 s after it, while 121
    // and 31 are refused. The six values may also come as an array in a fixed order. Absent
    // evidence and a JSON null count as missing; a wrong shape or type counts as invalid. The host
    // must match letter for letter, with no lowering of case. A slash or an equals sign is not
    // allowed in a receipt.
    const std::vector<Case> cases = {
        {"released now - 120", with("released_at", now - 120), "", ""},
        {"released now + 30", with("released_at", now + 30), "", ""},
        {"receipt of 4096 letters", with("receipt", std::string(4096, 'r')), "", ""},
        {"the six values as an array",
         Json::array({"browser_sign_in", "item-1", "example.com", "ap-1", "rcpt", now}), "", ""},
        {"none", std::nullopt, "release_evidence_missing", ""},
        {"null", Json(nullptr), "release_evidence_missing", ""},
        {"a seventh member", with("extra", 1), "release_evidence_invalid", "it was given is not one"},
        {"released_at as text", with("released_at", "1800000000"), "release_evidence_invalid",
         "it was given is not one"},
        {"released_at negative", with("released_at", -1), "release_evidence_invalid",
         "it was given is not one"},
        {"five values", Json::array({"browser_sign_in", "item-1", "example.com", "ap-1", "rcpt"}),
         "release_evidence_invalid", "it was given is not one"},
        {"another use", with("operation", "ssh"), "release_evidence_invalid", "is for another use"},
        {"host in other case", with("host", "Example.com"), "release_evidence_invalid",
         "is for another site"},
        {"item of 129", with("item_id", std::string(129, 'i')), "release_evidence_invalid",
         "names no item or no tap"},
        {"item with a space", with("item_id", "item 1"), "release_evidence_invalid",
         "names no item or no tap"},
        {"empty approval", with("approval_id", ""), "release_evidence_invalid", "names no item or no tap"},
        {"receipt with /", with("receipt", "a/b"), "release_evidence_invalid",
         "carries no receipt from Corvane"},
        {"receipt with =", with("receipt", "ab="), "release_evidence_invalid",
         "carries no receipt from Corvane"},
        {"released now - 121", with("released_at", now - 121), "release_evidence_invalid",
         "is not from just now"},
        {"released now + 31", with("released_at", now + 31), "release_evidence_invalid",
         "is not from just now"},
    };
    for (const auto& c : cases) {
        Start s;
        const auto address = start_own_browser_for_agent(s.app, "example.com", c.evidence, s.env());
        // An empty code marks a row that must be accepted.
        if (c.code.empty()) {
            ASSERT_TRUE(address) << c.what << ": " << failure_text(address.error());
            EXPECT_EQ(*address, "http://127.0.0.1:9666");
            // Two entries in this order: the ask is recorded first, then the outcome.
            EXPECT_EQ(s.outcomes(), (std::vector<std::string>{"agent_browser_start_asked agent_sign_in",
                                                              "agent_browser_started agent_sign_in"}))
                << c.what;
            EXPECT_EQ(s.redeemed.size(), 1u);
            continue;
        }
        ASSERT_FALSE(address) << c.what;
        EXPECT_EQ(address.error().code, c.code) << c.what;
        if (!c.reason.empty()) {
            EXPECT_EQ(address.error().message,
                      "Tavlin Zuzid didn't start its agent browser: the sign-in's release " + c.reason +
                          ". Call sign_in_browser again.");
        }
        // A refusal also leaves two entries, since the ask is recorded before the evidence is
        // looked at. The second one has the failure's code as its reason.
        EXPECT_EQ(s.outcomes(), (std::vector<std::string>{"agent_browser_start_asked agent_sign_in",
                                                          "agent_browser_start_refused " + c.code}))
            << c.what;
        // Evidence that fails a check is neither redeemed nor followed by a start, so a bad call
        // does not use up a receipt.
        EXPECT_TRUE(s.redeemed.empty()) << c.what;
        EXPECT_EQ(s.starts, 0);
    }
}

TEST(StartOwnBrowserForAgent, RunningRedeemFailuresAndWhatIsRecorded) {
    {  // Already running: the receipt is still redeemed, nothing is started.
        Start s;
        s.running = "http://127.0.0.1:9777";
        EXPECT_EQ(start_own_browser_for_agent(s.app, "example.com", evidence_for(), s.env()),
                  "http://127.0.0.1:9777");
        EXPECT_EQ(s.redeemed, std::vector<std::string>{"rcpt@example.com"});
        EXPECT_EQ(s.starts, 0);
        EXPECT_EQ(s.outcomes().back(), "agent_browser_start_running agent_sign_in");
        // The entry takes its time from the env's clock and its host from the request, so both can
        // be compared exactly.
        const auto& entry = s.entries.back();
        EXPECT_EQ(entry.at, now);
        EXPECT_EQ(entry.agent, "Tavlin Zuzid");
        EXPECT_EQ(entry.operation, "browser_sign_in");
        EXPECT_EQ(entry.host, "example.com");
    }
    {  // Two asks at once: the later start finds the first one's browser.
        Start s;
        s.start_answer = OwnBrowserStart{"http://127.0.0.1:9666", true};
        ASSERT_TRUE(start_own_browser_for_agent(s.app, "example.com", evidence_for(), s.env()));
        EXPECT_EQ(s.outcomes().back(), "agent_browser_start_running agent_sign_in");
    }
    {  // Corvane refuses: the failure is recorded with its code; nothing starts.
        Start s;
        s.redeem_answer =
            std::unexpected(failure("receipt_used", "Used. Tavlin Zuzid didn't start its agent browser."));
        EXPECT_EQ(start_own_browser_for_agent(s.app, "example.com", evidence_for(), s.env()).error().code,
                  "receipt_used");
        EXPECT_EQ(s.outcomes().back(), "agent_browser_start_refused receipt_used");
        EXPECT_EQ(s.starts, 0);
    }
    {  // The asked entry cannot be kept: nothing more happens or is recorded.
        Start s;
        // Fails the first entry, the ask. Without that record the receipt must not be redeemed,
        // and the single entry below is the failed attempt itself.
        s.record_fails = {true};
        const auto address = start_own_browser_for_agent(s.app, "example.com", evidence_for(), s.env());
        EXPECT_EQ(address.error(),
                  failure("agent_browser_did_not_start",
                          "Tavlin Zuzid couldn't record starting its agent browser, so it didn't "
                          "start it."));
        EXPECT_EQ(s.entries.size(), 1u);
        EXPECT_TRUE(s.redeemed.empty());
    }
    {  // The outcome cannot be kept: one line, the answer stays.
        Start s;
        // Keeps the ask but fails the outcome. By then the browser has been started, so the caller
        // still gets its address and the loss is only reported as a line.
        s.record_fails = {false, true};
        EXPECT_TRUE(start_own_browser_for_agent(s.app, "example.com", evidence_for(), s.env()));
        EXPECT_EQ(s.lines,
                  std::vector<std::string>{
                      "tavlin: agent browser: the outcome of an agent's start could not be recorded\n"});
    }
    // Characters that do not belong in a host, here a space and a slash, are dropped while
    // brackets, colons and digits stay. If nothing is left there is no host at all, not an empty
    // one. A long host is cut: 300 letters become 253.
    EXPECT_EQ(make_agent_browser_activity("a b/[::1]:8443", 1, "x", "y").host, "ab[::1]:8443");
    EXPECT_EQ(make_agent_browser_activity("/ /", 1, "x", "y").host, std::nullopt);
    EXPECT_EQ(make_agent_browser_activity(std::string(300, 'h'), 1, "x", "y").host, std::string(253, 'h'));
}

// Corvane's redeem answers, through a scripted transport.
class ScriptedHttp final : public credentials::BlockingHttp {
public:
    credentials::HttpResult answer;
    // Filled by post_json_large alone. A redeem sent through any other method would get the same
    // answer but leave this empty, and the comparison in the test would fail.
    std::vector<std::string> posts;
    credentials::HttpResult get_json(std::string_view) override { return answer; }
    credentials::HttpResult get_json_within(std::string_view, std::uint64_t) override { return answer; }
    credentials::HttpResult post_form(std::string_view, const credentials::Pairs&) override { return answer; }
    credentials::HttpResult post_json_large(std::string_view url, const Json& body,
                                            const std::optional<std::string>&,
                                            const credentials::Pairs& headers,
                                            std::uint64_t seconds) override {
        // One text with the address, the body as sent, the time limit in seconds and the number of
        // headers.
        posts.push_back(std::string(url) + " " + credentials::json_bytes(body) + " " +
                        std::to_string(seconds) + " " + std::to_string(headers.size()));
        return answer;
    }
    credentials::HttpResult post_json_small(std::string_view, const Json&, const std::optional<std::string>&,
                                            const credentials::Pairs&, std::uint64_t) override {
        return answer;
    }
};

class OneHeader final : public credentials::RequestSigner {
public:
    // Returns one fixed header whatever it is asked to sign. The count of 1 in the noted post then
    // shows that the signer's headers went along with the request.
    std::optional<credentials::Pairs> sign_device_request(std::string_view, std::string_view,
                                                          ByteView) const override {
        return credentials::Pairs{{"X-Signed", "yes"}};
    }
};

TEST(RedeemAgentRelease, OnlyARedeemForThisHostPasses) {
    const ssh_run::StartEvidence evidence{"browser_sign_in", "item-1", "example.com", "ap-1", "rcpt", now};
    struct Case {
        std::string what;
        credentials::HttpResult answer;
        std::optional<Failure> failure;
    };
    // Wraps a status and a JSON body as an answer that did arrive, in contrast to the row with a
    // transport failure.
    auto status = [](std::uint16_t code, Json body) {
        credentials::HttpAnswer answer;
        answer.status = code;
        answer.body = std::move(body);
        return credentials::HttpResult(std::move(answer));
    };
    // Ends the text of the refusals below, whether the message came from the service or was made
    // here, so the caller learns what did not happen.
    const std::string tail = " Tavlin Zuzid didn't start its agent browser.";
    // A 200 alone is not enough: the host in the body must be the one asked about. A code is
    // passed on only if it has the expected form; used2 and Used are both replaced by the general
    // one. The message is judged apart from the code: it survives a replaced code, loses control
    // characters, and is cut from 450 letters to 400. With no message, the text names the status
    // instead.
    const std::vector<Case> cases = {
        {"redeemed", status(200, {{"redeemed", true}, {"host", "example.com"}}), std::nullopt},
        {"another host", status(200, {{"redeemed", true}, {"host", "example.org"}}),
         failure_with_message("agent_browser_did_not_start",
                              "Corvane refused the start's check (200)" + tail)},
        {"a code and a message",
         status(403, {{"detail", {{"code", "receipt_used"}, {"message", "Used\x01 up."}}}}),
         failure_with_message("receipt_used", "Used up." + tail)},
        {"a code with a digit", status(403, {{"detail", {{"code", "used2"}}}}),
         failure_with_message("agent_browser_did_not_start",
                              "Corvane refused the start's check (403)" + tail)},
        {"a code in upper case",
         status(409, {{"detail", {{"code", "Used"}, {"message", std::string(450, 'm')}}}}),
         failure_with_message("agent_browser_did_not_start", std::string(400, 'm') + tail)},
        {"no answer", std::unexpected(credentials::Transport::timeout),
         failure_with_message("cvn_unreachable",
                              "Corvane didn't answer the start's check (" +
                                  std::string(credentials::transport_word(credentials::Transport::timeout)) +
                                  "), so Tavlin Zuzid didn't start its agent browser.")},
    };
    for (const auto& c : cases) {
        auto http = std::make_shared<ScriptedHttp>();
        http->answer = c.answer;
        // The two slashes at the end of the base address are there on purpose; the address posted
        // to below has a single slash before its path.
        const RedeemEnv env{"https://api.test//", std::make_shared<OneHeader>(), http};
        const auto redeemed = redeem_agent_release(evidence, "example.com", env);
        // Exactly one post for each row, also after a timeout, so nothing is sent twice. The body
        // holds just the host and the receipt, not the item or the approval id, and the call may
        // take 15 s.
        EXPECT_EQ(
            http->posts,
            std::vector<std::string>{
                R"(https://api.test/vault/desktop/agent-browser/redeem {"host":"example.com","receipt":"rcpt"} 15 1)"})
            << c.what;
        if (!c.failure) {
            EXPECT_TRUE(redeemed) << c.what;
            continue;
        }
        ASSERT_FALSE(redeemed) << c.what;
        EXPECT_EQ(redeemed.error(), *c.failure) << c.what;
    }
    // Without a vault address there is nowhere to ask, and with an address but no signer the
    // request cannot be signed. Each has its own message, and a single transport serves both
    // calls.
    auto http = std::make_shared<ScriptedHttp>();
    EXPECT_EQ(
        redeem_agent_release(evidence, "example.com", RedeemEnv{std::nullopt, nullptr, http}).error().message,
        "This computer isn't connected to the vault, so Tavlin Zuzid didn't start its agent browser.");
    EXPECT_EQ(redeem_agent_release(evidence, "example.com", RedeemEnv{"https://api.test", nullptr, http})
                  .error()
                  .message,
              "This computer isn't connected to the vault, so Tavlin Zuzid couldn't confirm the sign-in with "
              "Corvane and didn't start its agent browser.");
    // Covers both calls above: neither may send anything, so an unsigned redeem does not leave
    // this computer.
    EXPECT_TRUE(http->posts.empty());
}

}  // namespace
}  // namespace tavlin::browser
