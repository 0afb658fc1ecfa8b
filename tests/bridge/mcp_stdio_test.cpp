/*
 * Feeds a stdio server through a real pipe and checks the lines, notes and application asks that
 * come out. A fixture runs the server on the test's thread while a second thread writes the input
 * and then closes it, which ends serving; the collected lines are read after that. A recording
 * application channel lets a test hold back acknowledgement and wait for asks. The last tests
 * leave the pipe aside: one steps a fake clock to follow the release of a file lock, the other
 * parses held tools.
 */
#include "bridge/mcp_stdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/handover.hpp"
#include "bridge/host.hpp"
#include "core/encoding.hpp"
#include "core/sys.hpp"
#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

// A door that answers every ask with "ok" (or nothing) and lets a test wait for asks.
class Door final : public AppChannel {
public:
    // Records the ask before deciding on the answer, so unacknowledged asks are counted too. The
    // index of the first acknowledged one is the size after the push minus one: two unanswered
    // asks and then an answered one give 2.
    std::optional<Json> app_channel_ask(const Json& request, std::chrono::seconds) override {
        std::lock_guard lock(mutex);
        asks.push_back(request);
        changed.notify_all();
        if (!acknowledge) return std::nullopt;
        if (!first_acknowledged) first_acknowledged = asks.size() - 1;
        return Json{{"ok", true}};
    }

    std::size_t count(std::string_view op) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const Json& ask : asks) n += ask["op"] == op;
        return n;
    }

    void await(std::string_view op, std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate counts by itself because wait runs it with the mutex held, and count()
        // would lock it again. Earlier asks are included, so it can return at once.
        changed.wait(lock, [&] {
            std::size_t seen = 0;
            for (const Json& ask : asks) seen += ask["op"] == op;
            return seen >= n;
        });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> asks;
    bool acknowledge = false;
    std::optional<std::size_t> first_acknowledged;
};

// Runs the server over a pipe: the test writes the agent's side, then reads what was answered.
struct Serving {
    explicit Serving(bool agent_tools_live = true) : live(agent_tools_live) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        input = sys::Fd(fds[0]);
        feed = sys::Fd(fds[1]);
        context->server_origin = "https://api.tavlin.ai";
        context->app_channel = door;
    }

    // Serves on this thread while `writer` feeds the pipe (and closes it when it returns).
    void serve(std::function<void(int fd)> writer, std::chrono::milliseconds poll_period = stdin_poll_period,
               std::size_t max_line = max_line_bytes) {
        // A pipe holds a limited number of bytes, so a long input blocks its writer until the
        // server reads. Writing and serving therefore need two threads.
        std::thread feeder([&] {
            writer(feed.get());
            // Closes the write end, which the server sees as end of input; without it
            // serve_mcp_stdio would not return. A failed ASSERT in the writer leaves only the
            // writer, so this still runs.
            feed = sys::Fd();
        });
        StdioOptions options;
        options.input_fd = input.get();
        options.output = [this](std::string_view line) {
            std::lock_guard lock(out_mutex);
            out.emplace_back(line);
        };
        options.note = [this](std::string_view line) { notes.emplace_back(line); };
        options.host = std::make_shared<StdioHost>(
            context, StdioHost::Options{.agent_tools_on = [this] { return live; },
                                        .mark_source = [] { return app_base::AgentToolsMark{}; }});
        options.poll_period = poll_period;
        options.max_line = max_line;
        serve_mcp_stdio(context, live, std::move(options));
        feeder.join();
    }

    void serve_text(const std::string& text) {
        serve([text](int fd) { ASSERT_TRUE(sys::write_all(fd, text).has_value()); });
    }

    // Call it after serving has ended, as it reads the lines without the lock. A line that does
    // not parse fails the test and is left out.
    std::vector<Json> answers() {
        std::vector<Json> parsed;
        for (const std::string& line : out) {
            EXPECT_EQ(line.back(), '\n');
            auto value = parse_json(line);
            EXPECT_TRUE(value && value->is_object()) << line;
            if (value) parsed.push_back(*value);
        }
        return parsed;
    }

    bool live;
    sys::Fd input, feed;
    std::shared_ptr<Door> door = std::make_shared<Door>();
    std::shared_ptr<BridgeContext> context = std::make_shared<BridgeContext>();
    std::mutex out_mutex;
    std::vector<std::string> out;
    std::vector<std::string> notes;
};

