// The door's asks as the application answers them: the gates in their order, every op, the
// bridge table, signing, the note for the person and the sign-ins bridges run through the
// application, with the agent session's operations and the clocks replaced.
#include "bridge/lend.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <latch>
#include <thread>

#include "bridge/settings.hpp"
#include "credentials/session_fixture.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/key_store.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;
using credentials::BegunSignIn;
using credentials::PeekedSignIn;
using credentials::SignedToken;
using credentials::testing::id_1;
using credentials::testing::id_2;
using credentials::testing::mark_a;
using credentials::testing::mark_b;
using credentials::testing::test_origin;
using credentials::testing::valid_mark;
using platform::headless::HeadlessShell;
using platform::headless::Op;

// The complete answer to a refused ask. Tests compare with all of it, so an extra or missing
// member fails them too.
Json refusal(std::string_view code, std::string_view message) {
    return Json{{"code", code}, {"message", message}, {"ok", false}};
}
const Json other_tier = refusal("not_this_app", "Tavlin Zuzid here is connected to another tier.");
const Json tools_off =
    refusal("agent_tools_off",
            "Agent tools are off on this computer. Turn them on in Tavlin Zuzid: Settings → Security.");
const Json ok = Json{{"ok", true}};

// Waits (in real time, at most 10 s) for what another thread does.
template <class F>
bool eventually(F&& done) {
    // Real time and not the fake clock, since it waits for other threads to get their turn; the
    // limit makes a test that goes wrong fail and not hang.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The application as the asks see it. Every operation on the agent session is a script of the
// test's, and each one called is noted by name.
struct Lending {
    // Gives make_session its session and holds the mark that sign-ins are pinned to. Changing the
    // mark here stands for agent tools being switched while a sign-in is open.
    credentials::testing::SessionFixture sessions;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // The age of a waiting sign-in is counted in this time, while threads wait on the fake clock.
    // Tests move the two separately.
    std::atomic<std::uint64_t> unix_time{1'700'000'000};

    // Guards the call list and the values the environment reads under it, because asks also run on
    // threads a test starts.
    std::mutex mutex;
    BridgeState state{test_origin, "Laptop", true};
    bool tools_on = true;
    bool connectable = true;
    std::vector<std::string> calls;
    Result<SignedToken> token = SignedToken{"the-token", id_1, id_2};
    std::deque<credentials::Standing> standings;
    // Each look takes the front one, and the last one stays for all later looks. It must not be
    // empty when a look is made.
    std::deque<PeekedSignIn> peeks;
    bool signed_in = true;
    Result<bool> signed_out = false;
    std::shared_ptr<const credentials::RequestSigner> signer;
    // The scripts of the two sign-in steps, replaced by tests that need a failure or a completer
    // held in place.
    std::function<Result<BegunSignIn>()> begin = [this] { return begun("https://vault/authorize?n=1"); };
    std::function<Result<void>(BegunSignIn)> finish = [](BegunSignIn) { return Result<void>(); };

    BegunSignIn begun(std::string url) {
        BegunSignIn b;
        b.authorization_url = std::move(url);
        // Keeps the mark as it is at this moment, so that a mark set later no longer matches the
        // one this sign-in began under.
        b.pinned_mark = sessions.settings().mark_source();
        return b;
    }
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> called() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // One text for each start: the host, then the evidence as JSON, or "none" when the ask had
    // none.
    std::vector<std::string> started;
    Result<std::string> start_answer = std::string("http://127.0.0.1:9444");

    // The functions below hold this object's address, so it has to outlive each thread that may
    // still call one of them.
    LendEnv env() {
        LendEnv e;
        e.agent_browser = [](platform::App&) -> Result<Json> {
            return Json{{"address", "http://127.0.0.1:9333"}};
        };
        e.start_agent_browser = [this](platform::App&, std::string_view host,
                                       const std::optional<Json>& evidence) {
            started.push_back(std::string(host) + " " + (evidence ? evidence->dump() : "none"));
            return start_answer;
        };
        e.bridge_state = [this] {
            std::lock_guard lock(mutex);
            return state;
        };
        e.agent_tools_on = [this] {
            std::lock_guard lock(mutex);
            return tools_on;
        };
        e.make_session =
            [this](const std::string& origin,
                   const std::optional<std::string>&) -> Result<std::shared_ptr<credentials::AgentSession>> {
            // Noted before the check, so a failed attempt to connect is in the list as well.
            note("make_session " + origin);
            if (!connectable) return std::unexpected(failure("no", "no"));
            return sessions.session();
        };
        e.request_signer = [this] { return signer; };
        e.access_token = [this](credentials::AgentSession&) {
            note("access_token");
            return token;
        };
        e.is_signed_in = [this](credentials::AgentSession&) {
            note("is_signed_in");
            return signed_in;
        };
        e.peek_sign_in = [this](credentials::AgentSession&) {
            note("peek_sign_in");
            std::lock_guard lock(mutex);
            auto next = peeks.front();
            if (peeks.size() > 1) peeks.pop_front();
            return next;
        };
        e.agent_standing = [this](credentials::AgentSession&, std::string_view id) {
            note("agent_standing " + std::string(id));
            std::lock_guard lock(mutex);
            // The standing is not taken off the list, so asking again gives the same one; an empty
            // list means unknown.
            return standings.empty() ? credentials::Standing::unknown : standings.front();
        };
        e.refresh_sign_in = [this](credentials::AgentSession&) { note("refresh_sign_in"); };
        e.sign_out = [this](credentials::AgentSession&) {
            note("sign_out");
            return signed_out;
        };
        e.begin_sign_in = [this](credentials::AgentSession&) {
            // Noted before the script runs. A test that sees finish_sign_in as the newest call
            // knows that the completer is inside the script, perhaps held there by a latch.
            note("begin_sign_in");
            return begin();
        };
        e.finish_sign_in = [this](credentials::AgentSession&, BegunSignIn b) {
            note("finish_sign_in");
            return finish(std::move(b));
        };
        e.show_window = [this](const platform::App&, std::string_view reason) {
            note("show_window " + std::string(reason));
        };
        e.clock = clock;
        e.unix_now = [this] { return unix_time.load(); };
        return e;
    }

    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    platform::App app{shell};
    // Has to come after everything above: env() copies the clock pointer at once, and its
    // functions use the other members. As the last one it is also destroyed first.
    Lent lent{env()};

    Json ask(const Json& a) { return handle_door_ask(a, app, lent); }
    Json ask_op(std::string op, Json members = Json::object()) {
        members["op"] = std::move(op);
        // The saved origin is filled in unless the test names one itself, so most tests of an op
        // get past the origin gate without saying so.
        if (!members.contains("origin")) members["origin"] = test_origin;
        return ask(members);
    }
    std::vector<Json> emitted(std::string_view event) {
        std::vector<Json> out;
        // Keeps the order of sending, so back() is the newest. The detail goes through its text
        // form to become a Json that tests can compare.
        for (const auto& r : shell->records_of(Op::emit))
            if (r.target == event) out.push_back(Json::parse(r.detail.dump()));
        return out;
    }
};

// ---- gates -------------------------------------------------------------------------------------

TEST(LendGates, TheFirstGateThatAppliesDecides) {
    // Each row sets one thing wrong or sends one odd ask, and names the gate that must answer.
    struct Case {
        std::string what;
        std::function<void(Lending&)> setup;
        Json ask;
        Json answer;
    };
    const auto no_origin = [](Lending& l) { l.state.server_origin.reset(); };
    const auto not_connected = [](Lending& l) { l.connectable = false; };
    const auto off = [](Lending& l) { l.tools_on = false; };
    const auto nothing = [](Lending&) {};
    const Json unconnected =
        refusal("not_connected",
                "Tavlin Zuzid on this computer is not connected to a Tavlin account yet. Open the "
                "app and press Connect first.");
    const Json unknown = refusal("unknown_ask", "Tavlin Zuzid does not answer that.");
    // The rows fix the order. Hello passes every gate. Tell needs the right origin but no
    // connection. An unknown op is told "not connected" before "unknown", so the connection is
    // looked at first. Sign is answered without any origin in the ask. With the tools off,
    // signed_in still answers false and sign_out still works.
    const Case cases[] = {
        {"not an object", nothing, Json::array({1}), other_tier},
        {"a text", nothing, Json("hello"), other_tier},
        {"hello with no origin, not connected", not_connected, {{"op", "hello"}}, ok},
        {"hello with no saved origin", no_origin, {{"op", "hello"}, {"origin", "https://else"}}, ok},
        {"no origin", nothing, {{"op", "token"}}, other_tier},
        {"another origin", nothing, {{"op", "token"}, {"origin", test_origin + "/"}}, other_tier},
        {"an origin that is no text", nothing, {{"op", "token"}, {"origin", 1}}, other_tier},
        {"no saved origin", no_origin, {{"op", "token"}, {"origin", test_origin}}, other_tier},
        {"tell of another origin", nothing, {{"op", "tell"}, {"origin", "https://else"}}, other_tier},
        {"tell while not connected", not_connected, {{"op", "tell"}, {"origin", test_origin}}, ok},
        {"token while not connected", not_connected, {{"op", "token"}, {"origin", test_origin}}, unconnected},
        {"an unknown op while not connected",
         not_connected,
         {{"op", "nope"}, {"origin", test_origin}},
         unconnected},
        {"an unknown op", nothing, {{"op", "nope"}, {"origin", test_origin}}, unknown},
        {"no op", nothing, {{"origin", test_origin}}, unknown},
        {"an op that is no text", nothing, {{"op", 7}, {"origin", test_origin}}, unknown},
        {"token while off", off, {{"op", "token"}, {"origin", test_origin}}, tools_off},
        {"confirm while off",
         off,
         {{"op", "confirm"}, {"origin", test_origin}, {"sign_in", id_1}},
         tools_off},
        {"unauthorized while off", off, {{"op", "unauthorized"}, {"origin", test_origin}}, tools_off},
        {"agent_browser while off", off, {{"op", "agent_browser"}, {"origin", test_origin}}, tools_off},
        {"agent_browser_start while off",
         off,
         {{"op", "agent_browser_start"}, {"origin", test_origin}},
         tools_off},
        {"sign while off", off, {{"op", "sign"}}, tools_off},
        {"signed_in while off",
         off,
         {{"op", "signed_in"}, {"origin", test_origin}, {"which", true}},
         Json{{"ok", true}, {"signed_in", false}}},
        {"sign_out while off", off, {{"op", "sign_out"}, {"origin", test_origin}}, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lending l;
        c.setup(l);
        EXPECT_EQ(l.ask(c.ask), c.answer);
        // A gate that refuses must leave the agent session alone: at most it was made, or signed
        // out where that is the ask. Signed_in with the tools off therefore answers without
        // looking at the session.
        for (const std::string& call : l.called())
            EXPECT_TRUE(call.starts_with("make_session") || call == "sign_out") << call;
    }
}

TEST(LendGates, TheSessionOfTheSavedOriginIsSharedUntilTheOriginChangesOrItIsCleared) {
    Lending l;
    // Five lookups follow and make three sessions: the second finds the first one's, and the last
    // has no origin and makes none.
    const auto first = saved_origin_context(l.lent);
    ASSERT_TRUE(first);
    EXPECT_EQ(saved_origin_context(l.lent), first);
    // Clearing is enough to get a new session, although the origin is still the same.
    l.lent.saved_origin.clear();
    const auto second = saved_origin_context(l.lent);
    EXPECT_NE(second, first);
    l.state.server_origin = "https://other.example";
    EXPECT_NE(saved_origin_context(l.lent), second);
    l.state.server_origin.reset();
    EXPECT_EQ(saved_origin_context(l.lent), nullptr);
    EXPECT_EQ(l.called(),
              (std::vector<std::string>{"make_session " + test_origin, "make_session " + test_origin,
                                        "make_session https://other.example"}));
}

TEST(LendGates, TurningAgentToolsOffDropsTheSessionOfTheSavedOrigin) {
    test_support::TempHome home("tavlin-lend-off-");
    Lending l;
    // A Lent that the app manages, because turn_agent_tools_off gets only the app and has to find
    // it there.
    auto lent = std::make_shared<Lent>(l.env());
    l.app.manage(lent);
    const auto before = saved_origin_context(*lent);
    ASSERT_TRUE(before);
    turn_agent_tools_off(l.app);
    EXPECT_NE(saved_origin_context(*lent), before);
}

// ---- the ops -----------------------------------------------------------------------------------

TEST(LendOps, TokenAnswersTheTokenAndItsSignInsOrTheFailure) {
    Lending l;
    EXPECT_EQ(l.ask_op("token"), (Json{{"access_token", "the-token"},
                                       {"confirms", true},
                                       {"ok", true},
                                       {"sign_in", id_1},
                                       {"was", id_2}}));
    // With no sign-in id the member is left out of the answer; it is not sent as null.
    l.token = SignedToken{"t2", std::nullopt, id_2};
    EXPECT_EQ(l.ask_op("token"),
              (Json{{"access_token", "t2"}, {"confirms", true}, {"ok", true}, {"was", id_2}}));
    // The failure's own code and message become the refusal, unchanged.
    l.token = std::unexpected(failure("open_vault", "Open it."));
    EXPECT_EQ(l.ask_op("token"), refusal("open_vault", "Open it."));
}

TEST(LendOps, ConfirmNamesTheStandingOfAWellFormedSignIn) {
    const Json bad = refusal("bad_request", "A check names its sign-in.");
    using credentials::Standing;
    // The four standings have four different words, so an unknown standing is never passed off as
    // ended or blocked.
    for (const auto& [standing, word] : {std::pair{Standing::allowed, "active"},
                                         {Standing::no_token, "ended"},
                                         {Standing::not_allowed, "blocked"},
                                         {Standing::unknown, "unknown"}}) {
        Lending l;
        l.standings = {standing};
        EXPECT_EQ(l.ask_op("confirm", {{"sign_in", id_1}}),
                  (Json{{"ok", true}, {"sign_in", id_1}, {"standing", word}}));
    }
    // Each breaks the form in one way: capitals, one character short, one too many, a letter
    // beyond f, a number, null. Well formed is 32 lowercase hex digits.
    for (const Json& id : {Json(std::string(32, 'A')), Json(std::string(31, 'a')), Json(std::string(33, 'a')),
                           Json(std::string(32, 'g')), Json(5), Json(nullptr)}) {
        Lending l;
        EXPECT_EQ(l.ask_op("confirm", {{"sign_in", id}}), bad) << id;
        // The session was made for the connection gate, but no standing was asked for: the id is
        // checked before it is used.
        EXPECT_EQ(l.called(), std::vector<std::string>{"make_session " + test_origin});
    }
}

TEST(LendOps, SignedInLooksAsTheAskSays) {
    using K = PeekedSignIn::Kind;
    // The two current ones differ only in their ids, which lets a case replace the sign-in between
    // two looks.
    const PeekedSignIn current{K::current, id_1}, other{K::current, id_2}, expired{K::expired, ""},
        unknown{K::unknown, ""};
    struct Case {
        std::string what;
        Json which;
        std::deque<PeekedSignIn> peeks;
        std::deque<credentials::Standing> standings;
        Json answer;
    };
    const Json yes{{"ok", true}, {"signed_in", true}};
    const Json no{{"ok", true}, {"signed_in", false}};
    const Json yes_1{{"ok", true}, {"signed_in", true}, {"sign_in", id_1}};
    const auto allowed = credentials::Standing::allowed, blocked = credentials::Standing::not_allowed;
    // "kept" is a single look with no question about the standing. True is a look, the standing of
    // what was found, and a second look. The id is named only if the standing is allowed and the
    // second look finds the same id; a sign-in found expired at either look answers false. In
    // between, the answer is a plain yes without an id.
    const Case cases[] = {
        {"kept, current", "kept", {current}, {}, yes_1},
        {"kept, expired", "kept", {expired}, {}, no},
        {"kept, unknown", "kept", {unknown}, {}, yes},
        {"confirmed, active and the same", true, {current, current}, {allowed}, yes_1},
        {"confirmed, active but another one now", true, {current, other}, {allowed}, yes},
        {"confirmed, active but unknown now", true, {current, unknown}, {allowed}, yes},
        {"confirmed, blocked", true, {current, current}, {blocked}, yes},
        {"confirmed, expired on the second look", true, {current, expired}, {allowed}, no},
        {"confirmed, expired at once", true, {expired}, {}, no},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lending l;
        l.peeks = c.peeks;
        l.standings = c.standings;
        EXPECT_EQ(l.ask_op("signed_in", {{"which", c.which}}), c.answer);
    }
    // Whatever is neither "kept" nor true falls back to the plain question is_signed_in, even a
    // text such as "confirmed".
    for (const Json& which : {Json(nullptr), Json(false), Json("confirmed")}) {
        Lending l;
        l.signed_in = false;
        EXPECT_EQ(l.ask_op("signed_in", {{"which", which}}), no) << which;
        EXPECT_EQ(l.called().back(), "is_signed_in");
    }
}

TEST(LendOps, SignOutUnauthorizedAndTheAgentBrowser) {
    Lending l;
    EXPECT_EQ(l.ask_op("sign_out"), ok);
    // True from sign_out means that a newer sign-in was found and kept, and the asker is told so
    // in newer_kept.
    l.signed_out = true;
    EXPECT_EQ(l.ask_op("sign_out"), (Json{{"newer_kept", true}, {"ok", true}}));
    l.signed_out = std::unexpected(failure("sign_out_unfinished", "try again"));
    EXPECT_EQ(l.ask_op("sign_out"), refusal("sign_out_unfinished", "try again"));

    EXPECT_EQ(l.ask_op("unauthorized"), ok);
    // An ask that reports a refused token starts a refresh and is answered with a bare ok.
    EXPECT_EQ(l.called().back(), "refresh_sign_in");

    const Json no_host =
        refusal("bad_request", "Tavlin Zuzid needs the site's host to start its agent browser.");
    EXPECT_EQ(l.ask_op("agent_browser"), (Json{{"address", "http://127.0.0.1:9333"}, {"ok", true}}));
    // 253 characters is the longest host taken; the refused list below has one of 254. A port and
    // an address in square brackets are allowed.
    for (const Json& host : {Json("example.com"), Json("[::1]:8443"), Json(std::string(253, 'a'))}) {
        EXPECT_EQ(l.ask_op("agent_browser_start", {{"host", host}, {"evidence", {{"any", 1}}}}),
                  (Json{{"address", "http://127.0.0.1:9444"}, {"ok", true}}))
            << host;
        // The evidence is handed on as it came, without being looked into.
        EXPECT_EQ(l.started.back(), host.get<std::string>() + R"( {"any":1})");
    }
    EXPECT_EQ(l.ask_op("agent_browser_start", {{"host", "example.com"}}),
              (Json{{"address", "http://127.0.0.1:9444"}, {"ok", true}}));
    EXPECT_EQ(l.started.back(), "example.com none");
    const std::size_t starts = l.started.size();
    for (const Json& host :
         {Json(""), Json("a b"), Json("a/b"), Json(std::string(254, 'a')), Json(3), Json(nullptr)})
        EXPECT_EQ(l.ask_op("agent_browser_start", {{"host", host}}), no_host) << host;
    // The refused hosts never got as far as the starter.
    EXPECT_EQ(l.started.size(), starts);
    l.start_answer = std::unexpected(failure("release_evidence_missing", "old tools"));
    EXPECT_EQ(l.ask_op("agent_browser_start", {{"host", "example.com"}}),
              refusal("release_evidence_missing", "old tools"));
}

// ---- "bridge" ------------------------------------------------------------------------------------

TEST(LendBridges, AnAnnouncementNeedsTheProcessIdTheListenerSet) {
    Lending l;
    l.state.server_origin.reset();  // no origin check
    const Json which = refusal("bad_request", "Tavlin Zuzid could not tell which process asked.");
    // Zero, negative, fractional and non-number values are refused, and so is 2147483648, one more
    // than a signed 32-bit process id can hold. The largest that fits, 2147483647, is taken below.
    for (const Json& pid : {Json(0), Json(-4), Json(2147483648LL), Json(1.5), Json("12"), Json(nullptr)})
        EXPECT_EQ(l.ask({{"op", "bridge"}, {"peer_pid", pid}}), which) << pid;
    EXPECT_EQ(l.ask({{"op", "bridge"}}), which);
    // The end of a bridge that was never announced is no error, and it leaves no entry behind.
    EXPECT_EQ(l.ask({{"op", "bridge"}, {"peer_pid", 77}, {"ended", true}}), ok);
    EXPECT_TRUE(l.lent.bridges.empty());
    EXPECT_EQ(l.ask({{"op", "bridge"}, {"peer_pid", 2147483647}}), ok);
    EXPECT_EQ(l.lent.bridges.size(), 1u);
}

TEST(LendBridges, EntriesKeepTheirCleanedNamesAndArrivalOrder) {
    Lending l;
    // Works on its own copy of the members and adds the op and the pid, as the door's listener
    // would add the pid.
    const auto announce = [&](int pid, Json more = Json::object()) {
        more["op"] = "bridge";
        more["peer_pid"] = pid;
        EXPECT_EQ(l.ask(more), ok);
    };
    announce(10, {{"agent", std::string(100, 'x')}, {"version", " 1.2.3\x01 "}, {"stale", true}});
    // The agent's name is cut from 100 to 80 characters, and the version loses its blanks and its
    // control character.
    EXPECT_EQ(l.lent.bridges.at(10), (BridgeEntry{"1.2.3", std::string(80, 'x'), 10, true, 1}));
    // An announcement updates the entry it finds. This name is nothing but control characters and
    // so cleans to nothing, and the earlier name stays. The version is cut from 40 to 32, and
    // "yes" is not true, so stale becomes false.
    announce(10, {{"agent", "\x01\x02\x7f"}, {"version", std::string(40, 'v')}, {"stale", "yes"}});
    EXPECT_EQ(l.lent.bridges.at(10), (BridgeEntry{std::string(32, 'v'), std::string(80, 'x'), 10, false, 2}));
    announce(11, {{"agent", " Code "}});
    // The sequence number is shared by all entries: two announcements for pid 10 came before, so
    // this one is the third. A version that was not given is kept as empty.
    EXPECT_EQ(l.lent.bridges.at(11), (BridgeEntry{"", "Code", 11, false, 3}));
    announce(11, {{"ended", true}});
    EXPECT_FALSE(l.lent.bridges.contains(11));
}

TEST(LendBridges, TheTableKeepsTheNewest256) {
    Lending l;
    // Fills the table exactly, pid 1 with sequence 1 up to pid 256 with sequence 256.
    for (int pid = 1; pid <= 256; ++pid) ASSERT_EQ(l.ask({{"op", "bridge"}, {"peer_pid", pid}}), ok);
    // Announcing again moves an entry to the top and evicts nothing.
    ASSERT_EQ(l.ask({{"op", "bridge"}, {"peer_pid", 1}}), ok);
    EXPECT_EQ(l.lent.bridges.size(), 256u);
    // The next number after 256. The entry's old number 1 is gone, which leaves pid 2 with the
    // smallest.
    EXPECT_EQ(l.lent.bridges.at(1).seq, 257u);
    // The 257th evicts the smallest seq, now pid 2's.
    ASSERT_EQ(l.ask({{"op", "bridge"}, {"peer_pid", 9999}}), ok);
    EXPECT_EQ(l.lent.bridges.size(), 256u);
    EXPECT_FALSE(l.lent.bridges.contains(2));
    EXPECT_TRUE(l.lent.bridges.contains(1));
    EXPECT_EQ(l.lent.bridges.at(9999).seq, 258u);
}

// ---- "tell" --------------------------------------------------------------------------------------

TEST(LendTell, OnlyTheNewestNoteIsClearedAfterItsTenMinutes) {
    Lending l;
    EXPECT_EQ(l.ask_op("tell", {{"text", "Tap 12 on your Tavlin Authenticator."}}), ok);
    // The first note's ten minutes have to start at 0 before the clock moves. The second note
    // starts at 10 seconds, so the two end at 600 and 610.
    l.clock->await_waiters(1);
    l.clock->advance(10s);
    // The control character in the middle is dropped and the text around it stays, as the expected
    // note below shows.
    EXPECT_EQ(l.ask_op("tell", {{"text", "Tap 34\x07 on your Tavlin Authenticator."}}), ok);
    l.clock->await_waiters(2);
    l.clock->advance(590s);
    // The first note's end finds a newer note and does nothing.
    ASSERT_TRUE(eventually([&] { return l.clock->waiters() == 1; }));
    // Now 600 seconds have passed and there are still only the two notes: the end of the first
    // sent no clearing.
    EXPECT_EQ(l.emitted("agent-tap"), (std::vector<Json>{"Tap 12 on your Tavlin Authenticator.",
                                                         "Tap 34 on your Tavlin Authenticator."}));
    EXPECT_EQ(l.called(), (std::vector<std::string>{"show_window tap:Tap 12 on your Tavlin Authenticator.",
                                                    "show_window tap:Tap 34 on your Tavlin Authenticator."}));
    // Brings the clock to 610 seconds, where the second note is still the newest and its end
    // clears it with null.
    l.clock->advance(10s);
    ASSERT_TRUE(eventually([&] { return l.emitted("agent-tap").size() == 3; }));
    EXPECT_EQ(l.emitted("agent-tap").back(), nullptr);
    // Both threads are gone, and with them what they held.
    EXPECT_TRUE(eventually([&] { return l.lent.taps.use_count() == 1; }));
}

TEST(LendTell, NoTextClearsTheNoteAtOnceAndALongOneIsCut) {
    Lending l;
    // Blanks, control characters, a number and null all count as no text.
    for (const Json& text : {Json("   "), Json("\x01\x02"), Json(5), Json(nullptr)}) {
        EXPECT_EQ(l.ask_op("tell", {{"text", text}}), ok);
        EXPECT_EQ(l.emitted("agent-tap").back(), nullptr) << text;
    }
    // Clearing at once starts no timer, so nothing waits on the clock.
    EXPECT_EQ(l.clock->waiters(), 0u);
    EXPECT_EQ(l.ask_op("tell", {{"text", " " + std::string(300, 'n')}}), ok);
    // The limit is 240 characters, and the blank in front is kept and counted: one blank and 239
    // letters. Blanks only decide whether there is a text at all; they are not trimmed from one.
    EXPECT_EQ(l.emitted("agent-tap").back(), " " + std::string(239, 'n'));
    l.clock->await_waiters(1);
    l.clock->advance(600s);
    // The timer thread holds a share of taps until it ends, so a count of one means that it has
    // finished and the clearing was sent.
    EXPECT_TRUE(eventually([&] { return l.lent.taps.use_count() == 1; }));
    EXPECT_EQ(l.emitted("agent-tap").back(), nullptr);
}

// ---- "sign" --------------------------------------------------------------------------------------

// A device key made in memory, and the signer of state.json's device with it.
std::shared_ptr<const credentials::RequestSigner> memory_signer(const std::string& origin) {
    auto keys = std::make_shared<platform::KeyStoreDeviceKeys>(std::make_shared<platform::MemoryKeyStore>());
    // Deleted when this function returns. The signer lives on, as it is built from the values read
    // from the file and from the key store.
    test_support::TempDir dir("tavlin-lend-sign-");
    const auto state = dir.path() / "state.json";
    const device_key::DeviceKeyEnv env{
        .keys = keys, .state_file = [state] { return CommandResult<std::filesystem::path>(state); }};
    auto made = device_key::create_device_key(env);
    EXPECT_TRUE(made);
    app_base::Stored stored = app_base::stored_or_default(state);
    // create_device_key leaves the new key pending. Moving it to active, with a device beside it,
    // puts the state where a finished registration would have it, without a server.
    stored.active_key = std::exchange(stored.pending_key, std::nullopt);
    // The origin given here is the only one the signer signs for; the test below asks for another
    // and gets no headers.
    stored.device = app_base::DeviceState{"personal", origin, "dev-lend-1", "Laptop", "secret_service"};
    auto signer = device_key::device_signer(stored, unix_now_callback, keys);
    EXPECT_TRUE(signer);
    return std::make_shared<credentials::DeviceRequestSigner>(std::move(*signer));
}

TEST(LendSign, OnlyTheServersOwnRequestsAreSignedAndNothingElse) {
    Lending l;
    l.state.server_origin.reset();  // no origin check
    l.signer = memory_signer(test_origin);
    const Json not_here =
        refusal("not_signed_here", "Tavlin Zuzid signs only this computer's own SSH describe and release.");
    const Json body = refusal("invalid_arguments", "A signature names the exact body.");
    const auto sign = [&](Json method, Json url, Json b) {
        Json ask{{"op", "sign"}, {"method", method}, {"url", url}};
        // A null body leaves the member out, so the null among the bad bodies below is an ask
        // without any body.
        if (!b.is_null()) ask["body"] = b;
        return l.ask(ask);
    };
    const auto has_headers = [](const Json& answer) {
        // Looks at the shape only: exactly three headers, in this order, the first with the
        // device's id. Whether a server accepts the signature is not decided here.
        if (answer.value("ok", false) != true || !answer["headers"].is_array() ||
            answer["headers"].size() != 3)
            return false;
        std::vector<std::string> names;
        for (const Json& pair : answer["headers"]) names.push_back(pair[0]);
        return names == std::vector<std::string>{"X-Tavlin-Device", "X-Tavlin-Time", "X-Tavlin-Signature"} &&
               answer["headers"][0][1] == "dev-lend-1";
    };
    // The method is given in small letters on purpose: its case does not matter.
    for (const std::string path : {"/mcp/credentials", "/mcp/credentials/release",
                                   "/mcp/credentials/secret-to-server", "/mcp/credentials/sign-in-refused"})
        EXPECT_TRUE(has_headers(sign("post", test_origin + path, "eyJhIjoxfQ=="))) << path;
    // An execute is signed only with an empty body; the same request with one is refused on the
    // next line.
    EXPECT_TRUE(has_headers(sign("POST", test_origin + "/mcp/credentials/execute", "")));
    EXPECT_EQ(sign("POST", test_origin + "/mcp/credentials/execute", "e30="), not_here);
    // Another server's request is no error. Null headers tell the bridge to send it unsigned.
    EXPECT_EQ(sign("POST", "https://other.example/mcp/credentials/release", "e30="),
              (Json{{"headers", nullptr}, {"ok", true}}));

    // Path and method have to match exactly: a query, even an empty one after "?", a closing
    // slash, GET, a missing method and a path not on the list are all refused.
    for (const auto& [method, url] :
         std::vector<std::pair<Json, Json>>{{"POST", test_origin + "/mcp/credentials/release?x=1"},
                                            {"POST", test_origin + "/mcp/credentials/release?"},
                                            {"GET", test_origin + "/mcp/credentials/release"},
                                            {nullptr, test_origin + "/mcp/credentials/release"},
                                            {"POST", test_origin + "/mcp/credentials/issue"},
                                            {"POST", test_origin + "/mcp/credentials/release/"},
                                            {"POST", "not a url"},
                                            {"POST", nullptr}})
        EXPECT_EQ(sign(method, url, "e30="), not_here) << method << " " << url;
    // "e30" lacks its padding and "!!!!" is outside the alphabet. In "e31=" the last character has
    // the value 53, binary 110101, whose two lowest bits belong to no byte and must be zero;
    // "e30=" ends in 52, 110100, and is taken.
    for (const Json& b : {Json("e30"), Json("!!!!"), Json("e31="), Json(3), Json(nullptr)})
        EXPECT_EQ(sign("POST", test_origin + "/mcp/credentials/release", b), body) << b;

    // With no signer the answer is the same as for another server: ok, with nothing to add to the
    // request.
    l.signer = nullptr;  // no paired device
    EXPECT_EQ(sign("POST", test_origin + "/mcp/credentials/release", "e30="),
              (Json{{"headers", nullptr}, {"ok", true}}));
}

// ---- sign-ins through the application --------------------------------------------------------

Json sign_in_answer(const Result<AppSignInStart>& r) {
    // Brings both outcomes into one Json, so that a test can compare a start or its refusal in one
    // line.
    if (!r) return refusal(r.error().code, r.error().message);
    return Json{{"id", r->id}, {"url", r->url}, {"joined", r->joined}};
}

TEST(LendSignIns, ASecondBridgeJoinsAndEveryCompleterGetsTheOneOutcome) {
    Lending l;
    std::latch go(1);
    // Holds the first completer inside the sign-in until the test lets it go, which gives time for
    // the others to arrive.
    l.finish = [&go](BegunSignIn) -> Result<void> {
        go.wait();
        return std::unexpected(failure("sign_in_failed", "the sign-in was not approved (access_denied)"));
    };
    auto session = saved_origin_context(l.lent);
    const auto first = begin_app_sign_in(l.lent, *session);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->joined);
    // "ps-" and 32 more characters make 35.
    EXPECT_TRUE(first->id.starts_with("ps-") && first->id.size() == 35) << first->id;
    EXPECT_EQ(first->url, "https://vault/authorize?n=1");

    // Its bridge handed it to the window and waits for it there: a second bridge joins it.
    auto a = std::async(std::launch::async,
                        [&] { return complete_app_sign_in(l.lent, first->id, *session, true); });
    // A sign-in can be joined only while a completer has it, so the second bridge must not ask
    // before the first completer is inside finish.
    ASSERT_TRUE(eventually([&] { return l.called().back() == "finish_sign_in"; }));
    const auto second = begin_app_sign_in(l.lent, *session);
    EXPECT_EQ(sign_in_answer(second), (Json{{"id", first->id}, {"url", first->url}, {"joined", true}}));
    auto b =
        std::async(std::launch::async, [&] { return complete_app_sign_in(l.lent, first->id, *session); });
    // The second completer does not run the sign-in again; it waits on the fake clock for the
    // first one's outcome. Without this line it might arrive only after the end.
    l.clock->await_waiters(1);
    go.count_down();
    const Result<void> outcome =
        std::unexpected(failure("sign_in_failed", "the sign-in was not approved (access_denied)"));
    EXPECT_EQ(a.get(), outcome);
    EXPECT_EQ(b.get(), outcome);
    // Once finished, the outcome is answered at once.
    EXPECT_EQ(complete_app_sign_in(l.lent, first->id, *session), outcome);
    const auto calls = l.called();
    // Two bridges and three completers, but one sign-in begun and one finished.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "begin_sign_in"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish_sign_in"), 1);
}

TEST(LendSignIns, OnlyASignInSomeoneWaitsForIsJoinedAndTheAnswerSaysWhere) {
    // A begun sign-in whose bridge gave up before showing it (its window did not take it, agent
    // tools were off) is not joined: nobody can approve it, so the next bridge begins its own.
    {
        Lending l;
        auto session = saved_origin_context(l.lent);
        const auto first = begin_app_sign_in(l.lent, *session);
        ASSERT_TRUE(first);
        // Nobody has called complete for the first, so it is passed over and a second one is begun
        // beside it.
        const auto second = begin_app_sign_in(l.lent, *session);
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->joined);
        EXPECT_NE(second->id, first->id);
        const auto calls = l.called();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "begin_sign_in"), 2);
    }

    // Taken by its first completer, through the door: joined, and where it waits is what that
    // completer said ("in_window", or the browser without it).
    for (const bool in_window : {false, true}) {
        Lending l;
        std::latch go(1);
        l.finish = [&go](BegunSignIn) {
            go.wait();
            return Result<void>();
        };
        const Json begun = l.ask_op("sign_in_begin");
        ASSERT_EQ(begun["joined"], false) << begun;
        Json complete{{"id", begun["id"]}};
        // For false the member is left out, so that row also shows what an ask without it means.
        if (in_window) complete["in_window"] = true;
        auto first = std::async(std::launch::async, [&] { return l.ask_op("sign_in_complete", complete); });
        // From here the first completer has the sign-in and has said where it waits, which is what
        // the joining ask must be told.
        ASSERT_TRUE(eventually([&] { return l.called().back() == "finish_sign_in"; }));
        const Json joined = l.ask_op("sign_in_begin");
        EXPECT_EQ(joined, (Json{{"id", begun["id"]},
                                {"in_window", in_window},
                                {"joined", true},
                                {"ok", true},
                                {"url", begun["url"]}}))
            << in_window;
        go.count_down();
        EXPECT_EQ(first.get(), ok);
        // Finished, it is not joined any more.
        EXPECT_EQ(l.ask_op("sign_in_begin")["joined"], false) << in_window;
    }
}

