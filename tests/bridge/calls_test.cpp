/*
 * Checks how the bridge answers tool listings and tool calls, using a fake host, a clock moved by
 * hand and a writer that collects output lines. A call enters through handle_tools_call, which
 * either returns the answer or leaves it to a thread that writes it later; the pending-call table
 * ties requests to the calls they wait for. Tests of slow calls hold the host on a shared future,
 * wait until the table or a counter shows the wanted state, and only then move the clock or
 * release the future. That order matters, because the calls run on threads of their own. The last
 * tests check the finishing modes and the answer texts directly.
 */
#include "bridge/calls.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "bridge/borrow.hpp"
#include "bridge/tool_list.hpp"
#include "core/files.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;

// The fake pins this sign-in for every tool call and also reports it as the current one, so
// results count as belonging to the same sign-in until a test changes `peek`.
const std::string sign_in_a(32, 'a');

// A host whose answers the test sets; Corvane's tool calls may be held until the test lets them go.
class FakeHost final : public BridgeHost {
public:
    // A valid list_hold blocks every server method, not just the listing. Methods other than
    // tools/list get an empty object.
    Result<Json> call_server_method(std::string_view method, const std::optional<Json>&) override {
        ++server_methods;
        if (list_hold.valid()) list_hold.wait();
        if (method == "tools/list") return list_answer;
        return Json::object();
    }
    bool server_signed_in() override { return signed_in; }
    // Without a prepared app_sign_in this fails with not_available, so a test of the sign-in flow
    // has to set one first.
    Result<AppSignIn> sign_in_through_app() override {
        if (app_sign_in) return *app_sign_in;
        return std::unexpected(failure("not_available", "no"));
    }
    TurnOnAnswer ask_app_to_turn_on(std::string_view) override { return turn_on; }
    std::vector<Json> desktop_tool_schemas() override { return desktop; }
    std::optional<Json> optional_answer(Json) override { return std::nullopt; }
    // Pins the sign-in as a real tool would, which lets the bridge compare it with the current one
    // before giving the result. The answer has no "content" member; the bridge is expected to wrap
    // it.
    std::optional<Result<Json>> call_desktop_tool(std::string_view, const Json&, CallContext& call) override {
        call.hooks.sign_in_pin->check(sign_in_a, std::nullopt, std::nullopt);
        return Result<Json>(Json{{"ran", true}});
    }
    Result<Json> call_server_tool(std::string_view, const Json& params, CallContext& call) override {
        // What the credential client does first: the sign-in is pinned, the call marked started.
        call.hooks.sign_in_pin->check(sign_in_a, std::nullopt, std::nullopt);
        // Marks the call as started, which is what later makes a timed-out answer say that it may
        // already have started.
        call.hooks.call_control->settle(true);
        // Counted once started: a test that waits for the count and then lets the deadline pass
        // must find the call already started.
        ++server_tools;
        // A default shared_future is not valid, so calls run straight through unless a test sets
        // one. Several calls can wait on the same future, and one set_value lets them all go.
        if (hold.valid()) hold.wait();
        // With no prepared answer the call's parameters are echoed as one text block, so calls
        // with different arguments get different texts.
        return tool_answer
                   ? *tool_answer
                   : Result<Json>(
                         Json{{"content", Json::array({Json{{"type", "text"}, {"text", params.dump()}}})}});
    }
    bool sign_in_joined() override { return joined; }
    void set_shared_once(std::shared_ptr<const ProgressHook>) override {}
    bool agent_tools_are_on() override { return tools_on; }
    bool app_signed_in() override { return false; }
    // Saving and loading share one vector in memory: a list saved by a live listing is what a
    // later failed listing falls back on.
    void save_tool_list(const std::vector<Json>& tools) override { kept = tools; }
    std::vector<Json> load_tool_list() override { return kept; }
    PeekedSignIn peek_current_sign_in() override { return peek; }
    Standing sign_in_standing(std::string_view) override { return standing; }
    app_base::AgentToolsMark host_agent_tools_mark() override { return {}; }
    Result<Json> withdraw_approval(std::string_view, std::string_view, std::string_view) override {
        return Json::object();
    }
    void retain_kept_approvals(const std::function<bool(std::string_view)>&) override {}
    bool settle_session_work() override { return true; }
    void clear_session_drain() override {}
    std::vector<std::string> take_refused_sign_ins() override { return {}; }
    void tell_person(const std::optional<std::string>&) override {}
    bool announce_to_app(const Json&) override { return false; }

    // Atomic because the threads that run calls read these while the test thread may change them;
    // the two counters below are shared in the same way.
    std::atomic<bool> tools_on{true};
    std::atomic<bool> signed_in{true};
    std::optional<AppSignIn> app_sign_in;
    bool joined = false;
    TurnOnAnswer turn_on;
    Result<Json> list_answer = Json{{"tools", Json::array()}};
    std::vector<Json> kept;
    std::vector<Json> desktop;
    // Empty means the echo above; a set value, failure or not, is returned for every server tool
    // call until it is replaced.
    std::optional<Result<Json>> tool_answer;
    std::shared_future<void> hold;
    std::shared_future<void> list_hold;
    PeekedSignIn peek{PeekedSignIn::Kind::current, sign_in_a};
    Standing standing = Standing::allowed;
    std::atomic<int> server_methods{0};
    std::atomic<int> server_tools{0};
};