std::string ping(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"ping"})"
           "\n";
}

TEST(ServeMcpStdio, AnswersEveryPipelinedRequestOnce) {
    Serving run;
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += ping(2 * i);
        text += R"({"jsonrpc":"2.0","id":)" + std::to_string(2 * i + 1) +
                R"(,"method":"tools/list"})"
                "\n";
    }
    run.serve_text(text);

    // Even ids are pings and odd ones tool lists. A multiset keeps duplicates, so a request
    // answered twice shows up in the size and in its count; the order of answers is not checked.
    std::multiset<int> ids;
    for (const Json& answer : run.answers()) {
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        ids.insert(answer["id"].get<int>());
    }
    ASSERT_EQ(ids.size(), 200u);
    for (int id = 0; id < 200; ++id) EXPECT_EQ(ids.count(id), 1u) << id;
    EXPECT_TRUE(run.notes.empty());
}

TEST(ServeMcpStdio, SkipsBlankLinesAndAnswersALastLineWithoutLineFeed) {
    Serving run;
    // The first three lines hold nothing but whitespace and get no answer. The bad line gets an
    // error with a null id, and the last request is ended by the end of input.
    run.serve_text("\n   \n\t\r\n" + ping(1) + "not json\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    ASSERT_EQ(run.out.size(), 3u);
    EXPECT_EQ(run.out[0], R"({"id":1,"jsonrpc":"2.0","result":{}})"
                          "\n");
    EXPECT_EQ(run.out[1], R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
                          "\n");
    EXPECT_EQ(run.out[2], R"({"id":2,"jsonrpc":"2.0","result":{}})"
                          "\n");
}

TEST(ServeMcpStdio, ALineThatIsNotUtf8IsAParseErrorAndServingGoesOn) {
    Serving run;
    // The byte ff occurs nowhere in UTF-8, and c3 must be followed by a continuation byte, which
    // 28 is not. The first bad line is otherwise a request with id 2, yet its error has a null id.
    run.serve_text(ping(1) + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}\n" + ping(3) +
                   "\xc3\x28\n" + ping(4));
    ASSERT_EQ(run.out.size(), 5u);
    EXPECT_EQ(run.out[0], R"({"id":1,"jsonrpc":"2.0","result":{}})"
                          "\n");
    EXPECT_EQ(run.out[1], R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
                          "\n");
    EXPECT_EQ(run.out[2], R"({"id":3,"jsonrpc":"2.0","result":{}})"
                          "\n");
    EXPECT_EQ(run.out[3], run.out[1]);
    EXPECT_EQ(run.out[4], R"({"id":4,"jsonrpc":"2.0","result":{}})"
                          "\n");
    EXPECT_EQ(run.door->count("bridge"), 1u);
}

TEST(ServeMcpStdio, AnOverlongLineIsRefusedAndReadingGoesOn) {
    Serving run;
    constexpr std::size_t limit = 64 * 1024;
    run.serve(
        [](int fd) {
            // One line three times the limit, written in pieces, then an ordinary one.
            const std::string piece(limit, 'x');
            // The pieces form one line of 196608 bytes, which must give one refusal, not three:
            // the rest is skipped up to the line feed.
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(sys::write_all(fd, piece).has_value());
            ASSERT_TRUE(sys::write_all(fd, "\n" + ping(7)).has_value());
            // A line exactly at the limit is still read.
            ASSERT_TRUE(sys::write_all(fd, std::string(limit - 1, ' ') + "\n" + ping(8)).has_value());
            // A last overlong line cut off by the end of input is refused too.
            ASSERT_TRUE(sys::write_all(fd, std::string(limit + 10, 'y')).has_value());
        },
        stdin_poll_period, limit);
    const std::string parse_error =
        R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
        "\n";
    // The limit counts the line feed: 65535 spaces and a line feed make 65536 bytes, which is
    // accepted, and being blank it gets no answer. That leaves two refusals and two pings.
    ASSERT_EQ(run.out.size(), 4u);
    EXPECT_EQ(run.out[0], parse_error);
    EXPECT_EQ(run.out[1], R"({"id":7,"jsonrpc":"2.0","result":{}})"
                          "\n");
    EXPECT_EQ(run.out[2], R"({"id":8,"jsonrpc":"2.0","result":{}})"
                          "\n");
    EXPECT_EQ(run.out[3], parse_error);
    EXPECT_EQ(run.notes, std::vector<std::string>(2, std::string(texts::line_too_long_note)));
}

