/*
 * Drives the refresh of the tool list and the notices sent when a sign-in ends, using a fake clock
 * so that pauses of minutes pass at once. A fixture joins clock and host to a server state and
 * records messages and notes under one mutex, because other threads may add to them. A test notes
 * how the tools were listed, advances the clock, runs the periodic check to its end, then compares
 * the host's counters, the messages and the list state.
 */
#include "bridge/list_refresh.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_bridge_host.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;
using test_support::FakeBridgeHost;

const Json list_changed = {{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}};
const Json listed = {
    {"tools", Json::array({Json{{"name", "list_credentials"}, {"inputSchema", Json::object()}}})}};

// The callbacks capture this, so a Bridge has to stay where it was built. The clock is shared with
// the state: advancing it here changes the time seen there.
struct Bridge {
    Bridge() {
        state = std::make_shared<McpServerState>("1.2.3", host,
                                                 std::make_shared<McpWriter>([this](std::string_view line) {
                                                     std::lock_guard lock(mutex);
                                                     written.push_back(Json::parse(line));
                                                 }),
                                                 clock);
        state->note = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            notes.emplace_back(line);
        };
    }

    // Runs the periodic check and waits for the refresher it may have started to finish.
    void check() {
        periodic_check(state);
        for (;;) {
            {
                // The lock ends with this inner block, before the yield. Held any longer, it could
                // keep the refresher from clearing the flag, and the loop would not end.
                std::lock_guard lock(state->refresh.mutex);
                if (!state->refresh.running) return;
            }
            std::this_thread::yield();
        }
    }

    std::size_t count(const Json& message) {
        // Compares whole messages, so one with an extra field does not count. The caller must not
        // already hold the mutex.
        std::lock_guard lock(mutex);
        return std::ranges::count(written, message);
    }
    ToolListState list_state() {
        std::lock_guard lock(state->tool_list_mutex);
        return state->tool_list_state;
    }

    FakeClock clock;
    std::shared_ptr<FakeBridgeHost> host = std::make_shared<FakeBridgeHost>();
    std::shared_ptr<McpServerState> state;
    std::mutex mutex;
    std::vector<Json> written;
    std::vector<std::string> notes;
};

TEST(ListRefresh, AKeptCopyIsRefreshedThirtySecondsLaterAndAnnouncedOnce) {
    Bridge b;
    b.host->list_answer = listed;
    note_tools_listed(*b.state, ToolListState::refresh_due);
    EXPECT_EQ(refresh_due_in(*b.state), Clock::duration(30s));

    b.clock.advance(29s);
    b.check();
    EXPECT_EQ(b.host->server_methods.load(), 0);

    b.clock.advance(1s);
    b.check();
    // A second check at the same clock time must find nothing left to do.
    b.check();
    EXPECT_EQ(b.host->server_methods.load(), 1);
    EXPECT_EQ(b.count(list_changed), 1u);
    EXPECT_EQ(b.list_state(), ToolListState::settled);
    EXPECT_EQ(b.host->kept, listed["tools"].get<std::vector<Json>>());
    EXPECT_EQ(refresh_due_in(*b.state), std::nullopt);
}

TEST(ListRefresh, PausesDoubleUpToTenMinutes) {
    Bridge b;
    b.host->list_answer = std::unexpected(failure("http_503", "Corvane refused the call"));
    note_tools_listed(*b.state, ToolListState::refresh_due);
    std::vector<std::chrono::seconds> pauses;
    for (int i = 0; i < 8; ++i) {
        // Stepping exactly to the due time makes each round fetch once. The dereference relies on
        // a failure leaving the state at refresh_due, which keeps a due time set.
        b.clock.advance(*refresh_due_in(*b.state));
        // The fake clock stands still during the check, so next minus this value is the exact
        // pause.
        const auto at = b.clock.now();
        b.check();
        pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.state->refresh.next - at));
    }
    // The pauses double from 30 to 480 seconds; the next would be 960 and is cut to 600, where it
    // stays.
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s}));
    EXPECT_EQ(b.host->server_methods.load(), 8);
    EXPECT_EQ(b.count(list_changed), 0u);
    EXPECT_EQ(b.list_state(), ToolListState::refresh_due);

    // A new listing from the kept copy starts over at 30 seconds.
    note_tools_listed(*b.state, ToolListState::refresh_due);
    EXPECT_EQ(refresh_due_in(*b.state), Clock::duration(30s));
}

