/*
 * Exercises a table of terminal sessions against real child processes, with a fake clock and
 * recording fakes for the remote calls and the output sinks. A test usually registers a session
 * under an id, brings about an end (directly, through a lock, through an upkeep pass or from a
 * reader that runs out) and then checks the table, the sink, the recorded calls and the process.
 * Table time moves when a test advances the clock or passes a later time to an upkeep pass, while
 * waits for processes and threads use real time. Opening is guarded by a generation number read
 * beforehand, so an open that overlaps an end of everything is refused.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <string>
#include <thread>

#include "core/clock.hpp"
#include "platform/headless/headless_shell.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_host.hpp"
#include "terminal/terminal_relay.hpp"
#include "terminal/terminal_upkeep.hpp"
#include "terminal_fakes.hpp"

namespace tavlin::terminal {
namespace {

using namespace std::chrono_literals;
using test::RecordingCalls;
using test::RecordingSink;
using test::session_running;

// GoogleTest builds a new fixture for each test, so a test starts with an empty table on which
// nothing has been ended. That is why many tests can simply register with generation 0.
class SessionTableTest : public ::testing::Test {
protected:
    // Shared with the table, so a test can change the answers after the table is built and read
    // back what the table reported.
    std::shared_ptr<RecordingCalls> calls_ = std::make_shared<RecordingCalls>();
    // Members are initialized in declaration order, so the clock and the calls have to stand above
    // the table that is constructed from them.
    FakeClock clock_;
    std::shared_ptr<SessionTable> table_ = std::make_shared<SessionTable>(
        std::nullopt, calls_, std::make_shared<ssh::PtySpawner>(), std::make_shared<CommandRunner>(), clock_);
};

// A code is the word's position in the list: "lock" is at index 2, so code 2 gives "lock" and
// "lock" gives the cause with value 2. Reordering the enum breaks this test. The two directions
// treat unknown input differently: a number falls back to "closed", a word gives no cause.
TEST(EndCauses, WordsBothWays) {
    const std::vector<std::string_view> words = {"closed",       "exit",    "lock",      "sign_out", "quit",
                                                 "access_ended", "network", "host_gone", "policy"};
    for (std::uint8_t code = 0; code < words.size(); ++code) {
        EXPECT_EQ(end_cause_word_of_code(code), words[code]);
        EXPECT_EQ(end_cause_from_word(words[code]), static_cast<EndCause>(code));
    }
    // The nine words use codes 0 to 8, so 9 is the first value past the end.
    EXPECT_EQ(end_cause_word_of_code(9), "closed");
    EXPECT_EQ(end_cause_word_of_code(200), "closed");
    // Matching is case sensitive; the capital letter alone makes the word unknown.
    EXPECT_EQ(end_cause_from_word("Lock"), std::nullopt);
    EXPECT_EQ(end_cause_from_word("gone"), std::nullopt);
}

TEST_F(SessionTableTest, AnOpenOverlappingAnEndOfEverythingIsRefusedWithItsCause) {
    // Pairs the cause of the end of everything with the full refusal text, code first. The message
    // depends on that cause, so the table has to remember it until the late open arrives.
    struct Row {
        EndCause recorded;
        std::string text;
    };
    const std::vector<Row> rows = {
        {EndCause::lock,
         "vault_locked: Your vault locked while the terminal was opening, so it was not opened. Unlock and "
         "try again."},
        {EndCause::sign_out,
         "signed_out: This computer was disconnected from Tavlin Zuzid while the terminal was opening, so it "
         "was not "
         "opened."},
        {EndCause::quit, "quit: Tavlin Zuzid is quitting, so the terminal was not opened."},
        {EndCause::policy,
         "not_enabled: Your organization turned the terminal off while it was opening, so it was not "
         "opened."},
        {EndCause::network,
         "ended: The terminal was stopped while it was opening, so it was not opened. Try again."},
    };
    for (const auto& row : rows) {
        for (const bool window_local : {false, true}) {
            // The recorded ends pile up across rounds, and the checks below compare the whole
            // list.
            calls_->ends.clear();
            // Taken before end_all, as an open would do when it starts. Reading it after the end
            // would let the registration through.
            const std::uint64_t generation = table_->open_generation.load();
            auto session = session_running({"/bin/sleep", "100"}, window_local);
            const pid_t pid = test::pid_of(*session);
            // The table is empty at this point, so nothing registered is ended here; what matters
            // is that the generation moves on and the cause is recorded.
            end_all(*table_, row.recorded);
            const auto registered = register_session(*table_, "s1", session, generation);
            ASSERT_FALSE(registered);
            EXPECT_EQ(failure_text(registered.error()), row.text);
            EXPECT_TRUE(test::gone(pid)) << "the refused session's process is ended";
            // The refusal happens before the id becomes findable, and register_session itself ends
            // the process it was handed, so a refused caller has no program left to stop.
            EXPECT_EQ(find_terminal_session(*table_, "s1"), nullptr);
            if (window_local)
                EXPECT_TRUE(calls_->ended().empty()) << "a window local shell is never reported";
            else
                EXPECT_EQ(calls_->ended(),
                          (std::vector<std::pair<std::string, EndCause>>{{"s1", row.recorded}}));
        }
    }
}

// The limit counts local shells alone: with 8 local and 20 ssh sessions open, a further local one
// is refused although ssh tabs went far past eight.
TEST_F(SessionTableTest, EightLocalShellsAtMostAndAnyNumberOfSshTabs) {
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(register_session(*table_, "local-" + std::to_string(i), session_running({}, true), 0));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(register_session(*table_, "ssh-" + std::to_string(i), session_running({}), 0));
    const auto ninth = register_session(*table_, "local-9", session_running({}, true), 0);
    ASSERT_FALSE(ninth);
    EXPECT_EQ(
        failure_text(ninth.error()),
        "too_many: At most 8 terminals on this computer can be open at once. Close one, then open another.");
    // A Palavine shell counts as a local shell, and is reported as refused with "closed".
    ASSERT_FALSE(register_session(*table_, "pal-1", session_running({}, true, true), 0));
    // The list holds one entry, so the refusal of "local-9" just before went unreported. A plain
    // window local shell is silent, while a Palavine shell is reported even though it counts
    // towards the same limit.
    EXPECT_EQ(calls_->ended(), (std::vector<std::pair<std::string, EndCause>>{{"pal-1", EndCause::closed}}));
    // Neither refused shell took a place in the count.
    EXPECT_EQ(count_local_shells(*table_), 8u);
}

// A duplicate id must cost the newcomer, not the session that holds the id. Reporting an end for
// "s1" here would wrongly tell the other side that the live session is over.
TEST_F(SessionTableTest, AnIdAlreadyOpenIsRefusedAndTheLiveSessionKept) {
    auto live = session_running({"/bin/sleep", "100"});
    ASSERT_TRUE(register_session(*table_, "s1", live, 0));
    auto twin = session_running({"/bin/sleep", "100"});
    const pid_t twin_pid = test::pid_of(*twin);
    const auto refused = register_session(*table_, "s1", twin, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure_text(refused.error()),
              "unexpected_answer: Corvane's answer is not the documented shape");
    EXPECT_TRUE(test::gone(twin_pid));
    // Compares shared pointers, so it must be the very same session object and not merely one
    // under the same id.
    EXPECT_EQ(find_terminal_session(*table_, "s1"), live);
    EXPECT_TRUE(calls_->ended().empty()) << "the id is the live session's: Corvane hears no end";
    end_session(*table_, "s1", EndCause::closed);
}

// Ids can be used again, so an id does not identify a session for long. pump_output therefore gets
// the session as well as the id, and its end must leave the table alone when the id now belongs to
// another session.
TEST_F(SessionTableTest, AReaderEndsOnlyTheSessionItReads) {
    auto first = session_running({"/bin/sleep", "100"});
    ASSERT_TRUE(register_session(*table_, "s1", first, 0));
    // Cloned while the first child is still running, so that this reader outlives the end of its
    // session and can finish late.
    auto reader = clone_reader(*first->child);
    ASSERT_TRUE(reader);
    end_session(*table_, "s1", EndCause::closed);
    auto second = session_running({"/bin/sleep", "100"});
    ASSERT_TRUE(register_session(*table_, "s1", second, 0));
    // The first session's reader comes to its end after the id was taken again.
    pump_output(*table_, "s1", first, std::move(*reader));
    EXPECT_EQ(find_terminal_session(*table_, "s1"), second);
    end_session(*table_, "s1", EndCause::closed);
}

TEST_F(SessionTableTest, EndingTwiceDoesNothingTheSecondTime) {
    auto session = session_running({"/bin/sleep", "100"});
    auto sink = std::make_shared<RecordingSink>();
    // Set directly on the session before it is registered, which spares the test a call to
    // attach_sink.
    session->sink = sink;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    session->cancel_flags.push_back(flag);
    // Gives the list one entry, so that the check for an empty list further down shows that the
    // end cleared it.
    session->released.emplace_back(byte_view("hunter2"));
    const pid_t pid = test::pid_of(*session);
    ASSERT_TRUE(register_session(*table_, "s1", session, 0));
    end_session(*table_, "s1", EndCause::closed);
    // The id has already left the table, so this call finds nothing, just as the unknown id on the
    // next line does. Neither may report, notify or fail.
    end_session(*table_, "s1", EndCause::closed);
    end_session(*table_, "nobody", EndCause::closed);
    // Exact one-element lists here and below catch a second notification as well as a missing one.
    EXPECT_EQ(sink->ended_with(), std::vector<EndCause>{EndCause::closed});
    EXPECT_EQ(calls_->ended(), (std::vector<std::pair<std::string, EndCause>>{{"s1", EndCause::closed}}));
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(session->released.empty());
    EXPECT_TRUE(test::gone(pid));
}

TEST_F(SessionTableTest, OutputIsNumberedKeptAndDeliveredWithoutReplay) {
    auto session = session_running({});
    ASSERT_TRUE(register_session(*table_, "s1", session, 0));
    // No sink is attached yet, but the chunk still takes number 1 and goes into the scrollback.
    // The sink attached later therefore sees "after" as number 2 and can tell that it missed
    // something.
    push_output(*session, "before", clock_);
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(attach_sink(*table_, "s1", sink));
    push_output(*session, "after", clock_);
    EXPECT_EQ(sink->chunks, (std::vector<std::pair<std::uint64_t, std::string>>{{2, "after"}}))
        << "nothing is replayed; the number shows the gap";

    // 69,989 x's and ten digits make 69,999 bytes, more than the 65,536 that are kept. "before"
    // and "after" are pushed out, and what stays is 65,526 x's followed by the digits.
    push_output(*session, std::string(70000 - 11, 'x') + "0123456789", clock_);
    std::lock_guard lock(session->scrollback_mutex);
    const std::string kept = session->scrollback.contents();
    EXPECT_EQ(kept.size(), 65536u);
    EXPECT_TRUE(kept.ends_with("x0123456789"));
}

// Checks the ring against a plain string that keeps everything, so an error at a wrap shows up as
// a difference in content or order.
TEST(Scrollback, KeepsExactlyTheLastBytesAcrossWraps) {
    Scrollback ring;
    std::string all;
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 1 up to at most 1500 in uneven steps (1, 38, 75 and so on), so wraps
        // fall inside chunks rather than on their edges. The letter changes with each chunk, which
        // makes misplaced bytes visible.
        const std::string chunk(static_cast<std::size_t>(i * 37 % 1500 + 1), static_cast<char>('a' + i % 26));
        ring.append(chunk);
        all += chunk;
    }
    // The loop produces 218,250 bytes, over three times the capacity. The subtraction relies on
    // that: with fewer than 65,536 bytes it would wrap around and substr would throw.
    EXPECT_EQ(ring.contents(), all.substr(all.size() - 65536));
}

TEST_F(SessionTableTest, ASinkThatRefusesIsDroppedWithoutEnded) {
    auto session = session_running({});
    ASSERT_TRUE(register_session(*table_, "s1", session, 0));
    auto sink = std::make_shared<RecordingSink>();
    // The sink records the chunk it is offered and then refuses it. That one refusal detaches it,
    // so "y" never arrives and the count below stays at 1.
    sink->accept = false;
    ASSERT_TRUE(attach_sink(*table_, "s1", sink));
    push_output(*session, "x", clock_);
    push_output(*session, "y", clock_);
    EXPECT_EQ(sink->chunks.size(), 1u);
    // Losing the sink starts the unattended time. The fake clock has not moved, so the stamp
    // equals the current time exactly.
    EXPECT_EQ(session->unattended_since, clock_.now());
    end_session(*table_, "s1", EndCause::closed);
    // The sink was already detached when the session ended, so there was nobody to tell.
    EXPECT_TRUE(sink->ended_with().empty());
}

TEST_F(SessionTableTest, ResizeClampsAndWritesReachTheProgram) {
    auto session = session_running({"/bin/cat"});
    ASSERT_TRUE(register_session(*table_, "s1", session, 0));
    // Asks the kernel for the window size through the pty master instead of trusting a stored
    // value, holding child_mutex while it uses the child. The pair is columns, then rows.
    auto size_of = [&] {
        winsize size{};
        std::lock_guard lock(session->child_mutex);
        ::ioctl(session->child->master(), TIOCGWINSZ, &size);
        return std::pair<int, int>(size.ws_col, size.ws_row);
    };
    // Out-of-range sizes are adjusted, not refused: 0 by 0 becomes 10 columns by 2 rows, and 5000
    // by 5000 becomes 1000 by 500.
    ASSERT_TRUE(resize_session(*table_, "s1", 0, 0));
    EXPECT_EQ(size_of(), (std::pair{10, 2}));
    ASSERT_TRUE(resize_session(*table_, "s1", 5000, 5000));
    EXPECT_EQ(size_of(), (std::pair{1000, 500}));
    EXPECT_TRUE(write_to_session(*table_, "s1", "hello\n"));
    // Write, resize and attach share one answer for an id that is not in the table. For attach
    // this holds even with a null sink.
    EXPECT_EQ(failure_text(write_to_session(*table_, "s2", "x").error()),
              "not_found: That terminal session has ended.");
    EXPECT_EQ(failure_text(resize_session(*table_, "s2", 1, 1).error()),
              "not_found: That terminal session has ended.");
    EXPECT_EQ(failure_text(attach_sink(*table_, "s2", nullptr).error()),
              "not_found: That terminal session has ended.");
    end_session(*table_, "s1", EndCause::closed);
}

// A program that reads nothing never holds a write up: what its terminal does not take waits in
// the session, a write past the bound is refused whole, and the end is not held up either.
TEST_F(SessionTableTest, AProgramThatReadsNothingHoldsUpNoWrite) {
    // Raw mode without echo keeps the terminal from editing or echoing the bytes, and exec
    // replaces the shell with sleep, which never reads its input. What is written therefore has
    // nowhere to drain.
    auto session = session_running({"/bin/sh", "-c", "stty raw -echo; exec sleep 100"});
    ASSERT_TRUE(register_session(*table_, "s1", session, 0));
    auto reader = clone_reader(*session->child);
    ASSERT_TRUE(reader);
    // The reader is moved into the thread and moved on again inside it, hence the mutable lambda.
    // The session is captured by reference, so the thread has to be joined before this test
    // returns.
    std::thread pump(
        [&, r = std::move(*reader)]() mutable { pump_output(*table_, "s1", session, std::move(r)); });
    const std::string paste(200'000, 'x');
    ASSERT_TRUE(write_to_session(*table_, "s1", paste));
    // A second paste on top of an unread first one must also return at once and succeed; 400,000
    // bytes are still within the bound.
    ASSERT_TRUE(write_to_session(*table_, "s1", paste));
    {
        std::lock_guard lock(session->child_mutex);
        EXPECT_GT(session->input.size(), 0u) << "a terminal takes far less than 400,000 bytes";
    }
    // Something is already waiting, so a write as large as the whole limit must exceed it, however
    // much the terminal itself has taken.
    EXPECT_EQ(failure_text(write_to_session(*table_, "s1", std::string(pending_input_limit, 'y')).error()),
              "write_failed: the terminal did not take it (the program in it is not reading what was sent "
              "before)");
    // A full input queue must not block other operations on the session, such as a resize or the
    // end that follows.
    EXPECT_TRUE(resize_session(*table_, "s1", 100, 30));
    end_session(*table_, "s1", EndCause::closed);
    // Returns because ending the session brings the reader to its end; a pump that hung here would
    // hang the test.
    pump.join();
    std::lock_guard lock(session->child_mutex);
    EXPECT_TRUE(session->input.empty()) << "what nothing will read is wiped at the end";
}

// What waits is written on, in order, as the program reads it.
TEST_F(SessionTableTest, QueuedInputReachesTheProgramInOrder) {
    // cat sends back whatever it reads, so the sink's output shows what reached the program and in
    // which order.
    auto session = session_running({"/bin/sh", "-c", "stty raw -echo; exec cat"});
    auto sink = std::make_shared<RecordingSink>();
    session->sink = sink;
    ASSERT_TRUE(register_session(*table_, "s1", session, 0));
    auto reader = clone_reader(*session->child);
    ASSERT_TRUE(reader);
    std::thread pump(
        [&, r = std::move(*reader)]() mutable { pump_output(*table_, "s1", session, std::move(r)); });
    // The pump thread adds chunks while the test reads them, so they are joined under the sink's
    // mutex.
    const auto received = [&] {
        std::lock_guard lock(sink->mutex);
        std::string all;
        for (const auto& [seq, bytes] : sink->chunks) all += bytes;
        return all;
    };
    // Raw mode is on once cat echoes a byte back.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Types a dot every 20 ms until something comes back, since the shell needs an unknown time to
    // start. Dots are used because they can be told apart from the letters sent later.
    while (received().empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(write_to_session(*table_, "s1", "."));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(received().empty());
    std::string sent;
    // Ten blocks of 30,000 bytes, "a" to "j", make 300,000 bytes. One letter per block makes a
    // swapped, lost or repeated piece show in the comparison.
    for (int i = 0; i < 10; ++i) {
        const std::string part(30'000, static_cast<char>('a' + i));
        ASSERT_TRUE(write_to_session(*table_, "s1", part));
        sent += part;
    }
    // The dots typed while the shell was still cooked may come back twice (echoed, then read).
    const auto sent_part = [&](const std::string& got) {
        // Drops the leading dots: "..aaa" becomes "aaa", and output made of dots alone counts as
        // nothing received.
        const std::size_t start = got.find_first_not_of('.');
        return start == std::string::npos ? std::string() : got.substr(start);
    };
    std::string got;
    // The condition stores the latest output in `got`, so the check after the loop sees the same
    // text that ended it. Waiting for the length is enough here, as the content is compared
    // afterwards.
    while (sent_part(got = received()).size() < sent.size() &&
           std::chrono::steady_clock::now() < deadline + 20s)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent_part(got), sent);
    end_session(*table_, "s1", EndCause::closed);
    pump.join();
}

TEST_F(SessionTableTest, VaultLockReasonsGiveTheirCause) {
    platform::App app{std::make_shared<platform::headless::HeadlessShell>()};
    auto host = std::make_shared<TerminalHost>();
    app.manage(host);
    // terminals_on_lock receives just the app and the payload, so the table has to be reachable
    // through the app first.
    install_session_table(app, table_);
    // The payload is a JSON string, quotes included. "quit" maps to the quit cause, while the
    // other three reasons count as a lock.
    for (const auto& [payload, cause] :
         std::vector<std::pair<std::string, EndCause>>{{"\"quit\"", EndCause::quit},
                                                       {"\"manual\"", EndCause::lock},
                                                       {"\"sleep\"", EndCause::lock},
                                                       {"\"screen_lock\"", EndCause::lock}}) {
        calls_->ends.clear();
        auto sink = std::make_shared<RecordingSink>();
        auto session = session_running({});
        session->sink = sink;
        // Read again in each round: the lock of the round before ended everything, and a
        // generation from before such an end is refused.
        ASSERT_TRUE(register_session(*table_, "s1", session, table_->open_generation.load()));
        terminals_on_lock(app, payload);
        await_endings(*table_);  // the lock ends sessions off the calling thread
        EXPECT_EQ(sink->ended_with(), std::vector<EndCause>{cause}) << payload;
        EXPECT_EQ(calls_->ended(), (std::vector<std::pair<std::string, EndCause>>{{"s1", cause}})) << payload;
    }
}

// A shell that ignores the hang-up (and TERM and INT) until it is killed, registered under `id`
// with `sink`; answers once the shell has set that up.
std::shared_ptr<TerminalSession> stubborn_shell(SessionTable& table, const std::string& id, bool local,
                                                std::shared_ptr<RecordingSink> sink) {
    // Ignored signals stay ignored across exec, so sleep inherits what trap set up. READY is
    // printed after the trap, which makes it proof that the signals are already ignored. The
    // quotes inside RE''ADY vanish when the shell runs it, so the marker cannot be matched from
    // the command text itself.
    auto session =
        session_running({"/bin/sh", "-c", "trap '' HUP TERM INT; echo RE''ADY; exec sleep 1000"}, local);
    auto reader = clone_reader(*session->child);
    EXPECT_TRUE(reader);
    std::string seen;
    char buffer[256];
    // Collects the output before searching, because the marker may arrive split over two reads. A
    // failed read or one of zero bytes stops the loop, and the check below then reports the
    // missing marker.
    while (reader && seen.find("READY") == std::string::npos) {
        auto got = reader->read(buffer);
        if (!got || *got == 0) break;
        seen.append(buffer, *got);
    }
    EXPECT_NE(seen.find("READY"), std::string::npos);
    session->sink = std::move(sink);
    // Uses the current generation because callers may have ended everything on this table before.
    EXPECT_TRUE(register_session(table, id, session, table.open_generation.load()));
    return session;
}

// Polls (in real time, 1 ms apart) until `done` holds, for at most 30 seconds; whether it held.
bool eventually(const std::function<bool()>& done) {
    // Real time is right here even though the table runs on a fake clock: the conditions depend on
    // threads and processes that make progress by themselves.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Programs that ignore the hang-up cost one grace together, not one each: every one is hung up
// before the first wait, and they all are killed when that one grace has passed.
TEST_F(SessionTableTest, EndingAllWaitsOneGraceForEveryProgramThatIgnoresTheHangUp) {
    std::vector<pid_t> pids;
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (int i = 0; i < 3; ++i) {
        sinks.push_back(std::make_shared<RecordingSink>());
        // The first shell is window local and the other two are not, which is why two ends are
        // expected in the calls but three in the sinks.
        pids.push_back(test::pid_of(*stubborn_shell(*table_, "s" + std::to_string(i), i == 0, sinks.back())));
    }
    std::atomic<bool> done{false};
    std::thread ending([&] {
        end_all(*table_, EndCause::lock);
        done = true;
    });
    // The clock may be advanced only once the ending thread is waiting on it; an earlier advance
    // would pass before the grace had begun. Checking `done` as well stops the poll early if the
    // end returns without waiting.
    ASSERT_TRUE(eventually([&] { return done || clock_.waiters() > 0; }));
    EXPECT_FALSE(done) << "the end waits for the programs on the table's clock";
    // Stops 20 ms short of the grace to show that nothing is killed early. The next advance
    // completes exactly one grace, which would not be enough if the programs were waited for one
    // after another.
    clock_.advance(hang_up_grace - 20ms);
    for (pid_t pid : pids) EXPECT_FALSE(test::gone(pid)) << "killed before the grace passed";
    clock_.advance(20ms);
    const bool ended = eventually([&] { return done.load(); });
    EXPECT_TRUE(ended) << "one grace ends them all";
    if (!ended) clock_.advance(10 * hang_up_grace);  // lets a sequential end finish, to report the rest
    ending.join();
    for (pid_t pid : pids) EXPECT_TRUE(test::gone(pid));
    for (const auto& sink : sinks) EXPECT_EQ(sink->ended_with(), std::vector<EndCause>{EndCause::lock});
    EXPECT_EQ(calls_->ended().size(), 2u) << "the window local shell is not reported";
}

// The tray's Lock and Quit run on the event loop: the lock takes the sessions out at once and
// stops their programs elsewhere; the exit that follows a quit waits for that one grace.
TEST_F(SessionTableTest, ALockReturnsAtOnceAndTheExitWaitsOneGraceForItsEnds) {
    platform::App app{std::make_shared<platform::headless::HeadlessShell>()};
    app.manage(std::make_shared<TerminalHost>());
    install_session_table(app, table_);
    for (const auto& [payload, cause] : std::vector<std::pair<std::string, EndCause>>{
             {"\"manual\"", EndCause::lock}, {"\"quit\"", EndCause::quit}}) {
        // The second round registers the same ids again, which works because the lock in the first
        // round has emptied the table.
        std::vector<pid_t> pids;
        std::vector<std::shared_ptr<RecordingSink>> sinks;
        for (int i = 0; i < 3; ++i) {
            sinks.push_back(std::make_shared<RecordingSink>());
            pids.push_back(
                test::pid_of(*stubborn_shell(*table_, "local-" + std::to_string(i), true, sinks.back())));
        }
        terminals_on_lock(app, payload);
        EXPECT_EQ(count_local_shells(*table_), 0u) << payload << ": the next terminal_list finds none";
        // The processes are still alive although their sessions are already out of the table: the
        // grace runs on the fake clock, and nobody has advanced it yet.
        for (pid_t pid : pids) EXPECT_FALSE(test::gone(pid)) << payload << ": the lock did not wait for it";

        std::atomic<bool> exited{false};
        std::thread exit([&] {
            // The table is already empty, so the exit has no sessions of its own to end. It still
            // has to wait for the programs the lock left stopping, or they could outlive the
            // application.
            end_all_terminals(app, EndCause::quit);
            exited = true;
        });
        ASSERT_TRUE(eventually([&] { return exited || clock_.waiters() > 0; })) << payload;
        EXPECT_FALSE(exited) << payload << ": the exit waits for the lock's end";
        clock_.advance(hang_up_grace);
        const bool ended = eventually([&] { return exited.load(); });
        EXPECT_TRUE(ended) << payload << ": within the one grace";
        if (!ended) clock_.advance(10 * hang_up_grace);
        exit.join();
        for (pid_t pid : pids) EXPECT_TRUE(test::gone(pid)) << payload;
        // The cause is the one given by the lock. In the "manual" round the sinks hear lock,
        // although the exit passes quit.
        for (const auto& sink : sinks) EXPECT_EQ(sink->ended_with(), std::vector<EndCause>{cause}) << payload;
    }
}

TEST_F(SessionTableTest, EndingAPalavineShellTellsTheListenerWhatRemains) {
    std::vector<std::vector<std::string>> heard;
    // The listener gets the ids that remain, not the id that ended.
    table_->palavine_listener = std::make_shared<const PalavineListener>(
        [&](const std::vector<std::string>& ids) { heard.push_back(ids); });
    // Registered out of order on purpose: after "pb" ends, the list is expected sorted as "pa",
    // "pc".
    for (const char* id : {"pc", "pa", "pb"})
        ASSERT_TRUE(register_session(*table_, id, session_running({}, true, true), 0));
    ASSERT_TRUE(register_session(*table_, "ssh", session_running({}), 0));
    end_session(*table_, "ssh", EndCause::closed);
    // Covers two cases at once: neither registering Palavine shells nor ending an ssh session
    // calls the listener.
    EXPECT_TRUE(heard.empty());
    end_session(*table_, "pb", EndCause::closed);
    EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"pa", "pc"}}));
}

TEST_F(SessionTableTest, AnOpenWhoseAccessChangedIsUndone) {
    Terminal terminal;
    set_terminal_session(terminal, std::string("acc"), 600, unix_now());
    ASSERT_TRUE(register_session(*table_, "s1", session_running({}), 0));
    // While the account still matches, the check hands the session id back and leaves the session
    // open.
    EXPECT_EQ(confirm_still_unlocked(terminal, *table_, "acc", "s1"), std::string("s1"));
    // Clearing the account plays a lock that arrives after the session was registered. The
    // generation check in register_session has already passed by then, so this later check has to
    // end the session itself and report it.
    set_terminal_session(terminal, std::nullopt, 0, unix_now());
    const auto late = confirm_still_unlocked(terminal, *table_, "acc", "s1");
    ASSERT_FALSE(late);
    EXPECT_EQ(failure_text(late.error()),
              "vault_locked: Your vault locked while the terminal was opening, so it was not opened. Unlock "
              "and try "
              "again.");
    EXPECT_EQ(calls_->ended(), (std::vector<std::pair<std::string, EndCause>>{{"s1", EndCause::lock}}));
}

// ---- upkeep ---------------------------------------------------------------------------------------

TEST_F(SessionTableTest, UnattendedThirtySecondsIsKeptAndMoreEndsWithNetwork) {
    auto session = session_running({});
    ASSERT_TRUE(register_session(*table_, "s1", session, 0));
    const auto start = clock_.now();
    detach_sink(*table_, "s1", start);
    // The heartbeat answer is a failure too, yet the session survives the first pass. Being
    // unreachable does not end it at once; the unattended time decides.
    calls_->heartbeat_answer = std::unexpected(failure("cvn_unreachable", ""));
    terminal_upkeep_pass(*table_, start + 30s);
    EXPECT_NE(find_terminal_session(*table_, "s1"), nullptr) << "exactly 30 s is kept";
    // The limit is exclusive: 30 s is kept and 30.1 s is too long.
    terminal_upkeep_pass(*table_, start + 30100ms);
    EXPECT_EQ(find_terminal_session(*table_, "s1"), nullptr);
    EXPECT_EQ(calls_->ended(), (std::vector<std::pair<std::string, EndCause>>{{"s1", EndCause::network}}));
    // A time in the future of the pass is not "too long".
    auto later = session_running({});
    // Here the unattended time begins 100 s after the moment being checked, so the difference is
    // negative and must not count as a long absence.
    later->unattended_since = start + 100s;
    EXPECT_FALSE(unattended_too_long(*later, start));
}

TEST_F(SessionTableTest, AnExitedProcessEndsHalfASecondAfterItIsSeen) {
    auto session = session_running({"/bin/true"});
    ASSERT_TRUE(register_session(*table_, "s1", session, 0));
    // Waits up to 2 s of real time (200 steps of 10 ms) for the program to exit, so that the first
    // pass below is sure to see it.
    for (int i = 0; i < 200 && !child_has_exited(*session->child); ++i) std::this_thread::sleep_for(10ms);
    const auto start = clock_.now();
    // This pass only notes the exit. The half second counts from here, not from the moment the
    // process really ended: 400 ms later the session is still there, and at exactly 500 ms it is
    // ended.
    terminal_upkeep_pass(*table_, start);
    EXPECT_NE(find_terminal_session(*table_, "s1"), nullptr);
    terminal_upkeep_pass(*table_, start + 400ms);
    EXPECT_NE(find_terminal_session(*table_, "s1"), nullptr);
    terminal_upkeep_pass(*table_, start + 500ms);
    EXPECT_EQ(find_terminal_session(*table_, "s1"), nullptr);
}

TEST_F(SessionTableTest, UpkeepLocksEverythingWhenTheAccessClosesWithALocalShellOpen) {
    ASSERT_TRUE(register_session(*table_, "ssh", session_running({}), 0));
    // Access is closed from here on, but an upkeep pass asks about it only while a local shell is
    // open, so the ssh session survives the first pass.
    calls_->unlocked = false;
    terminal_upkeep_pass(*table_, clock_.now());
    EXPECT_NE(find_terminal_session(*table_, "ssh"), nullptr)
        << "with only ssh tabs there is no access check";
    EXPECT_EQ(calls_->status_calls, 0);
    ASSERT_TRUE(register_session(*table_, "local-1", session_running({}, true), 0));
    // The local shell makes this pass check access, and the closed access then ends everything,
    // the ssh session included. The local shell's own end goes unreported, so "ssh" stands alone
    // in the list.
    terminal_upkeep_pass(*table_, clock_.now() + 1s);
    EXPECT_TRUE(table_->sessions.empty());
    EXPECT_EQ(calls_->ended(), (std::vector<std::pair<std::string, EndCause>>{{"ssh", EndCause::lock}}));
}

TEST_F(SessionTableTest, StatusEndsLocalShellsByPolicyAtMostEveryThirtySeconds) {
    ASSERT_TRUE(register_session(*table_, "local-1", session_running({}, true), 0));
    const auto start = clock_.now();
    // The first pass asks for the status at once; the 30 seconds count from this request.
    terminal_upkeep_pass(*table_, start);
    EXPECT_EQ(calls_->status_calls, 1);
    EXPECT_TRUE(calls_->heartbeats.empty()) << "window local shells get no heartbeat";
    // The answer changes right away but takes effect with the next request. At 29 s nothing is
    // asked and the shell stays; at 30 s the request is due and the shell is ended.
    calls_->status_answer = false;
    terminal_upkeep_pass(*table_, start + 29s);
    EXPECT_EQ(calls_->status_calls, 1);
    EXPECT_NE(find_terminal_session(*table_, "local-1"), nullptr);
    terminal_upkeep_pass(*table_, start + 30s);
    EXPECT_EQ(calls_->status_calls, 2);
    EXPECT_EQ(find_terminal_session(*table_, "local-1"), nullptr);
    EXPECT_TRUE(calls_->ended().empty());
}

TEST_F(SessionTableTest, HeartbeatEndsWhatCorvaneNamesAndOnlyReportedSessions) {
    ASSERT_TRUE(register_session(*table_, "a", session_running({}), 0));
    ASSERT_TRUE(register_session(*table_, "b", session_running({}), 0));
    // "zz" is not in the table. Naming it must neither fail nor add an entry to the reported ends.
    calls_->heartbeat_answer = HeartbeatEnds{{"a", EndCause::host_gone}, {"zz", EndCause::access_ended}};
    const auto start = clock_.now();
    terminal_upkeep_pass(*table_, start);
    EXPECT_EQ(calls_->heartbeats, (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(find_terminal_session(*table_, "a"), nullptr);
    EXPECT_NE(find_terminal_session(*table_, "b"), nullptr);
    // Ten seconds is too soon for another heartbeat, so the count stays at one. The pass at 40 s
    // sends the next.
    terminal_upkeep_pass(*table_, start + 10s);
    EXPECT_EQ(calls_->heartbeats.size(), 1u);
    // Unlike an unreachable server, this failure code ends the remaining sessions, with policy as
    // the cause.
    calls_->heartbeat_answer = std::unexpected(failure("not_enabled", ""));
    terminal_upkeep_pass(*table_, start + 40s);
    EXPECT_TRUE(table_->sessions.empty());
    // Looks at the last entry because the end of "a" was recorded before it.
    EXPECT_EQ(calls_->ended().back(), (std::pair<std::string, EndCause>{"b", EndCause::policy}));
}

}  // namespace
}  // namespace tavlin::terminal
