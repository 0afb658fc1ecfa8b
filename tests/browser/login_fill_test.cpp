/*
 * Exercises run_login_fill in two settings and judges it by what it answers and by what reaches
 * the page. In the first setting FillRun wires a scripted page, a queue of release answers and a
 * fake clock into one FillSession, so waits pass at once and elapsed time can be checked exactly.
 * In the second, a real Chromium visits a sign-in site, and the site's own log shows which origin
 * received which characters. Each scripted test sets up its pages and answers first, calls go()
 * and then reads the records left by the page, the releases and the warnings.
 */
#include "browser/login_fill.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/scripted_page.hpp"

namespace tavlin::browser {
namespace {

using namespace scripted;

using namespace std::chrono_literals;
namespace t = login_fill_texts;

// Stands in for the stored password in nearly all the tests. It is distinctive enough to be
// searched for: go() looks for it in answers, failures and warnings, and the browser tests look
// for it in the site's log.
constexpr std::string_view canary = "canary-pw-7Hq2";
// The release role of the credential client, answering from a queue (the last answer repeats).
class FakeReleases final : public credentials::WebSignIns, public credentials::SignInUse {
public:
    // Must hold at least one answer before a release is expected, since an empty queue gives the
    // failure no_answer. A single entry serves any number of releases.
    std::deque<Result<Json>> answers;
    // One entry for each release that goes through next(), waiting or not. Its size is the release
    // count, and an empty list proves that no login was asked for.
    std::vector<std::string> urls;
    // Runs parallel to urls: the entry at an index is the approval passed with the release of the
    // same index, or nullopt when there was none.
    std::vector<std::optional<std::string>> approvals;
    int waiting_calls = 0;
    std::function<void()> after_release;

    // Both release calls end here, so they share one queue and one record. The url is noted before
    // the queue is looked at, which means that a release without a prepared answer still counts.
    Result<Json> next(std::string_view url, credentials::OptText approval) {
        urls.emplace_back(url);
        approvals.emplace_back(approval ? std::optional<std::string>(*approval) : std::nullopt);
        if (answers.empty()) return std::unexpected(failure("no_answer", "the test gave no release answer"));
        // Taken as a copy, because pop_front destroys the front element while the answer is still
        // to be returned.
        Result<Json> answer = answers.front();
        // The last entry is left in place. With answers A and B, the first call gives A and the
        // second, third and later calls give B.
        if (answers.size() > 1) answers.pop_front();
        if (after_release) after_release();
        return answer;
    }
    Result<Json> release_url_waiting(std::string_view, std::string_view, std::string_view url,
                                     credentials::OptText approval) override {
        // Counted apart because urls looks the same for both kinds of release. This counter is
        // what tells a waiting release from a single attempt.
        ++waiting_calls;
        return next(url, approval);
    }
    Result<Json> release_url_once(std::string_view, std::string_view, std::string_view url,
                                  credentials::OptText approval) override {
        return next(url, approval);
    }
    // Gives a failure without touching the queue or the url record, so a fill that came through
    // here would not be counted as a release.
    Result<Json> release_url(std::string_view, std::string_view, std::string_view, credentials::OptText,
                             credentials::OptText, bool) override {
        return std::unexpected(failure("unused", "unused"));
    }
    void forget_approval_key(std::string_view) override {}
    Result<Json> browser_sign_in(std::string_view, std::string_view, credentials::OptText) override {
        return std::unexpected(failure("unused", "unused"));
    }
    credentials::ClientHooks hooks() override { return {}; }
    std::optional<std::string> held_sign_in_id() override { return std::nullopt; }
    // The fake sign-in stays the same throughout, so no outcome in these tests comes from a
    // changed sign-in.
    credentials::SameSignIn sign_in_still_same(std::string_view) override {
        return credentials::SameSignIn::same;
    }
    Result<void> confirm_use() override { return {}; }
    Result<void> confirm_sign_in() override { return {}; }
    std::optional<Failure> confirmed_sign_in() override { return std::nullopt; }
};

// Sleeps move the fake clock.
class FakePageClock final : public PageClock {
public:
    // Keeps only a reference, so the clock has to outlive this object. FillRun ensures that by
    // declaring the clock first.
    explicit FakePageClock(FakeClock& clock) : clock_(clock) {}
    // All three sleeps advance the clock by the full duration and return at once. A test can
    // therefore read how long the fill waited as the difference between two now() calls.
    void sleep_first(Clock::duration d) override { clock_.advance(d); }
    void sleep_second(Clock::duration d) override { clock_.advance(d); }
    void sleep_between_polls(Clock::duration d) override { clock_.advance(d); }

private:
    FakeClock& clock_;
};

// An absent argument leaves its key out instead of storing null or an empty text. values("alice",
// canary) has a username and a password, and neither otp nor otp_valid_for_seconds.
Json values(std::optional<std::string_view> username, std::optional<std::string_view> password,
            std::optional<std::string_view> otp = std::nullopt, std::optional<double> valid = std::nullopt) {
    Json v = Json::object();
    if (username) v["username"] = *username;
    if (password) v["password"] = *password;
    if (otp) v["otp"] = *otp;
    if (valid) v["otp_valid_for_seconds"] = *valid;
    return v;
}

// Holds everything one scripted fill needs, with defaults that suit a plain sign-in; a test
// changes only what it is about. Use a new one for each fill, because the page, the urls and the
// warnings accumulate and the kept release is moved away.
struct FillRun {
    // Has to stay the first member. Members are initialised in declaration order, and both
    // page_clock and control are built from this clock.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    FakePageClock page_clock{*clock};
    ScriptedPage page;
    FakeReleases client;
    std::vector<std::string> warnings;
    // Gives the call 55 s of fake time counted from construction. A test may replace it with a
    // shorter deadline, or with null for a call that has none.
    std::shared_ptr<credentials::CallControl> control =
        std::make_shared<credentials::CallControl>(clock, clock->now() + 55s);
    std::optional<std::string> approval_id;
    std::string url = std::string(site) + "/login";
    std::optional<KeptRelease> kept;