// The clock outlives every thread a test leaves behind.
FakeClock& test_clock() {
    // Never deleted, so no destructor runs at exit under a thread that still waits on it. All
    // tests share it and time carries over from one to the next, so they compare with now() and
    // not with fixed times.
    static auto* clock = new FakeClock();
    return *clock;
}

// One bridge with its fake host and everything it wrote. The callbacks capture `this`, so the
// object must stay in place and outlive the threads that use them.
struct Bridge {
    Bridge() {
        // Built in the constructor body, when the members declared below, `host` and `mutex` among
        // them, already exist. The version "1.2.3" matters to the update lock test, which compares
        // it with the version named in the lock file.
        state = std::make_shared<McpServerState>("1.2.3", host,
                                                 std::make_shared<McpWriter>([this](std::string_view line) {
                                                     // Answers may be written by several call threads at
                                                     // once, so the vector is changed under the mutex.
                                                     std::lock_guard lock(mutex);
                                                     written.emplace_back(line);
                                                 }),
                                                 test_clock());
        state->note = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            notes.emplace_back(line);
        };
        // No work lock unless a test asks for one: the directory cannot be made.
        state->work_lock_dir = "/proc/no-such-dir/tavlin";
    }

    // Gives nullopt when there is no answer to return here: the request was cancelled, or a thread
    // of its own will write the answer.
    std::optional<Json> call(const Json& id, const std::string& name, const Json& args = Json::object()) {
        return handle_tools_call(state, id, name, args);
    }

    ~Bridge() {
        // Threads the calls left (late answers, workers) end before what they write to goes.
        std::unique_lock lock(state->running_mutex);
        // The wait ends as soon as no call is running, and after 10 seconds at the latest, so a
        // stuck call does not hang the whole test run.
        state->running_changed.wait_for(lock, 10s, [this] { return state->running_calls == 0; });
    }

    // The answer the request gave, else the one a thread of its own wrote for it.
    Json answer_of(const Json& id, std::optional<Json> given) { return given ? *given : written_answer(id); }

    // The answer written for `id` by a thread of its own.
    Json written_answer(const Json& id) {
        // Polls in real time, up to 10000 rounds of at least 1 ms, so about ten seconds or more.
        // The fake clock plays no part here.
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard lock(mutex);
                for (const std::string& line : written) {
                    // Each written line ends in a newline, which is cut off before parsing.
                    // Notifications carry no id and are passed over.
                    auto message = parse_json(std::string_view(line).substr(0, line.size() - 1));
                    if (message && message->contains("id") && (*message)["id"] == id) return *message;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        // ADD_FAILURE does not leave the function, so a null value is still returned to the
        // caller.
        ADD_FAILURE() << "no answer for " << id;
        return nullptr;
    }

    // Takes the table's lock for the count, so it must not be called by code that already holds
    // that lock.
    std::size_t records() {
        auto lock = state->pending_calls->lock();
        return state->pending_calls->records.size();
    }
    void wait_for_records(std::size_t n) {
        while (records() < n) std::this_thread::sleep_for(1ms);
    }

    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<McpServerState> state;
    // Guards `written` and `notes` while the callbacks append to them.
    std::mutex mutex;
    std::vector<std::string> written;
    std::vector<std::string> notes;
};

// Block 0 is the tool's own answer; a repeated or joined call has the notice that it was not run
// again in block 1.
std::string text_of(const Json& answer, std::size_t n = 0) {
    return answer["result"]["content"][n]["text"].get<std::string>();
}

// ---- the tool list -------------------------------------------------------------------------------