TEST(LendSignIns, IdsNotWaitingAreExpiredAndACompletionTellsThePage) {
    Lending l;
    const Json expired = refusal("sign_in_expired", "That sign-in is not waiting any more. Ask again.");
    // An id of the right form that was never given out and one that is no text get the same
    // answer, so the asker learns only to begin again.
    EXPECT_EQ(l.ask_op("sign_in_complete", {{"id", "ps-" + std::string(32, '0')}}), expired);
    EXPECT_EQ(l.ask_op("sign_in_complete", {{"id", 5}}), expired);
    const Json begun = l.ask_op("sign_in_begin");
    ASSERT_EQ(begun["ok"], true) << begun;
    EXPECT_EQ(begun["joined"], false);
    // Beginning tells the page nothing; the one agent-tools event comes with the completion and
    // carries null.
    EXPECT_TRUE(l.emitted("agent-tools").empty());
    EXPECT_EQ(l.ask_op("sign_in_complete", {{"id", begun["id"]}}), ok);
    EXPECT_EQ(l.emitted("agent-tools"), std::vector<Json>{nullptr});

    l.begin = [] {
        return Result<BegunSignIn>(std::unexpected(failure("open_vault_first", "Open it first.")));
    };
    // Takes out the finished entry, so that the empty table checked below shows that a failed
    // beginning leaves nothing behind.
    l.lent.sign_ins.clear();
    EXPECT_EQ(l.ask_op("sign_in_begin"), refusal("open_vault_first", "Open it first."));
    EXPECT_TRUE(l.lent.sign_ins.empty());
}