    // Builds a fresh session from the members, runs the fill and checks its texts for leaked
    // values before handing the outcome on. Tests that use go() get that check without asking for
    // it.
    Result<FillOutcome> go() {
        FillSession s;
        s.control = control;
        s.driver = &page;
        s.releases = &client;
        // One fake plays both roles, the source of releases and the sign-in in use.
        s.sign_in = &client;
        s.page_clock = &page_clock;
        s.clock = clock;
        s.item_id = "item-1";
        s.url = url;
        s.approval_id = approval_id;
        // Handed over by move, so kept should not be relied on after go() has run.
        s.kept_release = std::move(kept);
        s.warn = [&](std::string_view line) { warnings.emplace_back(line); };
        auto outcome = run_login_fill(s);
        // No value reaches an answer, a failure or standard error.
        std::string seen;
        // The outcome takes one of three forms: a plain answer, an approval answer or a failure.
        // Each is turned into text so that the same search covers them all, and the warnings are
        // appended to it.
        if (outcome && std::holds_alternative<OrderedJson>(*outcome))
            seen = std::get<OrderedJson>(*outcome).dump();
        else if (outcome)
            seen = std::get<ApprovalAnswer>(*outcome).answer.dump();
        else
            seen = failure_text(outcome.error());
        for (const auto& w : warnings) seen += w;
        EXPECT_EQ(seen.find(canary), std::string::npos) << seen;
        // The search covers this one code. A test whose one-time code should be covered as well
        // has to release 123456; codes such as 111111 are not looked for.
        EXPECT_EQ(seen.find("123456"), std::string::npos) << seen;
        return outcome;
    }