TEST(ToolList, MergedFromCorvaneTheKeptCopyAndTheDesktopTools) {
    Bridge b;
    b.host->desktop = {Json{{"name", "test_door"}, {"inputSchema", Json::object()}}};
    // Six entries, of which two survive from here: list_credentials and b. The numeric name and
    // the bare string are dropped, and the other two names are already supplied by the bridge and
    // the desktop tools. The merged order is the connect tool, the server's tools as listed, then
    // the desktop tools.
    b.host->list_answer =
        Json{{"tools",
              {Json{{"name", "list_credentials"}}, Json{{"name", "connect_tavlin_vault"}},
               Json{{"name", "test_door"}}, Json{{"name", 5}}, Json("x"), Json{{"name", "b"}}}}};
    const Json live = answer_tools_list(*b.state);
    const std::vector<std::string> names = [&] {
        std::vector<std::string> out;
        for (const Json& t : live["tools"]) out.push_back(t["name"]);
        return out;
    }();
    EXPECT_EQ(names,
              (std::vector<std::string>{"connect_tavlin_vault", "list_credentials", "b", "test_door"}));
    EXPECT_EQ(b.state->tool_list_state, ToolListState::settled);
    EXPECT_TRUE(b.state->last_live_listing.has_value());
    EXPECT_EQ(b.host->kept.size(), 6u);  // Corvane's list as it came

    // Corvane refuses: the kept copy, one line, the retry armed.
    b.host->list_answer = std::unexpected(failure("http_503", "Corvane refused the call"));
    // The saved copy goes through the same merge as a live list, so the result is equal to the one
    // before.
    const Json cached = answer_tools_list(*b.state);
    EXPECT_EQ(cached["tools"], live["tools"]);
    EXPECT_EQ(b.notes, (std::vector<std::string>{"the vault's tools were not listed (http_503: Corvane "
                                                 "refused the call); the last list read is used"}));
    EXPECT_EQ(b.state->tool_list_state, ToolListState::refresh_due);
    // The clock has not moved since the listing, so the refresh time is exactly 30 s from now.
    EXPECT_EQ(b.state->refresh.next, test_clock().now() + 30s);  // the first refresh armed

    // Signed out: the kept copy, no line.
    b.host->signed_in = false;
    // Being signed out is an expected state and not a failure: the state differs from refresh_due
    // and the number of notes stays at one.
    EXPECT_EQ(answer_tools_list(*b.state)["tools"], live["tools"]);
    EXPECT_EQ(b.state->tool_list_state, ToolListState::awaits_sign_in);
    EXPECT_EQ(b.notes.size(), 1u);

    // Agent tools off: connect_tavlin_vault alone.
    b.host->tools_on = false;
    EXPECT_EQ(answer_tools_list(*b.state)["tools"], Json::array({connect_tool_entry()}));

    // A list that is not a list names unexpected_answer.
    b.host->tools_on = true;
    b.host->signed_in = true;
    // An object where an array is expected. The call itself succeeded, so the shape has to be
    // checked separately from the failure path.
    b.host->list_answer = Json{{"tools", Json::object()}};
    (void)answer_tools_list(*b.state);
    EXPECT_EQ(b.notes.back(),
              "the vault's tools were not listed (unexpected_answer: the credential MCP's tool list is not a "
              "list); the "
              "last list read is used");
}

TEST(ToolList, ALateWorkerIsNotWaitedForPastTheDeadline) {
    // Corvane does not answer until the test lets it: the request answers from the kept copy at 55 s.
    Bridge b;
    b.host->kept = {Json{{"name", "kept_tool"}}};
    std::promise<void> release;
    b.host->list_hold = release.get_future().share();
    // Runs on another thread because answer_tools_list blocks until the list arrives or the
    // deadline passes.
    auto answer = std::async(std::launch::async, [&] { return answer_tools_list(*b.state); });
    // The clock may move only once the request is waiting on it. Moved earlier, the 55 s could
    // pass before the deadline was set, and the request would then wait for time that never comes.
    test_clock().await_waiters(1);
    test_clock().advance(55s);
    const Json got = answer.get();
    // Index 0 is the connect tool, which the merge puts first, so the kept tool is at index 1.
    EXPECT_EQ(got["tools"][1]["name"], "kept_tool");
    EXPECT_EQ(b.state->tool_list_state, ToolListState::refresh_due);
    // Released only after the answer was read, which shows that the request did not need the
    // worker to finish.
    release.set_value();
}

// ---- call keys and classes -----------------------------------------------------------------------

TEST(CallKeys, ApprovalIdsAreNotPartOfTheCallExceptWhereTheyAreAsked) {
    // The two objects differ in the approval id and in the order in which their members are
    // written; neither may change the key.
    const Json a = {{"item_id", "i"}, {"approval_id", "ap1"}};
    const Json b = {{"approval_id", "ap2"}, {"item_id", "i"}};
    EXPECT_EQ(call_key("ssh_run", a), call_key("ssh_run", b));
    EXPECT_EQ(call_key("ssh_run", a), call_key("ssh_run", Json{{"item_id", "i"}}));
    // The tool's name is part of the key, so equal arguments to another tool are another call.
    EXPECT_NE(call_key("ssh_run", a), call_key("describe_credential", a));
    // For these tools the approval id says which approval is meant. Ignoring it would let a
    // question about ap2 be answered with the result for ap1.
    for (const char* asked : {"withdraw_approval", "check_platform_action", "check_credential_access"})
        EXPECT_NE(call_key(asked, a), call_key(asked, b)) << asked;
    EXPECT_EQ(call_key("t", Json::object()).size(), 64u);

    EXPECT_EQ(call_class("connect_tavlin_vault"), CallClass::connect);
    EXPECT_EQ(call_class("check_secret_send"), CallClass::read);
    EXPECT_EQ(call_class("ssh_run"), CallClass::other);
    // The sum is 117. The 2 and the 3 are the lengths of "ab" and "xyz"; the rest are fixed
    // allowances, so even small values count for more than their text.
    EXPECT_EQ(estimated_size(Json{{"ab", "xyz"}}), 32u + 2 + 48 + 32 + 3);
}

// ---- running once --------------------------------------------------------------------------------