TEST(ServeMcpStdio, WithAgentToolsOffNotesItOnceAndServes) {
    Serving run(/*agent_tools_live=*/false);
    run.serve_text(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                   "\n" +
                   ping(2));
    // The switch is off for the whole run, yet both requests are answered.
    EXPECT_EQ(run.notes, std::vector<std::string>{std::string(texts::tools_off_note)});
    EXPECT_EQ(run.answers().size(), 2u);
}

TEST(ServeMcpStdio, WhileIdleItAnnouncesAgainUntilTheApplicationAcknowledges) {
    Serving run;
    run.serve(
        [&](int fd) {
            ASSERT_TRUE(sys::write_all(fd, R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"
                                           "\n")
                            .has_value());
            // Unacknowledged: the idle tick sends it again, and again.
            run.door->await("bridge", 3);
            // The flag is changed under the mutex because app_channel_ask reads it there. The wait
            // below gives the mutex up while it sleeps, so the acknowledged ask can be recorded
            // before the pipe is closed.
            std::unique_lock lock(run.door->mutex);
            run.door->acknowledge = true;
            run.door->changed.wait(lock, [&] { return run.door->first_acknowledged.has_value(); });
            // A few more idle periods pass before the input ends.
            lock.unlock();
            // About ten poll periods of 5 milliseconds, in which a surplus announcement would show
            // up in the count below.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        },
        std::chrono::milliseconds(5));
    // Once acknowledged, idle ticks send nothing more; shutdown clears the notice and says "ended".
    std::lock_guard lock(run.door->mutex);
    ASSERT_TRUE(run.door->first_acknowledged.has_value());
    const std::size_t acknowledged = *run.door->first_acknowledged;
    EXPECT_GE(acknowledged, 2u);
    for (std::size_t i = 0; i <= acknowledged; ++i) EXPECT_EQ(run.door->asks[i]["op"], "bridge");
    // If the acknowledged ask has index 3, entries 0 to 3 are announcements, 4 clears the text and
    // 5 reports the end: six in all, the index plus 3.
    ASSERT_EQ(run.door->asks.size(), acknowledged + 3) << "no announcement after the acknowledged one";
    EXPECT_EQ(run.door->asks[acknowledged + 1],
              (Json{{"op", "tell"}, {"origin", "https://api.tavlin.ai"}, {"text", nullptr}}));
    EXPECT_EQ(run.door->asks[acknowledged + 2],
              (Json{{"ended", true}, {"op", "bridge"}, {"origin", "https://api.tavlin.ai"}}));
}

TEST(ServeMcpStdio, TakesTheBridgeVariablesOutOfTheEnvironment) {
    test_support::EnvGuard env;
    env.set("TAVLIN_BRIDGE_AGENT", "\tOld agent\n");
    env.set("TAVLIN_BRIDGE_HELD_TOOLS", "\r\n {\"a\":\"00ff\",\"b\":3}");
    // The old process had begun on a ping and the start of the next message.
    env.set("TAVLIN_BRIDGE_HANDOVER",
            " " + base64_encode(byte_view(ping(7) + R"({"jsonrpc":"2.0",)")) + "\n");
    Serving run;
    run.door->acknowledge = true;
    // Completes the message whose beginning was handed over; the halves make one initialize
    // request only if the handed-over bytes come first and nothing is put between them.
    run.serve_text(R"("id":0,"method":"initialize"})"
                   "\n");

    for (const char* name : {"TAVLIN_BRIDGE_AGENT", "TAVLIN_BRIDGE_HELD_TOOLS", "TAVLIN_BRIDGE_HANDOVER"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    // The agent's name came over; the handed-over bytes are read first; the agent is told to list
    // again, and every answer carries the update notice until it does.
    EXPECT_EQ(run.notes, std::vector<std::string>{std::string(texts::took_over_note)});
    const auto answers = run.answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], (Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}));
    EXPECT_EQ(answers[1]["id"], 7);
    EXPECT_EQ(answers[2]["id"], 0);
    const Json hello = run.door->asks.front();
    EXPECT_EQ(hello["agent"], "Old agent");
    EXPECT_EQ(hello["stale"], true);
}