TEST(LendSignIns, AgentToolsSwitchedMeanwhileEndTheWaitingSignIn) {
    Lending l;
    auto session = saved_origin_context(l.lent);
    // Begun under the first mark and never completed, so nobody has to be waited for when the mark
    // changes.
    const auto untouched = begin_app_sign_in(l.lent, *session);
    ASSERT_TRUE(untouched);
    // The next begin finds the old entry pinned to another mark, drops it and begins a new one.
    l.sessions.set_mark(valid_mark(mark_b));
    const auto next = begin_app_sign_in(l.lent, *session);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->joined);
    EXPECT_NE(next->id, untouched->id);
    EXPECT_EQ(complete_app_sign_in(l.lent, untouched->id, *session).error().code, "sign_in_expired");

    // A completer running: the sweep waits a second for it, then ends the entry; the completer
    // still answers its own asker with what the sign-in gave.
    std::latch go(1);
    l.finish = [&go](BegunSignIn) {
        go.wait();
        return Result<void>();
    };
    auto first =
        std::async(std::launch::async, [&] { return complete_app_sign_in(l.lent, next->id, *session); });
    ASSERT_TRUE(eventually([&] { return l.called().back() == "finish_sign_in"; }));
    auto waiting =
        std::async(std::launch::async, [&] { return complete_app_sign_in(l.lent, next->id, *session); });
    // The second completer must be waiting before the mark changes, or the sweep would find nobody
    // to tell.
    l.clock->await_waiters(1);
    // Back to the other mark, which is not the one this sign-in was pinned to. Only the comparison
    // with the pinned mark counts.
    l.sessions.set_mark(valid_mark(mark_a));
    auto sweeping = std::async(std::launch::async, [&] { return begin_app_sign_in(l.lent, *session); });
    // The second waiter is the sweep, giving the running completer its one second.
    l.clock->await_waiters(2);
    // The completer is still held by the latch, so the second runs out and the sweep ends the
    // entry.
    l.clock->advance(1s);
    const Result<void> ended = std::unexpected(failure("sign_in_ended",
                                                       "Agent tools were turned off on this computer while "
                                                       "this sign-in was open (or the setting could not be "
                                                       "read); ask the agent to connect again"));
    EXPECT_EQ(waiting.get(), ended);
    // The sweeping begin then goes on to its own sign-in, which is a new one and not joined.
    const auto swept = sweeping.get();
    ASSERT_TRUE(swept);
    EXPECT_FALSE(swept->joined);
    go.count_down();
    // The first completer's sign-in did succeed, and it says so, although the entry was ended
    // under it.
    EXPECT_EQ(first.get(), Result<void>());
    EXPECT_EQ(complete_app_sign_in(l.lent, next->id, *session).error().code, "sign_in_expired");
}