TEST(ToolCalls, TwoIdenticalCallsRunOnceAndTheJoinedOneIsToldSo) {
    Bridge b;
    std::promise<void> release;
    b.host->hold = release.get_future().share();
    auto first = std::async(std::launch::async, [&] { return b.call(1, "lookup", Json{{"q", 1}}); });
    // The first call must own the record before the second is sent, or the order of the two would
    // be open and the notice could land in the other answer.
    b.wait_for_records(1);
    while (b.host->server_tools.load() == 0) std::this_thread::sleep_for(1ms);
    auto second = std::async(std::launch::async, [&] { return b.call(2, "lookup", Json{{"q", 1}}); });
    // The second request is waiting on the first call before it is let go.
    for (;;) {
        // The lock is released by hand before each sleep, since the second call needs it to enter
        // its request. Without this wait the first call could finish and be delivered before the
        // second arrived, which would then run anew.
        auto lock = b.state->pending_calls->lock();
        if (b.state->pending_calls->requests.size() == 2) break;
        lock.unlock();
        std::this_thread::sleep_for(1ms);
    }
    release.set_value();
    const Json one = *first.get();
    const Json two = *second.get();
    EXPECT_EQ(b.host->server_tools.load(), 1);
    EXPECT_EQ(one["id"], 1);
    EXPECT_EQ(one["result"]["content"].size(), 1u);
    // Only the joined request gets the extra block; the one that started the call has a single
    // block.
    ASSERT_EQ(two["result"]["content"].size(), 2u);
    EXPECT_EQ(text_of(two, 0), text_of(one, 0));
    EXPECT_EQ(text_of(two, 1),
              "This is the answer to the same call made before: it was not run again. To run it once more, "
              "call it again.");

    // Both answers reached their requests: the next identical call runs anew.
    (void)b.call(3, "lookup", Json{{"q", 1}});
    // An identical call shares a result only while that result is still owed to someone. Once it
    // is delivered, repeating the call is taken as a wish to run it again.
    EXPECT_EQ(b.host->server_tools.load(), 2);
}

TEST(ToolCalls, ACallThatOutlivesItsRequestGivesItsAnswerToTheRepeat) {
    Bridge b;
    std::promise<void> release;
    b.host->hold = release.get_future().share();
    // The spin that follows waits until the host has marked the call started, so that
    // may_have_started is expected to be true and not a matter of timing.
    auto first = std::async(std::launch::async, [&] { return b.call(1, "deploy", Json{{"x", 1}}); });
    while (b.host->server_tools.load() == 0) std::this_thread::sleep_for(1ms);
    test_clock().await_waiters(1);
    // Reaches the request's deadline while the tool is still held: the request gets a pending
    // answer and the call runs on.
    test_clock().advance(55s);
    const Json pending = *first.get();
    const Json& structured = pending["result"]["structuredContent"];
    EXPECT_EQ(structured["call_pending"], true);
    EXPECT_EQ(structured["may_have_started"], true);
    EXPECT_TRUE(structured["instruction"].get<std::string>().starts_with(
        "This is NOT done yet, and it may already have started"));

    release.set_value();
    // Waits until the worker has stored its result. There is one record in the table, so begin()
    // is the right one; the repeat then takes the finished answer and does not join a running
    // call.
    while (true) {
        auto lock = b.state->pending_calls->lock();
        auto it = b.state->pending_calls->records.begin();
        if (it != b.state->pending_calls->records.end() && it->second.finished) break;
        lock.unlock();
        std::this_thread::sleep_for(1ms);
    }
    const Json repeat = *b.call(2, "deploy", Json{{"x", 1}});
    // Still one run: the repeat was served from the kept record, although its request id is new.
    EXPECT_EQ(b.host->server_tools.load(), 1);
    ASSERT_EQ(repeat["result"]["content"].size(), 2u);
    EXPECT_EQ(text_of(repeat, 1),
              "This is the answer to the same call made before: it was not run again. To run it once more, "
              "call it again.");
    // That answer reached its request: once more runs the call again.
    (void)b.call(3, "deploy", Json{{"x", 1}});
    // Delivery to request 2 used up the kept answer, so the third call reaches the host again.
    EXPECT_EQ(b.host->server_tools.load(), 2);
}

// The cancellation comes after the answer was handed over, so the agent may have dropped it. The
// recently answered call is found by its request id, and its answer is given to the repeat without
// a second run.
TEST(ToolCalls, AnAnswerTheAgentCancelledIsGivenToItsRepeat) {
    Bridge b;
    (void)b.call(7, "deploy", Json{{"y", 1}});
    cancel_call_in(*b.state->pending_calls, Json(7));
    const Json repeat = *b.call(8, "deploy", Json{{"y", 1}});
    EXPECT_EQ(b.host->server_tools.load(), 1);
    EXPECT_EQ(repeat["result"]["content"].size(), 2u);
}