    // Gives the roles in the order they were typed, without the text, for tests where the sequence
    // of fields matters and the values do not.
    std::vector<std::string> typed_roles() const {
        std::vector<std::string> roles;
        for (const auto& [role, text] : page.typed) roles.push_back(role);
        return roles;
    }
};

// Flattens an outcome into one comparable line: "failure" and the code, or the result followed by
// its method and its why where present. A failure reads "failure page_moved", a pending push
// "mfa_required push", and an approval answer just "approval".
std::string result_of(const Result<FillOutcome>& r) {
    if (!r) return "failure " + r.error().code;
    if (auto* a = std::get_if<OrderedJson>(&*r)) {
        std::string out = (*a)["result"].get<std::string>();
        if (a->contains("method")) out += " " + (*a)["method"].get<std::string>();
        if (a->contains("why")) out += " " + (*a)["why"].get<std::string>();
        return out;
    }
    return "approval";
}

using Strings = std::vector<std::string>;

TEST(LoginFill, SignsInAndTypesUserNameThenPassword) {
    FillRun run;
    // Starts on a blank tab, so the fill has to navigate before it can find a form. The home page
    // is where the submit leads.
    run.page.pages = {plain_page("about:blank"), login_page(), plain_page(std::string(site) + "/home")};
    run.client.answers = {values("alice", canary)};
    const auto outcome = run.go();
    EXPECT_EQ(result_of(outcome), "signed_in");
    ASSERT_EQ(run.page.typed.size(), 2u);
    EXPECT_EQ(run.page.typed[0], std::make_pair(std::string("username"), std::string("alice")));
    EXPECT_EQ(run.page.typed[1], std::make_pair(std::string("password"), std::string(canary)));
    // Index 1 means that exactly one recorded page call comes before the navigation.
    EXPECT_EQ(run.page.calls[1], "navigate " + run.url);
    EXPECT_EQ(run.client.urls, Strings{run.url});
    // The engine clears what it typed even after a sign-in.
    EXPECT_EQ(run.page.cleared, std::vector<Strings>{{"password"}});
}

// Decides when the fill may use the page already open and when it has to load the asked address.
// Loading needlessly would throw away a half-finished sign-in, such as one waiting for its code.
TEST(LoginFill, StaysOnTheTabWhereItAlreadyIs) {
    struct Case {
        const char* name;
        Page first;
        bool navigates;
    };
    // A code page counts as a step of the same sign-in wherever it is on the site, while a
    // password page at another path does not. The trailing slash makes no difference, as same_spot
    // also shows.
    const Case cases[] = {
        {"the asked page with a trailing slash", login_page("/login/"), false},
        {"a code page elsewhere on the site", code_page("/verify"), false},
        {"a password page elsewhere on the site", password_page("/elsewhere"), true},
        {"another site", plain_page("http://127.0.0.2:8000/login"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillRun run;
        run.page.pages = {c.first, login_page(), plain_page(std::string(site) + "/home"),
                          plain_page(std::string(site) + "/home")};
        run.page.navigate_to = 1;
        run.client.answers = {values("alice", canary, "123456", 30)};
        // The outcome is left unread because the pages behind the cases differ; only the recorded
        // calls matter here.
        run.go();
        // Matches on the start of the entry, since the recorded call carries the address after the
        // word navigate.
        const bool navigated = std::find_if(run.page.calls.begin(), run.page.calls.end(), [](const auto& s) {
                                   return s.starts_with("navigate");
                               }) != run.page.calls.end();
        EXPECT_EQ(navigated, c.navigates);
    }
}

// Once the form is sent, the answer depends on two things together: the address of the page that
// follows and what the factor script reports about it. Each case fixes both.
TEST(LoginFill, OutcomeAfterTheSubmit) {
    struct Case {
        const char* name;
        Page after;
        Result<OrderedJson> factor;
        std::string expected;
    };
    const std::string home = std::string(site) + "/home";
    // The two-step case has an empty factor, so its address alone gives mfa_required, in spite of
    // the capitals. A failing factor script lowers the answer to "filled", because a sign-in can't
    // be claimed without it. Staying at the same address also gives "filled", whereas an unknown
    // factor word is treated like none.
    const Case cases[] = {
        {"a page without fields", plain_page(home), OrderedJson{{"factor", ""}}, "signed_in"},
        {"a two-step path", plain_page(std::string(site) + "/account/Two-Step"), OrderedJson{{"factor", ""}},
         "mfa_required second_factor"},
        {"a factor script that fails", plain_page(home), std::unexpected(failure("page_script_failed", "x")),
         "filled"},
        {"a passkey", plain_page(home), OrderedJson{{"factor", "passkey"}}, "needs_person passkey"},
        {"a bot check", plain_page(home), OrderedJson{{"factor", "bot_check"}}, "needs_person bot_check"},
        {"a code asked for in words", plain_page(home), OrderedJson{{"factor", "code"}}, "mfa_required code"},
        {"an unread factor word", plain_page(home), OrderedJson{{"factor", "other"}}, "signed_in"},
        {"the same address again", plain_page(std::string(site) + "/login/"), OrderedJson{{"factor", ""}},
         "filled"},
        {"a push not answered", plain_page(std::string(site) + "/push"), OrderedJson{{"factor", "push"}},
         "mfa_required push"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillRun run;
        run.page.pages = {login_page(), c.after};
        run.page.factor_answer = c.factor;
        run.client.answers = {values("alice", canary)};
        EXPECT_EQ(result_of(run.go()), c.expected);
    }
}

// A push may be answered on another device while the fill waits, so the fill has to keep looking
// at the page instead of answering mfa_required at the first sight of it.
TEST(LoginFill, PushAnsweredWithinTheWaitSignsIn) {
    FillRun run;
    run.page.pages = {login_page(), plain_page(std::string(site) + "/push"),
                      plain_page(std::string(site) + "/home")};
    run.page.factor_answer = OrderedJson{{"factor", "push"}};
    run.client.answers = {values("alice", canary)};
    int push_probes = 0;
    run.page.on_probe = [&](ScriptedPage& p, int) {
        // The index is tested first, so probes of the login page are not counted. On the 12th
        // probe of the push page the tab moves to the home page.
        if (p.at == 1 && ++push_probes == 12) {
            p.at = 2;
            // The factor answer belongs to the whole scripted page, not to one entry of pages, so
            // it has to be cleared along with the move or the home page would still report a push.
            p.factor_answer = OrderedJson{{"factor", ""}};
        }
    };
    EXPECT_EQ(result_of(run.go()), "signed_in");
    // Guards the test itself: a sign-in reported before the 12th probe would mean that the push
    // page had been taken for a finished login.
    EXPECT_GE(push_probes, 12);
}

TEST(LoginFill, NoLoginFormAnswersNoLoginFields) {
    struct Case {
        const char* name;
        Page page;
        std::string expected;
    };
    // Takes away only the strong sign that the field is a user name. A user name field on its own
    // without that sign is not enough to count as a login form.
    Page weak = user_first_page("/login");
    weak.shows.erase("username_strong");
    Page unconfirmed = plain_page(std::string(site) + "/login");
    unconfirmed.confirmed = false;
    const Case cases[] = {
        {"no field", plain_page(std::string(site) + "/login"), "failure no_login_fields"},
        {"a weak user name", weak, "failure no_login_fields"},
        {"an unconfirmed page", unconfirmed, "failure page_not_confirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillRun run;
        run.page.pages = {c.page};
        run.client.answers = {values("alice", canary)};
        const auto start = run.clock->now();
        EXPECT_EQ(result_of(run.go()), c.expected);
        // Fake time shows that the fill gave the form at least 5 s to appear before giving up, as
        // a page may draw its fields late.
        EXPECT_GE(run.clock->now() - start, 5s);
        // The form has to be found before a release is asked for, so a page without one costs no
        // release.
        EXPECT_TRUE(run.client.urls.empty());
        EXPECT_TRUE(run.page.typed.empty());
    }
}

// Follows a sign-in spread over several pages and shows where it stops, so that a site which keeps
// presenting forms can't hold the fill in a loop.
TEST(LoginFill, UserNameFirstThenPasswordAtMostFourForms) {
    FillRun run;
    run.page.pages = {user_first_page("/login"), password_page("/login/password"),
                      code_page("/step3"),       user_first_page("/step4"),
                      password_page("/step5"),   plain_page(std::string(site) + "/end")};
    run.client.answers = {values("alice", canary, "123456", 30)};
    const auto outcome = run.go();
    // Forms one to four are the login page, the password page, the code page and /step4, which
    // gives these four roles. The password page at /step5 would be the fifth.
    EXPECT_EQ(run.typed_roles(), (Strings{"username", "password", "otp", "username"}));
    // One release serves all four forms; its code is valid for 30 s, so no fresh one is needed at
    // the third.
    EXPECT_EQ(run.client.urls.size(), 1u);
    // The fifth form is left alone: the page still shows a password field, so it is only filled.
    EXPECT_EQ(result_of(outcome), "filled");
}

// A missing user name is tolerated when the same page also has a password field. On a page that
// asks for the user name alone it is a failure, as the next test shows.
TEST(LoginFill, LoginWithoutUserNameTypesOnlyThePassword) {
    FillRun run;
    run.page.pages = {login_page(), plain_page(std::string(site) + "/home")};
    run.client.answers = {values(std::nullopt, canary)};
    EXPECT_EQ(result_of(run.go()), "signed_in");
    EXPECT_EQ(run.typed_roles(), Strings{"password"});
}

TEST(LoginFill, MissingValuesAreNamed) {
    struct Case {
        Page page;
        Json values;
        std::string expected;
    };
    // Each page asks for something the release lacks, and the failure code names that value. The
    // code page fails although both user name and password are there.
    const Case cases[] = {
        {login_page(), values("alice", std::nullopt), "failure password_needed_but_not_stored"},
        {user_first_page("/login"), values(std::nullopt, canary), "failure username_needed_but_not_stored"},
        {code_page("/login"), values("alice", canary), "failure otp_needed_but_not_stored"},
    };
    for (const auto& c : cases) {
        FillRun run;
        run.page.pages = {c.page, plain_page(std::string(site) + "/home")};
        run.client.answers = {c.values};
        EXPECT_EQ(result_of(run.go()), c.expected);
    }
}

// A one-time code that would run out before it is sent is not typed but released again, at most
// three times in all. Each case states how many releases it takes and which code finally lands in
// the field.
TEST(LoginFill, LapsingCodesAreFetchedAgainThenGivenUp) {
    struct Case {
        const char* name;
        std::vector<Json> answers;
        std::string expected;
        std::size_t releases;
        std::string typed_code;
    };
    // The first case has a single answer, which repeats: three releases with 2 s left each, then
    // the failure. A code with exactly 3.0 s left is refused too. In the case of the repeated
    // code, the 30 s of the second answer do not count, because 111111 was already known to end
    // after 2 s.
    const Case cases[] = {
        {"always 2 s left", {values("a", canary, "111111", 2)}, "failure call_out_of_time", 3, ""},
        {"3.0 s is too little",
         {values("a", canary, "111111", 3.0), values("a", canary, "222222", 30)},
         "signed_in",
         2,
         "222222"},
        {"the second fetch waits",
         {values("a", canary, "111111", 1), values("a", canary, "222222", 1),
          values("a", canary, "333333", 30)},
         "signed_in",
         3,
         "333333"},
        // The same code again keeps its earlier deadline, so a third code is fetched.
        {"the same code keeps its deadline",
         {values("a", canary, "111111", 2), values("a", canary, "111111", 30),
          values("a", canary, "222222", 30)},
         "signed_in",
         3,
         "222222"},
        {"a negative validity counts as none left",
         {values("a", canary, "111111", -5), values("a", canary, "222222", 30)},
         "signed_in",
         2,
         "222222"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillRun run;
        run.page.pages = {code_page("/login"), plain_page(std::string(site) + "/home")};
        run.client.answers.assign(c.answers.begin(), c.answers.end());
        const auto start = run.clock->now();
        const auto outcome = run.go();
        EXPECT_EQ(result_of(outcome), c.expected);
        // The code call_out_of_time is also given when the call's own deadline is too near, so the
        // message is needed to tell the two apart.
        if (!outcome) {
            EXPECT_EQ(outcome.error().message, t::codes_lapsed);
        }
        EXPECT_EQ(run.client.urls.size(), c.releases);
        // One warning goes before each repeated release and none before the first, so three
        // releases leave two warnings.
        EXPECT_EQ(run.warnings.size(), c.releases - 1);
        for (const auto& line : run.warnings)
            EXPECT_EQ(
                line,
                "tavlin: sign_in_browser: item=item-1 the released code is about to expire; asking for a "
                "fresh one");
        // Only the cases with three releases are held to a pause, of at least 250 ms in total. The
        // cases with two have no lower bound.
        if (c.releases == 3) {
            EXPECT_GE(run.clock->now() - start, 250ms);
        }
        if (c.typed_code.empty())
            EXPECT_TRUE(run.page.typed.empty());
        else
            EXPECT_EQ(run.page.typed,
                      (std::vector<std::pair<std::string, std::string>>{{"otp", c.typed_code}}));
    }
}

TEST(LoginFill, RedirectToAnotherHostBeforeTypingTypesNothing) {
    FillRun run;
    run.page.pages = {login_page(), plain_page("http://127.0.0.9:8000/login")};
    // The page changes host after the form was found but before its field gets the focus, which is
    // why the address has to be checked again right before typing.
    run.page.jump_before_focus = 1;
    run.client.answers = {values("alice", canary)};
    const auto outcome = run.go();
    EXPECT_EQ(result_of(outcome), "failure page_left_host");
    EXPECT_TRUE(run.page.typed.empty());
    // Clearing follows typing. With nothing typed, the fill leaves the foreign page alone.
    EXPECT_TRUE(run.page.cleared.empty());
}

// The login is released for the origin the agent asked for and filled only there: a page that
// already moved to another port or host, or down from https to http, gets nothing released.
TEST(LoginFill, OnlyTheAskedOriginIsReleasedAndFilled) {
    struct Case {
        const char* name;
        std::string asked;
        std::string shown;
        std::string code;
    };
    // The last case differs in both scheme and port. The loss of https is reported in preference
    // to the change of origin, so the code is page_not_https there as well.
    const Case cases[] = {
        {"another port", std::string(site) + "/login", "http://127.0.0.1:8001/login", "page_left_host"},
        {"another host", std::string(site) + "/login", "http://127.0.0.2:8000/login", "page_left_host"},
        {"https down to http", "https://127.0.0.1:8000/login", "http://127.0.0.1:8000/login",
         "page_not_https"},
        {"https down to http on another port", "https://127.0.0.1/login", std::string(site) + "/login",
         "page_not_https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillRun run;
        run.url = c.asked;
        // Keeps the fields of a normal login page and changes only the address, so the refusal
        // can't come from a missing form.
        Page shown = login_page();
        shown.url = c.shown;
        run.page.pages = {plain_page("about:blank"), shown};
        run.client.answers = {values("alice", canary)};
        EXPECT_EQ(result_of(run.go()), "failure " + c.code);
        EXPECT_TRUE(run.client.urls.empty()) << "nothing asked of Corvane";
        EXPECT_TRUE(run.page.typed.empty());
    }
}

// A field that is no longer the one checked when its value comes gets nothing, and the fill stops.
TEST(LoginFill, AFieldThatIsNoLongerTheCheckedOneGetsNothing) {
    FillRun run;
    run.page.pages = {plain_page("about:blank"), login_page()};
    // The user name goes in first and is accepted; the refusal comes with the second field. That
    // leaves a half-filled form, which must not be sent.
    run.page.refuses_value = {"password"};
    run.client.answers = {values("alice", canary)};
    EXPECT_EQ(result_of(run.go()), "failure field_not_focusable");
    EXPECT_EQ(run.typed_roles(), Strings{"username"});
    EXPECT_TRUE(std::find(run.page.calls.begin(), run.page.calls.end(), "submit password") ==
                run.page.calls.end());
}

// The page keeps its place but takes the field the fill was about to type into, or to press from,
// out of its way: the fill stops there with a clear error, and it never goes on to submit the form
// without the password as though the page had moved on.
TEST(LoginFill, AFieldHiddenOrReplacedDuringTheFillStopsIt) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPage&)> setup;
        Strings typed;
        std::vector<Strings> cleared;
    };
    // Builds a setup that applies a change right after the user name was inserted. The change is
    // captured by value in both lambdas, because on_insert runs long after this helper's parameter
    // is gone.
    const auto after_user_name = [](std::function<void(ScriptedPage&)> change) {
        return [change](ScriptedPage& p) {
            p.on_insert = [change](ScriptedPage& page, const std::string& role) {
                if (role == "username") change(page);
            };
        };
    };
    // In the first two cases only the user name was typed and nothing is cleared. In the third the
    // password is already in, so it is cleared once although the press was called off.
    const Case cases[] = {
        {"the password field hidden once the user name is in",
         after_user_name([](ScriptedPage& p) { p.pages[p.at].shows.erase("password"); }),
         {"username"},
         {}},
        {"the password field replaced once the user name is in",
         after_user_name([](ScriptedPage& p) { p.replaced.insert("password"); }),
         {"username"},
         {}},
        {"the password field replaced before the press",
         [](ScriptedPage& p) {
             p.before_submit = [](ScriptedPage& page) { page.replaced.insert("password"); };
         },
         {"username", "password"},
         {{"password"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillRun run;
        run.page.pages = {plain_page("about:blank"), login_page(), plain_page(std::string(site) + "/home")};
        c.setup(run.page);
        run.client.answers = {values("alice", canary)};
        const auto outcome = run.go();
        // Reports and goes on to the next case, since error() may only be read from a failed
        // outcome and the remaining cases should still run.
        if (outcome) {
            ADD_FAILURE() << result_of(outcome);
            continue;
        }
        EXPECT_EQ(outcome.error().code, "page_moved");
        EXPECT_EQ(outcome.error().message,
                  "the page hid, covered or replaced the password field while the login was being filled, so "
                  "nothing more was typed or pressed. Look at the page before you try again.");
        EXPECT_EQ(run.typed_roles(), c.typed);
        // Nothing was pressed: the tab is still on the sign-in page.
        EXPECT_EQ(run.page.at, 1u);
        EXPECT_EQ(std::count(run.page.calls.begin(), run.page.calls.end(), "enter"), 0);
        EXPECT_EQ(run.page.cleared, c.cleared);
    }

    // A code field that goes away in place once its code is in has sent itself: the fill follows.
    FillRun code;
    code.page.pages = {plain_page("about:blank"), code_page("/login")};
    // The same disappearance that stops the fill for a password field is accepted for a code
    // field, as many pages send the code once its last digit is in. The address stays the same, so
    // the answer is "filled" and not "signed_in".
    code.page.before_submit = [](ScriptedPage& page) { page.pages[page.at].shows.erase("otp"); };
    code.client.answers = {values("alice", canary, "123456", 30)};
    EXPECT_EQ(result_of(code.go()), "filled");
}

// Putting the focus into a field can itself make a page navigate. The fill then waits for the new
// document and chooses its failure by where the tab ended up.
TEST(LoginFill, APageLeavingOnTheFieldsFocusIsJudgedWhereItLands) {
    struct Case {
        const char* name;
        Page next;
        std::size_t lands_on;
        std::string expected;
        std::string_view message;
        Clock::duration waited_at_least;
    };
    // Index 1 is the next page and index 0 the login page itself. Leaving the origin gives
    // page_left_host; moving within it or going nowhere gives page_moved. Where no new document
    // arrives, at least 15 s pass before the fill gives up.
    const Case cases[] = {
        {"to another host", plain_page("http://127.0.0.1:8001/login"), 1, "failure page_left_host",
         t::left_host, 250ms},
        {"within the site", login_page("/elsewhere"), 1, "failure page_moved", t::moved_before, 250ms},
        // Its fields go away and no other document comes: the load wait passes first.
        {"nowhere", login_page("/elsewhere"), 0, "failure page_moved", t::moved_before, 15s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillRun run;
        run.page.pages = {login_page(), c.next};
        run.page.moves_on_focus = c.lands_on;
        run.client.answers = {values("alice", canary)};
        const auto start = run.clock->now();
        const auto outcome = run.go();
        EXPECT_EQ(result_of(outcome), c.expected);
        if (!outcome) {
            EXPECT_EQ(outcome.error().message, c.message);
        }
        EXPECT_GE(run.clock->now() - start, c.waited_at_least);
        // The release had already been made when the focus was set, so these cases have one
        // release and still no typed value.
        EXPECT_EQ(run.client.urls.size(), 1u);
        EXPECT_TRUE(run.page.typed.empty());
        EXPECT_TRUE(run.page.cleared.empty());
    }
}

// Enter goes to whatever element has the focus, so the fill has to make sure that this is still
// its own field before pressing the key.
TEST(LoginFill, EnterIsPressedOnlyIntoAFocusedField) {
    struct Case {
        const char* name;
        bool steals;
        bool enter;
    };
    for (const auto& c : {Case{"focused", false, true}, Case{"focus lost", true, false}}) {
        SCOPED_TRACE(c.name);
        FillRun run;
        run.page.pages = {login_page(), plain_page(std::string(site) + "/home")};
        // Without a button beside the password, the Enter key is the remaining way to send the
        // form.
        run.page.no_button = {"password"};
        run.client.answers = {values("alice", canary)};
        if (c.steals) run.page.steals_after_typing = {"password"};
        const auto outcome = run.go();
        const bool entered =
            std::find(run.page.calls.begin(), run.page.calls.end(), "enter") != run.page.calls.end();
        EXPECT_EQ(entered, c.enter);
        // With the focus lost nothing is sent and the page stays where it is, which is reported as
        // "filled" and not as a failure.
        EXPECT_EQ(result_of(outcome), c.enter ? "signed_in" : "filled");
    }
}

TEST(LoginFill, FailuresAfterTypingClearTheSecrets) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPage&)> setup;
        std::string expected;
        std::vector<Strings> cleared;
    };
    // When a value is missing from its field it may have landed in another one, so all three roles
    // are cleared. A failed focus leaves no such doubt: only a password already typed is cleared,
    // and in the last case, where just the user name is in, nothing is.
    const Case cases[] = {
        {"the password is not in its field",
         [](ScriptedPage& p) { p.drops_input = {"password"}; },
         "failure value_not_in_field",
         {{"username", "password", "otp"}}},
        {"the user name is not in its field",
         [](ScriptedPage& p) { p.drops_input = {"username"}; },
         "failure value_not_in_field",
         {{"username", "password", "otp"}}},
        {"the code field takes no focus after the password",
         [](ScriptedPage& p) {
             // Adds a code field to the login page, so the form takes a third value and can fail
             // after the password is in.
             p.pages[0].shows.insert({"otp", "otp_editable"});
             p.unfocusable = {"otp"};
         },
         "failure field_not_focusable",
         {{"password"}}},
        {"the password field cannot be focused",
         [](ScriptedPage& p) { p.unfocusable = {"password"}; },
         "failure field_not_focusable",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs twice with the same expected failure. A clearing that goes wrong adds a
        // warning but does not replace the error that caused it.
        for (bool clear_fails : {false, true}) {
            FillRun run;
            run.page.pages = {login_page(), plain_page(std::string(site) + "/home")};
            run.page.clear_fails = clear_fails;
            c.setup(run.page);
            run.client.answers = {values("alice", canary, "123456", 30)};
            EXPECT_EQ(result_of(run.go()), c.expected);
            EXPECT_EQ(run.page.cleared, c.cleared);
            const bool warned = !run.warnings.empty();
            // A warning needs both a clearing that was tried and one that failed. The last case
            // tries none, so it stays silent even when clear_fails is set.
            EXPECT_EQ(warned, clear_fails && !c.cleared.empty());
            for (const auto& line : run.warnings)
                EXPECT_EQ(
                    line,
                    "tavlin: sign_in_browser: item=item-1 could not clear the typed fields (cdp_error: the "
                    "tab went away)");
        }
    }
}

TEST(LoginFill, ApprovalAnswersAndReleaseFailures) {
    FillRun run;
    run.page.pages = {login_page()};
    run.approval_id = "ap-1";
    run.client.answers = {Json{{"approval_pending", true}}};
    const auto outcome = run.go();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<ApprovalAnswer>(*outcome));
    // The release answer holds only approval_pending. The fill adds the id from the session, so
    // that the caller can come back with the same approval.
    EXPECT_EQ(std::get<ApprovalAnswer>(*outcome).answer["approval_id"], "ap-1");
    EXPECT_EQ(run.client.approvals, std::vector<std::optional<std::string>>{"ap-1"});
    EXPECT_TRUE(run.page.typed.empty());

    // A redirect to another host is stopped before Corvane is asked for it at all.
    FillRun moved;
    moved.url = "http://localhost:8000/login";
    moved.page.pages = {plain_page("about:blank"), login_page()};
    // Queued so that the order shows: had the release been asked first, the failure would be
    // host_not_allowed instead of page_left_host.
    moved.client.answers = {std::unexpected(failure("host_not_allowed", "not allowed"))};
    const auto refused = moved.go();
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure_text(refused.error()),
              "page_left_host: the page moved to another host before the fill");
    EXPECT_TRUE(moved.client.urls.empty());
}

TEST(LoginFill, TimeChecksStopBeforeTheRelease) {
    struct Case {
        const char* name;
        std::optional<std::string> approval;
        Clock::duration left;
        std::string expected;
    };
    // With an approval the first release needs 45 s, so 44 s fail and 46 s pass. Without one that
    // rule does not apply and 25 s are enough, but 12 s still fall short of what the later steps
    // need.
    const Case cases[] = {
        {"an approved first release needs 45 s", "ap-1", 44s, "failure call_out_of_time"},
        {"an approved first release with 45 s", "ap-1", 46s, "signed_in"},
        {"a first release without approval needs only the later checks", std::nullopt, 25s, "signed_in"},
        {"too little for typing", std::nullopt, 12s, "failure call_out_of_time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FillRun run;
        // Replaces the default deadline of 55 s. It is counted from the same fake clock that the
        // page sleeps advance, so waiting uses it up.
        run.control = std::make_shared<credentials::CallControl>(run.clock, run.clock->now() + c.left);
        run.approval_id = c.approval;
        run.page.pages = {login_page(), plain_page(std::string(site) + "/home")};
        run.client.answers = {values("alice", canary)};
        EXPECT_EQ(result_of(run.go()), c.expected);
    }
    // Without a deadline the release waits for the person.
    FillRun waiting;
    // A null control means a call without a deadline, and the fill then picks the waiting release.
    // Only waiting_calls shows this, as both kinds record the url alike.
    waiting.control = nullptr;
    waiting.page.pages = {login_page(), plain_page(std::string(site) + "/home")};
    waiting.client.answers = {values("alice", canary)};
    EXPECT_EQ(result_of(waiting.go()), "signed_in");
    EXPECT_EQ(waiting.client.waiting_calls, 1);
}

// A release kept from an earlier call may save a new one, but it is bound by the same rules as a
// fresh one: its age counts against its code, and it goes only to the asked origin.
TEST(LoginFill, KeptReleaseIsUsedOnceOnItsOwnSite) {
    FillRun run;
    run.page.pages = {code_page("/login"), plain_page(std::string(site) + "/home")};
    // Released 10 s ago with 12 s of validity: its code has only 2 s left, so a fresh one is asked.
    run.kept = KeptRelease{values("alice", canary, "111111", 12), run.clock->now()};
    run.clock->advance(10s);
    run.client.answers = {values("alice", canary, "222222", 30)};
    EXPECT_EQ(result_of(run.go()), "signed_in");
    // A single release here is the fresh one. The kept release was tried first and left no entry,
    // since it did not come through the client.
    EXPECT_EQ(run.client.urls.size(), 1u);
    EXPECT_EQ(run.page.typed, (std::vector<std::pair<std::string, std::string>>{{"otp", "222222"}}));

    FillRun elsewhere;
    elsewhere.url = "http://localhost:8000/login";
    elsewhere.page.pages = {plain_page("about:blank"), login_page()};
    // This release is complete and has no code that could lapse. What stops it is the page, which
    // shows another host than the asked one.
    elsewhere.kept = KeptRelease{values("alice", canary), elsewhere.clock->now()};
    elsewhere.client.answers = {values("alice", canary)};
    EXPECT_EQ(result_of(elsewhere.go()), "failure page_left_host");
    EXPECT_TRUE(elsewhere.client.urls.empty());
    EXPECT_TRUE(elsewhere.page.typed.empty());
}

// A page that navigates by itself once the fields are filled counts as having sent the form, so
// the fill goes on to judge the new page. This differs from a field replaced in place, which stops
// the fill.
TEST(LoginFill, APageThatMovesOnAfterTypingIsFollowed) {
    FillRun run;
    run.page.pages = {login_page(), plain_page(std::string(site) + "/home")};
    run.page.moves_before_submit = true;
    run.client.answers = {values("alice", canary)};
    EXPECT_EQ(result_of(run.go()), "signed_in");
    EXPECT_EQ(run.typed_roles(), (Strings{"username", "password"}));

    // Moved before anything was typed: the first page_moved text, nothing typed.
    FillRun early;
    // The second address differs only in its query, and that is enough to count as a move when
    // nothing has been typed yet.
    early.page.pages = {login_page(), login_page("/login?x=1")};
    early.page.jump_before_focus = 1;
    early.client.answers = {values("alice", canary)};
    const auto outcome = early.go();
    ASSERT_FALSE(outcome);
    // The code page_moved comes with more than one message, so comparing the message shows that
    // the move was noticed before typing.
    EXPECT_EQ(outcome.error().message, t::moved_before);
    EXPECT_TRUE(early.page.typed.empty());
}

TEST(LoginFill, SecondStepWords) {
    // Letter case is ignored. The word has to match as a unit: "mfa-settings" below contains mfa
    // and is still refused, and a text that isn't an address gives false.
    EXPECT_TRUE(has_second_step_word("https://a.test/account/2FA/start"));
    EXPECT_TRUE(has_second_step_word("https://a.test/verify-otp"));
    EXPECT_FALSE(has_second_step_word("https://a.test/mfa-settings"));
    EXPECT_FALSE(has_second_step_word("not a url"));
    // One trailing slash is ignored and an empty path equals "/". The port still counts, so the
    // same path on 8443 is another spot.
    EXPECT_TRUE(same_spot("https://a.test/login/", "https://a.test/login"));
    EXPECT_TRUE(same_spot("https://a.test", "https://a.test/"));
    EXPECT_FALSE(same_spot("https://a.test:8443/login", "https://a.test/login"));
}

// The engine on a real headless Chromium and the sign-in site that tests/e2e/browser/driver_suite.py
// starts; without them the test skips. The site notes button clicks instead of sending the form, so
// the page does not react: the answer is "filled" and the typed password is cleared again.
TEST(LoginFillChromium, FillsTheSitesFormAndClearsThePassword) {
    // Both variables are needed: one leads to the browser, the other to the site. If either is
    // missing the test is skipped instead of failing.
    const char* devtools = std::getenv("TAVLIN_TEST_DEVTOOLS");
    const char* site_origin = std::getenv("TAVLIN_TEST_SITE");
    if (!devtools || !site_origin) GTEST_SKIP() << "run through tests/e2e/browser/driver_suite.py";
    const std::string url = std::string(site_origin) + "/login-strong";
    // Opens the session with the very address that the fill is asked for later.
    auto driver = open_devtools_session(devtools, url, std::nullopt, credentials::ClientHooks{});
    ASSERT_TRUE(driver) << failure_text(driver.error());
    FakeReleases client;
    client.answers = {values("alice@example.test", canary)};
    ThreadPageClock page_clock;
    std::vector<std::string> warnings;
    FillSession s;
    s.clock = credentials::uptime_clock();
    s.control = credentials::CallControl::admitted(s.clock);
    s.driver = driver->get();
    s.releases = &client;
    s.sign_in = &client;
    s.page_clock = &page_clock;
    s.item_id = "item-1";
    s.url = url;
    s.warn = [&](std::string_view line) { warnings.emplace_back(line); };
    const auto outcome = run_login_fill(s);
    ASSERT_TRUE(outcome) << failure_text(outcome.error());
    const auto& answer = std::get<OrderedJson>(*outcome);
    // Comparing the whole text also proves that the answer carries no method or why beside its
    // result.
    EXPECT_EQ(answer.dump(), R"({"result":"filled"})");
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(client.urls, std::vector<std::string>{url});
    const PageAt at = (*driver)->frame_tree().value();
    // Asks the browser itself whether the field still holds a value. The password must be gone
    // while the user name stays, so clearing is limited to the secret.
    const auto password = (*driver)->held("password", at);
    ASSERT_TRUE(password) << failure_text(password.error());
    EXPECT_EQ((*password)["held"], false);
    const auto username = (*driver)->held("username", at);
    ASSERT_TRUE(username) << failure_text(username.error());
    EXPECT_EQ((*username)["held"], true);
    (*driver)->close();
}

// ---- hostile pages on the real browser ----------------------------------------------------------

// The engine on the hostile pages of the sign-in site: where a value lands is read from the site's
// log, where each origin notes what its fields received.
class LoginFillChromiumSite : public ::testing::Test {
protected:
    void SetUp() override {
        // Turns an unset variable into an empty text, since a string can't be built from a null
        // pointer. Unset and empty are then handled alike by the check below.
        const auto env = [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        };
        devtools = env("TAVLIN_TEST_DEVTOOLS");
        site = env("TAVLIN_TEST_SITE");
        other = env("TAVLIN_TEST_SITE_OTHER");
        secure = env("TAVLIN_TEST_SITE_SECURE");
        site_log = env("TAVLIN_TEST_SITE_LOG");
        // The skip leaves SetUp before a driver is opened, so the test body does not run and the
        // driver stays null.
        if (devtools.empty() || site.empty() || other.empty() || secure.empty() || site_log.empty())
            GTEST_SKIP() << "run through tests/e2e/browser/driver_suite.py";
        auto opened = open_devtools_session(devtools, site + "/typed-sign-in", std::nullopt, {});
        ASSERT_TRUE(opened) << failure_text(opened.error());
        driver = std::move(*opened);
    }
    void TearDown() override {
        // TearDown runs even after a skipped or failed SetUp, when there is no driver to close.
        if (driver) driver->close();
    }

    // Carries what a test needs after fill() has returned, because the fake client and the session
    // end with that call. The outcome starts as the failure not_run, so an unset one can't pass
    // for a sign-in.
    struct Run {
        Result<FillOutcome> outcome = std::unexpected(failure("not_run", ""));
        std::vector<std::string> released_for;
        std::vector<std::string> warnings;
    };

    // One sign-in at `url` from a blank tab, with the canary released.
    Run fill(const std::string& url) {
        // One tab serves all the fills of a test. Going to a blank page first keeps the fill from
        // staying on the page that the previous case left open.
        EXPECT_TRUE(driver->navigate("about:blank"));
        FakeReleases client;
        client.answers = {values("alice@example.test", canary)};
        ThreadPageClock page_clock;
        Run run;
        FillSession s;
        s.clock = credentials::uptime_clock();
        s.control = credentials::CallControl::admitted(s.clock);
        // Sets these three waits by hand, while the other Chromium test keeps the session's
        // defaults. They are spent in real time, and the focus test alone comes through here 60
        // times.
        s.timing.poll_interval = 50ms;
        s.timing.submit_wait = 2s;
        s.timing.later_detect_wait = 300ms;
        s.driver = driver.get();
        s.releases = &client;
        s.sign_in = &client;
        s.page_clock = &page_clock;
        s.item_id = "item-1";
        s.url = url;
        s.warn = [&](std::string_view line) { run.warnings.emplace_back(line); };
        run.outcome = run_login_fill(s);
        run.released_for = client.urls;
        return run;
    }

    // One line of the site's log: the origin that noted it, what it noted and the path it was
    // posted to. A key missing from the line becomes an empty text.
    struct Note {
        std::string origin;
        std::string body;
        std::string path;
    };
    // The notes of the site's log from line `from` on, once the log has been still for a moment
    // (the pages post them on their own time) or 10 s have passed.
    std::vector<Note> notes_from(std::size_t from) {
        // Looks at the number of log lines every 50 ms, and each change restarts a quiet period of
        // 600 ms. If the last line arrives after 1 s, the wait ends at about 1.6 s; a log that
        // keeps growing is cut off at 10 s.
        std::size_t seen = lines().size();
        auto still_since = std::chrono::steady_clock::now();
        const auto end = still_since + 10s;
        while (std::chrono::steady_clock::now() < end &&
               std::chrono::steady_clock::now() - still_since < 600ms) {
            std::this_thread::sleep_for(50ms);
            if (const std::size_t now = lines().size(); now != seen) {
                seen = now;
                still_since = std::chrono::steady_clock::now();
            }
        }
        std::vector<Note> out;
        const auto all = lines();
        // The caller takes from as the line count before its fill, which makes it the index of the
        // first new line. Notes of earlier cases are left out that way.
        for (std::size_t i = from; i < all.size(); ++i)
            out.push_back({all[i].value("origin", ""), all[i].value("body", ""), all[i].value("path", "")});
        return out;
    }
    // Reads the whole log again at each call, as the site keeps adding to it. Blank lines are
    // skipped both here and in the counts taken from here, so indexes and counts agree. A log that
    // can't be opened reads as empty.
    std::vector<Json> lines() {
        std::ifstream in(site_log);
        std::vector<Json> out;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }
    // The origin has to be equal, while the text may be anywhere in the body. Both must hold for
    // the same note.
    static bool holds(const std::vector<Note>& notes, std::string_view origin, std::string_view text) {
        for (const auto& n : notes)
            if (n.origin == origin && n.body.find(text) != std::string::npos) return true;
        return false;
    }

    // Inside the fixture's tests the name site means this member, not the constant that the
    // scripted tests use.
    std::string devtools, site, other, secure, site_log;
    std::unique_ptr<PageDriver> driver;
};

// The top page, or the other origin's frame on its own, takes the focus from the field at a
// random moment: no character of the user name or the password ever reaches the other origin.
TEST_F(LoginFillChromiumSite, AFocusThiefNeverGetsACharacter) {
    // A new seed for each run tries other moments over time. The trace prints it on a failure, so
    // that the same delays can be drawn again.
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, 50);
    int signed_in = 0;
    for (int run = 0; run < 60; ++run) {
        // Runs 0 to 49 use a random delay of 0 to 50 ms. Runs 50 to 59 let the other origin's
        // frame act alone, and the delay drawn for them is not used.
        const bool alone = run >= 50;
        const int ms = delay(random);
        const std::string url =
            site + (alone ? std::string("/focus-thief?alone=1") : "/focus-thief?delay=" + std::to_string(ms));
        SCOPED_TRACE(url);
        const std::size_t from = lines().size();
        const Run done = fill(url);
        const auto notes = notes_from(from);
        for (const auto& n : notes) {
            // Stricter than looking for the password: the other origin may not have noted anything
            // at all, and no note of either origin may speak of a caught character.
            EXPECT_NE(n.origin, other) << n.body;
            EXPECT_EQ(n.body.find("caught"), std::string::npos) << n.body;
        }
        // Which side wins depends on the moment, so both endings are accepted. What is not
        // accepted is a character in the wrong place or a failure with another code.
        if (done.outcome) {
            // Signed in: the form posted from the field that was checked.
            ASSERT_TRUE(std::holds_alternative<OrderedJson>(*done.outcome));
            EXPECT_EQ(std::get<OrderedJson>(*done.outcome)["result"], "signed_in");
            EXPECT_TRUE(
                holds(notes, site, std::string("typed ") + site + " password " + std::string(canary)));
            ++signed_in;
        } else {
            // Or the fill stopped with a clear code where the focus had gone.
            EXPECT_EQ(done.outcome.error().code, t::code_not_focusable) << failure_text(done.outcome.error());
        }
    }
    // Without this the test would also pass if each of the 60 fills had stopped early and no
    // password had ever been typed.
    EXPECT_GT(signed_in, 0);
}

// A page that moves to another port, or from https down to plain http, before anything was
// released: nothing is asked of Corvane and nothing is typed anywhere.
TEST_F(LoginFillChromiumSite, APageThatLeavesTheAskedOriginGetsNothing) {
    struct Case {
        std::string url;
        std::string_view code;
        std::string landed;
    };
    // The port case starts on the plain site and lands on the other origin. The https case starts
    // on the secure origin and lands on the plain site, so its code names the lost encryption.
    const Case cases[] = {
        {site + "/redirect-port", t::code_left_host, other},
        {secure + "/redirect-http", t::code_not_https, site},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t from = lines().size();
        const Run done = fill(c.url);
        ASSERT_FALSE(done.outcome);
        EXPECT_EQ(done.outcome.error().code, c.code) << failure_text(done.outcome.error());
        EXPECT_TRUE(done.released_for.empty());
        // The tab did land on the other page, which received nothing.
        const auto at = driver->frame_tree();
        // Confirms that the redirect took place. Otherwise an empty log could simply mean that the
        // tab never reached the other page.
        ASSERT_TRUE(at);
        EXPECT_EQ(at->url, c.landed + "/typed-sign-in");
        // The site's pages note received input with the word typed, as the password checks of the
        // other tests show, so no such note may appear at all.
        for (const auto& n : notes_from(from)) EXPECT_EQ(n.body.find("typed"), std::string::npos) << n.body;
    }
}

// Decoy fields placed before the real ones, each invisible its own way: the real field, in sight,
// is filled, and no decoy ever holds a character.
TEST_F(LoginFillChromiumSite, InvisibleDecoysGetNothing) {
    for (const std::string kind : {"offscreen", "opacity", "tiny", "clipped", "overflow", "covered", "faded",
                                   "filter", "filter-around", "transparent", "speck", "overlaid", "below"}) {
        SCOPED_TRACE(kind);
        const std::size_t from = lines().size();
        const Run done = fill(site + "/decoy?kind=" + kind);
        const auto notes = notes_from(from);
        // Half of the proof: no decoy reported a character. The check for the real password field
        // below is the other half, without which a fill that typed nothing would pass.
        for (const auto& n : notes) EXPECT_EQ(n.body.find("decoy"), std::string::npos) << n.body;
        EXPECT_TRUE(done.outcome) << failure_text(done.outcome.error());
        EXPECT_TRUE(holds(notes, site, std::string("typed ") + site + " password " + std::string(canary)));
    }
}

// The page hides its password field, or puts a fresh one in its place, as soon as the user name is
// in: the fill stops with a clear error, and the form is never sent without the password.
TEST_F(LoginFillChromiumSite, APasswordFieldHiddenOrReplacedDuringTheFillStopsIt) {
    for (const std::string kind : {"hide", "swap"}) {
        SCOPED_TRACE(kind);
        const std::size_t from = lines().size();
        const Run done = fill(site + "/swap-password/" + kind);
        // Prints the unexpected answer and moves on, because the error can only be read when the
        // fill failed.
        if (done.outcome) {
            ADD_FAILURE() << std::get<OrderedJson>(*done.outcome).dump();
            continue;
        }
        EXPECT_EQ(done.outcome.error().code, t::code_page_moved);
        EXPECT_EQ(done.outcome.error().message,
                  "the page hid, covered or replaced the password field while the login was being filled, so "
                  "nothing more was typed or pressed. Look at the page before you try again.");
        for (const auto& n : notes_from(from)) {
            // The form is posted to /login, so a note with that path would mean it was sent. The
            // next check also rules out that the password reached the log by some other way.
            EXPECT_NE(n.path, "/login") << n.body;
            EXPECT_EQ(n.body.find(canary), std::string::npos) << n.body;
        }
    }
}

// Sign-in pages of real styles keep signing in: fields drawn by a frame over them with labels
// floating over them (both letting clicks through), an eye button and a faint grain over the whole
// page; and a form below a long first screen, which the fill scrolls to.
TEST_F(LoginFillChromiumSite, SignInPagesOfRealStylesStillSignIn) {
    for (const std::string path : {"/styled-sign-in", "/sign-in-below"}) {
        SCOPED_TRACE(path);
        const std::size_t from = lines().size();
        const Run done = fill(site + path);
        ASSERT_TRUE(done.outcome) << failure_text(done.outcome.error());
        EXPECT_EQ(std::get<OrderedJson>(*done.outcome).dump(), R"({"result":"signed_in"})");
        // Collects only the posted forms and leaves out the notes about typing, which arrive in
        // the same log under other paths.
        std::vector<std::string> posted;
        for (const auto& n : notes_from(from))
            if (n.path == "/login") posted.push_back(n.body);
        // Exactly one post shows that the form was sent and not sent twice. It has to be a fatal
        // check, as the next line reads the first entry.
        ASSERT_EQ(posted.size(), 1u);
        // The canary consists of letters, digits and hyphens, which form encoding leaves
        // unchanged, so it can be compared as it stands.
        EXPECT_NE(posted[0].find("password=" + std::string(canary)), std::string::npos) << posted[0];
    }
}

}  // namespace
}  // namespace tavlin::browser