TEST(LendSignIns, FourFinishedSignInsMakeItBusyUntilTheyAreSwept) {
    Lending l;
    l.finish = [](BegunSignIn) { return Result<void>(std::unexpected(failure("sign_in_failed", "no"))); };
    auto session = saved_origin_context(l.lent);
    // The four are made at 10, 20, 30 and 40 seconds after the start. Each is finished, with a
    // failure, but its entry stays and takes up one of the four places.
    for (int i = 0; i < 4; ++i) {
        l.unix_time += 10;
        const auto begun = begin_app_sign_in(l.lent, *session);
        ASSERT_TRUE(begun);
        ASSERT_FALSE(begun->joined);
        ASSERT_FALSE(complete_app_sign_in(l.lent, begun->id, *session));
    }
    const Json busy = refusal(
        "sign_in_busy", "Other sign-ins are waiting on this computer. Finish or close them, then ask again.");
    EXPECT_EQ(sign_in_answer(begin_app_sign_in(l.lent, *session)), busy);
    // 690 seconds after the first was made it is swept, and there is room again.
    l.unix_time += 690 - 40;
    // Now 690 seconds after the start, the first entry is 680 seconds old and still counts.
    EXPECT_EQ(sign_in_answer(begin_app_sign_in(l.lent, *session)), busy);
    // At 700 the first is exactly 690 seconds old and goes; the second, at 680, stays.
    l.unix_time += 10;
    const auto again = begin_app_sign_in(l.lent, *session);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->joined);
    // Three old entries and the new one, so the table is full again.
    EXPECT_EQ(l.lent.sign_ins.size(), 4u);
}