TEST(ToolCalls, EarlyCancellationsEndTheirRequestWithoutAnAnswer) {
    Bridge b;
    // The cancellation arrives before its request. It is remembered by id and ends the request
    // when that comes in, before the host is asked to do anything.
    cancel_call_in(*b.state->pending_calls, Json("r1"));
    EXPECT_EQ(b.call("r1", "lookup"), std::nullopt);
    EXPECT_EQ(b.host->server_tools.load(), 0);
    EXPECT_TRUE(b.call("r1", "lookup").has_value());  // used once

    cancel_call_in(*b.state->pending_calls, Json(1));
    // With id 1 this makes 33 remembered cancellations where 32 are kept, so the oldest, id 1, is
    // forgotten and its request runs normally.
    for (int i = 0; i < 32; ++i) cancel_call_in(*b.state->pending_calls, Json("newer-" + std::to_string(i)));
    EXPECT_TRUE(b.call(1, "other").has_value());  // pushed out by 32 newer ones
    // 1 and 1.0 are different ids.
    cancel_call_in(*b.state->pending_calls, Json(2.0));
    // The JSON library's own == treats 2 and 2.0 as equal, so matching ids has to look at the
    // number's type as well.
    EXPECT_TRUE(b.call(2, "third").has_value());
}

// ---- limits --------------------------------------------------------------------------------------

TEST(ToolCalls, LimitsOfRunningCalls) {
    Bridge b;
    std::promise<void> release;
    b.host->hold = release.get_future().share();
    std::vector<std::future<std::optional<Json>>> running;
    // Each call has a different n, so none joins another and all 32 places are taken. The shared
    // hold keeps them running.
    for (int i = 0; i < 32; ++i)
        running.push_back(std::async(std::launch::async, [&, i] {
            return b.call(100 + i, "deploy", Json{{"n", i}});
        }));
    b.wait_for_records(32);
    // The 33rd distinct call is refused without being started. The 2112 MB in its text is 64 MB
    // already held plus 32 running calls that may add 64 MB each: 64 + 32 × 64.
    const Json refused = *b.call(200, "deploy", Json{{"n", 99}});
    EXPECT_EQ(refused["result"]["isError"], true);
    EXPECT_EQ(
        text_of(refused),
        "too_many_calls: Tavlin Zuzid on this computer has no room for another call just now, so this one "
        "was not "
        "started: nothing was asked, sent or run, and no approval was used for it. At most 32 calls run at "
        "once "
        "(and as many reads), and at most 128 are running, kept, or were answered in the last 60 seconds; no "
        "new "
        "call begins while 64 MB of results are held, and the calls that are already running may still add "
        "results of up to 64 MB each, so up to 2112 MB may be held in all. Make one of the kept calls again, "
        "with "
        "exactly the same arguments, to be given its result, or try again in a minute (what is kept of a "
        "call "
        "ends at most 20 minutes after it does). You can still read, and withdraw an approval.");
    // Reads and the sign-in still pass.
    b.host->signed_in = true;
    // Reads have places of their own, so this one gets a record while the 32 others still run. It
    // is held as well, which is why the record count reaches 33.
    auto read = std::async(std::launch::async, [&] { return b.call(300, "list_credentials"); });
    b.wait_for_records(33);
    // The sign-in tool must stay usable at the limit, and it must not be stopped by calls that are
    // still held.
    const Json connect = *b.call(301, "connect_tavlin_vault");
    EXPECT_NE(text_of(connect).rfind("too_many_calls", 0), 0u);
    release.set_value();
    for (auto& r : running) EXPECT_TRUE(r.get().has_value());
    EXPECT_TRUE(read.get().has_value());
}

TEST(ToolCalls, TheSignInToolSaysWhereTheApprovalWaits) {
    using Kind = TurnOnAnswer::Kind;
    const std::string address = "https://tavlin.ai/authorize?s=1";
    const std::string browser_took = fmt::format(fmt::runtime(texts::browser_took_sign_in), address);
    struct Case {
        const char* what;
        bool joined;
        bool joined_in_window;  // joined only: what the application said
        Kind shown;             // not joined only
        std::string first;
        std::string again;  // a second call while the first waits
        bool noted_in_window;
    };
    // The first two cases start a sign-in, and the first text tells where it was shown. The last
    // two join one that already waits, so there the text depends on the window flag and not on
    // what turn_on says.
    const Case cases[] = {
        {"handed to the window", false, false, Kind::handed_to_app, std::string(texts::app_took_sign_in),
         std::string(texts::window_already_open), true},
        {"opened in the browser", false, false, Kind::opened_in_browser, browser_took,
         std::string(texts::browser_already_open), false},
        {"joined in the window", true, true, Kind::refused, std::string(texts::joined_sign_in),
         std::string(texts::window_already_open), true},
        // The other agent's sign-in waits in the browser: no approval window is open.
        {"joined in the browser", true, false, Kind::refused, std::string(texts::browser_already_open),
         std::string(texts::browser_already_open), false},
    };
    for (const auto& c : cases) {
        Bridge b;
        b.host->signed_in = false;
        // Shared with the PendingSignIn, so either side can set it. It starts true only for a
        // sign-in joined in the window; in the "handed to the window" case the bridge has to set
        // it itself, which in_window() shows below.
        auto in_window = std::make_shared<std::atomic<bool>>(c.joined && c.joined_in_window);
        auto pending = std::make_shared<PendingSignIn>(
            address, [] { return Result<void>(); }, in_window);
        b.host->app_sign_in = AppSignIn{address, pending};
        b.host->joined = c.joined;
        b.host->turn_on = TurnOnAnswer{c.shown, {}};
        std::vector<std::shared_ptr<PendingSignIn>> waiting;
        // Accepts the sign-in and keeps hold of it without ever completing it, so it is still
        // waiting when the second call comes.
        b.state->sign_in_notifier = [&waiting](std::shared_ptr<PendingSignIn> p) -> Result<void> {
            waiting.push_back(std::move(p));
            return {};
        };
        // The answer may be returned directly or written by a thread, and answer_of takes either.
        const Json first = b.answer_of(1, b.call(1, "connect_tavlin_vault"));
        EXPECT_EQ(text_of(first), c.first) << c.what;
        EXPECT_EQ(waiting.size(), 1u) << c.what;
        EXPECT_EQ(pending->in_window(), c.noted_in_window) << c.what;
        const Json again = b.answer_of(2, b.call(2, "connect_tavlin_vault"));
        EXPECT_EQ(text_of(again), c.again) << c.what;
    }
}