TEST(ListRefresh, FailingThenHealthyIsAnnouncedWithinSixtyFiveSeconds) {
    Bridge b;
    // The fetch at 30 seconds fails, the retry is due 30 seconds later, and the announcement comes
    // at 60.
    b.host->list_answers = {std::unexpected(failure("http_503", "Corvane refused the call"))};
    b.host->list_answer = listed;
    const auto start = b.clock.now();
    note_tools_listed(*b.state, ToolListState::refresh_due);
    // The input loop waits no longer than the refresh's due time.
    while (b.count(list_changed) == 0 && b.clock.now() - start <= 65s) {
        // With no due time the step falls back to 30 seconds, so the loop still passes its bound
        // and ends.
        b.clock.advance(refresh_due_in(*b.state).value_or(Clock::duration(30s)));
        b.check();
    }
    EXPECT_EQ(b.count(list_changed), 1u);
    EXPECT_LE(b.clock.now() - start, Clock::duration(65s));
}

TEST(ListRefresh, SignInRequiredWaitsForTheApplicationsSignIn) {
    Bridge b;
    b.host->list_answer = std::unexpected(failure("sign_in_required", "signed out"));
    note_tools_listed(*b.state, ToolListState::refresh_due);
    b.clock.advance(30s);
    b.check();
    EXPECT_EQ(b.list_state(), ToolListState::awaits_sign_in);
    // Each of these checks asks the application once, while the fetch count stays at the 1 from
    // the first check.
    for (int i = 0; i < 5; ++i) {
        b.clock.advance(600s);
        b.check();
    }
    EXPECT_EQ(b.host->server_methods.load(), 1) << "nothing fetched while waiting for a sign-in";
    EXPECT_EQ(b.host->app_asks.load(), 5);
    EXPECT_EQ(b.count(list_changed), 0u);

    // The clock is not moved again: the application's answer is what gets the list fetched, and
    // two checks still give one announcement.
    b.host->app_has_sign_in = true;
    b.check();
    b.check();
    EXPECT_EQ(b.count(list_changed), 1u);
    EXPECT_EQ(b.list_state(), ToolListState::settled);
}

TEST(ListRefresh, TheCheckRunsAfterALineOnceThirtySecondsPassed) {
    Bridge b;
    EXPECT_FALSE(periodic_check_due(*b.state));
    b.clock.advance(30s);
    EXPECT_TRUE(periodic_check_due(*b.state));
    b.check();
    EXPECT_FALSE(periodic_check_due(*b.state));
}

TEST(SignInNotifier, AFailedSignInIsReportedOnceAndChangesNothing) {
    Bridge b;
    note_tools_listed(*b.state, ToolListState::awaits_sign_in);
    b.state->sign_in_running = true;
    ASSERT_TRUE(start_sign_in_notifier(b.state, [] {
                    return Result<void>(std::unexpected(failure("access_denied", "the person declined it")));
                }).has_value());
    while (b.state->sign_in_running.load()) std::this_thread::yield();
    // The running flag may clear before the message is written, so the message is awaited too. The
    // lock is local to the loop body and is released on each turn and on break, so the test can
    // lock again below.
    for (;;) {
        std::lock_guard lock(b.mutex);
        if (!b.written.empty()) break;
    }
    std::lock_guard lock(b.mutex);
    EXPECT_EQ(b.notes, std::vector<std::string>{"the sign-in did not complete (access_denied)"});
    ASSERT_EQ(b.written.size(), 1u);
    EXPECT_EQ(b.written[0], (Json{{"jsonrpc", "2.0"},
                                  {"method", "notifications/message"},
                                  {"params",
                                   {{"data",
                                     "The Tavlin sign-in did not finish: the person declined it. Nothing was "
                                     "changed. To try again, "
                                     "call connect_tavlin_vault."},
                                    {"level", "warning"},
                                    {"logger", "tavlin-vault"}}}}));
    EXPECT_EQ(b.state->tool_list_state, ToolListState::awaits_sign_in);
}

TEST(SignInNotifier, ASignInThatSucceededIsAnnounced) {
    Bridge b;
    note_tools_listed(*b.state, ToolListState::awaits_sign_in);
    b.state->sign_in_running = true;
    ASSERT_TRUE(start_sign_in_notifier(b.state, [] { return Result<void>(); }).has_value());
    for (;;) {
        std::lock_guard lock(b.mutex);
        if (!b.written.empty()) break;
    }
    // Nothing waits after the message appears, so these checks need the list settled and the flag
    // cleared before the notifier writes.
    EXPECT_EQ(b.count(list_changed), 1u);
    EXPECT_EQ(b.list_state(), ToolListState::settled);
    EXPECT_FALSE(b.state->sign_in_running.load());
}

}  // namespace
}  // namespace tavlin::bridge