TEST(LendSignIns, ALaterCompleterWaitsAtMost690Seconds) {
    Lending l;
    std::latch go(1);
    l.finish = [&go](BegunSignIn) {
        go.wait();
        return Result<void>();
    };
    auto session = saved_origin_context(l.lent);
    const auto begun = begin_app_sign_in(l.lent, *session);
    ASSERT_TRUE(begun);
    auto first =
        std::async(std::launch::async, [&] { return complete_app_sign_in(l.lent, begun->id, *session); });
    ASSERT_TRUE(eventually([&] { return l.called().back() == "finish_sign_in"; }));
    auto later =
        std::async(std::launch::async, [&] { return complete_app_sign_in(l.lent, begun->id, *session); });
    // The second completer's 690 seconds must have begun before the clock is moved.
    l.clock->await_waiters(1);
    l.clock->advance(690s - 1ms);
    // The fake clock is at 689.999 seconds. The 50 milliseconds are real time, enough for a
    // completer that gave up too early to show itself.
    EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout);
    l.clock->advance(1ms);
    EXPECT_EQ(
        later.get(),
        Result<void>(std::unexpected(failure("sign_in_timed_out", "the sign-in was not finished in time"))));
    // Without this the first completer would never return, and the destructor of its future waits
    // for it. It still gets its own success: the limit ended only the later one's wait.
    go.count_down();
    EXPECT_TRUE(first.get());
}

}  // namespace
}  // namespace tavlin::bridge