TEST(ToolCalls, AtMost128CallsAreRunningOrKept) {
    // Finished calls that keep their answers count with the running ones.
    for (const std::size_t kept : {std::size_t{127}, std::size_t{128}}) {
        Bridge b;
        {
            PendingCalls& calls = *b.state->pending_calls;
            // The lock is confined to this block because the call below takes it too.
            auto lock = calls.lock();
            for (std::size_t i = 0; i < kept; ++i) {
                PendingCalls::Record r;
                r.finished = true;
                // Answered just now, so the records fall within the last 60 seconds and are
                // counted although they hold no kept answer.
                r.answered_at = calls.clock().now();
                calls.records.emplace("kept-" + std::to_string(i), std::move(r));
            }
        }
        const Json answer = *b.call(1, "deploy");
        EXPECT_EQ(text_of(answer).starts_with("too_many_calls: "), kept == 128) << kept;
    }
}

// ---- the update work lock ------------------------------------------------------------------------

TEST(ToolCalls, TheUpdateWorkLockRefusesEveryCall) {
    Bridge b;
    test_support::TempDir dir("tavlin-work-lock-");
    b.state->work_lock_dir = dir.path();
    const auto path = dir.path() / "agent-work.lock";
    // A flock lock belongs to the open file description, so this separate open conflicts with the
    // bridge's own although both are in one process.
    const int updater = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(updater, 0);
    ASSERT_EQ(::flock(updater, LOCK_EX), 0);
    // One tool of each class: other, connect and read. The update lock comes before the exemptions
    // that reads and the sign-in have at the call limit.
    for (const char* tool : {"deploy", "connect_tavlin_vault", "list_credentials"}) {
        const Json refused = *b.call(1, tool);
        EXPECT_TRUE(text_of(refused).starts_with("update_installing: Tavlin Zuzid is about to be updated"))
            << tool;
    }
    EXPECT_EQ(b.host->server_tools.load(), 0);
    ::close(updater);

    // Writes what an updater leaves in the file, its start time in unix seconds and a version, for
    // example "1700000000 1.2.3". The time comes from the real clock, so moving the fake one does
    // not age it.
    const auto names = [&](std::uint64_t ago, const std::string& version) {
        ASSERT_TRUE(
            write_file_atomic(path, std::to_string(unix_now() - ago) + " " + version + "\n").has_value());
    };
    // Nobody holds the lock any more, but the note is recent and names this bridge's own version,
    // 1.2.3, so calls are still refused.
    names(100, "1.2.3");
    EXPECT_TRUE(text_of(*b.call(2, "deploy")).starts_with("update_installing: "));
    // The same age with a version other than the bridge's own does not stop the call.
    names(100, "1.2.4");
    EXPECT_FALSE(text_of(*b.call(3, "deploy")).starts_with("update_installing: "));
    // The lock is held now until the bridge is idle; let the idle watcher see that.
    while (true) {
        {
            std::lock_guard lock(b.state->work_lock.mutex);
            if (b.state->work_lock.released) break;
        }
        // The idle watcher follows the fake clock, so time has to be moved in steps until it lets
        // the lock go. The real sleep gives its thread a chance to run.
        test_clock().advance(1s);
        std::this_thread::sleep_for(1ms);
    }
    // Names the bridge's own version again, but is 130 s old where 100 s was refused. The note has
    // expired, so an update that never finished does not block calls for good.
    names(130, "1.2.3");
    EXPECT_FALSE(text_of(*b.call(4, "other")).starts_with("update_installing: "));
    // `dir` is destroyed before the bridge, so the lock is let go here while its directory still
    // exists.
    while (true) {
        {
            std::lock_guard lock(b.state->work_lock.mutex);
            if (b.state->work_lock.released) break;
        }
        test_clock().advance(1s);
        std::this_thread::sleep_for(1ms);
    }
}