TEST(ServeMcpStdio, HandedOverTextThatIsNotBase64IsIgnored) {
    test_support::EnvGuard env;
    // Seven characters are not a multiple of four, so the value is refused as a whole; it is still
    // removed from the environment and no takeover is noted.
    env.set("TAVLIN_BRIDGE_HANDOVER", "aGVsbG8");  // unpadded
    Serving run;
    run.serve_text(ping(1));
    EXPECT_TRUE(run.notes.empty());
    ASSERT_EQ(run.answers().size(), 1u);
    EXPECT_EQ(run.answers()[0]["id"], 1);
    EXPECT_EQ(std::getenv("TAVLIN_BRIDGE_HANDOVER"), nullptr);
}

TEST(IdleWatcher, ReleasesTheWorkLockOnceTheBridgeIsIdle) {
    FakeClock clock;
    auto context = std::make_shared<BridgeContext>();
    auto host = std::make_shared<StdioHost>(
        context, StdioHost::Options{.agent_tools_on = [] { return true; },
                                    .mark_source = [] { return app_base::AgentToolsMark{}; }});
    auto state = std::make_shared<McpServerState>(
        "1", host, std::make_shared<McpWriter>([](std::string_view) {}), clock);

    test_support::TempDir dir("tavlin-work-lock-");
    const auto path = dir.path() / "agent-work.lock";
    auto held = sys::open(path, O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(::flock(held->get(), LOCK_EX), 0);
    state->work_lock.lock = std::move(*held);
    auto taken_elsewhere = [&] {
        // A flock belongs to the open file description, so a second open of the same path
        // conflicts even within one process. LOCK_NB makes the probe return instead of blocking,
        // and a lock it does get ends when its descriptor closes on return.
        auto other = sys::open(path, O_RDWR);
        return other && ::flock(other->get(), LOCK_EX | LOCK_NB) != 0;
    };

    // Two reasons to keep the lock are set up and then removed one at a time, to show that the
    // second is enough alone.
    begin_in_flight(*state);
    state->sign_in_running = true;
    ASSERT_TRUE(start_idle_watcher(state).has_value());
    // The watcher must be waiting on the clock before time moves, or the step could pass before
    // its wait begins.
    clock.await_waiters(1);
    for (int second = 0; second < 3; ++second) {
        EXPECT_TRUE(taken_elsewhere()) << "a request still runs";
        clock.advance(std::chrono::seconds(1));
        clock.await_waiters(1);
    }
    end_in_flight(*state);
    clock.advance(std::chrono::seconds(1));
    clock.await_waiters(1);
    EXPECT_TRUE(taken_elsewhere()) << "a sign-in is still under way";

    state->sign_in_running = false;
    clock.advance(std::chrono::seconds(1));
    // No waiter is awaited after this step, because the watcher ends instead of waiting again. The
    // mutex is dropped on each turn so that the watcher can set the flag.
    for (;;) {
        std::lock_guard lock(state->work_lock.mutex);
        if (state->work_lock.released) break;
    }
    EXPECT_FALSE(state->work_lock.lock.valid());
    EXPECT_FALSE(taken_elsewhere());
    EXPECT_EQ(clock.waiters(), 0u) << "the watcher ended";
}

TEST(ParseHeldTools, TakesAnObjectOfFingerprints) {
    // Leading whitespace is skipped, and b is dropped because its value is a number, not a string.
    EXPECT_EQ(parse_held_tools(" \t\r\n{\"a\":\"00ff\",\"b\":3}"), (HeldTools{{"a", "00ff"}}));
    // An empty object gives an empty set, which differs from the nullopt returned for refused
    // text.
    EXPECT_EQ(parse_held_tools("{}"), HeldTools{});
    for (const char* refused : {"", "[]", "\"a\"", "{", "x{}"})
        EXPECT_EQ(parse_held_tools(refused), std::nullopt) << refused;
}

}  // namespace
}  // namespace tavlin::bridge