// ---- the worker's refusals -------------------------------------------------------------------------

TEST(ToolCalls, AnOutdatedDescriptionIsRefused) {
    Bridge b;
    // This listing fixes the description of deploy that the agent is taken to hold; later
    // descriptions are compared with it.
    b.host->list_answer = Json{{"tools", {Json{{"name", "deploy"}, {"inputSchema", {{"type", "object"}}}}}}};
    (void)answer_tools_list(*b.state);
    b.host->list_answer = Json{{"tools", {Json{{"name", "deploy"}, {"inputSchema", {{"type", "array"}}}}}}};
    // The live listing is fresh: the call runs.
    EXPECT_FALSE(text_of(*b.call(1, "deploy")).starts_with("tool_list_stale"));
    // After 61 s the last listing no longer counts as fresh. The next call makes the bridge read
    // the list again, and it finds "array" where the agent was told "object".
    test_clock().advance(61s);
    // The new argument makes this a call of its own, so it cannot be answered from the earlier
    // one.
    const Json stale = *b.call(2, "deploy", Json{{"n", 2}});
    EXPECT_EQ(text_of(stale),
              "tool_list_stale: Tavlin Zuzid's tools changed since this agent session listed them (the "
              "Tavlin app or "
              "the service was updated), and this agent still holds the old description of deploy. Nothing "
              "was run. "
              "List the tools again and call deploy with its current description; if this agent cannot "
              "re-list them, "
              "ask the person to restart this agent session or reconnect the tavlin-vault MCP server.");
    // The refusal is accompanied by the notification that tells the client to list the tools
    // again.
    EXPECT_EQ(b.written.back(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
                                "\n");
    // The count is still the one from the fresh call: the stale one was stopped before it reached
    // the host.
    EXPECT_EQ(b.host->server_tools.load(), 1);
    (void)answer_tools_list(*b.state);
    EXPECT_FALSE(text_of(*b.call(3, "deploy", Json{{"n", 2}})).starts_with("tool_list_stale"));
}

TEST(ToolCalls, SignInRequiredAndAnswersWithoutContent) {
    Bridge b;
    // This failure is not passed on as it came: its message "signed out" is replaced by an
    // instruction to the agent. The item_not_found failure below keeps the plain form "code:
    // message".
    b.host->tool_answer = Result<Json>(std::unexpected(failure("sign_in_required", "signed out")));
    EXPECT_TRUE(text_of(*b.call(1, "t"))
                    .starts_with("sign_in_required: call connect_tavlin_vault now, without asking"));
    // The content is a string and not an array, so the answer is treated as malformed although the
    // call succeeded.
    b.host->tool_answer = Result<Json>(Json{{"content", "x"}});
    EXPECT_EQ(text_of(*b.call(2, "t")), "unexpected_answer: the credential MCP's tool result has no content");
    b.host->tool_answer = Result<Json>(std::unexpected(failure("item_not_found", "no such item")));
    EXPECT_EQ(text_of(*b.call(3, "t")), "item_not_found: no such item");

    b.host->desktop = {Json{{"name", "door"}}};
    // A desktop tool also needs a sign-in. It is refused before it runs, since the fake would
    // otherwise have answered with "ran".
    b.host->signed_in = false;
    EXPECT_EQ(text_of(*b.call(4, "door")),
              "sign_in_required: call connect_tavlin_vault first — the person approves the sign-in.");
    // Once a desktop tool has started its request may leave the answer to a thread of its own.
    b.host->signed_in = true;
    Json ran = b.answer_of(5, b.call(5, "door"));
    EXPECT_EQ(ran["result"]["structuredContent"], (Json{{"ran", true}}));

    // A desktop tool's result is given only while its sign-in is still this computer's.
    b.host->peek = {PeekedSignIn::Kind::current, std::string(32, 'c')};
    ran = b.answer_of(6, b.call(6, "door", Json{{"n", 6}}));
    EXPECT_TRUE(ran["result"]["content"][0]["text"].get<std::string>().starts_with(
        "result_not_given: Tavlin could not confirm"));
}

// ---- finishing a request ---------------------------------------------------------------------------

TEST(FinishPendingCall, Modes) {
    struct Case {
        AnswerMode mode;
        bool cancelled;
        Answering want;
        bool kept_after;
        bool moved_to_recent;
    };
    using enum AnswerMode;
    // Only `give` and `drop_kept` move the record to the recent ones. `drop_everything` clears the
    // kept answer and leaves the record in the table. A cancelled request gets nothing even with
    // `give`, and the answer stays for a repeat.
    for (const Case& c : std::vector<Case>{{give, false, Answering::now, true, true},
                                           {keep_unchecked, false, Answering::with_kept_notice, true, false},
                                           {drop_kept, false, Answering::now, false, true},
                                           {drop_everything, false, Answering::now, false, false},
                                           {leave_untouched, false, Answering::now, true, false},
                                           {give, true, Answering::nothing, true, false}}) {
        PendingCalls calls(test_clock());
        PendingCalls::Record r;
        r.finished = true;
        r.answered_at = test_clock().now();
        r.kept = KeptAnswer{Json::object(), sign_in_a, 40, test_clock().now()};
        // This is the key under which the request is stored in the table; the id 9 below is the
        // one the client sent. The two are deliberately different, so mixing them up would fail
        // the test.
        r.handed = {1};
        PendingCalls::Request req;
        req.id = 9;
        req.cancelled = c.cancelled;
        {
            // finish_pending_call is given the table and not the lock, so this block releases it
            // first.
            auto lock = calls.lock();
            calls.records.emplace("k", std::move(r));
            calls.requests.emplace(1, std::move(req));
        }
        EXPECT_EQ(finish_pending_call(calls, "k", 1, c.mode), c.want) << int(c.mode);
        auto lock = calls.lock();
        const bool moved = !calls.recent.empty();
        EXPECT_EQ(moved, c.moved_to_recent) << int(c.mode);
        // The record is found in one of two places, depending on whether it was moved. The lock is
        // held while the reference is used, since either container may otherwise change.
        const auto& record = moved ? calls.recent.front().record : calls.records.at("k");
        EXPECT_EQ(record.kept.has_value(), c.kept_after) << int(c.mode);
        // The request is removed in each mode, also when it was cancelled, so none is left
        // waiting.
        EXPECT_TRUE(calls.requests.empty());
    }
    PendingCalls calls(test_clock());
    // A request that is gone gets nothing.
    EXPECT_EQ(finish_pending_call(calls, "k", 5, AnswerMode::give), Answering::nothing);
}

TEST(AnswerTexts, CutCallsAndUncheckedSignIns) {
    // The arguments are the tool, the approval id, whether the call may have started, and what to
    // show the person. Not started means that repeating it is harmless, so the text does not warn
    // against another run.
    EXPECT_EQ(cut_call_text("ssh_run", std::nullopt, false, std::nullopt)["instruction"],
              "This call ran out of time and was stopped. Nothing was asked, sent or run, and no approval "
              "was used. "
              "Call ssh_run again with the same arguments.");
    EXPECT_EQ(cut_call_text("ssh_run", "ap", true, std::nullopt)["instruction"],
              "This is NOT done yet, and it may already have started: do not run it another way and do not "
              "report it "
              "as done. Call ssh_run again with exactly the same arguments and this approval_id: while it "
              "runs, and "
              "for 10 minutes after it ends, that continues this same call and answers its result; nothing "
              "is run a "
              "second time. Later than that, check what it did first.");
    // Withdrawing can be repeated without harm, so the text tells the agent to do it again and not
    // to check first. The approval id and the text to show are also given as separate members.
    const Json read = cut_call_text("withdraw_approval", "ap", true, "Tap 4");
    EXPECT_EQ(read["instruction"],
              "This is NOT done yet: do not report it as done. The approval may already be withdrawn. Call "
              "withdraw_approval again with exactly the same arguments and this approval_id: that waits for "
              "this one if "
              "it is still running, or else it is done once more, which is safe. Its result is not kept. If "
              "the person "
              "has not tapped yet, tell them exactly what `show` says.");
    EXPECT_EQ(read["approval_id"], "ap");
    EXPECT_EQ(read["show"], "Tap 4");
    // This tool gets one more sentence, because the browser's page must not be read while the
    // sign-in may still be under way.
    EXPECT_TRUE(
        cut_call_text("sign_in_browser", std::nullopt, true, std::nullopt)["instruction"]
            .get<std::string>()
            .ends_with(
                " Until it has answered, do not read, snapshot, screenshot or use the browser's page."));
    EXPECT_TRUE(sign_in_not_checked_result(false)["content"][0]["text"].get<std::string>().find(
                    "The earlier call had not started: do not run it another way.") != std::string::npos);
    EXPECT_TRUE(
        sign_in_changed_result(PeekedSignIn{PeekedSignIn::Kind::expired, ""}, true)["content"][0]["text"]
            .get<std::string>()
            .starts_with("sign_in_required: "));

    using credentials::SameSignIn;
    // The comparison needs both parts: the ids must match, and the matching sign-in must still be
    // allowed. An unknown standing or an unknown current sign-in gives cannot_tell, which is kept
    // apart from a real change.
    CurrentSignIn current{{PeekedSignIn::Kind::current, sign_in_a}, Standing::allowed};
    EXPECT_EQ(compare_current_sign_in(current, sign_in_a), SameSignIn::same);
    EXPECT_EQ(compare_current_sign_in(current, "other"), SameSignIn::changed);
    current.standing = Standing::unknown;
    EXPECT_EQ(compare_current_sign_in(current, sign_in_a), SameSignIn::cannot_tell);
    current.standing = Standing::not_allowed;
    EXPECT_EQ(compare_current_sign_in(current, sign_in_a), SameSignIn::changed);
    EXPECT_EQ(compare_current_sign_in({{PeekedSignIn::Kind::unknown, ""}, Standing::allowed}, sign_in_a),
              SameSignIn::cannot_tell);
}

}  // namespace
}  // namespace tavlin::bridge
